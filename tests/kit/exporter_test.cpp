// The image exporter: kernels and their statistics, the chunk plan, the
// refusals, the range decision, cleanup after failure and cancellation, and
// the files read back by independent readers (CFITSIO, libtiff, ImageMagick,
// Pillow; the external tools are skipped when absent).
#include "exporter.h"

#include "fits_writer.h"
#include "picture_writer.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace sorvel::kit;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Fixtures ---------------------------------------------------------------

// A single-precision FITS image in the standard row order: file row 0 is the
// bottom row of the picture.
void writeFloatFits(const fs::path& path, uint32_t width, uint32_t height, const std::vector<float>& values) {
    sorvel::test::ImageSpec spec;
    spec.bitpix = -32;
    spec.width = width;
    spec.height = height;
    sorvel::test::write_fits(path, spec, values);
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// An uncompressed interleaved TIFF in one strip.
void writeTiff(const fs::path& path, uint32_t width, uint32_t height, uint16_t spp, uint16_t bits,
               std::optional<uint16_t> extra, const std::vector<uint8_t>& bytes,
               const std::vector<unsigned char>* icc = nullptr) {
    TiffPtr t(TIFFOpen(path.c_str(), "w"));
    ASSERT_TRUE(t);
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t.get(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, height);
    if (extra) TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, uint16_t{1}, &*extra);
    if (icc) TIFFSetField(t.get(), TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc->size()), icc->data());
    ASSERT_GE(TIFFWriteEncodedStrip(t.get(), 0, const_cast<uint8_t*>(bytes.data()),
                                    static_cast<tmsize_t>(bytes.size())),
              0);
}

struct TiffRead {
    uint32_t width = 0, height = 0;
    uint16_t spp = 0, bits = 0, format = 0;
    std::vector<uint8_t> bytes;  // decoded, host order
    uint16_t u16(size_t i) const {
        uint16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        return v;
    }
    float f32(size_t i) const {
        float v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        return v;
    }
};

TiffRead readTiff(const fs::path& path) {
    TiffRead r;
    TiffPtr t(TIFFOpen(path.c_str(), "r"));
    if (!t) return r;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &r.width);
    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &r.height);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &r.spp);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &r.bits);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLEFORMAT, &r.format);
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t.get()); ++s) {
        std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(t.get())));
        const tmsize_t n = TIFFReadEncodedStrip(t.get(), s, strip.data(), static_cast<tmsize_t>(strip.size()));
        if (n < 0) return TiffRead{};
        r.bytes.insert(r.bytes.end(), strip.begin(), strip.begin() + n);
    }
    return r;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<unsigned char> readBytes(const fs::path& p) {
    const std::string s = readText(p);
    return {s.begin(), s.end()};
}

bool commandWorks(const std::string& probe) { return std::system((probe + " >/dev/null 2>&1").c_str()) == 0; }

// The Debian interpreter: Pillow is installed for it, and a python3 earlier
// on PATH may lack it.
const char* const kPython = "/usr/bin/python3";

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
}

// Every test exports into its own folder and points TMPDIR at a folder of
// its own, so that leftovers of the scratch raster can be seen.
class Exporter : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("sorvel-exporter-test-" + newUuid());
        fs::create_directories(m_root / "tmp");
        fs::create_directories(m_root / "out");
        fs::create_directories(m_root / "src");
        fs::create_directories(m_root / "decode");
        if (const char* old = std::getenv("TMPDIR")) m_oldTmp = old;
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (m_oldTmp) ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path src(const std::string& name) const { return m_root / "src" / name; }
    fs::path out(const std::string& name) const { return m_root / "out" / name; }
    fs::path scratch() const { return m_root / "tmp"; }
    fs::path work(const std::string& name) const { return m_root / name; }

    std::unique_ptr<AstroImage> open(const fs::path& path) {
        return std::make_unique<AstroImage>(path, m_root / "decode", m_cancel);
    }

    // A grey float image, values given top row first.
    std::unique_ptr<AstroImage> floatImage(const std::string& name, uint32_t width, uint32_t height,
                                           std::vector<float> topDown) {
        std::vector<float> fileOrder(topDown.size());
        for (uint32_t y = 0; y < height; ++y)
            std::copy_n(topDown.begin() + std::ptrdiff_t{y} * width, width,
                        fileOrder.begin() + std::ptrdiff_t{height - 1 - y} * width);
        writeFloatFits(src(name), width, height, fileOrder);
        return open(src(name));
    }

    void exportTo(const AstroImage& image, const fs::path& destination, const ExportOptions& options,
                  std::vector<double>* progress = nullptr) {
        ImageExporter exporter;
        exporter.exportImage(image, destination, options, m_cancel, [&](double p) {
            if (progress) progress->push_back(p);
        });
    }

    // Nothing but `expected` in the output folder and nothing in TMPDIR.
    void expectClean(std::vector<std::string> expected = {}) {
        std::vector<std::string> names = entries(m_root / "out");
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        EXPECT_TRUE(entries(scratch()).empty());
    }

    Cancellation m_cancel;
    fs::path m_root;
    std::optional<std::string> m_oldTmp;
};

ExportOptions tiffOptions(ExportDepth depth, ExportRangePolicy policy) {
    ExportOptions o;
    o.format = ExportFormat::tiff;
    o.depth = depth;
    o.rangePolicy = policy;
    return o;
}

template <class E, class F>
std::optional<E> thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

// ---- Value types ---------------------------------------------------------------

