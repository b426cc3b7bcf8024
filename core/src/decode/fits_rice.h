// Guards CFITSIO's Rice decoder, which reads past the end of a tile's
// compressed bytes when a damaged or hostile stream asks for more bits than
// it holds. Every Rice-coded tile is walked here first, bounds-checked, and
// a tile that would run out of bytes refuses the file.
// Thread-safety: the fitsfile is used by the calling thread only.
#pragma once

#include <fitsio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>
#include <span>
#include <string>

#include "../cancel.h"
#include "../error.h"
#include "../file.h"

namespace sorvel::decode::fits {

// True when a Rice stream of `pixels` samples of `bytepix` bytes (1, 2 or 4;
// anything else is read as 4, as CFITSIO does) in blocks of `blocksize`
// fits inside `data`.
bool rice_stream_fits(std::span<const std::uint8_t> data, std::uint64_t pixels, unsigned bytepix,
                      std::uint64_t blocksize);

// Checks the Rice-coded tiles of a tile-compressed image ahead of CFITSIO:
// a read may only start once every tile it can touch has been walked.
class RiceGuard {
public:
    // Reads the tile table of the current HDU of `f` (read from `path`);
    // other compressions give a guard that checks nothing.
    static Result<RiceGuard> create(fitsfile* f, const std::string& path, const CancelFlag& flag);

    // Runs `decode`, a read of FITS pixels up to the 0-based linear index
    // `last` (file order), once its tiles are checked; meanwhile the tiles up
    // to pixel `ahead` are checked on the pixel pool. A damaged tile fails
    // the read that would touch it, before CFITSIO sees it.
    Status run(std::uint64_t last, std::uint64_t ahead, const std::function<Status()>& decode);

private:
    struct Coded {
        std::uint64_t tile, at, length, pixels;
    };
    std::size_t coded_before(std::uint64_t pixel) const;
    bool check(std::size_t begin, std::size_t end) const;

    const CancelFlag* flag_ = nullptr;
    Fd fd_;
    std::vector<Coded> coded_;
    std::vector<long long> size_, tile_, count_;
    unsigned bytepix_ = 4;
    std::uint64_t blocksize_ = 32;
    std::size_t checked_ = 0;
    bool damaged_ = false;
};

}  // namespace sorvel::decode::fits
