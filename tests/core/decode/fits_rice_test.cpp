// The Rice screen: streams that must hold every pixel, and damaged tiles
// refused before CFITSIO's decoder reads past them.
#include "decode/fits_rice.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decode/fits.h"
#include "decode/open.h"
#include "fits_writer.h"
#include "image.h"
#include "scratch_dir.h"

namespace sorvel::decode::fits {
namespace {

using test::Compression;
using test::ImageSpec;
using test::read_bytes;
using test::ScratchDir;
using test::write_bytes;

// `n` samples stepping through [0, range) in a scrambled order, so that the
// differences Rice codes are large and varied.
template <class T>
std::vector<T> ramp(std::uint32_t n, std::uint32_t range) {
    std::vector<T> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = static_cast<T>(std::uint64_t{i} * 7919 % range);
    return v;
}

// Rice streams by hand, 16-bit samples (4-bit codes): the first sample
// whole, then per block a code and the differences.
TEST(FitsRice, StreamMustHoldEveryPixel) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t pixels;
        unsigned bytepix;
        std::uint64_t blocksize;
        bool fits;
    };
    const Case cases[] = {
        {"low-entropy block", {0x12, 0x34, 0x00}, 4, 2, 32, true},
        {"no room for the block code", {0x12, 0x34}, 4, 2, 32, false},
        {"first sample cut", {0x12}, 1, 2, 32, false},
        // Code 15 = raw 16-bit differences: 4 + 4 x 16 bits.
        {"raw block", {0x12, 0x34, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 2, 32, true},
        {"raw block one byte short", {0x12, 0x34, 0xF0, 0, 0, 0, 0, 0, 0, 0}, 4, 2, 32, false},
        // Code 1 = fs 0: one '1' bit per zero difference.
        {"unary differences", {0x12, 0x34, 0x1F}, 4, 2, 32, true},
        {"one difference too many", {0x12, 0x34, 0x1F}, 5, 2, 32, false},
        // A run of zero bits that never ends is where an unchecked decoder
        // walks off the buffer.
        {"endless unary run", {0x12, 0x34, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 2, 32, false},
        {"two blocks of two", {0x12, 0x34, 0x00}, 4, 2, 2, true},
        {"8-bit low entropy", {0x12, 0x00}, 9, 1, 32, true},
        {"32-bit low entropy", {1, 2, 3, 4, 0x00}, 9, 4, 32, true},
        {"block size zero", {0x12, 0x34, 0x00}, 4, 2, 0, false},
        {"no pixels", {0x12, 0x34}, 0, 2, 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rice_stream_fits(c.bytes, c.pixels, c.bytepix, c.blocksize), c.fits);
    }
}

// Every Rice-coded image still opens, and a damaged tile refuses the file
// before CFITSIO decodes it, whether it is among the first tiles read or
// one checked ahead while earlier rows decode.
TEST(FitsRice, DamagedTileRefusesTheFile) {
    ScratchDir dir;
    struct Case {
        const char* name;
        int bitpix;
    };
    for (const Case c : {Case{"8-bit", 8}, Case{"16-bit", 16}, Case{"32-bit", 32}, Case{"quantised float", -32}}) {
        SCOPED_TRACE(c.name);
        constexpr std::uint32_t w = 37, h = 203;  // several reads of 64 rows
        ImageSpec spec;
        spec.bitpix = c.bitpix;
        spec.width = w;
        spec.height = h;
        spec.compression = Compression::Rice;
        spec.tile = {10, 4};  // tiles that do not divide the image
        const std::string path = dir / "rice.fits";
        if (c.bitpix == 8) {
            test::write_fits(path, spec, ramp<std::uint8_t>(w * h, 256));
        } else if (c.bitpix == 16) {
            test::write_fits(path, spec, ramp<std::int16_t>(w * h, 30000));
        } else if (c.bitpix == 32) {
            test::write_fits(path, spec, ramp<std::int32_t>(w * h, 1 << 20));
        } else {
            test::write_fits(path, spec, ramp<float>(w * h, 100000));
        }
        auto image = decode_plain(path, dir.scratch(), CancelFlag{});
        ASSERT_TRUE(image.ok()) << image.error().message();

        fitsfile* f = nullptr;
        int status = 0, type = 0, column = 0;
        ASSERT_EQ(fits_open_diskfile(&f, path.c_str(), READONLY, &status), 0);
        fits_movabs_hdu(f, 2, &type, &status);
        LONGLONG head = 0, data = 0, end = 0, rows = 0, heap = 0;
        long row_bytes = 0;
        fits_get_hduaddrll(f, &head, &data, &end, &status);
        fits_get_colnum(f, CASEINSEN, const_cast<char*>("COMPRESSED_DATA"), &column, &status);
        fits_get_num_rowsll(f, &rows, &status);
        fits_read_key_lng(f, "NAXIS1", &row_bytes, nullptr, &status);
        int heap_status = 0;
        if (fits_read_key_lnglng(f, "THEAP", &heap, nullptr, &heap_status)) heap = row_bytes * rows;
        long bytepix = 4;
        char name[FLEN_VALUE] = {};
        int zstatus = 0;
        if (!fits_read_key_str(f, "ZNAME2", name, nullptr, &zstatus) && std::string(name) == "BYTEPIX")
            fits_read_key_lng(f, "ZVAL2", &bytepix, nullptr, &zstatus);
        std::vector<std::pair<LONGLONG, LONGLONG>> tiles;  // (length, offset) of the first and last tile
        for (LONGLONG row : {LONGLONG{1}, rows}) {
            LONGLONG length = 0, offset = 0;
            fits_read_descriptll(f, column, row, &length, &offset, &status);
            tiles.emplace_back(length, offset);
        }
        fits_close_file(f, &status);
        ASSERT_EQ(status, 0);
        for (const auto& [length, offset] : tiles) {
            // Float tiles without noise to quantise are kept losslessly in
            // another column: nothing Rice-coded to damage.
            if (c.bitpix < 0 && length == 0) continue;
            ASSERT_GT(length, bytepix + 1);
            // A block code asking for unary-coded differences, then only
            // zero bits: the stream runs out.
            std::string bytes = read_bytes(path);
            const auto at = static_cast<std::size_t>(data + heap + offset);
            bytes[at + bytepix] = static_cast<char>(bytepix == 1 ? 0x20 : bytepix == 2 ? 0x10 : 0x08);
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + bytepix + 1), length - bytepix - 1, '\0');
            const std::string bad = dir / "rice-bad.fits";
            write_bytes(bad, bytes);
            auto opened = open_preview(bad, dir.scratch(), CancelFlag{});
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().message(), "A Rice-compressed tile of this FITS image is damaged");
            EXPECT_TRUE(dir.leftovers().empty());
        }
    }
}

}  // namespace
}  // namespace sorvel::decode::fits