TEST(ExportTypes, FormatsDepthsAndEffectiveDepth) {
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"TIFF", "tif"}, {"FITS", "fits"}, {"PNG", "png"}, {"JPEG", "jpg"}};
    ASSERT_EQ(std::size(kAllExportFormats), formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(rawValue(kAllExportFormats[i]), formats[i].first);
        EXPECT_EQ(fileExtension(kAllExportFormats[i]), formats[i].second);
        EXPECT_EQ(exportFormatFromRaw(formats[i].first), kAllExportFormats[i]);
    }
    EXPECT_FALSE(exportFormatFromRaw("tiff"));

    EXPECT_EQ(label(ExportDepth::uint8), "8 bits/channel");
    EXPECT_EQ(label(ExportDepth::uint16), "16 bits/channel");
    EXPECT_EQ(label(ExportDepth::float32), "32-bit floating point");
    EXPECT_EQ(exportDepthFromRaw(16), ExportDepth::uint16);
    EXPECT_FALSE(exportDepthFromRaw(24));
    EXPECT_EQ(bytesPerSample(ExportDepth::uint8) + bytesPerSample(ExportDepth::uint16) +
                  bytesPerSample(ExportDepth::float32),
              7u);

    struct Case {
        ExportFormat format;
        ExportDepth chosen, effective;
    };
    const Case cases[] = {{ExportFormat::tiff, ExportDepth::uint8, ExportDepth::uint8},
                          {ExportFormat::png, ExportDepth::uint16, ExportDepth::uint16},
                          {ExportFormat::fits, ExportDepth::uint8, ExportDepth::float32},
                          {ExportFormat::jpeg, ExportDepth::float32, ExportDepth::uint8}};
    for (const auto& c : cases) {
        ExportOptions o;
        o.format = c.format;
        o.depth = c.chosen;
        EXPECT_EQ(o.effectiveDepth(), c.effective) << rawValue(c.format);
    }
    const ExportOptions defaults;
    EXPECT_EQ(defaults.format, ExportFormat::tiff);
    EXPECT_EQ(defaults.depth, ExportDepth::uint16);
    EXPECT_FALSE(defaults.appearance || defaults.stretch || defaults.linked);
    EXPECT_EQ(defaults.rangePolicy, ExportRangePolicy::reject());
}

TEST(ExportTypes, RangeErrorTextAndRemapChoice) {
    const ExportRangeError e(0.f, 2.f, 0, 0);
    EXPECT_STREQ(e.what(),
                 "The image contains values outside 0–1 or undefined samples. Integer export needs an "
                 "explicit range choice. Finite color range: 0.0 to 2.0. Undefined color samples: 0. "
                 "Invalid alpha samples: 0.");
    EXPECT_EQ(e.description(), e.what());
    EXPECT_TRUE(e.canRemap());

    const std::pair<float, const char*> numbers[] = {
        {0.1f, "0.1"}, {-3.f, "-3.0"}, {1e20f, "1e+20"}, {kInf, "inf"}, {-kInf, "-inf"}, {1.f / 3, "0.33333334"}};
    for (auto [v, text] : numbers) EXPECT_EQ(exportNumberText(v), text);

    struct Case {
        float low, high;
        uint64_t nonfinite, alpha;
        bool remap;
    };
    const Case cases[] = {{-0.5f, 1.5f, 0, 0, true},  {0.f, 2.f, 1, 0, false},   {0.f, 2.f, 0, 1, false},
                          {2.f, 2.f, 0, 0, false},    {kInf, -kInf, 0, 0, false}, {-3e38f, 3e38f, 0, 0, false},
                          {0.f, kInf, 0, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(ExportRangeError(c.low, c.high, c.nonfinite, c.alpha).canRemap(), c.remap)
            << c.low << " " << c.high << " " << c.nonfinite << " " << c.alpha;
    EXPECT_NE(std::string(ExportRangeError(kInf, -kInf, 12, 3).what())
                  .find("Finite color range: inf to -inf. Undefined color samples: 12. Invalid alpha samples: 3."),
              std::string::npos);
}

TEST(ExportTypes, ParametersFromDisplayAndPolicy) {
    DisplayInfo display;
    display.range = {0.5f, 0.5f};
    display.unlinked = {{0.1f, 0.2f, 0.3f}, {1, 1, 1}, {0.4f, 0.5f, 0.6f}};
    display.linked = {{0.2f, 0.2f, 0.2f}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}};
    ExportOptions o;
    o.appearance = true;
    o.stretch = true;
    o.linked = true;
    o.rangePolicy = ExportRangePolicy::remap(-1.f, 3.f);
    const ExportParameters p = makeExportParameters(display, o);
    EXPECT_FLOAT_EQ(p.display.black[0], 0.2f);
    EXPECT_FLOAT_EQ(p.display.mid[2], 0.5f);
    EXPECT_EQ(p.display.black[3], 0.f);
    EXPECT_EQ(p.display.stretch, 1u);
    EXPECT_EQ(p.display.exact, 1u);
    EXPECT_EQ(p.rangeLow, 0.5f);
    EXPECT_EQ(p.rangeWidth, 1.1754944e-38f);  // an empty range keeps a usable divisor
    EXPECT_EQ(p.mappingLow, -1.f);
    EXPECT_EQ(p.mappingWidth, 4.f);
    EXPECT_EQ(p.appearance, 1u);
    EXPECT_EQ(p.rangeMode, 2u);

    o.linked = false;
    o.rangePolicy = ExportRangePolicy::clip();
    const ExportParameters q = makeExportParameters(display, o);
    EXPECT_FLOAT_EQ(q.display.black[2], 0.3f);
    EXPECT_EQ(q.rangeMode, 1u);
    EXPECT_EQ(q.mappingLow, 0.f);
    EXPECT_EQ(q.mappingWidth, 1.f);

    const ExportRangePolicy invalid[] = {ExportRangePolicy::remap(1.f, 1.f), ExportRangePolicy::remap(2.f, 1.f),
                                         ExportRangePolicy::remap(kNaN, 1.f), ExportRangePolicy::remap(0.f, kInf),
                                         ExportRangePolicy::remap(-3e38f, 3e38f)};
    for (const auto& policy : invalid) {
        o.rangePolicy = policy;
        auto e = thrown<CoreError>([&] { (void)makeExportParameters(display, o); });
        ASSERT_TRUE(e) << policy.low << ":" << policy.high;
        EXPECT_STREQ(e->what(), "Invalid export range.");
    }
}

// ---- Kernels --------------------------------------------------------------------

TEST(ExportKernels, OrderKeysFollowNumericOrder) {
    const float ordered[] = {-kInf, -3e38f, -1.f, -1e-40f, -0.f, 0.f, 1e-40f, 0.5f, 1.f, 3e38f, kInf};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i)
        EXPECT_LE(orderKey(ordered[i]), orderKey(ordered[i + 1])) << ordered[i];
    for (float v : ordered) EXPECT_EQ(std::bit_cast<uint32_t>(keyValue(orderKey(v))), std::bit_cast<uint32_t>(v));

    ExportTotals totals;
    totals.fold(ExportStatistics{});  // a chunk without finite colour leaves the extremes alone
    EXPECT_EQ(totals.minimum, kInf);
    EXPECT_EQ(totals.maximum, -kInf);
    totals.fold({orderKey(-2.f), orderKey(0.5f), 1, 2, 3});
    totals.fold({orderKey(0.f), orderKey(7.f), 1, 0, 0});
    EXPECT_EQ(totals.minimum, -2.f);
    EXPECT_EQ(totals.maximum, 7.f);
    EXPECT_EQ(totals.nonfinite, 2u);
    EXPECT_EQ(totals.outOfRange, 2u);
    EXPECT_EQ(totals.invalidAlpha, 3u);
}

