/*
 * Tests the image model. ImageInfo::create checks dimensions, channel counts and the pixel limit.
 * RasterWriter fills a float raster in an unnamed scratch file and turns it into an Image through
 * finish. Native images read mapped bytes of several sample types, in either byte order and in
 * interleaved, planar or shuffled layouts. Other tests cover released pages, bounds faults, Bayer
 * interpolation in rgb, and content hashing of the source file. The helpers scratch, native and
 * raster build images through real files: anonymous file, write, map, then Image::native, or
 * writer, pixels, then finish.
 */
#include "image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and deletes leftovers from an earlier run, so is_empty checks see
// only this run. The folder is not created here.
std::string scratch(const char* name) {
    fs::path dir = fs::path(::testing::TempDir()) / "sorvel-image" / name;
    fs::remove_all(dir);
    return dir.string();
}

TEST(ImageInfoCreate, ChecksDimensionsChannelsAndPixelLimit) {
    struct Case {
        std::uint32_t w, h, sc;
        const char* error;  // nullptr: accepted
        std::uint32_t channels;
    };
    // 40000x25000 is exactly one billion pixels and is accepted, while one more row is refused.
    // Two source channels count as one display channel and four as three; 0 and 5 are refused.
    const Case cases[] = {
        {0, 5, 1, "The image has empty dimensions", 0},
        {5, 0, 1, "The image has empty dimensions", 0},
        {5, 5, 0, "Only monochrome and RGB images (with optional alpha) are supported", 0},
        {5, 5, 5, "Only monochrome and RGB images (with optional alpha) are supported", 0},
        {40000, 25001, 1, "Image exceeds the one-billion-pixel display limit", 0},
        {40000, 25000, 1, nullptr, 1},
        {5, 5, 2, nullptr, 1},
        {5, 5, 3, nullptr, 3},
        {5, 5, 4, nullptr, 3},
    };
    for (const auto& c : cases) {
        auto info = ImageInfo::create(c.w, c.h, c.sc, "FITS", "Float32");
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.sc));
        if (c.error) {
            ASSERT_FALSE(info.ok());
            EXPECT_EQ(info.error().message(), c.error);
        } else {
            ASSERT_TRUE(info.ok());
            EXPECT_EQ(info->channels, c.channels);
            EXPECT_EQ(info->compression, "None");
            EXPECT_EQ(info->orientation, 1);
        }
    }
}

TEST(RasterWriter, ScratchLimitIsTwelveGigabytes) {
    auto dir = scratch("limit");
    // 1e9 pixels x 3 channels x 4 bytes is exactly 12,000,000,000: accepted
    // (the file is sparse; nothing is written).
    auto three = RasterWriter::create(*ImageInfo::create(40000, 25000, 3, "FITS", "Float32"), dir);
    ASSERT_TRUE(three.ok()) << three.error().message();
    // Four channels need 40000*25000*4*4 = 16,000,000,000 bytes, over the limit.
    auto four = RasterWriter::create(*ImageInfo::create(40000, 25000, 4, "FITS", "Float32"), dir);
    ASSERT_FALSE(four.ok());
    EXPECT_EQ(four.error().message(), "Decoded image exceeds the 12 GB scratch-file limit");
}

// A 3x2 raster with two channels holds 12 floats. They start at zero and are set to 0..11 here.
TEST(RasterWriter, LeavesNoNameOnDiskAndReadsBack) {
    auto dir = scratch("raster");
    auto w = RasterWriter::create(*ImageInfo::create(3, 2, 2, "FITS", "Float32"), dir);
    ASSERT_TRUE(w.ok());
    for (float v : w->pixels()) EXPECT_EQ(v, 0.f);
    for (std::size_t i = 0; i < w->pixels().size(); ++i) w->pixels()[i] = static_cast<float>(i);
    // The folder is empty while the writer is open and again after finish, so the raster file
    // never has a name.
    EXPECT_TRUE(fs::is_empty(dir)) << "the scratch raster must have no name";
    // finish consumes the writer as an rvalue.
    auto image = std::move(*w).finish();
    ASSERT_TRUE(image.ok());
    // Raster layout: (y * width + x) * source_channels + c.
    EXPECT_EQ((*image)->raw(2, 1, 1), 11.f);
    EXPECT_EQ((*image)->raw(0, 1, 0), 6.f);
    EXPECT_TRUE(fs::is_empty(dir));
}

