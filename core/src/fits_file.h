// The owner of a CFITSIO handle and CFITSIO's status as an Error, shared by
// the FITS decoder and the FITS writer.
// Thread-safety: one thread at a time per handle.
#pragma once

#include <fitsio.h>

#include <memory>

#include "error.h"

namespace sorvel {

struct FitsCloser {
    void operator()(fitsfile* f) const {
        int s = 0;
        fits_close_file(f, &s);
    }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

// What a non-zero CFITSIO status means for the file, with CFITSIO's own
// description and status code kept as the detail: "The FITS file ends
// before its data: tried to move past end of file (CFITSIO status 107)".
Error fits_error(int status);

}  // namespace sorvel