namespace {

// Four pixels covering rounding, out-of-range, undefined and invalid alpha.
const std::vector<float> kKernelInput = {
    0.f,        0.5f,  1.f,         1.f,   // in range
    -0.25f,     1.5f,  kNaN,        0.5f,  // out of range, NaN
    kInf,       -kInf, 0.25f,       kNaN,  // infinities; alpha NaN
    0.3f / 255, 0.7f / 255, 254.4f / 255, 2.f,  // rounding; alpha above 1
};

ExportParameters kernelParameters(ExportRangeMode mode) {
    ExportParameters p;
    p.rangeMode = static_cast<uint32_t>(mode);
    p.pixels = 4;
    if (mode == ExportRangeMode::remap) {
        p.mappingLow = -0.25f;
        p.mappingWidth = 1.75f;
    }
    return p;
}

}  // namespace

TEST(ExportKernels, IntegerKernelsRoundToNearestAndCount) {
    struct Case {
        const char* kernel;
        ExportRangeMode mode;
        std::vector<uint32_t> want;  // sample values, pixel after pixel
    };
    const Case cases[] = {
        {"sorvel_export_u8", ExportRangeMode::reject, {0, 128, 255, 255, 0, 255, 0, 128, 255, 0, 64, 0, 0, 1, 254, 255}},
        {"sorvel_export_u8", ExportRangeMode::clip, {0, 128, 255, 255, 0, 255, 0, 128, 255, 0, 64, 0, 0, 1, 254, 255}},
        // (v + 0.25) / 1.75: 0 -> 36, 0.5 -> 109, 1 -> 182, 0.25 -> 73.
        {"sorvel_export_u8", ExportRangeMode::remap, {36, 109, 182, 255, 0, 255, 0, 128, 255, 0, 73, 0, 37, 37, 182, 255}},
        {"sorvel_export_u16", ExportRangeMode::reject,
         {0, 32768, 65535, 65535, 0, 65535, 0, 32768, 65535, 0, 16384, 0, 77, 180, 65381, 65535}},
    };
    for (const auto& c : cases) {
        const ExportKernel kernel = findExportKernel(c.kernel);
        ASSERT_NE(kernel, nullptr);
        const bool wide = std::string(c.kernel) == "sorvel_export_u16";
        std::vector<unsigned char> out(16 * (wide ? 2 : 1), 0xEE);
        ExportStatistics s;
        runExportKernel(kernel, kKernelInput.data(), out.data(), kernelParameters(c.mode), s);
        for (size_t i = 0; i < 16; ++i) {
            // The raster's 16-bit samples are little-endian.
            const uint32_t got = wide ? uint32_t{out[2 * i]} | uint32_t{out[2 * i + 1]} << 8 : out[i];
            EXPECT_EQ(got, c.want[i]) << c.kernel << " mode " << static_cast<int>(c.mode) << " sample " << i;
        }
        EXPECT_EQ(keyValue(s.minimumKey), -0.25f);
        EXPECT_EQ(keyValue(s.maximumKey), 1.5f);
        EXPECT_EQ(s.nonfinite, 3u);
        EXPECT_EQ(s.outOfRange, 2u);
        EXPECT_EQ(s.invalidAlpha, 2u);
    }
    EXPECT_EQ(findExportKernel("sorvel_export_u32"), nullptr);
}

TEST(ExportKernels, FloatKernelKeepsValuesAndAppearanceFollowsTheDisplay) {
    std::vector<float> out(16);
    ExportStatistics s;
    runExportKernel(findExportKernel("sorvel_export_float"), kKernelInput.data(), out.data(),
                    kernelParameters(ExportRangeMode::remap), s);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(kKernelInput[i])) << i;
    EXPECT_EQ(s.invalidAlpha, 2u);

    // Appearance: display units through the range, then the display's own
    // transfer; alpha as displayed (clamped, NaN 0) and never invalid.
    DisplayInfo display;
    display.range = {-1.f, 1.f};
    display.unlinked = {{0.1f, 0.2f, 0.3f}, {1, 1, 1}, {0.2f, 0.3f, 0.4f}};
    display.linked = display.unlinked;
    for (bool stretch : {false, true}) {
        ExportOptions o;
        o.appearance = true;
        o.stretch = stretch;
        ExportParameters p = makeExportParameters(display, o);
        p.pixels = 4;
        ExportStatistics a;
        runExportKernel(findExportKernel("sorvel_export_float"), kKernelInput.data(), out.data(), p, a);
        const DisplayUniforms u = makeUniforms(display, stretch, false, true);
        for (size_t px = 0; px < 4; ++px) {
            for (int c = 0; c < 3; ++c) {
                const float v = (kKernelInput[px * 4 + c] + 1.f) / 2.f;
                const float want = stretch ? displayTransfer(v, u, c) : v;
                EXPECT_EQ(std::bit_cast<uint32_t>(out[px * 4 + c]), std::bit_cast<uint32_t>(want))
                    << "stretch " << stretch << " pixel " << px << " channel " << c;
            }
        }
        EXPECT_EQ(out[3 * 4 + 3], 1.f);   // alpha 2 clamped
        EXPECT_EQ(out[2 * 4 + 3], 0.f);   // alpha NaN
        EXPECT_EQ(a.invalidAlpha, 0u);
        // 8-bit output is those values rounded, NaN as 0.
        std::vector<unsigned char> bytes(16);
        ExportStatistics b;
        runExportKernel(findExportKernel("sorvel_export_u8"), kKernelInput.data(), bytes.data(), p, b);
        for (size_t i = 0; i < 16; ++i) {
            const float v = std::isnan(out[i]) ? 0.f : std::clamp(out[i], 0.f, 1.f);
            EXPECT_EQ(bytes[i], static_cast<int>(v * 255.f + 0.5f)) << "stretch " << stretch << " sample " << i;
        }
        EXPECT_EQ(b.outOfRange, a.outOfRange);
        // Stretched values are limited and defined; unstretched ones keep
        // their excursions for the range decision.
        EXPECT_EQ(a.nonfinite, stretch ? 0u : 3u);
        EXPECT_EQ(a.outOfRange, stretch ? 0u : 1u);  // (1.5 + 1) / 2
    }
}