// A native image over `bytes`, through a real anonymous file and mapping.
Result<std::unique_ptr<Image>> native(const std::string& dir, std::uint32_t w, std::uint32_t h, std::uint32_t sc,
                                      const char* type, std::vector<std::uint8_t> bytes, bool little,
                                      bool planar = false, unsigned shuffle = 0) {
    (void)create_directories(dir);
    // The steps run in order: anonymous file, bytes written, mapping of exactly bytes.size(),
    // info, then Image::native. The first failure returns its error.
    auto fd = anonymous_file(dir);
    if (!fd.ok()) return fd.error();
    auto st = write_all(*fd, std::as_bytes(std::span(bytes)));
    if (!st.ok()) return st.error();
    auto map = Mapping::map(*fd, bytes.size(), false);
    if (!map.ok()) return map.error();
    auto info = ImageInfo::create(w, h, sc, "XISF", type);
    if (!info.ok()) return info.error();
    return Image::native(std::move(*info), std::move(*map), std::move(*fd), little, planar, shuffle);
}

TEST(ImageNative, ReadsEveryKindInBothByteOrders) {
    auto dir = scratch("native");
    struct Case {
        const char* name;
        const char* type;
        std::vector<std::uint8_t> bytes;
        bool little;
        float want;
    };
    // Unsigned types are divided by their maximum, so 0x8000 gives 32768/65535, and UInt32 max
    // becomes 1.f after rounding to float. Little-endian 0x40000000 over 2^32-1 rounds to 0.25f.
    // Float types are not scaled, so 0x3FC00000 is 1.5 and the little-endian double ending in 0xC0
    // is -2.
    const Case cases[] = {
        {"u8 full", "UInt8", {0xFF}, true, 1.f},
        {"u16 BE full", "UInt16", {0xFF, 0xFF}, false, 1.f},
        {"u16 BE half", "UInt16", {0x80, 0x00}, false, 32768.f / 65535.f},
        {"u16 LE half", "UInt16", {0x00, 0x80}, true, 32768.f / 65535.f},
        {"u32 max rounds to 1", "UInt32", {0xFF, 0xFF, 0xFF, 0xFF}, true, 1.f},
        {"u32 quarter", "UInt32", {0x00, 0x00, 0x00, 0x40}, true, 0.25f},
        {"u64 half BE", "UInt64", {0x80, 0, 0, 0, 0, 0, 0, 0}, false, 0.5f},
        {"f32 BE 1.5", "Float32", {0x3F, 0xC0, 0x00, 0x00}, false, 1.5f},
        {"f64 LE -2", "Float64", {0, 0, 0, 0, 0, 0, 0, 0xC0}, true, -2.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = native(dir, 1, 1, 1, c.type, c.bytes, c.little);
        ASSERT_TRUE(image.ok()) << image.error().message();
        EXPECT_EQ((*image)->raw(0, 0, 0), c.want);
    }
}

TEST(ImageNative, RefusesUnknownTypesAndWrongSizes) {
    auto dir = scratch("native-bad");
    // Int16 is not among the native types, and a 2x1 UInt16 image needs 4 bytes but gets 2.
    auto unknown = native(dir, 1, 1, 1, "Int16", {0, 0}, true);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "Unsupported native sample type");
    auto short_block = native(dir, 2, 1, 1, "UInt16", {0, 0}, true);
    ASSERT_FALSE(short_block.ok());
    EXPECT_EQ(short_block.error().message(), "Image block size does not match geometry");
}

