// Export: chunks of the image's own samples, and the FITS and TIFF files as
// CFITSIO, libtiff, our decoders and independent tools (astropy, tiffdump)
// read them back; a refused, failed or cancelled write leaves nothing behind.
#include "export.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <sorvel/sorvel.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/open.h"
#include "ffi.h"
#include "fits_writer.h"
#include "image.h"
#include "reply_text.h"
#include "scratch_dir.h"
#include "starfield.h"

namespace sorvel::exporter {
namespace {

using test::ScratchDir;
using test::take;

namespace fs = std::filesystem;
using namespace std::string_literals;

template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(r).value();
}

// Distinct values per position and channel, exact in single precision, some
// below 0 and above 1 (export samples are the decoded values, unclipped).
float sample_value(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    return static_cast<float>((x * 7 + y * 13 + c * 29) % 97) / 32.f - 0.5f;
}

struct ImageSetup {
    std::uint32_t width = 4;
    std::uint32_t height = 4;
    std::uint32_t channels = 1;
    std::optional<std::string> bayer{};
    std::optional<bool> linear{};
    std::map<std::string, std::string> fields{};
    std::optional<std::vector<std::uint8_t>> icc{};
    bool alpha_associated = false;
};

// An image built straight from a raster, with exactly the metadata given.
std::unique_ptr<Image> make_image(const ImageSetup& s, const std::string& scratch) {
    ImageInfo info = must(ImageInfo::create(s.width, s.height, s.channels, "FITS", "Float32"));
    for (const auto& [key, value] : s.fields) info.metadata.insert(key, value);
    info.metadata.bayer = s.bayer;
    info.metadata.linear_hint = s.linear;
    info.icc_profile = s.icc;
    info.alpha_associated = s.alpha_associated;
    RasterWriter w = must(RasterWriter::create(std::move(info), scratch));
    auto px = w.pixels();
    for (std::uint32_t y = 0; y < s.height; ++y)
        for (std::uint32_t x = 0; x < s.width; ++x)
            for (std::uint32_t c = 0; c < s.channels; ++c)
                px[(std::size_t{y} * s.width + x) * s.channels + c] = sample_value(x, y, c);
    return must(std::move(w).finish());
}

void write_file(const std::string& path, const void* data, std::size_t bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// The FITS raster as the client builds it: original samples fetched chunk
// by chunk (bands of 256 rows, columns of 1024), RGBA floats top to bottom.
std::vector<float> fits_raster(const Image& image) {
    const std::uint32_t w = image.info().width, h = image.info().height;
    std::vector<float> all(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; y += kMaxChunkHeight) {
        for (std::uint32_t x = 0; x < w; x += kMaxChunkWidth) {
            const std::uint32_t cw = std::min(kMaxChunkWidth, w - x), ch = std::min(kMaxChunkHeight, h - y);
            tiles::Tile t = must(samples(image, x, y, cw, ch, false));
            for (std::uint32_t r = 0; r < ch; ++r)
                std::copy_n(t.pixels.begin() + std::ptrdiff_t{r} * cw * 4, cw * 4,
                            all.begin() + static_cast<std::ptrdiff_t>((std::size_t{y + r} * w + x) * 4));
        }
    }
    return all;
}

std::string save_fits_raster(const ScratchDir& dir, const Image& image) {
    const std::vector<float> raster = fits_raster(image);
    const std::string path = dir / "pixels";
    write_file(path, raster.data(), raster.size() * sizeof(float));
    return path;
}

// A TIFF raster sample: a code per position and channel, stored at `bits`.
std::uint32_t code(std::uint32_t x, std::uint32_t y, std::uint32_t c) { return x * 31 + y * 17 + c * 101; }
std::uint16_t u16_of(std::uint32_t k) { return static_cast<std::uint16_t>((k * 257 + 4660) % 65536); }
float f32_of(std::uint32_t k) { return static_cast<float>(k % 1000) / 64.f - 3.f; }

// What the TIFF decoder makes of the stored sample: integers over their
// full range, floats unchanged.
float decoded(unsigned bits, std::uint32_t k) {
    if (bits == 8) return static_cast<float>(k % 256) / 255.f;
    if (bits == 16) return static_cast<float>(u16_of(k)) / 65535.f;
    return f32_of(k);
}

std::string save_tiff_raster(const ScratchDir& dir, std::uint32_t w, std::uint32_t h, unsigned bits) {
    std::vector<unsigned char> bytes;
    bytes.reserve(std::size_t{w} * h * 4 * bits / 8);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::uint32_t c = 0; c < 4; ++c) {
                const std::uint32_t k = code(x, y, c);
                unsigned char b[4];
                if (bits == 8) {
                    b[0] = static_cast<unsigned char>(k % 256);
                } else if (bits == 16) {
                    const std::uint16_t v = u16_of(k);
                    b[0] = static_cast<unsigned char>(v & 0xFF), b[1] = static_cast<unsigned char>(v >> 8);
                } else {
                    const std::uint32_t v = std::bit_cast<std::uint32_t>(f32_of(k));
                    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
                }
                bytes.insert(bytes.end(), b, b + bits / 8);
            }
        }
    }
    const std::string path = dir / "pixels";
    write_file(path, bytes.data(), bytes.size());
    return path;
}