TEST(ExportKernels, ParallelChunkEqualsPixelByPixel) {
    // Large enough to be split across the workers, written with a row
    // stride wider than the chunk, as into the raster.
    const uint32_t width = 1000, height = 300;
    std::vector<float> input(size_t{width} * height * 4);
    for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.37f) * 1.3f;
    input[4 * 12345 + 1] = kNaN;
    input[4 * 200000 + 3] = -0.5f;
    const ExportKernel kernel = findExportKernel("sorvel_export_u16");
    const size_t stride = size_t{width} * 8 + 24;
    std::vector<unsigned char> strided(stride * height, 0xEE);
    ExportParameters p;
    p.pixels = width * height;
    ExportStatistics all;
    kernel(input.data(), width, height, strided.data(), stride, p, all);

    ExportStatistics single;
    ExportParameters one;
    one.pixels = 1;
    for (size_t i = 0; i < size_t{width} * height; ++i) {
        unsigned char pixel[8];
        runExportKernel(kernel, input.data() + 4 * i, pixel, one, single);
        const size_t y = i / width, x = i % width;
        ASSERT_EQ(std::memcmp(pixel, strided.data() + y * stride + x * 8, 8), 0) << i;
    }
    for (uint32_t y = 0; y < height; ++y)  // the gap after each row is untouched
        ASSERT_EQ(strided[y * stride + width * 8], 0xEE);
    EXPECT_EQ(all.minimumKey, single.minimumKey);
    EXPECT_EQ(all.maximumKey, single.maximumKey);
    EXPECT_EQ(all.nonfinite, 1u);
    EXPECT_EQ(all.outOfRange, single.outOfRange);
    EXPECT_GT(all.outOfRange, 0u);
    EXPECT_EQ(all.invalidAlpha, single.invalidAlpha);
}

TEST(ExportKernels, ChunkPlanOfA3000x2000Image) {
    const auto bands = exportBands(3000, 2000);
    ASSERT_EQ(bands.size(), 8u);
    for (size_t b = 0; b < bands.size(); ++b) {
        EXPECT_EQ(bands[b].y, 256 * b);
        EXPECT_EQ(bands[b].height, b < 7 ? 256u : 208u);
        const std::vector<ExportChunk> want = {{0, bands[b].y, 1024, bands[b].height},
                                               {1024, bands[b].y, 1024, bands[b].height},
                                               {2048, bands[b].y, 952, bands[b].height}};
        EXPECT_EQ(bands[b].chunks, want);
    }
    EXPECT_TRUE(exportBands(0, 10).empty());
    EXPECT_EQ(exportBands(1, 1).size(), 1u);
}

// ---- Scratch raster ------------------------------------------------------------

TEST_F(Exporter, ScratchRasterLimitsAndCreation) {
    for (uint64_t count : {uint64_t{0}, ExportRaster::kLimit + 1}) {
        auto e = thrown<CoreError>([&] { ExportRaster r(work("pixels"), count); });
        ASSERT_TRUE(e) << count;
        EXPECT_STREQ(e->what(), "Export exceeds the 12 GB scratch-file limit.");
    }
    EXPECT_FALSE(fs::exists(work("pixels")));
    auto missing = thrown<CoreError>([&] { ExportRaster r(work("no-such-folder") / "pixels", 16); });
    ASSERT_TRUE(missing);
    EXPECT_STREQ(missing->what(), "Could not create export scratch storage.");
    {
        ExportRaster r(work("pixels"), 10000);
        EXPECT_EQ(r.count(), 10000u);
        std::memset(r.pointer(), 0x5A, 10000);
        r.release(0, 10000);  // the data survive: they live in the file
        EXPECT_EQ(r.pointer()[9999], 0x5A);
    }
    const std::string bytes = readText(work("pixels"));
    EXPECT_EQ(bytes, std::string(10000, '\x5A'));
}

// ---- Refusals before any work --------------------------------------------------

