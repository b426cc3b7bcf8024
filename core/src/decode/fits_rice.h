// Guards CFITSIO's Rice decoder, which reads past the end of a tile's
// compressed bytes when a damaged or hostile stream asks for more bits than
// it holds. Every Rice-coded tile is walked here first, bounds-checked, and
// a tile that would run out of bytes refuses the file.
// Thread-safety: the fitsfile is used by the calling thread only.
#pragma once

#include <fitsio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "../cancel.h"
#include "../error.h"

namespace sorvel::decode::fits {

// True when a Rice stream of `pixels` samples of `bytepix` bytes (1, 2 or 4;
// anything else is read as 4, as CFITSIO does) in blocks of `blocksize`
// fits inside `data`.
bool rice_stream_fits(std::span<const std::uint8_t> data, std::uint64_t pixels, unsigned bytepix,
                      std::uint64_t blocksize);

// Walks the Rice-coded tiles of the current HDU of `f` (a tile-compressed
// image read from `path`); other compressions pass unchecked.
Status check_rice_tiles(fitsfile* f, const std::string& path, const CancelFlag& flag);

}  // namespace sorvel::decode::fits
