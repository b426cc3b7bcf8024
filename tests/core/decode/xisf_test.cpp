/*
 * Tests the XISF decoder against third-party sample files, generated files in every storage
 * variant, header parsing, broken or hostile inputs with their exact error messages, and the
 * chunked copy routine. Generated files are built as w::Image and w::File values, written by the
 * test writer, then read back through decode, header, probe or open_preview into a ScratchDir.
 * Samples are checked through Image::raw, which gives normalised floats. Most tests end by
 * requiring that the scratch directory holds no leftovers. The hostile and cancellation tests also
 * compare this process's open descriptor count before and after each decode, so a failure path
 * that keeps a file open is caught.
 */
#include "decode/xisf.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "decode/open.h"
#include "decode/source.h"
#include "image.h"
#include "scratch_dir.h"
#include "xisf_writer.h"

namespace sorvel::decode::xisf {
namespace {

using test::ScratchDir;

namespace fs = std::filesystem;
namespace w = test::xisf;
using namespace std::string_literals;

// Open descriptors of this process: a scratch file or source handle kept
// after a failure shows up here even though it has no name.
std::size_t open_fds() {
    // Counts every entry readdir returns, which includes "." and ".." and the descriptor opendir
    // itself holds. Callers only compare two counts taken the same way, so these extras cancel
    // out.
    std::size_t n = 0;
    // Without /proc/self/fd the count stays 0 on both sides of a comparison, so the descriptor
    // checks then pass without testing anything.
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Gives count samples that all hold value, serialised by the writer's sample_bytes. The byte order
// is whatever that helper uses.
std::vector<std::byte> u16_bytes(std::size_t count, std::uint16_t value) {
    return w::sample_bytes(std::vector<std::uint16_t>(count, value));
}

// A ramp of 16-bit samples whose bytes differ, so shuffling and byte order
// matter.
std::vector<std::uint16_t> ramp_u16(std::size_t count) {
    std::vector<std::uint16_t> v(count);
    // The product is taken in std::size_t, shifted right by 7, then truncated to 16 bits. For
    // example, i = 1 gives 2654435761 >> 7 = 20737779, and 20737779 mod 65536 = 28403 (0x6EF3).
    // Neighbouring samples therefore differ in both bytes.
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    return v;
}

// Samples that repeat every 50: they compress well, but not to nothing.
std::vector<std::uint16_t> periodic_u16(std::size_t count) {
    std::vector<std::uint16_t> v(count);
    // i = 0 gives 0, i = 49 gives 49000 and i = 50 gives 0 again. The largest value, 49000, fits
    // in 16 bits.
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint16_t>((i % 50) * 1000);
    return v;
}

// Wraps the images in a File whose other fields keep the writer's defaults. Only the first image
// is what the decoder reads.
w::File files(std::vector<w::Image> images) {
    w::File f;
    f.images = std::move(images);
    return f;
}

// header_padding is the NUL padding after the header XML that IgnoresNulPaddingAfterTheXml relies
// on.
w::File padded(w::Image image, std::size_t padding) {
    w::File f = files({std::move(image)});
    f.header_padding = padding;
    return f;
}

// The std::size_t{width} cast widens before the multiply, so a large width times height cannot
// wrap in 32 bits. All other Image fields, such as codec, placement and checksum, stay at the
// writer's defaults.
w::Image gray_u16(std::uint32_t width, std::uint32_t height, std::uint16_t value) {
    w::Image image;
    image.width = width;
    image.height = height;
    image.data = u16_bytes(std::size_t{width} * height, value);
    return image;
}

// --- Third-party files -------------------------------------------------

const fs::path kCorpus = SORVEL_CORPUS_DIR;

// One spot check: column x, row y, channel c and the raw stored value, which normalised() converts
// before comparing.
struct CorpusPixel {
    std::uint32_t x, y, c;
    double stored;  // the sample as the file stores it
};
// The header facts and spot checks expected for one corpus file. The path is relative to kCorpus,
// and compression is the descriptor string the decoder reports, such as "zlib+sh" or "None".
struct CorpusCase {
    const char* path;
    std::uint32_t width, height, source_channels;
    const char* sample_type;
    const char* compression;
    std::vector<CorpusPixel> pixels;
};

// Stored values were read with an independent script (zlib, and the zstd
// command for Zstandard blocks); the LZ4 files hold the constant their
// writer filled in.
// clang-format off
const CorpusCase kCorpusCases[] = {
    {"xisf/xisfits_xisf-image-gray-256x256-16bits-zlib.xisf",
     256, 256, 1, "UInt16", "zlib", {{0, 0, 0, 74}, {255, 255, 0, 73}, {128, 85, 0, 76}}},
    {"xisf/xisfits_xisf-image-gray-256x256-16bits-zlib_sh.xisf",
     256, 256, 1, "UInt16", "zlib+sh", {{0, 0, 0, 1520}, {255, 255, 0, 1872}, {128, 85, 0, 2816}}},
    {"xisf/xisfits_xisf-image-gray-256x256-8bits.xisf",
     256, 256, 1, "UInt8", "None", {{0, 0, 0, 255}, {255, 255, 0, 255}}},
    {"xisf/xisfits_xisf-image-gray-256x256-float-32bits.xisf",
     255, 255, 1, "Float32", "None", {{0, 0, 0, 1.0}, {254, 254, 0, 1.0}}},
    {"xisf/xisfits_xisf-image-gray-256x256-float-64bits.xisf",
     255, 255, 1, "Float64", "None", {{0, 0, 0, 1.0}, {254, 254, 0, 1.0}}},
    {"xisf/xisfits_xisf-image-rgb-256x256-16bits.xisf",
     256, 256, 3, "UInt16", "None", {{0, 0, 0, 65535}, {255, 255, 2, 16384}, {128, 85, 0, 65535}}},
    {"xisf/xisfits_xisf-image-rgb-256x256-32bits.xisf",
     256, 256, 3, "UInt32", "None", {{0, 0, 0, 4294967295.0}, {255, 255, 2, 1073741824.0}}},
    {"xisf/xisfits_xisf-image-rgb-256x256-8bits-compressed.xisf",
     256, 256, 1, "UInt8", "zlib", {{0, 0, 0, 255}, {255, 255, 0, 255}}},
    {"xisf/xisfits_xisf-image-rgb-256x256-8bits.xisf",
     256, 256, 3, "UInt8", "None", {{0, 0, 0, 255}, {255, 255, 2, 64}, {128, 85, 0, 255}}},
    {"xisf/xisfrs_2ch.xisf",
     4, 10, 2, "UInt16", "None", {{0, 0, 0, 5}, {3, 9, 1, 3}, {2, 3, 0, 1}}},
    {"xisf/xisfrs_test.xisf",
     8, 10, 1, "UInt16", "None", {{0, 0, 0, 5}, {7, 9, 0, 3}, {4, 3, 0, 7}}},
    {"xisf/xisfsharp_200x150-u16-zstd-shuffle-process-history-display-function-icc-sha1.xisf",
     200, 150, 1, "UInt16", "zstd+sh", {{0, 0, 0, 32768}, {199, 149, 0, 32768}, {100, 50, 0, 32768}}},
    {"xisf/xisfsharp_400x300-f32.xisf",
     400, 300, 1, "Float32", "None", {{0, 0, 0, 0.5}, {399, 299, 0, 0.5}}},
    {"xisf/xisfsharp_400x300-f64.xisf",
     400, 300, 1, "Float64", "None", {{0, 0, 0, 0.5}, {399, 299, 0, 0.5}}},
    {"xisf/xisfsharp_400x300-u16-lz4-shuffle.xisf",
     400, 300, 1, "UInt16", "lz4+sh", {{0, 0, 0, 42}, {399, 299, 0, 42}, {200, 100, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-lz4.xisf",
     400, 300, 1, "UInt16", "lz4", {{0, 0, 0, 42}, {399, 299, 0, 42}, {200, 100, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-lz4hc-shuffle.xisf",
     400, 300, 1, "UInt16", "lz4hc+sh", {{0, 0, 0, 42}, {399, 299, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-lz4hc.xisf",
     400, 300, 1, "UInt16", "lz4hc", {{0, 0, 0, 42}, {399, 299, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-sha1.xisf",
     400, 300, 1, "UInt16", "None", {{0, 0, 0, 42}, {399, 299, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-sha256.xisf",
     400, 300, 1, "UInt16", "None", {{0, 0, 0, 42}, {399, 299, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-sha512.xisf",
     400, 300, 1, "UInt16", "None", {{0, 0, 0, 42}, {399, 299, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-zlib-shuffle.xisf",
     400, 300, 1, "UInt16", "zlib+sh", {{0, 0, 0, 42}, {399, 299, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-zlib.xisf",
     400, 300, 1, "UInt16", "zlib", {{0, 0, 0, 42}, {399, 299, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-zstd-shuffle.xisf",
     400, 300, 1, "UInt16", "zstd+sh", {{0, 0, 0, 42}, {399, 299, 0, 42}, {200, 100, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16-zstd.xisf",
     400, 300, 1, "UInt16", "zstd", {{0, 0, 0, 42}, {399, 299, 0, 42}}},
    {"xisf/xisfsharp_400x300-u16.xisf",
     400, 300, 1, "UInt16", "None", {{0, 0, 0, 32768}, {399, 299, 0, 32768}}},
    {"xisf/xisfsharp_400x300-u32.xisf",
     400, 300, 1, "UInt32", "None", {{0, 0, 0, 2147483648.0}, {399, 299, 0, 2147483648.0}}},
    {"xisf/xisfsharp_400x300-u8.xisf",
     400, 300, 1, "UInt8", "None", {{0, 0, 0, 128}, {399, 299, 0, 128}}},
    {"xisf/xisfsharp_40x30-u16-embedded.xisf",
     40, 30, 1, "UInt16", "None", {{0, 0, 0, 32768}, {39, 29, 0, 32768}}},
    {"crossformat/graxpert_color_16bit.xisf",
     6, 5, 3, "UInt16", "None", {{0, 0, 0, 0}, {5, 4, 2, 16384}, {3, 1, 0, 16384}}},
    {"crossformat/graxpert_color_32bit.xisf",
     6, 5, 3, "Float32", "None", {{0, 0, 0, 0.0}, {5, 4, 2, 0.25}, {3, 1, 0, 0.25}}},
    {"crossformat/graxpert_mono_16bit.xisf",
     6, 5, 1, "UInt16", "None", {{0, 0, 0, 0}, {5, 4, 0, 16384}, {3, 1, 0, 16384}}},
    {"crossformat/graxpert_mono_32bit.xisf",
     6, 5, 1, "Float32", "None", {{0, 0, 0, 0.0}, {5, 4, 0, 0.25}, {3, 1, 0, 0.25}}},
};
// clang-format on

// The normalised value of a stored sample (integers over their full range).
float normalised(const std::string& type, double stored) {
    // The divisor is each type's maximum, so 255 maps to 1.0 for UInt8 and 65535 to 1.0 for
    // UInt16.
    if (type == "UInt8") return static_cast<float>(stored / 255.0);
    if (type == "UInt16") return static_cast<float>(stored / 65535.0);
    // UInt32 divides by 2^32 rather than 2^32 - 1. So 2147483648 gives exactly 0.5 and 1073741824
    // gives 0.25, while 4294967295 rounds to 1.0f.
    if (type == "UInt32") return static_cast<float>(stored / 4294967296.0);
    // Float32 and Float64 samples are compared as stored.
    return static_cast<float>(stored);
}

TEST(XisfCorpus, OpensEveryThirdPartyFile) {
    // The corpus is optional. Without the xisf subdirectory the whole test is skipped rather than
    // failed.
    if (!fs::is_directory(kCorpus / "xisf")) GTEST_SKIP() << "no sample corpus at " << kCorpus.string();
    std::size_t listed = 0;
    // The bool adds 0 or 1, so only files ending in .xisf directly inside the xisf subdirectory
    // are counted.
    for (const auto& e : fs::directory_iterator(kCorpus / "xisf")) listed += e.path().extension() == ".xisf";
    // The four crossformat rows live outside the xisf directory, hence the + 4. With 33 rows, the
    // directory must hold exactly 29 .xisf files, so a new corpus file without a case, or a
    // removed one, fails here.
    EXPECT_EQ(listed + 4, std::size(kCorpusCases)) << "a corpus file has no case";

    // One scratch directory serves every case, so the leftover check at the end covers all the
    // opens together.
    ScratchDir dir;
    SorvelCancel flag;
    for (const auto& c : kCorpusCases) {
        SCOPED_TRACE(c.path);
        // open_preview runs the full open pipeline. The probe further down reads only the header,
        // and with no scratch directory.
        auto opened = open_preview((kCorpus / c.path).string(), dir.scratch(), flag);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        // The Result holds an owning pointer to the Image, so it is dereferenced twice. The image
        // is released at the end of each loop pass.
        const Image& image = **opened;
        const ImageInfo& info = image.info();
        EXPECT_EQ(info.format, "XISF");
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.source_channels, c.source_channels);
        EXPECT_EQ(info.sample_type, c.sample_type);
        EXPECT_EQ(info.compression, c.compression);
        // file_bytes must equal the size on disk, not the size of the image block.
        EXPECT_EQ(info.file_bytes, fs::file_size(kCorpus / c.path));
        // EXPECT_FLOAT_EQ allows a few units in the last place, enough for the float rounding in
        // normalised().
        for (const auto& p : c.pixels)
            EXPECT_FLOAT_EQ(image.raw(p.x, p.y, p.c), normalised(c.sample_type, p.stored))
                << "at " << p.x << "," << p.y << "," << p.c;

        // probe must agree with the full open on the width and the compression descriptor of the
        // same file.
        auto probed = probe((kCorpus / c.path).string());
        ASSERT_TRUE(probed.ok()) << probed.error().message();
        EXPECT_EQ(probed->width, c.width);
        EXPECT_EQ(probed->compression, c.compression);
    }
    // Each opened image has been destroyed by now, so any scratch file still present was never
    // removed.
    EXPECT_EQ(dir.leftovers().size(), 0u);
}

TEST(XisfCorpus, ReadsFitsKeywordsOfCaptureFrames) {
    const auto path = kCorpus / "xisf/xisfrs_test.xisf";
    if (!fs::exists(path)) GTEST_SKIP() << "no sample corpus at " << kCorpus.string();
    ScratchDir dir;
    SorvelCancel flag;
    auto opened = open_preview(path.string(), dir.scratch(), flag);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // The keywords land in the metadata field map, where find gives a pointer, or null when the
    // key is absent.
    const auto& m = (*opened)->info().metadata;
    ASSERT_NE(m.find("FILTER"), nullptr);
    EXPECT_EQ(*m.find("FILTER"), "Red");  // quotes and padding cleaned
    // The filter fact is derived from the cleaned FILTER value.
    EXPECT_EQ(m.filter, metadata::Filter{metadata::Filter::R});
    ASSERT_TRUE(m.latitude.has_value());
    // The latitude is parsed into decimal degrees and must match within 1e-9.
    EXPECT_NEAR(*m.latitude, 48.39958, 1e-9);
}

// --- Generated files: every storage variant reads the same samples -------

struct Variant {
    // Shown in SCOPED_TRACE and used as the generated file's name.
    const char* name;
    const char* sample_format;
    std::uint32_t channels;
    const char* byte_order;     // "" = attribute absent
    const char* pixel_storage;  // "" = attribute absent
    // Where the block lives: an attachment, inline hex, inline base64, or an embedded Data
    // element.
    w::Placement placement;
    w::Codec codec;
    // Item size for byte shuffling, with 0 meaning no shuffle. The rows use 2 for UInt16 and
    // UInt32, 4 for Float32 and 8 for Float64.
    unsigned shuffle;
    // Bytes per compression subblock, with 0 meaning the whole block is compressed as one piece.
    std::size_t subblock_bytes;
    // Digest algorithm the writer records, with "" meaning no checksum.
    const char* checksum;
};

using P = w::Placement;
using C = w::Codec;
// Every row stores the same logical samples in a different layout, so one decode check,
// expected_raw, must hold for all of them. The rows include capitalised attribute values,
// big-endian data under compression, and shuffle sizes that differ from the sample size.
const Variant kVariants[] = {
    {"u8 attached", "UInt8", 1, "", "", P::Attachment, C::None, 0, 0, ""},
    {"u16 big-endian normal rgb", "UInt16", 3, "big", "normal", P::Attachment, C::None, 0, 0, ""},
    {"u16 planar rgb by default", "UInt16", 3, "", "", P::Attachment, C::None, 0, 0, "sha1"},
    {"u32 inline hex", "UInt32", 1, "little", "planar", P::InlineHex, C::None, 0, 0, "sha256"},
    {"u64 inline base64", "UInt64", 1, "", "", P::InlineBase64, C::None, 0, 0, ""},
    {"f32 embedded", "Float32", 1, "", "", P::Embedded, C::None, 0, 0, "sha512"},
    {"f64 big-endian attached", "Float64", 1, "big", "", P::Attachment, C::None, 0, 0, ""},
    {"u16 zlib", "UInt16", 1, "", "", P::Attachment, C::Zlib, 0, 0, ""},
    {"u16 zlib+sh subblocks", "UInt16", 3, "", "normal", P::Attachment, C::Zlib, 2, 40, "sha1"},
    {"u16 lz4+sh", "UInt16", 1, "", "", P::Attachment, C::Lz4, 2, 0, ""},
    {"u16 lz4hc subblocks embedded", "UInt16", 3, "", "", P::Embedded, C::Lz4hc, 0, 32, ""},
    {"u16 zstd+sh inline", "UInt16", 1, "big", "", P::InlineBase64, C::Zstd, 2, 0, "sha256"},
    {"f32 zstd+sh item 4", "Float32", 3, "", "normal", P::Attachment, C::Zstd, 4, 36, ""},
    {"f64 zlib+sh item 8", "Float64", 1, "big", "", P::Attachment, C::Zlib, 8, 0, ""},
    {"u32 shuffled with item 2", "UInt32", 1, "", "", P::Attachment, C::Lz4, 2, 0, ""},
    {"capitalised Normal and Big", "UInt16", 3, "Big", "Normal", P::Attachment, C::None, 0, 0, ""},
    {"capitalised Planar", "UInt16", 3, "", "Planar", P::Attachment, C::None, 0, 0, ""},
};

bool is_float(const std::string& type) { return type == "Float32" || type == "Float64"; }

// Logical sample k (plane-major index) of a float type: IEEE specials first,
// then a spread.
double float_sample(std::size_t k) {
    // The first five samples are NaN, +infinity, -infinity, negative zero and a small fraction.
    // Every float variant therefore carries IEEE special values through its codec and byte order.
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), -0.0, 1.5e-3};
    if (k < std::size(specials)) return specials[k];
    // For example, k = 5 gives -2.125 and k = 20 gives 3.5. Multiples of 0.375 offset by 4 are
    // exact in float, so Float32 narrowing changes none of them.
    return static_cast<double>(k) * 0.375 - 4.0;
}

// Logical sample k of an unsigned type of `bytes`: 0, the maximum, then a
// spread touching every byte.
std::uint64_t integer_sample(unsigned bytes, std::size_t k) {
    // Shifting a 64-bit 1 by 64 is undefined, so the 8-byte maximum is built as all ones instead.
    // For bytes = 2 the maximum is 65535.
    const std::uint64_t max = bytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
    // k = 0 and k = 1 are the two range extremes, 0 and the maximum.
    if (k == 0) return 0;
    if (k == 1) return max;
    // The product wraps modulo 2^64, and the mask keeps the low bytes that the type can hold.
    return (k * 0x9E3779B97F4A7C15ULL) & max;
}

unsigned size_of(const std::string& type) {
    // Any name not listed, which here means UInt64 or Float64, is taken as 8 bytes.
    return type == "UInt8" ? 1 : type == "UInt16" ? 2 : (type == "UInt32" || type == "Float32") ? 4 : 8;
}

// The stored bytes of logical sample k, in the requested byte order.
void append_sample(std::vector<std::byte>& out, const std::string& type, std::size_t k, bool big_endian) {
    const unsigned size = size_of(type);
    std::uint64_t bits = 0;
    // The double is narrowed to float before bit_cast, so a Float32 sample stores float bits. This
    // is the same narrowing expected_raw applies, which lets the small fraction 1.5e-3 compare bit
    // for bit.
    if (type == "Float32") bits = std::bit_cast<std::uint32_t>(static_cast<float>(float_sample(k)));
    else if (type == "Float64") bits = std::bit_cast<std::uint64_t>(float_sample(k));
    else bits = integer_sample(size, k);
    for (unsigned b = 0; b < size; ++b) {
        // Little-endian writes the least significant byte first. Big-endian starts at the top:
        // 0x1234 as UInt16 becomes 0x12 then 0x34.
        const unsigned shift = 8 * (big_endian ? size - 1 - b : b);
        out.push_back(static_cast<std::byte>((bits >> shift) & 0xFF));
    }
}

// What raw() must give for logical sample k: integers over their full
// range (32 and 64 bits as binary fractions), floats unchanged.
float expected_raw(const std::string& type, std::size_t k) {
    // raw must pass floats through unchanged, including NaN, infinities and negative zero.
    if (is_float(type)) return static_cast<float>(float_sample(k));
    const unsigned size = size_of(type);
    const auto v = static_cast<long double>(integer_sample(size, k));  // exact for 64 bits
    // 8-bit and 16-bit samples divide by their maximum, the same as normalised() does for the
    // corpus.
    if (size == 1) return static_cast<float>(v / 255.0L);
    if (size == 2) return static_cast<float>(v / 65535.0L);
    // 32-bit and 64-bit samples are scaled by 2^-32 or 2^-64 instead. For example, UInt32 sample 1
    // (4294967295) becomes (2^32 - 1) / 2^32, which rounds to 1.0f.
    return static_cast<float>(std::ldexp(v, -8 * static_cast<int>(size)));
}

TEST(XisfDecode, EveryStorageVariantReadsTheSameSamples) {
    constexpr std::uint32_t kWidth = 5, kHeight = 3;
    ScratchDir dir;
    SorvelCancel flag;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        const std::string type = v.sample_format;
        // Only "big" or "Big" selects big-endian. An absent attribute or "little" means
        // little-endian.
        const bool big = std::string(v.byte_order) == "big" || std::string(v.byte_order) == "Big";
        // An absent pixelStorage attribute is treated as planar, as the "u16 planar rgb by
        // default" row expects.
        const bool normal = std::string(v.pixel_storage) == "normal" || std::string(v.pixel_storage) == "Normal";
        // The total sample count over all channels. For a 3-channel row that is 5 × 3 × 3 = 45.
        const std::size_t n = std::size_t{kWidth} * kHeight * v.channels;

        w::Image image;
        image.width = kWidth;
        image.height = kHeight;
        image.channels = v.channels;
        image.sample_format = type;
        image.color_space = v.channels == 3 ? "RGB" : "Gray";
        image.byte_order = v.byte_order;
        image.pixel_storage = v.pixel_storage;
        image.placement = v.placement;
        image.codec = v.codec;
        image.shuffle = v.shuffle;
        image.subblock_bytes = v.subblock_bytes;
        image.checksum = v.checksum;
        for (std::size_t i = 0; i < n; ++i) {
            // Stored position i holds logical sample k of its layout.
            const std::size_t k = normal ? (i % v.channels) * kWidth * kHeight + i / v.channels : i;
            // For example, in a normal (interleaved) 3-channel image, stored position i = 4 is
            // channel 1 of pixel 1. That is k = 1 × 15 + 1 = 16, so the stored bytes run R G B per
            // pixel while k counts plane by plane.
            append_sample(image.data, type, k, big);
        }
        const std::string path = dir / (std::string(v.name) + ".xisf");
        w::write(path, files({image}));

        // decode is called rather than open_preview, so the channel count is exactly the stored
        // one and no pipeline step touches the samples.
        auto decoded = decode(path, dir.scratch(), flag);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        const Image& out = **decoded;
        EXPECT_EQ(out.info().sample_type, type);
        for (std::uint32_t c = 0; c < v.channels; ++c) {
            for (std::uint32_t y = 0; y < kHeight; ++y) {
                for (std::uint32_t x = 0; x < kWidth; ++x) {
                    // The plane-major index rebuilds the same k used when writing, so every pixel
                    // is checked against the sample written for it.
                    const float want = expected_raw(type, c * kWidth * kHeight + y * kWidth + x);
                    const float got = out.raw(x, y, c);
                    // NaN payloads need not survive, so only NaN-ness is required. Every other
                    // value is compared bit for bit, which tells -0.0 from +0.0.
                    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << x << "," << y << "," << c;
                    else
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                            << x << "," << y << "," << c << ": " << got << " vs " << want;
                }
            }
        }
    }
    // Every variant's decoded image has been released by now, so the scratch directory must be
    // empty.
    EXPECT_EQ(dir.leftovers().size(), 0u);
}

TEST(XisfDecode, ShuffledBlocksStayShuffledInTheScratchFile) {
    // The image keeps the stored (shuffled) bytes and un-shuffles on read:
    // the mapping must not hold the samples in plain order.
    ScratchDir dir;
    SorvelCancel flag;
    const auto values = ramp_u16(64);
    w::Image image = gray_u16(8, 8, 0);
    // ramp_u16 makes the two bytes of each sample differ, so a missing or wrong un-shuffle would
    // change the decoded values.
    image.data = w::sample_bytes(values);
    image.codec = w::Codec::Zstd;
    // The item size 2 matches UInt16, so all first bytes of the samples are stored together,
    // followed by all second bytes.
    image.shuffle = 2;
    w::write(dir / "sh.xisf", files({image}));
    auto decoded = decode(dir / "sh.xisf", dir.scratch(), flag);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // Index i is read back in row-major order: x = i % 8 and y = i / 8 in the 8 × 8 image.
    for (std::uint32_t i = 0; i < 64; ++i)
        ASSERT_FLOAT_EQ((*decoded)->raw(i % 8, i / 8, 0), static_cast<float>(values[i]) / 65535.f);
}

TEST(XisfDecode, RawSubblocksAreCopiedUndecoded) {
    // One piece of noise that does not compress (stored raw, compressed size
    // equal to uncompressed) next to a constant piece that does.
    ScratchDir dir;
    SorvelCancel flag;
    std::vector<std::uint16_t> values(512, 7);
    // A fixed seed makes the noise identical on each run. Each step below is a 64-bit
    // multiply-and-add, and the top 16 bits become one sample.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    // Only the first 256 samples are noise. The other 256 keep the value 7.
    for (std::size_t i = 0; i < 256; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        values[i] = static_cast<std::uint16_t>(state >> 48);
    }
    // LZ4HC is not in the list, but the other three codecs must all handle a raw subblock.
    for (auto codec : {w::Codec::Zlib, w::Codec::Lz4, w::Codec::Zstd}) {
        SCOPED_TRACE(w::codec_name(codec));
        w::Image image = gray_u16(32, 16, 0);
        image.data = w::sample_bytes(values);
        image.codec = codec;
        // 512 samples of 2 bytes are 1024 bytes, so 512-byte subblocks give exactly two. The first
        // holds the 256 noise samples and the second the 256 sevens, which is what the size
        // assertions expect.
        image.subblock_bytes = 512;
        const std::string path = dir / (std::string(w::codec_name(codec)) + ".xisf");
        w::write(path, files({image}));
        auto h = header(path);
        ASSERT_TRUE(h.ok()) << h.error().message();
        ASSERT_TRUE(h->subblocks.has_value());
        ASSERT_EQ(h->subblocks->size(), 2u);
        // Per the comment above, a subblock whose compressed size equals its uncompressed size is
        // stored raw, and here the noise piece is raw.
        EXPECT_EQ((*h->subblocks)[0].compressed, (*h->subblocks)[0].uncompressed);  // raw
        EXPECT_LT((*h->subblocks)[1].compressed, (*h->subblocks)[1].uncompressed);

        auto decoded = decode(path, dir.scratch(), flag);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        // Indices 0, 100 and 255 fall in the raw first subblock, and 256 and 511 in the compressed
        // second one. Width 32 maps i to x = i % 32 and y = i / 32.
        for (std::uint32_t i : {0u, 100u, 255u, 256u, 511u})
            EXPECT_FLOAT_EQ((*decoded)->raw(i % 32, i / 32, 0), static_cast<float>(values[i]) / 65535.f) << i;
    }
}

// --- Header -------------------------------------------------------------

TEST(XisfHeader, CollectsKeywordsPropertiesAndColourFilter) {
    ScratchDir dir;
    w::Image image = gray_u16(4, 2, 100);
    // The FILTER value carries quotes and trailing blanks that must be stripped, giving "Ha".
    // NOVALUE has an empty value and must still appear, with "".
    image.fits_keywords = {{"FILTER", "'Ha      '"}, {"SITELAT", "52 30 00"}, {"NOVALUE", ""}};
    image.properties = {{"Instrument:Filter:Name", "OIII"}, {"Observation:Location:Longitude", "350"}};
    // The raw XML placed inside the Image element. The keyword without a value and the Property
    // without an id must both be absent from the collected fields. The Property with no content
    // must be kept with an empty value.
    image.children =
        "<FITSKeyword name=\"ORPHAN\"/>"  // no value: skipped
        "<Property id=\"Observation:Object:Name\" type=\"String\">M 31</Property>"
        "<Property id=\"Empty\" type=\"String\"/>"
        "<Property type=\"String\" value=\"no id\"/>";
    // The CFA pattern must appear among the fields under the key ColorFilterArray.
    image.cfa_pattern = "RGGB";
    w::write(dir / "meta.xisf", files({image}));

    auto h = header(dir / "meta.xisf");
    ASSERT_TRUE(h.ok()) << h.error().message();
    const auto& f = h->info.metadata.fields;
    // Exactly these eight entries are expected: no more, and none dropped.
    const std::map<std::string, std::string> want = {{"ColorFilterArray", "RGGB"},
                                                     {"Empty", ""},
                                                     {"FILTER", "Ha"},
                                                     {"Instrument:Filter:Name", "OIII"},
                                                     {"NOVALUE", ""},
                                                     {"Observation:Location:Longitude", "350"},
                                                     {"Observation:Object:Name", "M 31"},
                                                     {"SITELAT", "52 30 00"}};
    EXPECT_EQ(f, want);

    // The open pipeline then derives the facts and shows the mosaic as colour.
    SorvelCancel flag;
    auto opened = open_preview(dir / "meta.xisf", dir.scratch(), flag);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const ImageInfo& info = (*opened)->info();
    // Both FILTER (Ha) and Instrument:Filter:Name (OIII) are present, and the FITS keyword must
    // win.
    EXPECT_EQ(info.metadata.filter, metadata::Filter{metadata::Filter::Ha});  // FILTER comes first
    EXPECT_EQ(info.metadata.bayer, "RGGB");
    // The single stored channel, marked as an RGGB mosaic, is presented as three channels, while
    // source_channels still reports what the file holds.
    EXPECT_EQ(info.channels, 3u);
    EXPECT_EQ(info.source_channels, 1u);
    // "52 30 00" is degrees, minutes and seconds: 52 + 30/60 = 52.5.
    EXPECT_DOUBLE_EQ(info.metadata.latitude.value_or(0), 52.5);
    // The property value 350 must come out as 350 - 360 = -10 degrees.
    EXPECT_DOUBLE_EQ(info.metadata.longitude.value_or(0), -10.0);
}

TEST(XisfHeader, StretchInTheHistoryIsSeenEvenWhenTheFieldIsTooLong) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string history;
        bool field_kept;
        std::optional<bool> linear;
    };
    // 70,000 characters is long enough that the header does not keep the history field, as the
    // field_kept false rows expect. Even so, the stretch named after the filler must still set
    // linear_hint.
    const std::string filler(70'000, 'x');
    const Case cases[] = {
        {"long history naming a stretch", filler + "<instance class=\"MaskedStretch\"/>", false, false},
        {"short history naming a stretch", "ArcsinhStretch", true, false},
        {"long history without a stretch", filler, false, std::nullopt},
        {"history of calibration only", "ImageCalibration", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w::Image image = gray_u16(2, 2, 5);
        // The writer stores the history as a Property, the same way PixInsight files carry it.
        image.properties = {{"PixInsight:ProcessingHistory", c.history}};
        w::write(dir / "h.xisf", files({image}));
        auto h = header(dir / "h.xisf");
        ASSERT_TRUE(h.ok()) << h.error().message();
        // The metadata is copied because finish, called below, modifies it.
        auto m = h->info.metadata;
        EXPECT_EQ(m.find("PixInsight:ProcessingHistory") != nullptr, c.field_kept);
        // finish derives linear_hint. A history naming a stretch must give false, and one without
        // a stretch must leave it unset.
        m.finish("/d/frame.xisf");
        EXPECT_EQ(m.linear_hint, c.linear);
    }
}

TEST(XisfHeader, ReadsOnlyTheFirstImageAndWarnsAboutTheOthers) {
    ScratchDir dir;
    w::Image first = gray_u16(3, 2, 1000);
    w::Image second = gray_u16(7, 5, 2000);
    // The second image is compressed and has a different size, so reporting "None" and width 3
    // proves its attributes were ignored.
    second.codec = w::Codec::Zlib;
    w::write(dir / "two.xisf", files({first, second}));
    auto h = header(dir / "two.xisf");
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->info.width, 3u);
    EXPECT_EQ(h->info.compression, "None");
    // The warning is the only one expected, and it reports the image count.
    EXPECT_EQ(h->info.warnings, std::vector<std::string>{"Displaying the first of 2 XISF images."});
    SorvelCancel flag;
    auto decoded = decode(dir / "two.xisf", dir.scratch(), flag);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // (2, 1) is the last pixel of the 3 × 2 first image, whose samples hold 1000.
    EXPECT_FLOAT_EQ((*decoded)->raw(2, 1, 0), 1000.f / 65535.f);
}

TEST(XisfHeader, IgnoresNulPaddingAfterTheXml) {
    // Capture programs reserve header space and pad it with NUL bytes; the
    // declared length includes the padding.
    ScratchDir dir;
    w::Image image = gray_u16(3, 3, 4242);
    // 3000 NUL bytes follow the XML inside the declared header length.
    w::write(dir / "padded.xisf", padded(image, 3000));
    SorvelCancel flag;
    auto decoded = decode(dir / "padded.xisf", dir.scratch(), flag);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_FLOAT_EQ((*decoded)->raw(1, 1, 0), 4242.f / 65535.f);

    // A NUL inside the XML is still an error.
    const std::string xml = "<xisf><Image geometry=\"1:1:1\" sampleFormat=\"UInt8\"/>\0</xisf>"s;
    w::write_bytes(dir / "nul.xisf", w::with_header(xml));
    auto bad = header(dir / "nul.xisf");
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the XML error prefix.
    EXPECT_EQ(bad.error().message().rfind("XISF header XML: ", 0), 0u) << bad.error().message();
}

TEST(XisfHeader, SurvivesDeeplyNestedXml) {
    ScratchDir dir;
    // One million nested elements come after the image. This is deep enough that a parser
    // recursing once per element could exhaust the stack, and decoding must still succeed.
    constexpr int kDepth = 1'000'000;
    std::string deep;
    // Each level needs 7 bytes: 3 for "<a>" and 4 for "</a>".
    deep.reserve(kDepth * 7);
    for (int i = 0; i < kDepth; ++i) deep += "<a>";
    for (int i = 0; i < kDepth; ++i) deep += "</a>";
    // The hex data "2a00" is the one UInt16 sample, read little-endian as 0x002A = 42, which the
    // check below expects.
    const std::string xml =
        "<xisf><Image geometry=\"1:1:1\" sampleFormat=\"UInt16\" location=\"inline:hex\">"
        "2a00</Image>" +
        deep + "</xisf>";
    w::write_bytes(dir / "deep.xisf", w::with_header(xml));
    SorvelCancel flag;
    auto decoded = decode(dir / "deep.xisf", dir.scratch(), flag);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_FLOAT_EQ((*decoded)->raw(0, 0, 0), 42.f / 65535.f);
}

// --- Hostile and broken files ---------------------------------------------

std::vector<std::byte> file_of(w::Image image) { return w::encode(files({std::move(image)})); }

// A 400 x 300 UInt16 image with its data attributes replaced.
std::vector<std::byte> with(std::vector<w::Override> attributes, w::Codec codec = w::Codec::None,
                            unsigned shuffle = 0) {
    // 400 × 300 UInt16 samples make 240,000 bytes, the size that the compression descriptors in
    // the hostile cases state.
    w::Image image = gray_u16(400, 300, 9);
    image.codec = codec;
    image.shuffle = shuffle;
    // Each Override replaces the named attribute of the Image element, or removes it when the
    // value is nullopt.
    image.attributes = std::move(attributes);
    return file_of(std::move(image));
}

std::vector<std::byte> header_only(const std::string& image_element) {
    // The file has a header and no data block. It is used where parsing must fail before any block
    // would be read.
    return w::with_header("<xisf version=\"1.0\">" + image_element + "</xisf>");
}

// The default width 2 with UInt8 means the block must decode to exactly 2 bytes.
std::vector<std::byte> inline_text(const char* encoding, std::string text, std::uint32_t width = 2) {
    return header_only("<Image geometry=\"" + std::to_string(width) +
                       ":1:1\" sampleFormat=\"UInt8\" location=\"inline:" + encoding + "\">" + text +
                       "</Image>");
}

// Two zlib subblocks of a 40 x 30 image whose declared split is shifted by
// `shift` bytes: the first inflates to more (or less) than it claims.
std::vector<std::byte> shifted_subblocks(long shift) {
    // 1200 samples are 2400 bytes, split into two 1200-byte halves that are compressed separately.
    const auto data = w::sample_bytes(periodic_u16(1200));
    const auto first = w::compress(w::Codec::Zlib, std::span(data).first(1200));
    const auto second = w::compress(w::Codec::Zlib, std::span(data).subspan(1200));
    w::Image image = gray_u16(40, 30, 0);
    image.data = data;
    image.codec = w::Codec::Zlib;
    image.subblock_bytes = 1200;
    // Each subblock is given as compressed,uncompressed, with the two joined by ":". The declared
    // uncompressed sizes still add up to 2400. For example, shift -100 declares 1100 for a first
    // piece that inflates to 1200, and shift 100 declares 1300 for it.
    image.attributes = {{"subblocks", std::to_string(first.size()) + "," + std::to_string(1200 + shift) +
                                          ":" + std::to_string(second.size()) + "," +
                                          std::to_string(1200 - shift)}};
    return file_of(image);
}

struct Hostile {
    const char* name;
    std::vector<std::byte> bytes;
    // The exact message decode must fail with, compared as a whole string.
    std::string message;
};

std::vector<Hostile> hostile_cases() {
    // Entity b expands to 8 copies of a, which is 80 characters. Both entity cases expect the
    // DOCTYPE rule's message rather than any expansion.
    const std::string big_doc =
        "<!DOCTYPE xisf [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
    return {
        // Signature and header block.
        {"short file", std::vector<std::byte>(10, std::byte{'X'}), "Truncated data block"},
        {"wrong signature",
         [] {
             // Overwrites one byte inside the leading signature, leaving the rest of the file
             // valid.
             auto b = with({});
             b[4] = std::byte{'2'};
             return b;
         }(),
         "Invalid XISF signature"},
        {"header longer than the file", w::with_header("<xisf/>", {}, 5000), "Truncated data block"},
        {"header over 32 MiB", w::with_header("<xisf/>", {}, 33'554'433),
         "Data block exceeds its decoding memory limit"},
        {"header not UTF-8", w::with_header("<xisf>\xC3(</xisf>"),
         "The XISF header is not valid UTF-8: Bad sequence of 1 byte at byte 6"},
        {"not XML", w::with_header("just text"), "XISF header XML: No document element found at byte 8"},
        {"deep unclosed XML",
         [] {
             // 300,000 open tags that are never closed, 900,000 bytes in all. The message reports
             // the last byte, 899999.
             std::string open_tags;
             for (int i = 0; i < 300'000; ++i) open_tags += "<a>";
             return w::with_header(open_tags);
         }(),
         "XISF header XML: Start-end tags mismatch at byte 899999"},
        {"DOCTYPE", w::with_header("<!DOCTYPE xisf><xisf/>"),
         "XISF header XML: document type declarations are not allowed"},
        {"entity expansion", w::with_header(big_doc + "<xisf>&b;</xisf>"),
         "XISF header XML: document type declarations are not allowed"},
        {"DOCTYPE from the writer",
         [] {
             // The DOCTYPE goes into the writer's prologue, ahead of the root element, and refers
             // to an outside file.
             w::File f = files({gray_u16(2, 2, 1)});
             f.prologue += "<!DOCTYPE xisf SYSTEM \"file:///etc/passwd\">";
             return w::encode(f);
         }(),
         "XISF header XML: document type declarations are not allowed"},
        {"no image", header_only("<Metadata/>"), "XISF contains no images"},
        {"nested image only", header_only("<Group><Image geometry=\"1:1:1\" sampleFormat=\"UInt8\"/></Group>"),
         "XISF contains no images"},

        // Image attributes.
        {"no geometry", with({{"geometry", std::nullopt}}), "XISF image is missing geometry"},
        {"no sample format", with({{"sampleFormat", std::nullopt}}), "XISF image is missing sampleFormat"},
        {"no location", with({{"location", std::nullopt}}), "XISF image is missing location"},
        {"two numbers", with({{"geometry", "100:80"}}), "Only two-dimensional XISF images are supported"},
        {"four numbers", with({{"geometry", "100:80:3:1"}}), "Only two-dimensional XISF images are supported"},
        {"letters in geometry", with({{"geometry", "100:8O:1"}}),
         "A whole number contains a character that is not a digit"},
        {"empty geometry part", with({{"geometry", "100::1"}}), "A whole number is missing"},
        {"negative width", with({{"geometry", "-4:3:1"}}), "A whole number contains a character that is not a digit"},
        {"width over 32 bits", with({{"geometry", "4294967296:1:1"}}), "A whole number is too large"},
        {"zero width", with({{"geometry", "0:5:1"}}), "The image has empty dimensions"},
        {"five channels", with({{"geometry", "5:5:5"}}),
         "Only monochrome and RGB images (with optional alpha) are supported"},
        {"over a billion pixels", with({{"geometry", "40000:25001:1"}}),
         "Image exceeds the one-billion-pixel display limit"},
        {"over 12 GB of samples", with({{"geometry", "40000:25000:2"}, {"sampleFormat", "Float64"}}),
         "XISF block exceeds 12 GB scratch limit"},
        {"signed samples", with({{"sampleFormat", "Int16"}}), "Unsupported XISF sample format Int16"},
        {"complex samples", with({{"sampleFormat", "Complex32"}}), "Unsupported XISF sample format Complex32"},
        {"CIELab", with({{"colorSpace", "CIELab"}}), "Unsupported XISF color space CIELab"},
        {"lower-case gray", with({{"colorSpace", "gray"}}), "Unsupported XISF color space gray"},
        {"byte order", with({{"byteOrder", "middle"}}), "Unsupported XISF byte order middle"},
        {"pixel storage", with({{"pixelStorage", "tiled"}}), "Unsupported XISF pixel storage tiled"},
        {"malformed subblocks", with({{"subblocks", "10,20:30"}}), "Malformed XISF subblocks"},
        {"subblock letters", with({{"subblocks", "10,2x"}}), "Malformed XISF subblocks"},
        {"embedded without Data",
         header_only("<Image geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"embedded\">AA==</Image>"),
         "Missing embedded XISF Data element"},

        // Attachments.
        {"attachment without size", with({{"location", "attachment:{pos}"}}), "Invalid XISF attachment location"},
        {"attachment of size 0", with({{"location", "attachment:{pos}:0"}}), "Invalid XISF attachment size"},
        {"attachment over 12 GB", with({{"location", "attachment:{pos}:12000000001"}}), "Invalid XISF attachment size"},
        {"negative position", with({{"location", "attachment:-1:10"}}),
         "A whole number contains a character that is not a digit"},
        {"2 GiB declared in a 1 KiB file",
         [] {
             // The declared geometry is 32768 × 16384 × 2 = 1,073,741,824 UInt16 samples, or
             // 2,147,483,648 bytes. That matches the attachment size and stays under the pixel
             // limit, so only the file's actual length can reject it.
             w::Image image = gray_u16(16, 16, 3);
             image.attributes = {{"geometry", "32768:16384:2"}, {"location", "attachment:{pos}:2147483648"}};
             return file_of(image);
         }(),
         "Truncated XISF attachment"},
        {"position past the end", with({{"location", "attachment:18446744073709551615:16"}}),
         "Truncated XISF attachment"},
        {"truncated attachment",
         [] {
             // Dropping the last byte leaves the attachment one byte short of its declared size.
             auto b = with({});
             b.resize(b.size() - 1);
             return b;
         }(),
         "Truncated XISF attachment"},
        {"size lying about the geometry", with({{"geometry", "400:299:1"}}),
         "Image block size does not match geometry"},
        {"external location", with({{"location", "url(file:///tmp/x.bin)"}}),
         "External/distributed XISF image blocks are not supported; open a monolithic .xisf file"},
        {"bare attachment", with({{"location", "attachment"}}),
         "External/distributed XISF image blocks are not supported; open a monolithic .xisf file"},

        // Inline and embedded text.
        {"unknown inline encoding", inline_text("base32", "AAAA"), "Unsupported XISF inline encoding base32"},
        {"empty inline block", inline_text("base64", " \n "), "Empty XISF image block"},
        {"base64 symbol", inline_text("base64", "AA*A"), "Invalid base64 symbol '*' at offset 2"},
        {"base64 without padding", inline_text("base64", "AAA"), "Invalid base64 length: not a multiple of four"},
        {"base64 padding inside", inline_text("base64", "A=AA"), "Invalid base64 symbol '=' at offset 1"},
        {"base64 non-canonical bits", inline_text("base64", "AB=="), "Invalid base64 last symbol at offset 1"},
        {"base64 too much padding", inline_text("base64", "A==="), "Invalid base64 symbol '=' at offset 1"},
        {"embedded bad base64",
         [] {
             // The embedded text ends with a control byte, which the message must report as a byte
             // value at offset 3 rather than print.
             w::Image image = gray_u16(2, 1, 1);
             image.placement = w::Placement::Embedded;
             image.text = "AAA\x01";
             return file_of(image);
         }(),
         "Invalid base64 symbol byte 1 at offset 3"},
        {"hex of odd length", inline_text("hex", "0a0"), "Invalid XISF hexadecimal data"},
        {"hex not ASCII", inline_text("hex", "0a\xC3\xA9"), "Invalid XISF hexadecimal data"},
        {"hex digit", inline_text("hex", "0g"), "Invalid XISF hexadecimal digit"},
        {"inline size lying", inline_text("hex", "0a0b0c", 2), "Image block size does not match geometry"},

        // Checksums.
        {"wrong sha1",
         [] {
             w::Image image = gray_u16(20, 10, 77);
             image.checksum = "sha1";
             // Changes one bit of the stored block, so the sha1 recorded in the header no longer
             // matches the data.
             image.tamper = [](auto& b) { b[5] ^= std::byte{1}; };
             return file_of(image);
         }(),
         "XISF checksum mismatch: the image data may be damaged"},
        {"wrong sha512 over compressed bytes",
         [] {
             w::Image image = gray_u16(20, 10, 77);
             image.codec = w::Codec::Zstd;
             image.placement = w::Placement::Embedded;
             image.checksum = "sha512";
             // The Data element carries a sha512 digest of the right length, 128 hex digits, that
             // does not match the compressed bytes.
             image.data_attributes = {{"checksum", "sha512:" + std::string(128, '0')}};
             return file_of(image);
         }(),
         "XISF checksum mismatch: the image data may be damaged"},
        {"short digest", with({{"checksum", "sha256:abcd"}}), "XISF checksum mismatch: the image data may be damaged"},
        {"sha384", with({{"checksum", "sha384:00"}}), "Unsupported XISF checksum algorithm sha384"},
        {"upper-case algorithm", with({{"checksum", "SHA1:00"}}), "Unsupported XISF checksum algorithm SHA1"},
        {"checksum without digest", with({{"checksum", "sha1"}}), "Invalid XISF checksum"},

        // Compression descriptors.
        {"codec only", with({{"compression", "zlib"}}, w::Codec::Zlib), "Invalid XISF compression descriptor"},
        {"four parts", with({{"compression", "zlib+sh:240000:2:2"}}, w::Codec::Zlib),
         "Invalid XISF compression descriptor"},
        {"size disagrees", with({{"compression", "zlib:480000"}}, w::Codec::Zlib),
         "XISF decompressed size disagrees with image geometry"},
        {"shuffle without item size", with({{"compression", "lz4+sh:240000"}}, w::Codec::Lz4, 2),
         "XISF byte shuffle has no item size"},
        {"item size without shuffle", with({{"compression", "zlib:240000:4"}}, w::Codec::Zlib),
         "Unexpected XISF shuffle size"},
        {"item size 0", with({{"compression", "zlib+sh:240000:0"}}, w::Codec::Zlib, 2),
         "Invalid XISF shuffle item size"},
        {"item size 17", with({{"compression", "zlib+sh:240000:17"}}, w::Codec::Zlib, 2),
         "Invalid XISF shuffle item size"},
        {"item size not dividing", with({{"compression", "zlib+sh:240000:7"}}, w::Codec::Zlib, 2),
         "Invalid XISF shuffle item size"},
        {"unknown codec", with({{"compression", "brotli+sh:240000:2"}}, w::Codec::Zlib, 2),
         "Unsupported XISF compression codec brotli"},
        {"subblock sum overflows", with({{"subblocks", "18446744073709551615,120000:2,120000"}}, w::Codec::Zlib),
         "XISF block size overflow"},
        {"uncompressed sum overflows", with({{"subblocks", "1,18446744073709551615:1,2"}}, w::Codec::Zlib),
         "XISF block size overflow"},
        {"subblocks not adding up", with({{"subblocks", "10,120000:10,120000"}}, w::Codec::Zlib),
         "Inconsistent XISF subblock sizes"},
        {"empty subblock", with({{"subblocks", "{size},240000:0,0"}}, w::Codec::Zlib),
         "Empty XISF compression subblock"},

        // Compressed data.
        {"zlib subblock expanding", shifted_subblocks(-100), "XISF block expands beyond its declared size"},
        {"zlib subblock falling short", shifted_subblocks(100), "Truncated XISF data block"},
        {"zlib garbage",
         [] {
             w::Image image = gray_u16(40, 30, 9);
             image.codec = w::Codec::Zlib;
             // Clearing the first byte of the zlib stream breaks its header, which zlib reports
             // before inflating anything.
             image.tamper = [](auto& b) { b[0] = std::byte{0x00}; };
             return file_of(image);
         }(),
         "Invalid zlib data: incorrect header check"},
        {"zlib cut short",
         [] {
             w::Image image = gray_u16(40, 30, 9);
             image.data = w::sample_bytes(periodic_u16(1200));
             image.codec = w::Codec::Zlib;
             // Half the compressed stream is kept, so inflation ends before the declared 2400
             // bytes.
             image.tamper = [](auto& b) { b.resize(b.size() / 2); };
             return file_of(image);
         }(),
         "Truncated XISF data block"},
        {"zstd garbage",
         [] {
             w::Image image = gray_u16(40, 30, 9);
             image.codec = w::Codec::Zstd;
             image.tamper = [](auto& b) { b[0] = std::byte{0x00}; };
             return file_of(image);
         }(),
         "Invalid Zstandard data: Unknown frame descriptor"},
        {"zstd cut short",
         [] {
             w::Image image = gray_u16(40, 30, 9);
             image.data = w::sample_bytes(periodic_u16(1200));
             image.codec = w::Codec::Zstd;
             image.tamper = [](auto& b) { b.resize(b.size() - 4); };
             return file_of(image);
         }(),
         "Truncated XISF data block"},
        {"lz4 decoding short",
         [] {
             // A valid block of 2,000 bytes declared as 2,400.
             w::Image image = gray_u16(40, 30, 9);
             image.codec = w::Codec::Lz4;
             // The block is replaced by a complete LZ4 block of 2000 bytes, while 40 × 30 UInt16
             // samples need 2400.
             image.tamper = [](auto& b) {
                 const auto part = w::compress(w::Codec::Lz4, std::vector<std::byte>(2000, std::byte{9}));
                 b = part;
             };
             return file_of(image);
         }(),
         "XISF LZ4 size mismatch"},
        {"lz4 garbage",
         [] {
             w::Image image = gray_u16(40, 30, 9);
             image.codec = w::Codec::Lz4;
             // Every byte is set to 0xFF, keeping the declared size while making the block
             // undecodable.
             image.tamper = [](auto& b) { b.assign(b.size(), std::byte{0xFF}); };
             return file_of(image);
         }(),
         "Invalid LZ4 data: malformed block"},
    };
}

TEST(XisfDecode, HostileFilesFailWithTheirMessageAndLeaveNothingBehind) {
    ScratchDir dir;
    SorvelCancel flag;
    int index = 0;
    for (const Hostile& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, so a file one case left open cannot be confused with
        // the next case's file.
        const std::string path = dir / ("case" + std::to_string(index++) + ".xisf");
        w::write_bytes(path, c.bytes);
        // Descriptors are counted after writing the file and before decode. The count afterwards
        // must be the same, so decode must close both the source and any scratch file on its
        // failure path.
        const std::size_t fds = open_fds();
        auto decoded = decode(path, dir.scratch(), flag);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().message(), c.message);
        EXPECT_EQ(open_fds(), fds) << "a scratch file or the source stayed open";
        EXPECT_EQ(dir.leftovers().size(), 0u);
    }
}

TEST(XisfDecode, ProbeSharesTheHeaderChecksButNotTheBlockChecks) {
    ScratchDir dir;
    // A broken block does not stop the catalog from describing the file.
    w::write_bytes(dir / "bad-block.xisf", with({{"checksum", "sha1:00"}}));
    auto probed = probe(dir / "bad-block.xisf");
    ASSERT_TRUE(probed.ok()) << probed.error().message();
    EXPECT_EQ(probed->format, "XISF");
    EXPECT_EQ(probed->width, 400u);
    EXPECT_EQ(probed->file_bytes, fs::file_size(dir / "bad-block.xisf"));
    // A broken header does.
    w::write_bytes(dir / "bad-header.xisf", with({{"sampleFormat", "Int8"}}));
    auto refused = probe(dir / "bad-header.xisf");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Unsupported XISF sample format Int8");
    // Neither probe call may create the scratch directory.
    EXPECT_FALSE(fs::exists(dir.scratch()));
}

TEST(XisfDecode, AcceptsAnUpperCaseDigest) {
    ScratchDir dir;
    SorvelCancel flag;
    for (const char* algorithm : {"sha1", "sha256", "sha512"}) {
        SCOPED_TRACE(algorithm);
        w::Image image = gray_u16(6, 4, 1234);
        image.checksum = algorithm;
        const auto stored = image.data;
        // The digest is taken over the stored bytes. Here those are the raw samples, because the
        // codec stays None.
        std::string digest = w::digest(algorithm, stored);
        // The hex digits are converted to upper case through unsigned char, as std::toupper
        // requires, and the decoder must still accept the digest.
        for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        image.attributes = {{"checksum", std::string(algorithm) + ":" + digest}};
        w::write(dir / "upper.xisf", files({image}));
        auto decoded = decode(dir / "upper.xisf", dir.scratch(), flag);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    }
}

TEST(XisfDecode, StopsAtTheCancellationCheckpoints) {
    ScratchDir dir;
    SorvelCancel flag;
    // The flag is set before decode starts, so every codec and placement combination must stop
    // with "Cancelled".
    flag.value = 1;
    for (auto codec : {w::Codec::None, w::Codec::Zlib, w::Codec::Lz4, w::Codec::Zstd}) {
        for (auto placement : {w::Placement::Attachment, w::Placement::Embedded}) {
            // The trace shows the enums' numeric values.
            SCOPED_TRACE(std::to_string(static_cast<int>(codec)) + "/" +
                         std::to_string(static_cast<int>(placement)));
            w::Image image = gray_u16(64, 64, 5);
            image.codec = codec;
            image.placement = placement;
            w::write(dir / "c.xisf", files({image}));
            const std::size_t fds = open_fds();
            auto decoded = decode(dir / "c.xisf", dir.scratch(), flag);
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().message(), "Cancelled");
            // Even when cancelled, decode must leave no descriptor open.
            EXPECT_EQ(open_fds(), fds);
        }
    }
}

// --- The exact copy ---------------------------------------------------------

TEST(XisfCopy, CopiesExactlyTheDeclaredLength) {
    // Each row drives copy_cancel with an in-memory reader and writer.
    struct Case {
        const char* name;
        std::size_t available;  // bytes the reader has
        std::size_t length;     // bytes asked for
        std::size_t piece;      // most bytes the reader gives per call
        std::string message;    // empty: success
    };
    // The rows cover several chunk sizes, a reader that gives at most 7 bytes per call, a short
    // source, a longer source and an empty copy. Both "reader ends early" and "reader has more"
    // must fail with their specific messages.
    const Case cases[] = {
        {"exact, several chunks", 3 * kChunkBytes + 17, 3 * kChunkBytes + 17, kChunkBytes, ""},
        {"exact, a trickling reader", 1000, 1000, 7, ""},
        {"reader ends early", 999, 1000, 64, "Truncated XISF data block"},
        {"reader has more", 1001, 1000, 64, "XISF block expands beyond its declared size"},
        {"nothing asked, nothing there", 0, 0, 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t given = 0;
        // The reader hands out at most piece bytes per call and never goes past available. Each
        // byte holds its overall offset mod 256, so the sink's contents can be checked.
        const Reader reader = [&](std::span<std::byte> out) -> Result<std::size_t> {
            // Once given reaches available, the reader returns 0, which signals end of data.
            const std::size_t n = std::min({out.size(), c.piece, c.available - given});
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((given + i) & 0xFF);
            given += n;
            return n;
        };
        std::vector<std::byte> sink;
        // The writer appends everything it receives, so the sink size is the number of bytes
        // copied.
        const Writer writer = [&](std::span<const std::byte> in) -> Status {
            sink.insert(sink.end(), in.begin(), in.end());
            return ok();
        };
        SorvelCancel flag;
        auto status = copy_cancel(reader, writer, c.length, flag);
        if (c.message.empty()) {
            ASSERT_TRUE(status.ok()) << status.error().message();
            // On success, exactly length bytes must have been written, no more.
            ASSERT_EQ(sink.size(), c.length);
            // A stride of 4099 is not a multiple of 256, so the sampled offsets cover many
            // different byte values.
            for (std::size_t i = 0; i < sink.size(); i += 4099)
                EXPECT_EQ(sink[i], static_cast<std::byte>(i & 0xFF));
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().message(), c.message);
        }
    }
}

TEST(XisfCopy, TestsTheFlagBeforeEveryChunk) {
    SorvelCancel flag;
    std::size_t reads = 0;
    // The reader never runs dry: it reports a full buffer on every call without writing to it.
    const Reader reader = [&](std::span<std::byte> out) -> Result<std::size_t> {
        // Setting the flag during the second read means that chunk has already been asked for when
        // cancellation starts.
        if (++reads == 2) flag.value = 1;  // cancelled while the second chunk is read
        return out.size();
    };
    const Writer writer = [](std::span<const std::byte>) -> Status { return ok(); };
    // Five chunks are requested, so success would need five reads.
    auto status = copy_cancel(reader, writer, 5 * kChunkBytes, flag);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "Cancelled");
    // Exactly two reads mean the flag was tested before the third chunk and the copy stopped
    // there.
    EXPECT_EQ(reads, 2u);
}

}  // namespace
}  // namespace sorvel::decode::xisf