TEST_F(Exporter, RefusalsBeforeAnyWork) {
    auto grey = floatImage("grey.fits", 4, 3, std::vector<float>(12, 0.5f));
    std::vector<uint8_t> greyAlpha(4 * 3 * 2, 200);
    writeTiff(src("grey-alpha.tif"), 4, 3, 2, 8, EXTRASAMPLE_UNASSALPHA, greyAlpha);
    auto withAlpha = open(src("grey-alpha.tif"));
    fs::create_symlink(src("grey.fits"), out("link.fits"));
    fs::create_hard_link(src("grey.fits"), out("hard.fits"));
    fs::create_directories(m_root / "src" / "sub");
    ASSERT_EQ(::mkfifo(out("pipe.tif").c_str(), 0600), 0);

    const std::string same = "Choose a different filename. Export keeps the source image unchanged.";
    struct Case {
        const char* name;
        const AstroImage* image;
        fs::path destination;
        ExportFormat format;
        ExportDepth depth;
        bool appearance;
        std::string message;
    };
    const Case cases[] = {
        {"onto source", grey.get(), src("grey.fits"), ExportFormat::tiff, ExportDepth::uint16, false, same},
        {"onto source, other spelling", grey.get(), m_root / "src" / "sub" / ".." / "grey.fits", ExportFormat::tiff,
         ExportDepth::uint16, false, same},
        {"through a symbolic link", grey.get(), out("link.fits"), ExportFormat::tiff, ExportDepth::uint16, false, same},
        {"through a hard link", grey.get(), out("hard.fits"), ExportFormat::tiff, ExportDepth::uint16, false, same},
        {"source check comes first", grey.get(), src("grey.fits"), ExportFormat::fits, ExportDepth::uint16, true,
         same},
        {"png float", grey.get(), out("a.png"), ExportFormat::png, ExportDepth::float32, true,
         "PNG supports 8-bit or 16-bit integer export."},
        {"fits appearance", grey.get(), out("a.fits"), ExportFormat::fits, ExportDepth::uint16, true,
         "FITS exports original data. Choose TIFF, PNG or JPEG for the current appearance."},
        {"fits grey alpha", withAlpha.get(), out("a.fits"), ExportFormat::fits, ExportDepth::float32, false,
         "Choose TIFF to retain grayscale alpha."},
        {"png original", grey.get(), out("a.png"), ExportFormat::png, ExportDepth::uint8, false,
         "PNG and JPEG export the current appearance."},
        {"jpeg original", grey.get(), out("a.jpg"), ExportFormat::jpeg, ExportDepth::uint8, false,
         "PNG and JPEG export the current appearance."},
        // Renaming over it would replace the node itself.
        {"onto a named pipe", grey.get(), out("pipe.tif"), ExportFormat::tiff, ExportDepth::uint16, false,
         "Choose a different filename. The destination is not a regular file."},
    };
    const auto before = readText(src("grey.fits"));
    for (const auto& c : cases) {
        ExportOptions o;
        o.format = c.format;
        o.depth = c.depth;
        o.appearance = c.appearance;
        auto e = thrown<CoreError>([&] { exportTo(*c.image, c.destination, o); });
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->message(), c.message) << c.name;
    }
    EXPECT_EQ(readText(src("grey.fits")), before);
    expectClean({"hard.fits", "link.fits", "pipe.tif"});
    EXPECT_TRUE(fs::is_fifo(out("pipe.tif")));

    // A link to a device is replaced by the new file; the device stays.
    fs::create_symlink("/dev/null", out("null.tif"));
    exportTo(*grey, out("null.tif"), ExportOptions{});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out("null.tif"))));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    fs::remove(out("null.tif"));

    // Every combination is fine for TIFF, and a cancelled token stops
    // before any work.
    ExportOptions tiff;
    tiff.appearance = true;
    exportTo(*withAlpha, out("ok.tif"), tiff);
    EXPECT_TRUE(fs::exists(out("ok.tif")));
    m_cancel.cancel();
    EXPECT_THROW(exportTo(*grey, out("late.tif"), tiff), Cancelled);
    expectClean({"hard.fits", "link.fits", "ok.tif", "pipe.tif"});
}

// ---- Range decision ------------------------------------------------------------

TEST_F(Exporter, OriginalDataOutsideTheUnitRange) {
    // 0, 0.25, ..., 2 and again: both ends present.
    std::vector<float> values(20);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 9) * 0.25f;
    auto image = floatImage("wide.fits", 5, 4, values);
    const fs::path destination = out("wide.tif");
    std::ofstream(destination) << "previous";

    auto refused = thrown<ExportRangeError>(
        [&] { exportTo(*image, destination, tiffOptions(ExportDepth::uint16, ExportRangePolicy::reject())); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->low(), 0.f);
    EXPECT_EQ(refused->high(), 2.f);
    EXPECT_EQ(refused->nonfinite(), 0u);
    EXPECT_EQ(refused->invalidAlpha(), 0u);
    EXPECT_TRUE(refused->canRemap());
    EXPECT_EQ(refused->description(),
              "The image contains values outside 0–1 or undefined samples. Integer export needs an explicit "
              "range choice. Finite color range: 0.0 to 2.0. Undefined color samples: 0. Invalid alpha samples: 0.");

    auto narrow = thrown<CoreError>(
        [&] { exportTo(*image, destination, tiffOptions(ExportDepth::uint16, ExportRangePolicy::remap(0, 1))); });
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->message(), "The selected mapping does not cover the image’s complete range.");
    // A failed export leaves the previous file as it was, and nothing else.
    EXPECT_EQ(readText(destination), "previous");
    expectClean({"wide.tif"});

    struct Case {
        ExportRangePolicy policy;
        ExportDepth depth;
        std::function<double(float)> want;
    };
    const Case cases[] = {
        {ExportRangePolicy::remap(0, 2), ExportDepth::uint16, [](float v) { return std::floor(v / 2 * 65535 + 0.5); }},
        {ExportRangePolicy::clip(), ExportDepth::uint16, [](float v) { return std::floor(std::min(v, 1.f) * 65535 + 0.5); }},
        {ExportRangePolicy::clip(), ExportDepth::uint8, [](float v) { return std::floor(std::min(v, 1.f) * 255 + 0.5); }},
        // Float exports are never refused and keep the values.
        {ExportRangePolicy::reject(), ExportDepth::float32, [](float v) { return v; }},
    };
    for (const auto& c : cases) {
        exportTo(*image, destination, tiffOptions(c.depth, c.policy));
        const TiffRead t = readTiff(destination);
        ASSERT_EQ(t.width, 5u);
        ASSERT_EQ(t.height, 4u);
        ASSERT_EQ(t.spp, 1);
        ASSERT_EQ(t.bits, rawValue(c.depth));
        for (size_t i = 0; i < values.size(); ++i) {
            const double got = c.depth == ExportDepth::float32 ? t.f32(i)
                               : c.depth == ExportDepth::uint16 ? t.u16(i)
                                                                 : t.bytes[i];
            EXPECT_EQ(got, c.want(values[i])) << "depth " << rawValue(c.depth) << " sample " << i;
        }
    }
    expectClean({"wide.tif"});
}

