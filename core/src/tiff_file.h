// The owner of a libtiff handle over a file descriptor, shared by the TIFF
// decoder and the TIFF writer: positioned reads and writes (never a memory
// mapping), and the messages libtiff reported for this handle alone.
// Thread-safety: one thread at a time per handle.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "file.h"

namespace sorvel {

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

class TiffFile {
public:
    TiffFile(TiffFile&&) noexcept;
    TiffFile& operator=(TiffFile&&) noexcept;
    ~TiffFile();

    // Opens `path` for reading. libtiff refuses single allocations above
    // `max_alloc_bytes`.
    static Result<TiffFile> open_read(const std::string& path, std::uint64_t max_alloc_bytes);
    // Starts a little-endian classic TIFF on `fd`, which must be empty and
    // open read-write; `path` names it in libtiff's messages.
    static Result<TiffFile> create(Fd fd, const std::string& path);

    TIFF* get() const { return tif_.get(); }
    const Fd& fd() const;

    // Forgets the messages reported so far.
    void clear_errors() const;
    // Whether a write failed or libtiff reported an error since the last
    // clear_errors().
    bool failed() const;
    // The cause of the failure under `context`: the system's message of a
    // failed write, else the first error libtiff reported since the last
    // clear_errors() (later ones are usually its consequences).
    Error failure(std::string context) const;
    // Closes the handle, which writes what libtiff still buffers; check
    // failed() afterwards.
    void close() { tif_.reset(); }

    struct Stream;

private:
    TiffFile();

    // The handle refers to the stream, so it is declared after it and
    // destroyed first.
    std::unique_ptr<Stream> stream_;
    TiffPtr tif_;
};

}  // namespace sorvel