TEST(ImageNative, PlanarAndShuffledLayouts) {
    auto dir = scratch("layouts");
    // Planar 2x1, 3 channels, UInt8: planes R R, G G, B B.
    auto planar = native(dir, 2, 1, 3, "UInt8", {0, 51, 102, 153, 204, 255}, true, true);
    ASSERT_TRUE(planar.ok());
    EXPECT_EQ((*planar)->raw(0, 0, 2), 204.f / 255.f);  // byte 2 * s * w * h
    // The plane for channel 1 starts at byte 1*2*1 = 2, and x=1 adds one, giving byte 3 = 153.
    EXPECT_EQ((*planar)->raw(1, 0, 1), 153.f / 255.f);

    // Three UInt16 LE items 0x0102, 0x0304, 0x0506 shuffled with item size
    // 2: low bytes of every item first, then the high bytes.
    auto shuffled = native(dir, 3, 1, 1, "UInt16", {0x02, 0x04, 0x06, 0x01, 0x03, 0x05}, true, false, 2);
    ASSERT_TRUE(shuffled.ok());
    EXPECT_EQ((*shuffled)->raw(0, 0, 0), 0x0102 / 65535.f);
    EXPECT_EQ((*shuffled)->raw(1, 0, 0), 0x0304 / 65535.f);
    EXPECT_EQ((*shuffled)->raw(2, 0, 0), 0x0506 / 65535.f);
}

// Letting pages go is only a hint: every value reads back the same, for
// raster and native images of every layout, whatever rows are named.
TEST(ImageReleaseRows, ValuesSurviveReleasedPages) {
    // A row is 1500 floats, 6000 bytes, so row boundaries do not line up with page boundaries.
    auto dir = scratch("release");
    constexpr std::uint32_t w = 1500, h = 40;  // rows of 6 kB: pages end mid-row
    auto writer = RasterWriter::create(*ImageInfo::create(w, h, 1, "FITS", "Float32"), dir);
    ASSERT_TRUE(writer.ok());
    for (std::size_t i = 0; i < writer->pixels().size(); ++i) writer->pixels()[i] = static_cast<float>(i);
    auto raster = std::move(*writer).finish();
    ASSERT_TRUE(raster.ok());

    std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3);
    // i*7 wraps modulo 256, so neighbouring samples differ.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto planar = native(dir, w, h, 3, "UInt8", bytes, true, true);
    auto interleaved = native(dir, w, h, 3, "UInt8", bytes, true, false);
    // One channel with item size 1 uses the first w*h bytes, where shuffling leaves the order
    // unchanged.
    auto shuffled = native(dir, w, h, 1, "UInt8", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + w * h),
                           true, false, 1);
    ASSERT_TRUE(planar.ok() && interleaved.ok() && shuffled.ok());

    for (const Image* image : {raster->get(), planar->get(), interleaved->get(), shuffled->get()}) {
        const std::uint32_t channels = image->info().source_channels;
        std::vector<float> before;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t c = 0; c < channels; ++c) before.push_back(image->raw(x, y, c));
        // The ranges cover the whole image, a middle span, the last row, an empty span, a reversed
        // span and an end far past the height. None of them may change what raw reads.
        for (auto [first, end] : {std::pair{0u, h}, {3u, 17u}, {h - 1, h}, {5u, 5u}, {9u, 2u}, {0u, 1000000u}})
            image->release_rows(first, end);
        std::size_t i = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t c = 0; c < channels; ++c) ASSERT_EQ(image->raw(x, y, c), before[i++]);
    }
}

// x equal to the width, and channel equal to source_channels, throw InternalFault instead of
// reading outside the data.
TEST(ImageRaw, OutOfRangeReadIsAnInternalFaultNotACorruptRead) {
    auto dir = scratch("bounds");
    auto w = RasterWriter::create(*ImageInfo::create(2, 2, 1, "FITS", "Float32"), dir);
    auto image = std::move(*w).finish();
    EXPECT_THROW((void)(*image)->raw(2, 0, 0), InternalFault);
    EXPECT_THROW((void)(*image)->raw(0, 0, 1), InternalFault);
}

// Results are dereferenced without checks, so use this only with valid sizes and at most w*h
// values.
std::unique_ptr<Image> raster(const std::string& dir, std::uint32_t w, std::uint32_t h,
                              const std::vector<float>& values) {
    auto writer = RasterWriter::create(*ImageInfo::create(w, h, 1, "FITS", "Float32"), dir);
    std::copy(values.begin(), values.end(), writer->pixels().begin());
    return std::move(*std::move(*writer).finish());
}