TEST_F(Exporter, UndefinedSamplesAllowOnlyClipOrFloat) {
    std::vector<float> values = {0.f, 0.5f, kNaN, 1.f, 0.25f, kNaN};
    auto image = floatImage("nan.fits", 3, 2, values);
    for (const auto& policy : {ExportRangePolicy::reject(), ExportRangePolicy::remap(0, 1)}) {
        auto e = thrown<ExportRangeError>(
            [&] { exportTo(*image, out("nan.tif"), tiffOptions(ExportDepth::uint8, policy)); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->nonfinite(), 6u);  // grey gives red, green and blue
        EXPECT_EQ(e->low(), 0.f);
        EXPECT_EQ(e->high(), 1.f);
        EXPECT_FALSE(e->canRemap());
        EXPECT_NE(e->description().find("Finite color range: 0.0 to 1.0. Undefined color samples: 6. Invalid alpha "
                                        "samples: 0."),
                  std::string::npos);
    }
    expectClean();

    exportTo(*image, out("clip.tif"), tiffOptions(ExportDepth::uint8, ExportRangePolicy::clip()));
    const TiffRead clipped = readTiff(out("clip.tif"));
    EXPECT_EQ(clipped.bytes, (std::vector<uint8_t>{0, 128, 0, 255, 64, 0}));

    exportTo(*image, out("float.tif"), tiffOptions(ExportDepth::float32, ExportRangePolicy::reject()));
    const TiffRead floats = readTiff(out("float.tif"));
    ASSERT_EQ(floats.format, SAMPLEFORMAT_IEEEFP);
    EXPECT_TRUE(std::isnan(floats.f32(2)));
    EXPECT_EQ(floats.f32(4), 0.25f);
    expectClean({"clip.tif", "float.tif"});
}

// ---- Streaming, progress, cancellation ------------------------------------------

TEST_F(Exporter, FitsRoundTripAcrossChunksAndBands) {
    // Two bands of two chunks each; values with NaN and outside 0-1.
    const uint32_t width = 1100, height = 300;
    std::vector<float> fileOrder(size_t{width} * height);
    for (size_t i = 0; i < fileOrder.size(); ++i)
        fileOrder[i] = static_cast<float>((i * 7919) % 10007) / 5003.f - 0.01f;
    fileOrder[5] = kNaN;
    fileOrder[1100 * 299 + 1099] = kInf;
    writeFloatFits(src("big.fits"), width, height, fileOrder);
    auto image = open(src("big.fits"));
    ExportOptions o;
    o.format = ExportFormat::fits;
    o.depth = ExportDepth::uint8;  // ignored: FITS is float
    std::vector<double> progress;
    exportTo(*image, out("big.fits"), o, &progress);
    EXPECT_EQ(progress, (std::vector<double>{0.85 * 256 / 300, 0.85, 1.0}));

    fitsfile* f = nullptr;
    int status = 0;
    ASSERT_EQ(fits_open_diskfile(&f, out("big.fits").c_str(), READONLY, &status), 0);
    int bitpix = 0, naxis = 0;
    long axes[3] = {0, 0, 0};
    fits_get_img_param(f, 3, &bitpix, &naxis, axes, &status);
    EXPECT_EQ(bitpix, FLOAT_IMG);
    EXPECT_EQ(naxis, 2);
    EXPECT_EQ(axes[0], width);
    EXPECT_EQ(axes[1], height);
    std::vector<float> back(fileOrder.size());
    int anynul = 0;
    fits_read_img(f, TFLOAT, 1, static_cast<LONGLONG>(back.size()), nullptr, back.data(), &anynul, &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
    size_t differing = 0;
    for (size_t i = 0; i < back.size(); ++i)
        differing += std::bit_cast<uint32_t>(back[i]) != std::bit_cast<uint32_t>(fileOrder[i]);
    EXPECT_EQ(differing, 0u);
    expectClean({"big.fits"});
}

// Original 16-bit data survive a 16-bit TIFF and a FITS export as other
// software reads them: Pillow gets the very integers back from the LZW
// strips, astropy the normalised values in the FITS row order.
TEST_F(Exporter, OriginalDataReadBackByIndependentSoftware) {
    if (!commandWorks(std::string(kPython) + " -c 'import PIL, astropy, numpy'"))
        GTEST_SKIP() << "Pillow or astropy not available";
    const uint32_t width = 1300, height = 300;  // two bands of two chunks
    std::vector<uint16_t> fileOrder(size_t{width} * height);
    for (uint32_t r = 0; r < height; ++r)
        for (uint32_t x = 0; x < width; ++x)
            fileOrder[size_t{r} * width + x] = static_cast<uint16_t>((x * 31u + r * 17u) * 7u % 65536u);
    sorvel::test::ImageSpec spec;
    spec.bitpix = 16;
    spec.width = width;
    spec.height = height;
    spec.bzero = 32768.0;
    sorvel::test::write_fits(src("u16.fits"), spec, fileOrder);
    auto image = open(src("u16.fits"));

    exportTo(*image, out("u16.tif"), tiffOptions(ExportDepth::uint16, ExportRangePolicy::reject()));
    ExportOptions fits;
    fits.format = ExportFormat::fits;
    exportTo(*image, out("u16.fits"), fits);

    std::ofstream(work("check.py")) << R"(import sys, numpy
from PIL import Image
from astropy.io import fits
w, h = 1300, 300
r = numpy.arange(h, dtype=numpy.int64)[:, None]
x = numpy.arange(w, dtype=numpy.int64)[None, :]
stored = ((x * 31 + r * 17) * 7 % 65536).astype(numpy.uint16)  # file rows, bottom first
with Image.open(sys.argv[1]) as im:
    assert im.mode == "I;16", im.mode
    tif = numpy.array(im)
# The TIFF is top-down, so its first row is the file's last.
assert tif.dtype == numpy.uint16, tif.dtype
assert tif.shape[:2] == (h, w), tif.shape
grey = tif if tif.ndim == 2 else tif[:, :, 0]
assert (grey == stored[::-1]).all(), "TIFF samples differ"
with fits.open(sys.argv[2]) as f:
    data = f[0].data
assert data.dtype.kind == "f" and data.shape == (h, w), (data.dtype, data.shape)
assert numpy.allclose(data, stored / 65535.0, rtol=0, atol=1e-7), "FITS values differ"
print("ok")
)";
    const std::string result = work("check.txt").string();
    const int status = std::system((std::string(kPython) + " " + work("check.py").string() + " " +
                                    out("u16.tif").string() + " " + out("u16.fits").string() + " > " + result +
                                    " 2>&1")
                                       .c_str());
    EXPECT_EQ(status, 0) << readText(result);

    if (commandWorks("command -v tiffinfo")) {
        const std::string info = work("tiffinfo.txt").string();
        ASSERT_EQ(std::system(("tiffinfo " + out("u16.tif").string() + " > " + info + " 2>&1").c_str()), 0);
        const std::string text = readText(info);
        EXPECT_NE(text.find("Bits/Sample: 16"), std::string::npos) << text;
        EXPECT_NE(text.find("Compression Scheme: LZW"), std::string::npos) << text;
    }
    expectClean({"u16.fits", "u16.tif"});
}

TEST_F(Exporter, CancelDuringSamplingLeavesNothing) {
    const uint32_t width = 3000, height = 2000;
    auto image = floatImage("large.fits", width, height, std::vector<float>(size_t{width} * height, 0.25f));
    std::vector<double> progress;
    std::vector<std::string> scratchNames;
    uintmax_t rasterBytes = 0;
    ImageExporter exporter;
    EXPECT_THROW(exporter.exportImage(*image, out("large.tif"), ExportOptions{}, m_cancel,
                                      [&](double p) {
                                          progress.push_back(p);
                                          scratchNames = entries(scratch());
                                          if (scratchNames.size() == 1)
                                              rasterBytes = fs::file_size(scratch() / scratchNames[0] / "pixels");
                                          m_cancel.cancel();
                                      }),
                 Cancelled);
    // Stopped after the first band of 256 rows, the next chunk not read.
    EXPECT_EQ(progress, (std::vector<double>{0.85 * 256 / 2000}));
    ASSERT_EQ(scratchNames.size(), 1u);
    EXPECT_EQ(scratchNames[0].rfind("SorvelExport-", 0), 0u);
    EXPECT_EQ(scratchNames[0].size(), std::string("SorvelExport-").size() + 36);
    EXPECT_EQ(rasterBytes, 48'000'000u);  // 3000 x 2000 x 4 samples x 2 bytes
    expectClean();
}

TEST_F(Exporter, CancelAfterSamplingStopsBeforeWriting) {
    auto image = floatImage("w.fits", 64, 300, std::vector<float>(64 * 300, 0.5f));
    ExportOptions o;
    o.format = ExportFormat::png;
    o.appearance = true;
    int calls = 0;
    ImageExporter exporter;
    EXPECT_THROW(exporter.exportImage(*image, out("w.png"), o, m_cancel,
                                      [&](double) {
                                          if (++calls == 2) m_cancel.cancel();  // the last band
                                      }),
                 Cancelled);
    EXPECT_EQ(calls, 2);
    expectClean();
}

TEST_F(Exporter, PictureWriterFailures) {
    std::vector<unsigned char> raster(4 * 4 * 4, 255);
    PictureSource source;
    source.pixels = raster.data();
    source.width = source.height = 4;
    Cancellation cancelled;
    cancelled.cancel();
    EXPECT_THROW(writePicture(PictureFormat::png, source, out("c.png"), cancelled), Cancelled);
    EXPECT_THROW(writePicture(PictureFormat::jpeg, source, out("c.jpg"), cancelled), Cancelled);

    const std::string create = "Could not create the exported image.";
    auto message = [&](PictureFormat format, const PictureSource& s, const fs::path& path) {
        auto e = thrown<CoreError>([&] { writePicture(format, s, path, m_cancel); });
        return e ? e->message() : std::string("no error");
    };
    EXPECT_EQ(message(PictureFormat::png, source, work("missing") / "x.png"), create);
    PictureSource deep = source;
    deep.bits = 16;  // JPEG is 8-bit only
    EXPECT_EQ(message(PictureFormat::jpeg, deep, out("d.jpg")), create);
    std::vector<unsigned char> wide(70000 * 4, 128);
    PictureSource tooWide = source;
    tooWide.pixels = wide.data();
    tooWide.width = 70000;  // beyond JPEG's 65500
    tooWide.height = 1;
    EXPECT_EQ(message(PictureFormat::jpeg, tooWide, out("w.jpg")), create);
    if (fs::exists("/dev/full")) {
        for (PictureFormat format : {PictureFormat::png, PictureFormat::jpeg})
            EXPECT_EQ(message(format, source, "/dev/full"), "Could not finish writing the exported image.");
    }
}

// ---- Pictures read back by other programs ---------------------------------------

TEST(ExportPictures, ProfileChoice) {
    const std::vector<unsigned char> srgb = pictureProfile(std::nullopt);
    ASSERT_GT(srgb.size(), 128u);
    EXPECT_EQ(std::string(srgb.begin() + 16, srgb.begin() + 20), "RGB ");
    // Exports of the same choices repeat byte for byte: the embedded profile
    // carries a fixed creation date, not the moment it was made.
    EXPECT_EQ(std::vector<unsigned char>(srgb.begin() + 24, srgb.begin() + 36),
              (std::vector<unsigned char>{0x07, 0xD0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pictureProfile(std::string("not base64!")), srgb);
    EXPECT_EQ(pictureProfile(std::string("AAECAwQFBgc=")), srgb);  // decodes, but is no profile

    EXPECT_EQ(decodeBase64("TWFu"), (std::vector<unsigned char>{'M', 'a', 'n'}));
    EXPECT_EQ(decodeBase64("TW E=\n"), (std::vector<unsigned char>{'M', 'a'}));
    EXPECT_EQ(decodeBase64(""), std::vector<unsigned char>{});
    for (const char* bad : {"TWF", "TW=E", "TQ==TQ==", "T@Fu", "TR=="})
        EXPECT_FALSE(decodeBase64(bad)) << bad;
}

namespace {

// Prints mode, width, height, then every sample; writes the ICC profile.
const char* const kPillowDump = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
open(sys.argv[2], "wb").write(im.info.get("icc_profile", b""))
print(im.format, im.mode, im.size[0], im.size[1])
print(" ".join(str(c) for p in im.getdata() for c in (p if isinstance(p, tuple) else (p,))))
)";

struct Dump {
    std::string header;
    std::vector<int> samples;
    std::vector<unsigned char> icc;
};

}  // namespace

class ExporterPictures : public Exporter {
protected:
    void SetUp() override {
        Exporter::SetUp();
        if (!commandWorks(std::string(kPython) + " -c 'import PIL'")) GTEST_SKIP() << "Pillow not available";
        std::ofstream(work("dump.py")) << kPillowDump;
    }
    Dump pillow(const fs::path& file) {
        const std::string command = std::string(kPython) + " " + work("dump.py").string() + " " + file.string() +
                                    " " + work("icc.bin").string() + " > " + work("dump.txt").string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::istringstream in(readText(work("dump.txt")));
        Dump d;
        std::getline(in, d.header);
        for (int v; in >> v;) d.samples.push_back(v);
        d.icc = readBytes(work("icc.bin"));
        return d;
    }
};

TEST_F(ExporterPictures, PngStraightAlphaAndTheImagesProfile) {
    // Premultiplied RGBA with an RGB profile of its own (sRGB marked as
    // made by someone else, so that it differs from the fallback).
    std::vector<unsigned char> icc = pictureProfile(std::nullopt);
    std::memcpy(icc.data() + 80, "SRVL", 4);
    const std::vector<uint8_t> pixels = {64, 32, 0, 128, 0, 0, 0, 0, 255, 255, 255, 255, 100, 50, 25, 200};
    writeTiff(src("premultiplied.tif"), 2, 2, 4, 8, EXTRASAMPLE_ASSOCALPHA, pixels, &icc);
    auto image = open(src("premultiplied.tif"));
    ASSERT_TRUE(image->info().alphaAssociated.value_or(false));
    ExportOptions o;
    o.format = ExportFormat::png;
    o.depth = ExportDepth::uint8;
    o.appearance = true;
    exportTo(*image, out("straight.png"), o);
    const Dump d = pillow(out("straight.png"));
    EXPECT_EQ(d.header, "PNG RGBA 2 2");
    EXPECT_EQ(d.samples, (std::vector<int>{128, 64, 0, 128, 0, 0, 0, 0, 255, 255, 255, 255, 128, 64, 32, 200}));
    EXPECT_EQ(d.icc, icc);
    expectClean({"straight.png"});
}

TEST_F(ExporterPictures, JpegFlattensStraightAlphaOverBlack) {
    // 32 x 16: two flat 16 x 16 blocks, so that chroma subsampling keeps
    // them apart: half-transparent orange and opaque green.
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            const std::array<uint8_t, 4> p = x < 16 ? std::array<uint8_t, 4>{200, 100, 50, 128}
                                                    : std::array<uint8_t, 4>{10, 200, 30, 255};
            pixels.insert(pixels.end(), p.begin(), p.end());
        }
    writeTiff(src("straight.tif"), 32, 16, 4, 8, EXTRASAMPLE_UNASSALPHA, pixels);
    auto image = open(src("straight.tif"));
    ExportOptions o;
    o.format = ExportFormat::jpeg;
    o.depth = ExportDepth::uint16;  // ignored: JPEG is 8-bit
    o.appearance = true;
    exportTo(*image, out("flat.jpg"), o);
    const Dump d = pillow(out("flat.jpg"));
    EXPECT_EQ(d.header, "JPEG RGB 32 16");
    ASSERT_EQ(d.samples.size(), 32u * 16 * 3);
    const int left[3] = {100, 50, 25}, right[3] = {10, 200, 30};  // 200 x 128 / 255 = 100.4
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(d.samples[(8 * 32 + 4) * 3 + c], left[c], 3) << c;
        EXPECT_NEAR(d.samples[(8 * 32 + 28) * 3 + c], right[c], 3) << c;
    }
    EXPECT_EQ(d.icc, pictureProfile(std::nullopt));  // no profile of its own: sRGB
}

