// The header-only probe over arbitrary file content: FITS headers read by
// CFITSIO, gzip-wrapped headers scanned by the core itself.
#include "decode/open.h"
#include "image.h"
#include "memfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemFile file(data, size);
    if (file.fd < 0) return 0;
    auto info = sorvel::decode::probe(file.path);
    if (info.ok() && (info->width == 0 || info->height == 0)) __builtin_trap();
    return 0;
}