std::unique_ptr<Image> reopen(const std::string& path, const ScratchDir& dir) {
    SorvelCancel flag;
    return must(decode::open_preview(path, dir.scratch(), flag));
}

// ---- Export samples -------------------------------------------------------

TEST(ExportSamples, ChunkLimits) {
    ScratchDir dir;
    auto image = make_image({.width = 1030, .height = 260}, dir.scratch());
    struct Case {
        const char* name;
        std::uint32_t x, y, width, height;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"largest chunk", 0, 0, 1024, 256, nullptr},
        {"ends exactly at the right and bottom edges", 6, 4, 1024, 256, nullptr},
        {"one pixel", 1029, 259, 1, 1, nullptr},
        {"too wide", 0, 0, 1025, 1, "Invalid export chunk size"},
        {"too tall", 0, 0, 1, 257, "Invalid export chunk size"},
        {"no rows", 0, 0, 16, 0, "Invalid export chunk size"},
        {"no columns", 0, 0, 0, 16, "Invalid export chunk size"},
        {"size checked before position", 5000, 0, 0, 1, "Invalid export chunk size"},
        {"one past the right edge", 7, 0, 1024, 1, "Export chunk lies outside the image"},
        {"one past the bottom edge", 0, 5, 1, 256, "Export chunk lies outside the image"},
        {"corner beyond 32 bits", 0xFFFFFFFFu, 0, 2, 1, "Export chunk lies outside the image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = samples(*image, c.x, c.y, c.width, c.height, false);
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->width, c.width);
            EXPECT_EQ(r->height, c.height);
            ASSERT_EQ(r->pixels.size(), std::size_t{c.width} * c.height * 4);
            const std::size_t last = r->pixels.size() - 4;
            EXPECT_EQ(r->pixels[last], sample_value(c.x + c.width - 1, c.y + c.height - 1, 0));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(ExportSamples, OriginalAndAppearanceValuesPerLayout) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::uint32_t channels;
        std::optional<std::string> bayer;
        bool appearance;
    };
    const Case cases[] = {
        {"grey", 1, std::nullopt, false},
        {"grey with alpha", 2, std::nullopt, false},
        {"rgb", 3, std::nullopt, false},
        {"rgba", 4, std::nullopt, false},
        {"mosaic original gives the raw mosaic", 1, "GRBG", false},
        {"mosaic appearance is interpolated", 1, "GRBG", true},
        {"grey with alpha appearance", 2, std::nullopt, true},
        {"rgba appearance", 4, std::nullopt, true},
    };
    // 300 x 250 pixels: large enough to be filled on the worker pool.
    constexpr std::uint32_t kW = 300, kH = 250;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = make_image({.width = kW, .height = kH, .channels = c.channels, .bayer = c.bayer}, dir.scratch());
        tiles::Tile t = must(samples(*image, 0, 0, kW, kH, c.appearance));
        for (std::uint32_t y = 0; y < kH; ++y) {
            for (std::uint32_t x = 0; x < kW; ++x) {
                const float* p = &t.pixels[(std::size_t{y} * kW + x) * 4];
                std::array<float, 3> want;
                if (c.appearance) want = image->rgb(x, y);
                else if (c.channels >= 3) want = {sample_value(x, y, 0), sample_value(x, y, 1), sample_value(x, y, 2)};
                else want = {sample_value(x, y, 0), sample_value(x, y, 0), sample_value(x, y, 0)};
                const float alpha = c.channels == 2 || c.channels == 4 ? sample_value(x, y, c.channels - 1) : 1.f;
                ASSERT_EQ(p[0], want[0]) << x << "," << y;
                ASSERT_EQ(p[1], want[1]) << x << "," << y;
                ASSERT_EQ(p[2], want[2]) << x << "," << y;
                ASSERT_EQ(p[3], alpha) << x << "," << y;
            }
        }
    }
}

// ---- FITS -----------------------------------------------------------------

struct FitsCloser {
    void operator()(fitsfile* f) const {
        int s = 0;
        fits_close_file(f, &s);
    }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

FitsFile open_fits(const std::string& path) {
    fitsfile* f = nullptr;
    int status = 0;
    if (fits_open_diskfile(&f, path.c_str(), READONLY, &status))
        throw std::runtime_error("CFITSIO cannot open " + path + ": " + test::fits_status_text(status));
    return FitsFile(f);
}

// Keywords of the primary header in order, COMMENT cards left out.
std::vector<std::string> fits_keys(fitsfile* f) {
    int count = 0, status = 0;
    fits_get_hdrspace(f, &count, nullptr, &status);
    std::vector<std::string> keys;
    for (int i = 1; i <= count; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(f, i, card, &status);
        std::string key(card, strnlen(card, 8));
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key != "COMMENT") keys.push_back(key);
    }
    if (status) throw std::runtime_error(test::fits_status_text(status));
    return keys;
}

std::string fits_string(fitsfile* f, const char* key) {
    char value[FLEN_VALUE] = {};
    int status = 0;
    if (fits_read_key(f, TSTRING, key, value, nullptr, &status)) return "<missing>";
    return value;
}