TEST_F(Exporter, SixteenBitPngReadByImageMagick) {
    if (!commandWorks("convert -version") || !commandWorks("identify -version")) GTEST_SKIP() << "no ImageMagick";
    std::vector<float> values(6 * 4);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 4099) % 65536) / 65535.f;
    values[3] = 1.f;
    auto image = floatImage("grey16.fits", 6, 4, values);
    ExportOptions o;
    o.format = ExportFormat::png;
    o.appearance = true;
    exportTo(*image, out("grey16.png"), o);

    const std::string info = work("identify.txt").string();
    ASSERT_EQ(std::system(("identify -format '%z %w %h %[channels]\\n' " + out("grey16.png").string() + " > " + info)
                              .c_str()),
              0);
    EXPECT_EQ(readText(info).substr(0, 9), "16 6 4 sr");  // 16 bits, 6 x 4, sRGB channels
    ASSERT_EQ(std::system(("convert " + out("grey16.png").string() + " " + work("icc.icc").string()).c_str()), 0);
    EXPECT_EQ(readBytes(work("icc.icc")), pictureProfile(std::nullopt));
    const fs::path raw = work("grey16.rgb");
    ASSERT_EQ(std::system(("convert " + out("grey16.png").string() + " -depth 16 -endian MSB rgb:" + raw.string())
                              .c_str()),
              0);
    const std::vector<unsigned char> samples = readBytes(raw);
    ASSERT_EQ(samples.size(), values.size() * 3 * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        const int want = static_cast<int>(std::floor(values[i] * 65535.0 + 0.5));
        for (int c = 0; c < 3; ++c) {
            const size_t at = (i * 3 + c) * 2;
            EXPECT_EQ(samples[at] << 8 | samples[at + 1], want) << "pixel " << i << " channel " << c;
        }
    }
    expectClean({"grey16.png"});
}