// In the mosaic, rows 1 2 3 / 4 5 6 / 7 8 9 have red at even x and y, blue at (1,1) and green
// elsewhere. Missing colours are averaged from the neighbouring sites of that colour.
TEST(ImageRgb, InterpolatesColourFilterData) {
    auto dir = scratch("rgb");
    // 3x3 RGGB mosaic with distinct values.
    auto image = raster(dir, 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The Bayer pattern is set on the metadata after construction, through a mutable info().
    image->info().metadata.bayer = "RGGB";
    auto c = image->rgb(0, 0);
    EXPECT_EQ(c[0], 1.f);               // red site: its own value
    EXPECT_EQ(c[1], (2.f + 4.f) / 2.f);  // greens at (1,0) and (0,1)
    EXPECT_EQ(c[2], 5.f);               // blue at (1,1)
    auto centre = image->rgb(1, 1);      // blue site
    EXPECT_EQ(centre[2], 5.f);
    EXPECT_EQ(centre[0], (1.f + 3 + 7 + 9) / 4);
    EXPECT_EQ(centre[1], (2.f + 4 + 6 + 8) / 4);

    auto one = raster(dir, 1, 1, {0.25f});
    one->info().metadata.bayer = "RGGB";
    // A lone pixel has no neighbours, so its value is used for all three channels.
    auto single = one->rgb(0, 0);
    EXPECT_EQ(single, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));

    // Without a pattern, the monochrome value is repeated in each channel.
    one->info().metadata.bayer.reset();
    EXPECT_EQ(one->rgb(0, 0), (std::array<float, 3>{0.25f, 0.25f, 0.25f}));
}

// Writes "abc" to frame.bin, builds a 1x1 raster under its own subfolder and attaches a
// decode::Source for the file, so that content_hash reads that file.
class ContentHash : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch("hash");
        (void)create_directories(dir);
        file = dir + "/frame.bin";
        std::ofstream(file) << "abc";
        image = raster(dir + "/s", 1, 1, {0.f});
        auto src = decode::Source::create(file);
        ASSERT_TRUE(src.ok());
        image->set_source(std::move(*src));
    }
    std::string dir, file;
    std::unique_ptr<Image> image;
    SorvelCancel flag;
};

TEST_F(ContentHash, IsBlake3OfTheFileBytes) {
    auto h = image->content_hash(flag);
    ASSERT_TRUE(h.ok()) << h.error().message();
    // BLAKE3("abc"), the reference test vector.
    EXPECT_EQ(*h, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    // Stored once: later calls answer without reading the file.
    fs::remove(file);
    // The file is gone, yet the same hash comes back, so the first result is stored and reused.
    EXPECT_EQ(*image->content_hash(flag), *h);
}

TEST_F(ContentHash, TouchedFileIsReportedAsChanged) {
    // Moving the modification time forward by 5 s is enough to report a change.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    auto h = image->content_hash(flag);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), "The file changed while it was being read; open it again");
}

TEST_F(ContentHash, ReplacedFileIsReportedAsChanged) {
    std::ofstream(dir + "/other.bin") << "abc";
    // The replacement holds the same "abc" bytes, yet it is still reported as changed, so the
    // check does not compare contents.
    fs::rename(dir + "/other.bin", file);
    auto h = image->content_hash(flag);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), "The file changed while it was being read; open it again");
}

TEST_F(ContentHash, CancelledOrSourcelessImagesFail) {
    // A nonzero value marks the token as cancelled.
    flag.value = 1;
    EXPECT_EQ(image->content_hash(flag).error().message(), "Cancelled");
    SorvelCancel fresh;
    auto bare = raster(dir + "/s", 1, 1, {0.f});
    EXPECT_EQ(bare->content_hash(fresh).error().message(), "Image has no source identity");
    // A hash already in info() is returned even though there is no source.
    bare->info().hash = "precomputed";
    EXPECT_EQ(*bare->content_hash(fresh), "precomputed");
}

// Two threads hashing at once must get the same answer: 64 hex characters, a 32-byte digest.
TEST_F(ContentHash, ConcurrentRequestsAgree) {
    std::string a, b;
    std::thread t1([&] { a = *image->content_hash(flag); });
    std::thread t2([&] { b = *image->content_hash(flag); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 64u);
}

}  // namespace
}  // namespace sorvel