char* write_fits_export(const SorvelImage* image, const std::string& raster, const std::string& destination,
                        bool cancelled = false) {
    SorvelCancel* flag = sorvel_cancel_new();
    if (cancelled) sorvel_cancel(flag);
    char* reply = sorvel_write_fits(image, raster.c_str(), destination.c_str(), flag);
    sorvel_cancel_free(flag);
    return reply;
}

Status write_fits_now(const Image& image, const std::string& raster, const std::string& destination) {
    SorvelCancel flag;
    return write_fits(image, raster, destination, flag);
}

const std::map<std::string, std::string> kAllCards = {
    {"OBSERVER", "A. Observer"}, {"TELESCOP", "RC 8"},   {"INSTRUME", "Cam"},      {"EXPTIME", "300"},
    {"DATE-OBS", "2024-03-01T22:00:00"}, {"FILTER", "Ha"}, {"OBJECT", "M 31"},     {"GAIN", "100"},
};

TEST(FitsExport, CardsInOrder) {
    ScratchDir dir;
    struct Case {
        const char* name;
        ImageSetup setup;
        std::vector<std::pair<std::string, std::string>> cards;  // after EXTEND
    };
    const std::vector<Case> cases = {
        {"everything", {.height = 6, .bayer = "RGGB", .linear = true, .fields = kAllCards},
         {{"EXTNAME", "_PRIMARY"},
          {"SOFTWARE", "Sorvel Viewer"},
          {"OBJECT", "M 31"},
          {"FILTER", "Ha"},
          {"DATE-OBS", "2024-03-01T22:00:00"},
          {"INSTRUME", "Cam"},
          {"TELESCOP", "RC 8"},
          {"OBSERVER", "A. Observer"},
          {"BAYERPAT", "GBRG"},
          {"LINEAR", "T"}}},
        {"nothing known", {}, {{"EXTNAME", "_PRIMARY"}, {"SOFTWARE", "Sorvel Viewer"}}},
        {"some cards, not linear",
         {.channels = 3, .linear = false, .fields = {{"TELESCOP", "x"}, {"OBJECT", "it's"}}},
         {{"EXTNAME", "_PRIMARY"}, {"SOFTWARE", "Sorvel Viewer"}, {"OBJECT", "it's"}, {"TELESCOP", "x"}, {"LINEAR", "F"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = make_image(c.setup, dir.scratch());
        const std::string out = dir.out("cards" + std::to_string(n++) + ".fits");
        ASSERT_TRUE(write_fits_now(*image, save_fits_raster(dir, *image), out));
        FitsFile f = open_fits(out);
        std::vector<std::string> want = {"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2"};
        if (c.setup.channels > 1) want.push_back("NAXIS3");
        want.push_back("EXTEND");
        for (const auto& [key, value] : c.cards) want.push_back(key);
        EXPECT_EQ(fits_keys(f.get()), want);
        for (const auto& [key, value] : c.cards) EXPECT_EQ(fits_string(f.get(), key.c_str()), value) << key;
    }
}

TEST(FitsExport, BayerPatternRowsExchangedForEvenHeight) {
    ScratchDir dir;
    struct Case {
        std::uint32_t height;
        const char* pattern;
        const char* stored;
    };
    const Case cases[] = {
        {1000, "RGGB", "GBRG"}, {999, "RGGB", "RGGB"}, {2, "GRBG", "BGGR"}, {1, "BGGR", "BGGR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " rows, " + c.pattern);
        auto image = make_image({.width = 2, .height = c.height, .bayer = c.pattern}, dir.scratch());
        const std::string out = dir.out(std::to_string(c.height) + c.pattern + ".fits");
        ASSERT_TRUE(write_fits_now(*image, save_fits_raster(dir, *image), out));
        EXPECT_EQ(fits_string(open_fits(out).get(), "BAYERPAT"), c.stored);
    }
}

TEST(FitsExport, PlanesPerChannelAndRowsBottomToTop) {
    ScratchDir dir;
    constexpr std::uint32_t kW = 5, kH = 4;
    for (std::uint32_t channels : {1u, 3u, 4u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        auto image = make_image({.width = kW, .height = kH, .channels = channels}, dir.scratch());
        const std::vector<float> raster = fits_raster(*image);
        const std::string path = dir / "pixels";
        write_file(path, raster.data(), raster.size() * sizeof(float));
        const std::string out = dir.out(std::to_string(channels) + ".fits");
        ASSERT_TRUE(write_fits_now(*image, path, out));

        FitsFile f = open_fits(out);
        int status = 0, bitpix = 0, naxis = 0;
        long axes[3] = {0, 0, 0};
        fits_get_img_param(f.get(), 3, &bitpix, &naxis, axes, &status);
        EXPECT_EQ(bitpix, FLOAT_IMG);
        EXPECT_EQ(naxis, channels == 1 ? 2 : 3);
        EXPECT_EQ(axes[0], kW);
        EXPECT_EQ(axes[1], kH);
        if (channels > 1) {
            EXPECT_EQ(axes[2], channels);
        }
        std::vector<float> data(std::size_t{kW} * kH * channels);
        fits_read_img(f.get(), TFLOAT, 1, static_cast<LONGLONG>(data.size()), nullptr, data.data(), nullptr, &status);
        ASSERT_EQ(status, 0) << test::fits_status_text(status);
        // FITS row i of plane c is raster row H - 1 - i, channel c; the
        // fourth plane is alpha.
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t i = 0; i < kH; ++i)
                for (std::uint32_t x = 0; x < kW; ++x)
                    ASSERT_EQ(data[(std::size_t{c} * kH + i) * kW + x], raster[(std::size_t{kH - 1 - i} * kW + x) * 4 + c])
                        << "plane " << c << " row " << i << " column " << x;
    }
}

// A mosaic exported to FITS and opened again shows the same colours: the
// writer flips the rows and restates the pattern for them, the decoder
// undoes both.
TEST(FitsExport, ReopenedMosaicKeepsItsColours) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::uint32_t height;
        bool top_down;
    };
    const Case cases[] = {
        {"RGGB, even height", 8, false},
        {"RGGB, odd height", 7, false},
        {"RGGB, even height stored top-down", 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ColourOptions colour;
        colour.field.width = 10;
        colour.field.height = c.height;
        colour.field.stars = 4;
        colour.field.fwhm_px = 1.5;
        test::ImageSpec spec{.bitpix = 16, .width = 10, .height = c.height, .bzero = 32768.0};
        spec.cards.push_back(test::Card("BAYERPAT", "RGGB"));
        if (c.top_down) spec.cards.push_back(test::Card("ROWORDER", "TOP-DOWN"));
        const std::string source = dir / "source.fits";
        fs::remove(source);
        test::write_fits(source, spec, test::bayer_starfield_u16(colour, "RGGB"));

        // As the kit does it: open, fetch chunks, write the raster, export.
        SorvelCancel* flag = sorvel_cancel_new();
        SorvelOpenResult opened = sorvel_open(source.c_str(), dir.scratch().c_str(), flag);
        ASSERT_NE(opened.image, nullptr) << opened.error;
        SorvelTileResult chunk = sorvel_export_samples(opened.image, 0, 0, 10, c.height, false);
        ASSERT_EQ(chunk.error, nullptr);
        const std::string raster = dir / "pixels";
        write_file(raster, chunk.data, chunk.len * sizeof(float));
        sorvel_tile_free(&chunk);
        const std::string out = dir.out(std::to_string(c.height) + (c.top_down ? "td" : "") + ".fits");
        EXPECT_EQ(take(write_fits_export(opened.image, raster, out)), R"({"ok":true})");

        const Image& before = *opened.image->image;
        auto after = reopen(out, dir);
        ASSERT_TRUE(before.info().metadata.bayer);
        EXPECT_EQ(after->info().metadata.bayer, before.info().metadata.bayer);
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < 10; ++x) {
                ASSERT_EQ(after->raw(x, y, 0), before.raw(x, y, 0)) << x << "," << y;
                ASSERT_EQ(after->rgb(x, y), before.rgb(x, y)) << x << "," << y;
            }
        }
        sorvel_image_free(opened.image);
        sorvel_cancel_free(flag);
    }
}

TEST(FitsExport, AstropyReadsCardsAndPlanes) {
    if (std::system("/usr/bin/python3 -c 'import astropy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "astropy is not installed";
    ScratchDir dir;
    constexpr std::uint32_t kW = 5, kH = 4;
    auto image = make_image({.width = kW, .height = kH, .channels = 4, .linear = false, .fields = kAllCards},
                            dir.scratch());
    const std::vector<float> raster = fits_raster(*image);
    const std::string path = dir / "pixels";
    write_file(path, raster.data(), raster.size() * sizeof(float));
    const std::string out = dir.out("rgba.fits");
    ASSERT_TRUE(write_fits_now(*image, path, out));

    const std::string script = dir / "read.py";
    std::ofstream(script) << "import json, sys\n"
                             "from astropy.io import fits\n"
                             "with fits.open(sys.argv[1]) as h:\n"
                             "    hdr, data = h[0].header, h[0].data\n"
                             "    print(json.dumps({'keys': [k for k in hdr.keys() if k != 'COMMENT'],\n"
                             "        'object': hdr['OBJECT'], 'linear': hdr['LINEAR'], 'shape': list(data.shape),\n"
                             "        'data': data.astype(float).tolist()}))\n";
    FILE* p = ::popen(("/usr/bin/python3 '" + script + "' '" + out + "' 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
    ASSERT_EQ(::pclose(p), 0) << text;
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["keys"], nlohmann::json({"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "NAXIS3", "EXTEND",
                                         "EXTNAME", "SOFTWARE", "OBJECT", "FILTER", "DATE-OBS", "INSTRUME",
                                         "TELESCOP", "OBSERVER", "LINEAR"}));
    EXPECT_EQ(j["object"], "M 31");
    EXPECT_EQ(j["linear"], "F");
    EXPECT_EQ(j["shape"], nlohmann::json({4, kH, kW}));
    // data[plane][FITS row][column]; FITS row 0 is the bottom of the picture.
    for (std::uint32_t c = 0; c < 4; ++c)
        for (std::uint32_t i = 0; i < kH; ++i)
            for (std::uint32_t x = 0; x < kW; ++x)
                ASSERT_EQ(j["data"][c][i][x].get<double>(), raster[(std::size_t{kH - 1 - i} * kW + x) * 4 + c]);
}

TEST(FitsExport, RefusesAnExistingDestinationAndLeavesItAlone) {
    ScratchDir dir;
    auto image = make_image({}, dir.scratch());
    const std::string raster = save_fits_raster(dir, *image);
    const std::string out = dir.out("taken.fits");
    write_file(out, "keep", 4);
    auto r = write_fits_now(*image, raster, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "File " + out + " already exists");
    std::ifstream f(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "keep");

    // A dangling symbolic link is a name that exists too.
    fs::create_symlink(dir / "nowhere", dir.out("link.fits"));
    r = write_fits_now(*image, raster, dir.out("link.fits"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(FitsExport, DestinationNameIsTakenLiterally) {
    ScratchDir dir;
    auto image = make_image({}, dir.scratch());
    const std::string raster = save_fits_raster(dir, *image);
    // Extended file-name syntax would clobber ("!"), select an HDU ("[1]")
    // or compress (".gz" suffix handled by name); none of it applies.
    for (const char* name : {"!bang.fits", "frame[1].fits", "mem.fits(template)"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(write_fits_now(*image, raster, dir.out(name)));
        EXPECT_EQ(fits_string(open_fits(dir.out(name)).get(), "SOFTWARE"), "Sorvel Viewer");
    }
    EXPECT_EQ(dir.outputs(), (std::vector<std::string>{"!bang.fits", "frame[1].fits", "mem.fits(template)"}));
}

TEST(FitsExport, RefusalsLeaveNothingBehind) {
    ScratchDir dir;
    auto grey = make_image({}, dir.scratch());
    auto grey_alpha = make_image({.channels = 2}, dir.scratch());
    const std::string raster = save_fits_raster(dir, *grey);
    const std::string short_raster = dir / "short";
    write_file(short_raster, std::vector<float>(4 * 4 * 4 - 1).data(), (4 * 4 * 4 - 1) * sizeof(float));
    struct Case {
        const char* name;
        const Image* image;
        std::string raster, destination, error;
    };
    const Case cases[] = {
        {"grey with alpha", grey_alpha.get(), raster, dir.out("a.fits"),
         "FITS export does not support grayscale with alpha; choose TIFF."},
        {"raster one float short", grey.get(), short_raster, dir.out("a.fits"), "Invalid FITS scratch raster"},
        {"raster is a folder", grey.get(), dir.scratch(), dir.out("a.fits"), "Invalid FITS scratch raster"},
        {"raster missing", grey.get(), dir / "missing", dir.out("a.fits"),
         "Cannot open the export raster: No such file or directory"},
        {"destination folder missing", grey.get(), raster, dir.out("no/a.fits"),
         "Cannot create the FITS file: The folder is missing or cannot be written: couldn't create the named file "
         "(CFITSIO status 105)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = write_fits_now(*c.image, c.raster, c.destination);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(dir.outputs().empty());
    }
}

// ---- TIFF -----------------------------------------------------------------

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

Status write_tiff_now(const Image& image, const std::string& raster, const std::string& destination,
                      unsigned bits, bool appearance = false, bool stretched = false) {
    SorvelCancel flag;
    return write_tiff(image, raster, destination, bits, appearance, stretched, flag);
}

struct TiffCase {
    const char* name;
    std::uint32_t channels;
    std::optional<std::string> bayer;
    bool appearance;
    unsigned bits;
    bool associated;
    std::uint16_t spp;
    std::vector<std::uint32_t> taken;  // raster samples stored per pixel
};

const TiffCase kTiffCases[] = {
    {"grey 8", 1, std::nullopt, false, 8, false, 1, {0}},
    {"grey with alpha 16", 2, std::nullopt, false, 16, false, 2, {0, 3}},
    {"rgb 32", 3, std::nullopt, false, 32, false, 3, {0, 1, 2}},
    {"rgba 16, associated alpha", 4, std::nullopt, false, 16, true, 4, {0, 1, 2, 3}},
    {"rgba 32", 4, std::nullopt, false, 32, false, 4, {0, 1, 2, 3}},
    {"mosaic original 16", 1, "RGGB", false, 16, false, 1, {0}},
    {"mosaic appearance 8", 1, "RGGB", true, 8, false, 3, {0, 1, 2}},
    {"grey appearance 32", 1, std::nullopt, true, 32, false, 1, {0}},
};

// 70 rows: two whole strips of 32 and a last one of 6.
constexpr std::uint32_t kTiffW = 37, kTiffH = 70;

TEST(TiffExport, DirectoryFollowsTheLayout) {
    ScratchDir dir;
    for (const auto& c : kTiffCases) {
        SCOPED_TRACE(c.name);
        auto image = make_image(
            {.width = kTiffW, .height = kTiffH, .channels = c.channels, .bayer = c.bayer, .alpha_associated = c.associated},
            dir.scratch());
        const std::string out = dir.out(std::string(c.name) + ".tif");
        ASSERT_TRUE(write_tiff_now(*image, save_tiff_raster(dir, kTiffW, kTiffH, c.bits), out, c.bits, c.appearance));

        TiffPtr t(TIFFOpen(out.c_str(), "r"));
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(TIFFIsBigTIFF(t.get()));
        EXPECT_FALSE(TIFFIsBigEndian(t.get()));
        std::uint32_t width = 0, height = 0, rows_per_strip = 0;
        std::uint16_t bits = 0, spp = 0, format = 0, photometric = 0, planar = 0, compression = 0;
        const char* software = nullptr;
        TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(t.get(), TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(t.get(), TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(t.get(), TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetField(t.get(), TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(t.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        TIFFGetField(t.get(), TIFFTAG_SOFTWARE, &software);
        EXPECT_EQ(width, kTiffW);
        EXPECT_EQ(height, kTiffH);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(spp, c.spp);
        EXPECT_EQ(format, c.bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
        EXPECT_EQ(photometric, c.spp < 3 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
        EXPECT_EQ(compression, COMPRESSION_LZW);
        EXPECT_EQ(rows_per_strip, 32u);
        EXPECT_EQ(TIFFNumberOfStrips(t.get()), 3u);
        ASSERT_NE(software, nullptr);
        EXPECT_STREQ(software, "Sorvel Viewer");
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        const bool has_extra = TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0;
        EXPECT_EQ(has_extra, c.spp == 2 || c.spp == 4);
        if (has_extra) {
            EXPECT_EQ(extra[0], c.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA);
        }
        EXPECT_TRUE(TIFFLastDirectory(t.get()));
        // The directory follows the pixel data.
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_STRIPOFFSETS, &offsets));
        ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_STRIPBYTECOUNTS, &counts));
        EXPECT_EQ(offsets[0], 8u);
        EXPECT_GE(TIFFCurrentDirOffset(t.get()), offsets[2] + counts[2]);
    }
}

TEST(TiffExport, DecoderReadsBackTheSamples) {
    ScratchDir dir;
    for (const auto& c : kTiffCases) {
        SCOPED_TRACE(c.name);
        auto image = make_image({.width = kTiffW, .height = kTiffH, .channels = c.channels, .bayer = c.bayer},
                                dir.scratch());
        const std::string out = dir.out(std::string(c.name) + ".tif");
        ASSERT_TRUE(write_tiff_now(*image, save_tiff_raster(dir, kTiffW, kTiffH, c.bits), out, c.bits, c.appearance));
        auto back = reopen(out, dir);
        ASSERT_EQ(back->info().source_channels, c.spp);
        for (std::uint32_t y = 0; y < kTiffH; ++y)
            for (std::uint32_t x = 0; x < kTiffW; ++x)
                for (std::uint32_t s = 0; s < c.spp; ++s)
                    ASSERT_EQ(back->raw(x, y, s), decoded(c.bits, code(x, y, c.taken[s])))
                        << x << "," << y << " sample " << s;
    }
}

TEST(TiffExport, MosaicRoundTripKeepsItsPattern) {
    ScratchDir dir;
    // A float export of the original mosaic reads back as the same image.
    auto image = make_image({.width = 9, .height = 6, .bayer = "GBRG"}, dir.scratch());
    const std::vector<float> raster = fits_raster(*image);  // RGBA floats, as for float TIFF
    const std::string path = dir / "pixels";
    write_file(path, raster.data(), raster.size() * sizeof(float));
    const std::string out = dir.out("mosaic.tif");
    ASSERT_TRUE(write_tiff_now(*image, path, out, 32));
    auto back = reopen(out, dir);
    EXPECT_EQ(back->info().metadata.bayer, "GBRG");
    for (std::uint32_t y = 0; y < 6; ++y)
        for (std::uint32_t x = 0; x < 9; ++x) ASSERT_EQ(back->rgb(x, y), image->rgb(x, y)) << x << "," << y;
}

TEST(TiffExport, DescriptionLines) {
    ScratchDir dir;
    struct Case {
        const char* name;
        ImageSetup setup;
        bool appearance, stretched;
        const char* text;
    };
    const Case cases[] = {
        {"nothing to say", {}, false, false, ""},
        {"cards in order, line breaks become spaces",
         {.linear = true,
          .fields = {{"OBSERVER", "me"}, {"OBJECT", "M 31\r\ncore"}, {"FILTER", "L"}, {"GAIN", "1"}}},
         false, false, "OBJECT=M 31  core\nFILTER=L\nOBSERVER=me\nLINEAR=T\n"},
        {"mosaic original", {.bayer = "BGGR", .linear = false}, false, false,
         "BAYERPAT=BGGR\nXBAYROFF=0\nYBAYROFF=0\nLINEAR=F\n"},
        {"mosaic appearance drops the pattern", {.bayer = "BGGR"}, true, false, ""},
        {"stretched overrides a linear hint", {.linear = true}, true, true, "LINEAR=F\n"},
        {"stretched without a hint", {}, true, true, "LINEAR=F\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = make_image(c.setup, dir.scratch());
        const std::string out = dir.out(std::to_string(n++) + ".tif");
        ASSERT_TRUE(write_tiff_now(*image, save_tiff_raster(dir, 4, 4, 8), out, 8, c.appearance, c.stretched));
        TiffPtr t(TIFFOpen(out.c_str(), "r"));
        ASSERT_NE(t, nullptr);
        const char* text = nullptr;
        ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, &text)) << "always written";
        EXPECT_STREQ(text, c.text);
    }
}

TEST(TiffExport, IccProfileBytes) {
    ScratchDir dir;
    const std::string raster = save_tiff_raster(dir, 4, 4, 8);
    for (const std::string& bytes : {std::string("profile!"), std::string("\xff\x00\xfe", 3), std::string("p")}) {
        SCOPED_TRACE(bytes);
        const std::vector<std::uint8_t> icc(bytes.begin(), bytes.end());
        auto image = make_image({.icc = icc}, dir.scratch());
        const std::string out = dir.out(std::to_string(bytes.size()) + ".tif");
        ASSERT_TRUE(write_tiff_now(*image, raster, out, 8));
        TiffPtr t(TIFFOpen(out.c_str(), "r"));
        std::uint32_t count = 0;
        void* data = nullptr;
        ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &count, &data));
        EXPECT_EQ(std::string(static_cast<const char*>(data), count), bytes);
        EXPECT_EQ(reopen(out, dir)->info().icc_profile, icc) << "the decoder gives back the same bytes";
    }
}

TEST(TiffExport, TiffdumpReadsTheDirectory) {
    if (::access("/usr/bin/tiffdump", X_OK) != 0) GTEST_SKIP() << "tiffdump is not installed";
    ScratchDir dir;
    auto image = make_image({.width = 40, .height = 33, .channels = 4, .fields = {{"OBJECT", "M 42"}}}, dir.scratch());
    const std::string out = dir.out("rgba.tif");
    ASSERT_TRUE(write_tiff_now(*image, save_tiff_raster(dir, 40, 33, 16), out, 16));
    FILE* p = ::popen(("/usr/bin/tiffdump '" + out + "' 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
    ASSERT_EQ(::pclose(p), 0) << text;
    for (const char* line : {
             "Magic: 0x4949 <little-endian> Version: 0x2a <ClassicTIFF>",
             "ImageWidth (256) SHORT (3) 1<40>",
             "ImageLength (257) SHORT (3) 1<33>",
             "BitsPerSample (258) SHORT (3) 4<16 16 16 16>",
             "Compression (259) SHORT (3) 1<5>",
             "Photometric (262) SHORT (3) 1<2>",
             "ImageDescription (270) ASCII (2) 13<OBJECT=M 42\\n\\0>",
             "StripOffsets (273) LONG (4) 2<8 ",
             "StripByteCounts (279) LONG (4) 2<",
             "SamplesPerPixel (277) SHORT (3) 1<4>",
             "RowsPerStrip (278) SHORT (3) 1<32>",
             "PlanarConfig (284) SHORT (3) 1<1>",
             "Software (305) ASCII (2) 14<Sorvel Viewer\\0>",
             "ExtraSamples (338) SHORT (3) 1<2>",
             "SampleFormat (339) SHORT (3) 4<1 1 1 1>",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("Predictor"), std::string::npos) << text;
    EXPECT_EQ(text.find("Directory 1:"), std::string::npos) << "a single directory";
}

TEST(TiffExport, RefusalsLeaveNothingBehind) {
    ScratchDir dir;
    auto image = make_image({.width = 4, .height = 4}, dir.scratch());
    const std::string raster8 = save_tiff_raster(dir, 4, 4, 8);
    struct Case {
        const char* name;
        unsigned bits;
        std::string raster, error;
    };
    const Case cases[] = {
        {"12 bits", 12, raster8, "Unsupported TIFF export depth"},
        {"0 bits", 0, dir / "missing", "Unsupported TIFF export depth"},
        {"raster of another depth", 16, raster8, "Invalid TIFF scratch raster"},
        {"raster missing", 8, dir / "missing", "Cannot open the export raster: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = write_tiff_now(*image, c.raster, dir.out("a.tif"), c.bits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(dir.outputs().empty());
    }

    // Truncating the mapped raster would pull the pages from under the
    // writer; the raster keeps its bytes.
    fs::create_hard_link(raster8, dir.out("same.tif"));
    auto r = write_tiff_now(*image, raster8, dir.out("same.tif"), 8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The TIFF destination is the export raster");
    EXPECT_EQ(fs::file_size(raster8), 4u * 4 * 4);
    EXPECT_EQ(dir.outputs(), std::vector<std::string>{"same.tif"});
}

TEST(TiffExport, RefusesRastersAboveThePhotoshopLimit) {
    ScratchDir dir;
    // 40,000 x 25,000 pixels: 4,000,000,000 bytes of 8-bit RGBA scratch, a
    // sparse file that costs no disk.
    ImageInfo info = must(ImageInfo::create(40000, 25000, 1, "FITS", "Float32"));
    RasterWriter w = must(RasterWriter::create(std::move(info), dir.scratch()));
    auto big = must(std::move(w).finish());
    const std::string raster = dir / "big";
    { std::ofstream(raster).close(); }
    fs::resize_file(raster, 4'000'000'000ull);
    auto r = write_tiff_now(*big, raster, dir.out("big.tif"), 8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "This image is too large for a Photoshop-compatible TIFF. Choose FITS.");
    EXPECT_TRUE(dir.outputs().empty());
}

// ---- Both writers ---------------------------------------------------------

TEST(ExportWriters, CancelledWriteLeavesNothingBehind) {
    ScratchDir dir;
    auto image = make_image({.width = 8, .height = 40, .channels = 3}, dir.scratch());
    SorvelImage handle{std::move(image)};
    const std::string fits = dir / "fits-pixels";
    fs::rename(save_fits_raster(dir, *handle.image), fits);
    const std::string tiff = save_tiff_raster(dir, 8, 40, 16);
    SorvelCancel* flag = sorvel_cancel_new();
    sorvel_cancel(flag);
    EXPECT_EQ(take(sorvel_write_fits(&handle, fits.c_str(), dir.out("c.fits").c_str(), flag)),
              R"({"error":"Cancelled"})");
    EXPECT_EQ(take(sorvel_write_tiff(&handle, tiff.c_str(), dir.out("c.tif").c_str(), 16, false, false, flag)),
              R"({"error":"Cancelled"})");
    sorvel_cancel_free(flag);
    EXPECT_TRUE(dir.outputs().empty());
}

TEST(ExportWriters, TiffReplacesAnExistingFile) {
    ScratchDir dir;
    auto image = make_image({.width = 4, .height = 4}, dir.scratch());
    const std::string out = dir.out("old.tif");
    const std::vector<char> old(100'000, 'x');
    write_file(out, old.data(), old.size());
    ASSERT_TRUE(write_tiff_now(*image, save_tiff_raster(dir, 4, 4, 8), out, 8));
    EXPECT_LT(fs::file_size(out), 1000u);
    EXPECT_EQ(reopen(out, dir)->raw(3, 3, 0), decoded(8, code(3, 3, 0)));
}

// ---- The exports as the kit calls them ------------------------------------

TEST(ExportFfi, SamplesRecord) {
    ScratchDir dir;
    SorvelImage handle{make_image({.width = 6, .height = 3, .channels = 2}, dir.scratch())};
    SorvelTileResult none = sorvel_export_samples(nullptr, 0, 0, 1, 1, false);
    EXPECT_STREQ(none.error, "No image");
    EXPECT_EQ(none.data, nullptr);
    sorvel_tile_free(&none);

    SorvelTileResult bad = sorvel_export_samples(&handle, 5, 0, 2, 1, false);
    EXPECT_STREQ(bad.error, "Export chunk lies outside the image");
    EXPECT_EQ(bad.len, 0u);
    EXPECT_EQ(bad.width, 0u);
    sorvel_tile_free(&bad);

    SorvelTileResult ok = sorvel_export_samples(&handle, 1, 1, 5, 2, true);
    ASSERT_EQ(ok.error, nullptr);
    EXPECT_EQ(ok.width, 5u);
    EXPECT_EQ(ok.height, 2u);
    ASSERT_EQ(ok.len, 5u * 2 * 4);
    EXPECT_EQ(ok.data[0], sample_value(1, 1, 0));
    EXPECT_EQ(ok.data[3], sample_value(1, 1, 1)) << "alpha";
    EXPECT_EQ(ok.data[ok.len - 1], sample_value(5, 2, 1));
    sorvel_tile_free(&ok);
}

TEST(ExportFfi, WriterArgumentChecksInOrder) {
    ScratchDir dir;
    SorvelImage handle{make_image({}, dir.scratch())};
    SorvelCancel* flag = sorvel_cancel_new();
    const char bad[] = {'a', static_cast<char>(0xFF), 0};
    const std::string out = dir.out("x");
    struct Case {
        const char* name;
        const SorvelImage* image;
        const char* raster;
        const char* destination;
        const SorvelCancel* flag;
        const char* error;
    };
    const Case cases[] = {
        {"null image wins", nullptr, nullptr, nullptr, nullptr, "No image"},
        {"null raster", &handle, nullptr, nullptr, nullptr, "Missing string argument"},
        {"bad raster", &handle, bad, nullptr, nullptr, "Invalid UTF-8 string: Bad sequence of 1 byte at byte 1"},
        {"null destination", &handle, "/r", nullptr, nullptr, "Missing string argument"},
        {"bad destination", &handle, "/r", bad, nullptr, "Invalid UTF-8 string: Bad sequence of 1 byte at byte 1"},
        {"null flag", &handle, "/r", out.c_str(), nullptr, "No cancellation token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string want = nlohmann::json({{"error", c.error}}).dump();
        EXPECT_EQ(take(sorvel_write_fits(c.image, c.raster, c.destination, c.flag)), want);
        // The depth is checked after the arguments.
        EXPECT_EQ(take(sorvel_write_tiff(c.image, c.raster, c.destination, 7, false, false, c.flag)), want);
    }
    EXPECT_EQ(take(sorvel_write_tiff(&handle, "/r", out.c_str(), 7, false, false, flag)),
              R"({"error":"Unsupported TIFF export depth"})");
    sorvel_cancel_free(flag);
    EXPECT_TRUE(dir.outputs().empty());
}

}  // namespace
}  // namespace sorvel::exporter
