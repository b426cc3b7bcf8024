// The owner of a CFITSIO handle and CFITSIO's status as an Error, shared by
// the FITS decoder and the FITS writer.
// Thread-safety: one thread at a time per handle.
#pragma once

#include <fitsio.h>

#include <memory>
#include <string>

#include "../error.h"

namespace sorvel::decode::fits {

struct FitsCloser {
    void operator()(fitsfile* f) const {
        int s = 0;
        fits_close_file(f, &s);
    }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

inline Error fits_error(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return Error("CFITSIO error " + std::to_string(status) + ": " + text);
}

}  // namespace sorvel::decode::fits
