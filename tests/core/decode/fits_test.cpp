/*
 * Exercises the FITS decoder through its entry points: insert_card for single header cards,
 * probe_plain and decode_plain for plain files, probe_gzip, decode_gzip and decode_gzip_limited
 * for gzip-wrapped files, and open_preview for the full open pipeline. Test files come from two
 * sources. The fits_writer helpers produce conforming files through CFITSIO. raw_header, raw_data
 * and raw_primary assemble bytes directly for headers that no writer would emit, and write_gzip
 * wraps any byte string in a gzip member. Each test writes into a ScratchDir, decodes with a
 * CancelFlag, and checks raster values, ImageInfo fields, metadata, warnings, or the exact error
 * text. On failure paths it also checks that the scratch folder has no leftovers.
 */
#include "decode/fits.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "decode/open.h"
#include "decode/source.h"
#include "fits_writer.h"
#include "image.h"
#include "scratch_dir.h"

namespace sorvel::decode::fits {
namespace {

using test::InDirectory;
using test::read_bytes;
using test::ScratchDir;
using test::write_bytes;

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Card;
using test::Compression;
using test::ImageSpec;

// Expected value for undefined samples. Compare it only through same_float, because NaN never
// equals itself under ==.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// gzip of `bytes` as one member, written to `path`.
void write_gzip(const std::string& path, const std::string& bytes) {
    // Value-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream z{};
    // Adding 16 to MAX_WBITS makes deflate write a gzip header and trailer instead of a zlib
    // wrapper. The other arguments are level 6, memory level 8 and the default strategy.
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is an upper limit on the compressed size of the whole input, so one deflate
    // call with Z_FINISH always has room to finish.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    // zlib's next_in is non-const, so the const_cast is only there to satisfy the type; deflate
    // reads the input and does not write to it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END confirms that all input was consumed and the trailer written in this single
    // call. A failed ASSERT returns from the function early, so no file is written.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer from the deflateBound estimate down to the bytes actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    write_bytes(path, out);
}

// --- Raw FITS bytes, for headers no conforming writer would produce. ------

// One 80-column card image.
std::string card(std::string text) {
    // Pads short text with blanks to 80 columns; text longer than 80 characters is cut off at
    // column 80.
    text.resize(80, ' ');
    return text;
}

// A header: the cards, END, padded with blanks to whole 2,880-byte blocks.
std::string raw_header(const std::vector<std::string>& cards) {
    std::string h;
    for (const auto& c : cards) h += card(c);
    h += card("END");
    // Rounds up to a whole number of 2,880-byte blocks of 36 cards each. For example, 5 cards plus
    // END give 480 bytes, which become one block. 36 cards plus END give 2,960 bytes, which become
    // 5,760.
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return h;
}

// A data unit padded with zeros to whole blocks.
std::string raw_data(std::string bytes) {
    // Uses the same rounding with zero bytes. An empty string stays empty, so raw_data("") adds no
    // block at all.
    bytes.resize((bytes.size() + 2879) / 2880 * 2880, '\0');
    return bytes;
}

// A primary header of an image, with `extra` cards after the axes.
std::string raw_primary(int bitpix, std::vector<long long> axes, std::vector<std::string> extra = {}) {
    // The BITPIX value is right-aligned by prefixing 20 minus its digit count in blanks: "-32" has
    // three characters and gets 17 blanks, "8" gets 19.
    std::vector<std::string> cards = {"SIMPLE  =                    T",
                                      "BITPIX  = " + std::string(20 - std::to_string(bitpix).size(), ' ') +
                                          std::to_string(bitpix),
                                      "NAXIS   =                    " + std::to_string(axes.size())};
    // Builds NAXIS1, NAXIS2, … in order. Each keyword is padded to eight columns so that '=' falls
    // in column 9, which is where insert_card expects it.
    for (std::size_t k = 0; k < axes.size(); ++k) {
        std::string key = "NAXIS" + std::to_string(k + 1);
        key.resize(8, ' ');
        const std::string value = std::to_string(axes[k]);
        // std::min keeps the unsigned subtraction from wrapping for values wider than 20
        // characters. A 10-digit 5000000000 gets 10 blanks; a 25-character value gets none and
        // runs past column 30.
        cards.push_back(key + "= " + std::string(20 - std::min<std::size_t>(20, value.size()), ' ') + value);
    }
    // Extra cards go after the axis cards and before the END that raw_header appends.
    cards.insert(cards.end(), extra.begin(), extra.end());
    return raw_header(cards);
}

// A value card "KEY = value" with the value right-aligned at column 30.
std::string value_card(std::string key, const std::string& value) {
    // resize both pads short keys and truncates long ones to exactly eight characters. A key such
    // as "DATE-OBS" therefore leaves '=' directly at column 9.
    key.resize(8, ' ');
    // For example, value_card("BSCALE", "NaN") gives "BSCALE  = " followed by 17 blanks and "NaN".
    // Over-long test values get no padding, and the clamp keeps the card well formed.
    return key + "= " + std::string(20 - std::min<std::size_t>(20, value.size()), ' ') + value;
}

// --- Helpers over decoded images. ----------------------------------------

std::vector<float> raster_of(const Image& image) {
    // Copies the decoded raster into a vector so that whole rasters can be compared with
    // EXPECT_EQ.
    const auto r = image.raster();
    return {r.begin(), r.end()};
}

// Float equality where NaN equals NaN.
bool same_float(float a, float b) {
    // Returns true for two NaNs and false when only one side is NaN. Otherwise it uses ==, under
    // which -0 and +0 are equal, so the sign of zero is not checked.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b;
}

// A default-constructed flag, passed wherever decoding is expected to run to completion. Only the
// cancellation test sets a flag's value.
const CancelFlag kNotCancelled{};

// A failed result whose message is `message` (or starts with it).
template <class T>
void expect_failure(const Result<T>& r, const std::string& message, bool prefix = false) {
    // Returning after ADD_FAILURE avoids calling error() on a result that succeeded.
    if (r.ok()) {
        ADD_FAILURE() << "succeeded; expected \"" << message << "\"";
        return;
    }
    // Prefix mode serves messages whose tail is detail text appended after a fixed lead-in, such
    // as CFITSIO's own explanation.
    if (prefix)
        EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
    else
        EXPECT_EQ(r.error().message(), message);
}

// ---------------------------------------------------------------------------

TEST(FitsCard, ParsesValueCardsOnly) {
    // Each case feeds one raw card to insert_card. It checks either that exactly one field appears
    // under the expected key with the expected value, or that no field appears at all.
    struct Case {
        const char* name;
        std::string card;
        const char* key;
        std::optional<std::string> value;  // nullopt: no field
    };
    // The accepted cards show the value rules. Doubled quotes inside a string become one quote, a
    // '/' outside quotes starts a comment, trailing blanks inside quotes are dropped, and cards of
    // 9 or 10 characters yield an empty value. Commentary keywords, END, blank cards, HIERARCH,
    // and any card whose '=' is not at column 9 yield nothing.
    const Case cases[] = {
        {"quoted string with doubled quotes and a comment",
         "OBJECT  = 'M 31 ''core'''         / the target", "OBJECT", "M 31 'core'"},
        {"slash inside quotes stays", "FILTER  = 'H/alpha '           / filter name", "FILTER",
         "H/alpha"},
        {"number with comment", "EXPTIME =                 30.0 / [s]", "EXPTIME", "30.0"},
        {"logical", "SIMPLE  =                    T", "SIMPLE", "T"},
        {"comment right after the value", "GAIN    = 80/e-", "GAIN", "80"},
        {"short key is trimmed", "RA      = 10.5", "RA", "10.5"},
        {"key of eight letters", "DATE-OBS= '2024-07-30T22:44:36'", "DATE-OBS", "2024-07-30T22:44:36"},
        {"card of exactly 10 characters has an empty value", "EMPTY   = ", "EMPTY", ""},
        {"card of 9 characters has an empty value", "EMPTY   =", "EMPTY", ""},
        {"empty quoted string", "NOTE    = ''", "NOTE", ""},
        {"HISTORY is skipped", "HISTORY = 'not a field'", "HISTORY", std::nullopt},
        {"COMMENT is skipped", "COMMENT = 'not a field'", "COMMENT", std::nullopt},
        {"commentary card without '='", "HISTORY calibrated with darks", "HISTORY", std::nullopt},
        {"END card", "END", "END", std::nullopt},
        {"'=' outside column 9", "KEY      = 5", "KEY", std::nullopt},
        {"HIERARCH card", "HIERARCH ESO DET CHIP = 5", "HIERARCH", std::nullopt},
        {"blank card", std::string(80, ' '), "", std::nullopt},
        {"shorter than a key", "BITPIX", "BITPIX", std::nullopt},
        // Columns count characters, so a replaced invalid byte is one column.
        {"replacement character in the key", "A\xEF\xBF\xBD      = 7", "A\xEF\xBF\xBD", "7"},
        {"replacement character in the value", "OBSERVER= 'J\xEF\xBF\xBD' / who", "OBSERVER",
         "J\xEF\xBF\xBD"},
    };
    // A fresh Metadata per case means that a field count of 1 shows that this card alone produced
    // the field.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty Metadata, so an earlier case cannot satisfy a later
        // lookup.
        metadata::Metadata m;
        insert_card(m, c.card);
        const std::string* got = m.find(c.key);
        if (c.value) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(*got, *c.value);
            // Also checks that a card gives exactly one field, so a comment or second token never
            // becomes a separate entry.
            EXPECT_EQ(m.fields.size(), 1u);
        } else {
            // gtest evaluates the streamed message only when the check fails, so begin() is
            // dereferenced only when fields is non-empty.
            EXPECT_TRUE(m.fields.empty()) << m.fields.begin()->first;
        }
    }
}

// ---------------------------------------------------------------------------

// One row of stored samples, written as they are (no scaling by the
// writer), with the header's BZERO/BSCALE/BLANK applied by the decoder.
struct NormaliseCase {
    // The case name doubles as the output file name, so it must be usable in a path.
    const char* name;
    int bitpix;
    // nullopt means that the corresponding BZERO or BSCALE card is left out of the header
    // entirely.
    std::optional<double> bzero, bscale;
    // Raw stored integers or floats, written unscaled because values_are_stored is set.
    std::vector<double> stored;
    std::vector<float> want;
    // Raw header records appended verbatim; used here to add a BLANK card.
    std::vector<std::string> extra_cards = {};
};

// Integer samples map onto 0..1 across their physical range. Take "BSCALE 2 and BZERO 10": stored
// −32768 becomes 10 + 2·(−32768) = −65526 and stored 32767 becomes 65544, a span of 131070. Stored
// −32767 lies 2 above the minimum and so gives 2/131070. A negative BSCALE swaps the ends, which
// is why −32768 gives 1 and 32767 gives 0. Float data keep their physical values and are not
// normalised.
const NormaliseCase kNormaliseCases[] = {
    {"u8 full range", 8, {}, {}, {0, 128, 255}, {0.f, float(128.0 / 255.0), 1.f}},
    {"s8 through BZERO -128", 8, -128, {}, {0, 128, 255}, {0.f, float(128.0 / 255.0), 1.f}},
    {"i16 signed", 16, {}, {}, {-32768, 0, 32767}, {0.f, float(32768.0 / 65535.0), 1.f}},
    {"u16 through BZERO 32768", 16, 32768, {}, {-32768, 0, 32767},
     {0.f, float(32768.0 / 65535.0), 1.f}},
    {"i16 with negative BSCALE is flipped", 16, {}, -1.0, {-32768, 32767}, {1.f, 0.f}},
    {"i16 with BSCALE 2 and BZERO 10", 16, 10.0, 2.0, {-32768, -32767, 32767},
     {0.f, float(2.0 / 131070.0), 1.f}},
    {"i32 signed", 32, {}, {}, {-2147483648.0, 0, 2147483647.0},
     {0.f, float(2147483648.0 / 4294967295.0), 1.f}},
    {"u32 through BZERO 2^31", 32, 2147483648.0, {}, {-2147483648.0, 2147483647.0}, {0.f, 1.f}},
    {"i64 signed", 64, {}, {}, {-9223372036854775808.0, 0}, {0.f, 0.5f}},
    {"f32 keeps its values", -32, {}, {}, {12345.6, -0.0, -1e30, 0.25}, {12345.6f, -0.f, -1e30f, 0.25f}},
    {"f32 keeps NaN", -32, {}, {}, {NAN, 1.f}, {kNaN, 1.f}},
    {"f32 scaled to physical values", -32, 1.0, 2.0, {1.5, -2}, {4.f, -3.f}},
    {"f64 rounded to single precision", -64, {}, {}, {1.0000000001, 0.1}, {1.f, 0.1f}},
    {"i16 BLANK becomes NaN", 16, 32768, {}, {7, 8}, {kNaN, float(32776.0 / 65535.0)},
     {"BLANK   =                    7"}},
};

// Each case writes a one-row image whose width is the number of stored samples, decodes it, and
// compares every sample with same_float.
TEST(FitsDecode, NormalisesSamplesToTheirFullRange) {
    ScratchDir dir;
    for (const auto& c : kNormaliseCases) {
        SCOPED_TRACE(c.name);
        ImageSpec spec;
        spec.bitpix = c.bitpix;
        spec.width = static_cast<long>(c.stored.size());
        spec.height = 1;
        spec.bzero = c.bzero;
        spec.bscale = c.bscale;
        // Makes the writer store the numbers as given, so BZERO, BSCALE and BLANK are applied only
        // by the decoder under test.
        spec.values_are_stored = true;
        spec.records = c.extra_cards;
        const std::string path = dir / (std::string(c.name) + ".fits");
        // A double cannot carry the full 64-bit range exactly, so 64-bit samples go to the writer
        // as int64. A negative stored value means INT64_MIN and anything else 0, which lets {min,
        // 0} normalise to {0, 0.5}.
        if (c.bitpix == 64) {
            std::vector<std::int64_t> v;
            // Only the "i64 signed" case uses BITPIX 64, and that mapping covers both of its
            // stored values.
            for (double d : c.stored) v.push_back(d < 0 ? std::numeric_limits<std::int64_t>::min() : 0);
            test::write_fits(path, spec, v);
        } else {
            test::write_fits(path, spec, c.stored);
        }
        // The result holds a pointer-like handle to the Image, so it is dereferenced twice to
        // reach the image.
        auto image = decode_plain(path, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const auto got = raster_of(**image);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(same_float(got[i], c.want[i])) << "sample " << i << ": " << got[i] << " want " << c.want[i];
    }
}

// The two ends of the int64 range must land exactly on 0 and 1; an intermediate floating step may
// round but not overshoot.
TEST(FitsDecode, Int64ExtremesMapOntoZeroAndOne) {
    ScratchDir dir;
    ImageSpec spec;
    spec.bitpix = 64;
    spec.width = 2;
    spec.height = 1;
    const std::vector<std::int64_t> v = {std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()};
    test::write_fits(dir / "i64.fits", spec, v);
    auto image = decode_plain(dir / "i64.fits", dir.scratch(), kNotCancelled);
    ASSERT_TRUE(image.ok()) << image.error().message();
    // Exact comparison: normalisation must give exactly 0 at the minimum and exactly 1 at the
    // maximum, with no rounding error.
    EXPECT_EQ(raster_of(**image), (std::vector<float>{0.f, 1.f}));
}

// Both probe and decode report the sample type derived from BITPIX. Decode also reports format
// "FITS" and compression "None" for an uncompressed primary image.
TEST(FitsDecode, NamesSampleTypesAfterBitpix) {
    struct Case {
        int bitpix;
        const char* want;
    };
    const Case cases[] = {{8, "Int8"},       {16, "Int16"},     {32, "Int32"},
                          {64, "Int64"},     {-32, "Float32"},  {-64, "Float64"}};
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ImageSpec spec;
        spec.bitpix = c.bitpix;
        spec.width = 2;
        spec.height = 2;
        const std::string path = dir / (std::string(c.want) + ".fits");
        // The samples are given as floats for every BITPIX; the values 0..3 fit every sample type.
        test::write_fits(path, spec, std::vector<float>{0, 1, 2, 3});
        auto probed = probe_plain(path);
        ASSERT_TRUE(probed.ok()) << probed.error().message();
        // The probe reads only the header, yet it must give the same type name as a full decode.
        EXPECT_EQ(probed->sample_type, c.want);
        auto image = decode_plain(path, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(image.ok()) << image.error().message();
        EXPECT_EQ((*image)->info().sample_type, c.want);
        EXPECT_EQ((*image)->info().format, "FITS");
        EXPECT_EQ((*image)->info().compression, "None");
    }
}

// ---------------------------------------------------------------------------

// Values that tell every sample apart: plane p, file row r, column x.
float tag(std::uint32_t p, std::uint32_t r, std::uint32_t x) {
    // The encoding is unique while x < 100 and r < 1000. For example, plane 2, file row 129,
    // column 2 gives 212902. All tags used here stay below 2^24, so the conversion to float is
    // exact.
    return static_cast<float>(p * 100000 + r * 100 + x);
}

std::vector<float> tagged(std::uint32_t w, std::uint32_t h, std::uint32_t planes) {
    // Produces samples in FITS storage order: whole planes one after another, rows within a plane,
    // and NAXIS1 varying fastest.
    std::vector<float> v;
    for (std::uint32_t p = 0; p < planes; ++p)
        for (std::uint32_t r = 0; r < h; ++r)
            for (std::uint32_t x = 0; x < w; ++x) v.push_back(tag(p, r, x));
    return v;
}

template <class T>
std::vector<T> tagged_as(std::uint32_t w, std::uint32_t h, std::uint32_t planes) {
    // Converts tags to integer sample types. They must fit the target type; for a 9×70 image the
    // largest tag is 69·100 + 8 = 6908, well inside int16.
    std::vector<T> out;
    for (float v : tagged(w, h, planes)) out.push_back(static_cast<T>(v));
    return out;
}

// Only the exact text "TOP-DOWN" keeps the stored row order. A missing card, a lowercase
// "top-down" or any other text all flip the rows, so file row 0 is displayed at the bottom.
TEST(FitsDecode, RowOrderFollowsRoworder) {
    struct Case {
        const char* name;
        std::optional<std::string> roworder;
        bool flipped;
    };
    // The lowercase and "TOP-DOWN-ISH" cases pin the match to exact, case-sensitive equality.
    const Case cases[] = {
        {"no ROWORDER: bottom-to-top", std::nullopt, true},
        {"TOP-DOWN: as stored", "TOP-DOWN", false},
        {"BOTTOM-UP", "BOTTOM-UP", true},
        {"only the exact value counts", "top-down", true},
        {"other text", "TOP-DOWN-ISH", true},
    };
    ScratchDir dir;
    constexpr std::uint32_t w = 3, h = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec spec;
        spec.bitpix = -32;
        spec.width = w;
        spec.height = h;
        if (c.roworder) spec.cards.push_back(Card("ROWORDER", *c.roworder));
        const std::string path = dir / "rows.fits";
        test::write_fits(path, spec, tagged(w, h, 1));

        auto image = decode_plain(path, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const Image& im = **image;
        // A flipped image shows file row h−1−y at display row y. With h = 4, display row 0 holds
        // file row 3.
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                EXPECT_EQ(im.raw(x, y, 0), tag(0, c.flipped ? h - 1 - y : y, x)) << x << "," << y;
        // The decoder adds its own "Display row order" field naming which order it applied.
        const std::string* order = im.info().metadata.find("Display row order");
        ASSERT_NE(order, nullptr);
        EXPECT_EQ(*order, c.flipped ? "FITS bottom-to-top" : "FITS top-to-bottom");
        // Orientation stays 1 whichever order applies.
        EXPECT_EQ(im.info().orientation, 1);

        // The probe must name the same row order without reading any pixels.
        auto probed = probe_plain(path);
        ASSERT_TRUE(probed.ok());
        EXPECT_EQ(*probed->metadata.find("Display row order"), *order);
    }
}

// Planes, 64-row chunks with a shorter last chunk, and the start of each
// plane in the file: every sample must land in its own place.
TEST(FitsDecode, PlacesEverySampleOfEveryPlane) {
    // planes = 0 writes a plain two-axis image, while planes = 1 writes a three-axis cube with one
    // plane; the decoder must treat both as grey.
    struct Case {
        const char* name;
        std::uint32_t w, h, planes;
        bool top_down;
    };
    // 130 rows are two 64-row chunks plus 2 rows, and 70 rows are one chunk plus 6. These sizes
    // exercise a short final chunk and the seams between chunks in every plane.
    const Case cases[] = {
        {"one row", 5, 1, 0, false},
        {"one column", 1, 7, 0, false},
        {"exactly one chunk", 2, 64, 0, false},
        {"two chunks and a short one", 3, 130, 0, false},
        {"grey top-down across chunks", 3, 130, 0, true},
        {"RGB across chunks", 3, 130, 3, false},
        {"RGB top-down", 4, 70, 3, true},
        {"RGBA", 2, 3, 4, false},
        {"one plane cube", 2, 3, 1, false},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec spec;
        spec.bitpix = -32;
        spec.width = c.w;
        spec.height = c.h;
        spec.planes = c.planes;
        if (c.top_down) spec.cards.push_back(Card("ROWORDER", "TOP-DOWN"));
        // A two-axis image still holds one plane of samples, so the expectations use 1 when planes
        // is 0.
        const std::uint32_t planes = c.planes ? c.planes : 1;
        const std::string path = dir / "planes.fits";
        test::write_fits(path, spec, tagged(c.w, c.h, planes));

        auto image = decode_plain(path, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const Image& im = **image;
        ASSERT_EQ(im.info().width, c.w);
        ASSERT_EQ(im.info().height, c.h);
        ASSERT_EQ(im.info().source_channels, planes);
        // Three and four planes both display as three channels, while source_channels keeps the
        // count stored in the file.
        EXPECT_EQ(im.info().channels, planes >= 3 ? 3u : 1u);
        // The raster keeps every source plane, including the fourth plane of RGBA, so its size is
        // w·h·planes.
        ASSERT_EQ(im.raster().size(), std::size_t{c.w} * c.h * planes);
        // Counts every mismatch but reports only the first five, so one misplaced chunk does not
        // flood the output.
        std::size_t wrong = 0;
        for (std::uint32_t p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < c.h; ++y)
                for (std::uint32_t x = 0; x < c.w; ++x) {
                    const std::uint32_t row = c.top_down ? y : c.h - 1 - y;
                    // Because of &&, wrong is incremented only for samples that mismatch.
                    if (im.raw(x, y, p) != tag(p, row, x) && wrong++ < 5)
                        ADD_FAILURE() << "plane " << p << " pixel " << x << "," << y << ": "
                                      << im.raw(x, y, p) << " want " << tag(p, row, x);
                }
        EXPECT_EQ(wrong, 0u);
    }
}

// The read buffer holds at most kMaxChunkElements samples: wide rows come
// in chunks of fewer rows, and rows wider than the buffer in pieces. The
// pieces must join up, in every plane and either row order.
TEST(FitsDecode, ReadsRowsOfAnyWidth) {
    // Three samples more than the buffer holds, so each row must be read as one full piece
    // followed by a three-sample tail.
    const std::uint32_t over = static_cast<std::uint32_t>(kMaxChunkElements) + 3;
    struct Case {
        const char* name;
        std::uint32_t w, h, planes;
        bool top_down;
    };
    const Case cases[] = {
        {"grey, fewer rows per chunk", 100000, 50, 1, false},
        {"grey, fewer rows per chunk, top-down", 100000, 50, 1, true},
        {"grey, rows wider than the buffer", over, 2, 1, false},
        {"RGB, rows wider than the buffer", over, 2, 3, false},
    };
    // Taking the value modulo 251 keeps it a uint8, and the coefficients make neighbouring
    // columns, rows and planes differ. For example, plane 0, row 1, column 2 gives 14 + 31 = 45.
    const auto value = [](std::uint32_t p, std::uint32_t r, std::uint32_t x) {
        return static_cast<std::uint8_t>((x * 7 + r * 31 + p * 101) % 251);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate scratch folder per case, because these files are large.
        ScratchDir dir;
        std::vector<std::uint8_t> samples;
        samples.reserve(std::size_t{c.w} * c.h * c.planes);
        for (std::uint32_t p = 0; p < c.planes; ++p)
            for (std::uint32_t r = 0; r < c.h; ++r)
                for (std::uint32_t x = 0; x < c.w; ++x) samples.push_back(value(p, r, x));
        ImageSpec spec;
        spec.bitpix = 8;
        spec.width = c.w;
        spec.height = c.h;
        // A single plane is written as a two-axis image; several planes become a cube.
        spec.planes = c.planes > 1 ? c.planes : 0;
        if (c.top_down) spec.cards.push_back(Card("ROWORDER", "TOP-DOWN"));
        test::write_fits(dir / "wide.fits", spec, samples);
        samples = {};

        auto image = decode_plain(dir / "wide.fits", dir.scratch(), kNotCancelled);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const Image& im = **image;
        // Columns piece−1, piece and piece+1 straddle the join between the first piece of a row
        // and the next. Columns 41942 and 99999 spot-check the middle and the last column of the
        // 100000-wide rows, and w−1 is each case's own last column.
        const std::uint32_t piece = static_cast<std::uint32_t>(kMaxChunkElements);
        std::size_t wrong = 0;
        for (std::uint32_t x : {0u, 1u, 41942u, 99999u, piece - 1, piece, piece + 1, c.w - 1}) {
            // Skips probe columns that this case's width does not have.
            if (x >= c.w) continue;
            for (std::uint32_t y = 0; y < c.h; ++y)
                for (std::uint32_t p = 0; p < c.planes; ++p) {
                    const std::uint32_t row = c.top_down ? y : c.h - 1 - y;
                    // BITPIX 8 samples are unsigned bytes and normalise by dividing by 255.
                    const float want = float(value(p, row, x) / 255.0);
                    if (im.raw(x, y, p) != want && wrong++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " plane " << p << ": "
                                      << im.raw(x, y, p) << " want " << want;
                }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// ---------------------------------------------------------------------------

TEST(FitsDecode, ShowsTheFirstImageHdu) {
    // Each case writes its own file layout. The expected width and height identify which HDU was
    // chosen, and a null warning means the primary itself was shown.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        std::uint32_t width, height;
        // The expected warning text; for extensions it gives the HDU's position counting the
        // primary as 0.
        const char* warning;  // nullptr: the primary
        const char* compression;
    };
    // Appends a float image filled with v. Each case's first usable image has a size no other HDU
    // in that file has, so the reported dimensions show which one was picked.
    const auto image_hdu = [](fitsfile* f, long w, long h, float v, std::vector<Card> cards = {}) {
        ImageSpec s;
        s.bitpix = -32;
        s.width = w;
        s.height = h;
        s.cards = std::move(cards);
        test::append_image(f, s, std::vector<float>(std::size_t(w * h), v));
    };
    // A primary with BITPIX 8 and no axes, the usual placeholder in front of extensions.
    const auto empty_primary = [](fitsfile* f) {
        int status = 0;
        fits_create_img(f, 8, 0, nullptr, &status);
        ASSERT_EQ(status, 0);
    };
    // A binary table with one float column "X" and no rows, used to sit between the primary and
    // the image.
    const auto table = [](fitsfile* f) {
        int status = 0;
        char name[] = "X";
        char* names[] = {name};
        char form[] = "1E";
        char* forms[] = {form};
        // Passes null units and the extension name "T".
        fits_create_tbl(f, BINARY_TBL, 0, 1, names, forms, nullptr, "T", &status);
        ASSERT_EQ(status, 0);
    };
    // A primary with a zero-length axis and a one-axis primary both count as having no image, so
    // the first extension is shown. A table in between makes the image extension 2.
    const Case cases[] = {
        {"image in the primary",
         [&](const std::string& p) {
             auto f = test::create_fits(p);
             image_hdu(f.get(), 3, 2, 1.f);
             image_hdu(f.get(), 5, 5, 2.f);
             test::close_fits(std::move(f));
         },
         3, 2, nullptr, "None"},
        {"empty primary, image extension",
         [&](const std::string& p) {
             auto f = test::create_fits(p);
             empty_primary(f.get());
             image_hdu(f.get(), 4, 3, 1.f);
             test::close_fits(std::move(f));
         },
         4, 3, "Displaying image extension 1.", "None"},
        {"primary with a zero-length axis",
         [&](const std::string& p) {
             auto f = test::create_fits(p);
             // 5 × 0 axes declare an image with no pixels; the decoder must move past it rather
             // than show an empty image.
             long axes[2] = {5, 0};
             int status = 0;
             fits_create_img(f.get(), 16, 2, axes, &status);
             ASSERT_EQ(status, 0);
             image_hdu(f.get(), 4, 3, 1.f);
             test::close_fits(std::move(f));
         },
         4, 3, "Displaying image extension 1.", "None"},
        {"one-axis primary",
         [&](const std::string& p) {
             auto f = test::create_fits(p);
             // A one-axis primary holds data but no two-dimensional image, so it is skipped as
             // well.
             long axes[1] = {6};
             int status = 0;
             fits_create_img(f.get(), 16, 1, axes, &status);
             ASSERT_EQ(status, 0);
             image_hdu(f.get(), 2, 2, 1.f);
             test::close_fits(std::move(f));
         },
         2, 2, "Displaying image extension 1.", "None"},
        {"a table before the image",
         [&](const std::string& p) {
             auto f = test::create_fits(p);
             empty_primary(f.get());
             table(f.get());
             image_hdu(f.get(), 2, 3, 1.f);
             test::close_fits(std::move(f));
         },
         2, 3, "Displaying image extension 2.", "None"},
        {"tile-compressed",
         [&](const std::string& p) {
             ImageSpec s;
             s.bitpix = 16;
             s.width = 8;
             s.height = 5;
             s.compression = Compression::Rice;
             test::write_fits(p, s, std::vector<std::int16_t>(40, 3));
         },
         8, 5, "Displaying image extension 1.", "RICE_1"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "mef.fits";
        // Every case overwrites the same file name, so each probe and decode sees only its own
        // case's layout.
        c.write(path);
        auto probed = probe_plain(path);
        auto image = decode_plain(path, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(probed.ok()) << probed.error().message();
        ASSERT_TRUE(image.ok()) << image.error().message();
        // Probe and decode must agree on size, compression and warnings, so the same checks run on
        // both.
        for (const ImageInfo* info : {&*probed, &(*image)->info()}) {
            EXPECT_EQ(info->width, c.width);
            EXPECT_EQ(info->height, c.height);
            EXPECT_EQ(info->compression, c.compression);
            // The warnings must match exactly: a single expected message for an extension, and
            // none at all when the primary is shown.
            if (c.warning)
                EXPECT_EQ(info->warnings, std::vector<std::string>{c.warning});
            else
                EXPECT_TRUE(info->warnings.empty());
        }
    }
}

// Metadata merges both headers. The extension's OBJECT replaces the primary's, TELESCOP from the
// primary alone survives, and FILTER and XTENSION come from the extension.
TEST(FitsDecode, ExtensionCardsOverridePrimaryCards) {
    ScratchDir dir;
    ImageSpec spec;
    spec.bitpix = 16;
    spec.width = 2;
    spec.height = 2;
    // Puts the image in an extension after a primary, so primary_cards and cards end up in
    // different headers.
    spec.in_extension = true;
    spec.primary_cards = {{"OBJECT", "primary"}, {"TELESCOP", "Scope"}};
    spec.cards = {{"OBJECT", "extension"}, {"FILTER", "Ha"}};
    test::write_fits(dir / "ext.fits", spec, std::vector<std::int16_t>{1, 2, 3, 4});
    auto image = decode_plain(dir / "ext.fits", dir.scratch(), kNotCancelled);
    ASSERT_TRUE(image.ok()) << image.error().message();
    const auto& m = (*image)->info().metadata;
    // Extension cards take precedence over primary cards that share a key.
    EXPECT_EQ(*m.find("OBJECT"), "extension");
    EXPECT_EQ(*m.find("TELESCOP"), "Scope");
    EXPECT_EQ(*m.find("FILTER"), "Ha");
    EXPECT_EQ(*m.find("XTENSION"), "IMAGE");
}

// A 3×5 tile does not divide 7×70, so the tiles on the right edge and the bottom edge are partial
// and must be placed correctly.
TEST(FitsDecode, ReadsTileCompressedImages) {
    struct Case {
        const char* name;
        int bitpix;
        Compression compression;
        const char* want;
    };
    const Case cases[] = {{"Rice 16-bit", 16, Compression::Rice, "RICE_1"},
                          {"gzip 32-bit", 32, Compression::Gzip1, "GZIP_1"},
                          {"shuffled gzip float", -32, Compression::Gzip2, "GZIP_2"}};
    ScratchDir dir;
    constexpr std::uint32_t w = 7, h = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec spec;
        spec.bitpix = c.bitpix;
        spec.width = w;
        spec.height = h;
        spec.compression = c.compression;
        // 7 is not a multiple of 3 and 70 is not a multiple of 5, so the last column and row of
        // tiles are cut short.
        spec.tile = {3, 5};  // tiles that do not divide the image
        // With a quantize level of 0, the float case expects its stored values back unchanged.
        if (c.bitpix < 0) spec.quantize_level = 0.f;
        const std::string path = dir / "tiled.fits";
        // Samples in the image's own type: CFITSIO's Rice coder refuses
        // floats written into a 16-bit image.
        if (c.bitpix == 16)
            test::write_fits(path, spec, tagged_as<std::int16_t>(w, h, 1));
        else if (c.bitpix == 32)
            test::write_fits(path, spec, tagged_as<std::int32_t>(w, h, 1));
        else
            test::write_fits(path, spec, tagged(w, h, 1));
        auto image = decode_plain(path, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const Image& im = **image;
        EXPECT_EQ(im.info().compression, c.want);
        EXPECT_EQ(im.info().sample_type, c.bitpix == 16 ? "Int16" : c.bitpix == 32 ? "Int32" : "Float32");
        // Checks every third display row and all columns, which covers rows in every row of tiles.
        for (std::uint32_t y = 0; y < h; y += 3)
            for (std::uint32_t x = 0; x < w; ++x) {
                // No ROWORDER card is present, so display row y holds file row h−1−y.
                const float stored = tag(0, h - 1 - y, x);
                // Signed 16-bit samples shift by 32768 and scale by 1/65535, so the tag 6906
                // becomes (6906 + 32768)/65535. 32-bit samples shift by 2^31 over 2^32−1, and
                // floats stay as stored.
                const float want = c.bitpix == 16   ? float((stored + 32768.0) / 65535.0)
                                   : c.bitpix == 32 ? float((stored + 2147483648.0) / 4294967295.0)
                                                    : stored;
                EXPECT_EQ(im.raw(x, y, 0), want) << x << "," << y;
            }
    }
}

// Tile-compression keywords are read by CFITSIO while it sets up the
// decompression; a value it cannot convert must not reach it.
TEST(FitsDecode, RefusesOverlongCompressionKeywords) {
    // Starts from a valid Rice-compressed file carrying a spare PADCARD record. For each keyword,
    // one 80-column card is overwritten with a 45-digit value, and both open_preview and
    // probe_plain must refuse it with the same message.
    ScratchDir dir;
    ImageSpec spec;
    spec.width = 6;
    spec.height = 4;
    spec.compression = Compression::Rice;
    // A spare card slot that keywords absent from the written header can take over.
    spec.records = {"PADCARD =                    1"};
    const std::string good = dir / "good.fits";
    test::write_fits(good, spec, tagged_as<std::int16_t>(6, 4, 1));
    const std::string bytes = read_bytes(good);
    // Overwrite an existing card, or the padding card for keywords the
    // writer did not put there.
    for (const char* key : {"ZBITPIX", "ZNAXIS1", "ZTILE1", "ZVAL1", "ZBLANK", "ZDITHER0"}) {
        SCOPED_TRACE(key);
        std::string k = key;
        k.resize(8, ' ');
        std::size_t at = std::string::npos;
        // Looks only at card starts within the first eight blocks and keeps the last match. The i
        // + 80 check stops before a partial card at the end of the file.
        for (std::size_t i = 0; i + 80 <= bytes.size() && i < 2880 * 8; i += 80)
            if (bytes.compare(i, 8, k) == 0) at = i;
        // Keywords the writer did not emit, such as ZBLANK or ZDITHER0 when absent, replace the
        // PADCARD instead.
        if (at == std::string::npos) at = bytes.find("PADCARD =");
        ASSERT_NE(at, std::string::npos);
        std::string bad = bytes;
        // The card is 8 + 2 + 45 = 55 characters, which card() pads to 80 columns; replacing
        // exactly 80 bytes keeps every block boundary in place.
        bad.replace(at, 80, card(value_card(key, std::string(45, '9'))));
        const std::string path = dir / "bad.fits.fz";
        write_bytes(path, bad);
        expect_failure(open_preview(path, dir.scratch(), kNotCancelled),
                       "Invalid FITS header: the value of " + std::string(key) + " is too long");
        expect_failure(probe_plain(path), "Invalid FITS header: the value of " + std::string(key) + " is too long");
    }
    // Long text values elsewhere are ordinary.
    spec.records = {"OBJECT  = '" + std::string(60, 'M') + "'"};
    test::write_fits(good, spec, tagged_as<std::int16_t>(6, 4, 1));
    EXPECT_TRUE(decode_plain(good, dir.scratch(), kNotCancelled).ok());
}

// CFITSIO divides by the tile sides and the Rice block size while it sets up
// a compressed image: a zero there is a division fault, not an error.
TEST(FitsDecode, RefusesZeroTileSidesAndBlockSizes) {
    // Each case overwrites one existing compression keyword with a zero or negative value and
    // expects the same refusal from open_preview and probe_plain.
    ScratchDir dir;
    ImageSpec spec;
    spec.width = 6;
    spec.height = 4;
    spec.compression = Compression::Rice;
    const std::string good = dir / "good.fits";
    test::write_fits(good, spec, tagged_as<std::int16_t>(6, 4, 1));
    const std::string bytes = read_bytes(good);
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    };
    // "0            10" must be refused as well: it starts with zero whatever follows it.
    const Case cases[] = {
        {"ZTILE1", "0", "Invalid FITS header: ZTILE1 must be a positive whole number"},
        {"ZTILE2", "0", "Invalid FITS header: ZTILE2 must be a positive whole number"},
        {"ZTILE1", "0            10", "Invalid FITS header: ZTILE1 must be a positive whole number"},
        {"ZTILE1", "-6", "Invalid FITS header: ZTILE1 must be a positive whole number"},
        {"ZVAL1", "0", "Invalid FITS header: ZVAL1 must be a positive whole number"},  // BLOCKSIZE
        {"ZVAL2", "0", "Invalid FITS header: ZVAL2 must be a positive whole number"},  // BYTEPIX
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        std::string k = c.key;
        k.resize(8, ' ');
        std::size_t at = std::string::npos;
        // This scan has no fallback slot: every keyword tested here must already be in the written
        // header, which the ASSERT below checks.
        for (std::size_t i = 0; i + 80 <= bytes.size() && i < 2880 * 8; i += 80)
            if (bytes.compare(i, 8, k) == 0) at = i;
        // An absent keyword would mean the writer's header layout changed; stopping here keeps a
        // wrong offset from being patched.
        ASSERT_NE(at, std::string::npos);
        std::string bad = bytes;
        bad.replace(at, 80, card(value_card(c.key, c.value)));
        const std::string path = dir / "bad.fits.fz";
        write_bytes(path, bad);
        expect_failure(open_preview(path, dir.scratch(), kNotCancelled), c.message);
        expect_failure(probe_plain(path), c.message);
    }
}

// ---------------------------------------------------------------------------

// NAXIS3 must be 1, 3 or 4 on every path: plain and gzip, probe and decode.
TEST(FitsDecode, AcceptsOnlyGreyAndColourCubes) {
    // Writes each cube both plain and gzip-wrapped, then probes and decodes both. All four paths
    // must accept 1, 3 or 4 planes and refuse 2 or 5 with the same message.
    struct Case {
        long planes;
        bool ok;
    };
    // Two planes and five planes are both refused; only the counts for grey, RGB and RGBA pass.
    const Case cases[] = {{1, true}, {2, false}, {3, true}, {4, true}, {5, false}};
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE("NAXIS3 = " + std::to_string(c.planes));
        ImageSpec spec;
        spec.bitpix = 8;
        spec.width = 2;
        spec.height = 2;
        spec.planes = c.planes;
        // A 2×2 plane holds four bytes, so the buffer has 4·planes samples of value 9.
        const std::vector<std::uint8_t> v(std::size_t(4 * c.planes), 9);
        const std::string plain = dir / "cube.fits", gz = dir / "cube.fits.gz";
        test::write_fits(plain, spec, v);
        test::write_fits_gz(gz, spec, v);

        // Both probe results are kept so that one loop can check plain and gzip alike.
        const Result<ImageInfo> infos[] = {
            probe_plain(plain),
            probe_gzip(gz),
        };
        // Both images stay alive until the end of the case, so the leftovers check below runs
        // while they are still held.
        auto decoded_plain = decode_plain(plain, dir.scratch(), kNotCancelled);
        auto decoded_gz = decode_gzip(gz, dir.scratch(), kNotCancelled);
        for (const auto& info : infos) {
            ASSERT_EQ(info.ok(), c.ok);
            if (c.ok) {
                EXPECT_EQ(info->source_channels, std::uint32_t(c.planes));
            } else {
                EXPECT_EQ(info.error().message(), "FITS cubes with more than RGB planes are not supported");
            }
        }
        for (const auto* image : {&decoded_plain, &decoded_gz}) {
            ASSERT_EQ(image->ok(), c.ok);
            if (c.ok) {
                EXPECT_EQ((*image)->get()->info().source_channels, std::uint32_t(c.planes));
                EXPECT_EQ((*image)->get()->info().channels, c.planes >= 3 ? 3u : 1u);
            } else {
                EXPECT_EQ(image->error().message(), "FITS cubes with more than RGB planes are not supported");
            }
        }
        // Checked after both successful and refused cases.
        EXPECT_TRUE(dir.leftovers().empty());
    }
}

// ---------------------------------------------------------------------------

// Hostile or broken files: each must end with a message, never a crash, and
// leave nothing in the scratch folder.
struct BadCase {
    // The byte source is a function so that each case builds its file only when the loop reaches
    // it.
    const char* name;
    std::function<std::string()> bytes;
    // Shared by both broken-file tests, so plain decoding and the full pipeline must produce the
    // same text.
    const char* message;  // the whole message, or its start when `prefix`
    bool prefix = false;
};

// A valid 100×100 16-bit image: one header block and 20,000 data bytes, padded to seven blocks
// (20,160 bytes). The truncation cases cut it at 1,000 bytes, inside the header, and at 2,880 +
// 5,000, inside the data.
std::string valid_file() {
    std::string data;
    for (int i = 0; i < 100 * 100; ++i) data += "\x01\x02"s;
    // The data bytes are the same for every pixel, so only the file's length matters to the
    // truncation cases.
    return raw_primary(16, {100, 100}) + raw_data(data);
}

// "Two billion pixels" and 100000×100000 exceed the pixel limit. The RGBA case has exactly one
// billion pixels, so it passes the pixel limit, but its 4·10^9 float samples need 16·10^9 bytes
// and exceed the 12 GB scratch limit. Bad BITPIX, NAXIS or axis values fail already when CFITSIO
// opens the file.
const BadCase kBadCases[] = {
    {"truncated inside the header", [] { return valid_file().substr(0, 1000); },
     "Cannot open the FITS file: The FITS file ends before its data: ", true},
    {"header without END",
     [] {
         // Five cards and then two blocks of blanks, with no END card anywhere.
         std::string h;
         for (const char* c : {"SIMPLE  =                    T", "BITPIX  =                   16",
                               "NAXIS   =                    2", "NAXIS1  =                   10",
                               "NAXIS2  =                   10"})
             h += card(c);
         h.resize(2880 * 2, ' ');
         return h;
     },
     "Cannot open the FITS file: The FITS file ends before its data: ", true},
    {"truncated inside the data", [] { return valid_file().substr(0, 2880 + 5000); },
     "Could not decode FITS pixels: The FITS file ends before its data: ", true},
    {"header only, no data", [] { return raw_primary(16, {100, 100}); },
     "Could not decode FITS pixels: The FITS file ends before its data: ", true},
    {"extension header with no primary",
     [] {
         return raw_header({"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                            "NAXIS   =                    2", "NAXIS1  =                    2",
                            "NAXIS2  =                    2", "PCOUNT  =                    0",
                            "GCOUNT  =                    1"}) +
                raw_data("abcd");
     },
     "Cannot open the FITS file: The FITS header is damaged: ", true},
    {"BITPIX 12", [] { return raw_primary(12, {2, 2}) + raw_data("12345678"); },
     "Cannot open the FITS file: The FITS header states an invalid image layout: ", true},
    {"NAXIS 1000",
     [] {
         // A header that declares 1000 axes and lists none of them.
         return raw_header({"SIMPLE  =                    T", "BITPIX  =                    8",
                            "NAXIS   =                 1000"});
     },
     "Cannot open the FITS file: The FITS header states an invalid image layout: ", true},
    {"negative NAXIS1", [] { return raw_primary(8, {-5, 2}) + raw_data("0123456789"); },
     "Cannot open the FITS file: The FITS header states an invalid image layout: ", true},
    {"NAXIS1 beyond 32 bits", [] { return raw_primary(8, {5'000'000'000LL, 1}); },
     "out of range integral type conversion attempted"},
    {"two billion pixels", [] { return raw_primary(8, {1'000'000'000, 2}); },
     "Image exceeds the one-billion-pixel display limit"},
    {"100000 x 100000 pixels", [] { return raw_primary(16, {100000, 100000}); },
     "Image exceeds the one-billion-pixel display limit"},
    // A billion-pixel row and no data: the read buffer stays small and the
    // read fails instead of allocating gigabytes.
    {"one row of a billion pixels without data", [] { return raw_primary(8, {1'000'000'000, 1}); },
     "Could not decode FITS pixels: The FITS file ends before its data: ", true},
    {"RGBA beyond the 12 GB scratch limit", [] { return raw_primary(8, {50000, 20000, 4}); },
     "Decoded image exceeds the 12 GB scratch-file limit"},
    {"one-dimensional", [] { return raw_primary(8, {16}) + raw_data(std::string(16, 'x')); },
     "No two-dimensional image was found in this FITS file"},
    {"zero-length axis", [] { return raw_primary(8, {16, 0}); },
     "No two-dimensional image was found in this FITS file"},
    {"no axes", [] { return raw_primary(8, {}); }, "No two-dimensional image was found in this FITS file"},
    {"four axes", [] { return raw_primary(8, {2, 2, 3, 2}) + raw_data(std::string(24, 'x')); },
     "FITS cubes with more than RGB planes are not supported"},
    // CFITSIO aborts the process on such a value of a keyword it reads as an
    // integer; the header screen refuses it first.
    {"over-long integer keyword value",
     [] { return raw_primary(8, {2, 2}, {value_card("ZBITPIX", std::string(40, '1'))}) + raw_data("abcd"); },
     "Invalid FITS header: the value of ZBITPIX is too long"},
    {"over-long integer keyword value in an extension",
     [] {
         // An empty primary with EXTEND, followed by an image extension whose BLANK value is a
         // 36-digit quoted string; the length screen must also cover extension headers.
         return raw_primary(8, {}, {"EXTEND  =                    T"}) +
                raw_header({"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                            "NAXIS   =                    2", "NAXIS1  =                    2",
                            "NAXIS2  =                    2", "PCOUNT  =                    0",
                            "GCOUNT  =                    1",
                            "BLANK   = '" + std::string(36, '7') + "'"}) +
                raw_data("abcd");
     },
     "Invalid FITS header: the value of BLANK is too long"},
};

// A fresh scratch folder per case, so the leftovers check sees only what this decode left behind.
TEST(FitsDecode, FailsCleanlyOnBrokenFiles) {
    for (const auto& c : kBadCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir / "bad.fits";
        write_bytes(path, c.bytes());
        // Goes straight to the plain decoder, without the open pipeline.
        auto image = decode_plain(path, dir.scratch(), kNotCancelled);
        expect_failure(image, c.message, c.prefix);
        EXPECT_TRUE(dir.leftovers().empty());
    }
}

// The same files through the whole open pipeline, plain and gzip-wrapped.
TEST(FitsDecode, BrokenFilesFailTheSameWayWhenGzipped) {
    // Runs the same broken bytes through open_preview, both plain and gzip-wrapped. The message
    // must be identical, so the gzip path must not change or hide the FITS error.
    for (const auto& c : kBadCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string plain = dir / "bad.fits", gz = dir / "bad.fits.gz";
        const std::string bytes = c.bytes();
        write_bytes(plain, bytes);
        // Wraps the exact same bytes, so any difference in outcome comes from the gzip path alone.
        write_gzip(gz, bytes);
        for (const auto& path : {plain, gz}) {
            SCOPED_TRACE(path);
            auto image = open_preview(path, dir.scratch(), kNotCancelled);
            expect_failure(image, c.message, c.prefix);
            EXPECT_TRUE(dir.leftovers().empty());
        }
    }
}

// A BSCALE or BZERO card whose value is not a finite number must not be
// taken for an absent card: the image would be shown unscaled.
TEST(FitsDecode, NonFiniteScalingIsRefusedNotIgnored) {
    // Each case puts a single non-finite BSCALE or BZERO card into a 2×2 16-bit image. Direct
    // decode, plain preview and gzip preview must all refuse it.
    struct Case {
        const char* name;
        const char* key;
        const char* value;
    };
    // Parsing 1.0E999 and −1.0E999 overflows a double, so they count as non-finite like NaN and
    // Inf.
    const Case cases[] = {{"BSCALE NaN", "BSCALE", "NaN"},
                          {"BSCALE Inf", "BSCALE", "Inf"},
                          {"BSCALE -Inf", "BSCALE", "-Inf"},
                          {"BSCALE beyond a double", "BSCALE", "1.0E999"},
                          {"BZERO NaN", "BZERO", "NaN"},
                          {"BZERO beyond a double", "BZERO", "-1.0E999"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string bytes =
            raw_primary(16, {2, 2}, {value_card(c.key, c.value)}) + raw_data("12345678");
        write_bytes(dir / "scaled.fits", bytes);
        write_gzip(dir / "scaled.fits.gz", bytes);
        expect_failure(decode_plain(dir / "scaled.fits", dir.scratch(), kNotCancelled),
                       "FITS scaling values must be finite");
        expect_failure(open_preview(dir / "scaled.fits", dir.scratch(), kNotCancelled),
                       "FITS scaling values must be finite");
        expect_failure(open_preview(dir / "scaled.fits.gz", dir.scratch(), kNotCancelled),
                       "FITS scaling values must be finite");
        EXPECT_TRUE(dir.leftovers().empty());
    }
}

// Floating-point data keep their values, infinities included: they are
// not undefined pixels.
TEST(FitsDecode, FloatInfinitiesAreNotTurnedIntoNaN) {
    // Runs once for single and once for double precision. Infinities survive with their signs, NaN
    // stays NaN, and a finite value passes through unchanged.
    ScratchDir dir;
    for (int bitpix : {-32, -64}) {
        SCOPED_TRACE(bitpix);
        ImageSpec spec;
        spec.bitpix = bitpix;
        spec.width = 4;
        spec.height = 1;
        // The doubles are converted by the writer to the image's sample type.
        test::write_fits(dir / "inf.fits", spec, std::vector<double>{INFINITY, -INFINITY, NAN, 2.5});
        auto image = decode_plain(dir / "inf.fits", dir.scratch(), kNotCancelled);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const auto got = raster_of(**image);
        EXPECT_EQ(got[0], kInf);
        EXPECT_EQ(got[1], -kInf);
        EXPECT_TRUE(std::isnan(got[2]));
        EXPECT_EQ(got[3], 2.5f);
    }
}

// Every FITS image names its row order, even when its header already
// filled the metadata to its field limit.
TEST(FitsDecode, FullHeaderStillNamesTheRowOrder) {
    // 5,000 distinct value cards fill the metadata to its limit, yet the row-order field must
    // still be added on top.
    ScratchDir dir;
    std::vector<std::string> cards;
    for (int i = 0; i < 5000; ++i) {
        char key[9];
        // A nine-byte buffer holds the eight-character key "K" plus seven digits and its
        // terminator.
        std::snprintf(key, sizeof key, "K%07d", i);
        cards.push_back(value_card(key, std::to_string(i)));
    }
    // A 2×2 float image of zeros: 16 bytes of data.
    write_bytes(dir / "full.fits", raw_primary(-32, {2, 2}, cards) + raw_data(std::string(16, '\0')));
    auto image = decode_plain(dir / "full.fits", dir.scratch(), kNotCancelled);
    ASSERT_TRUE(image.ok()) << image.error().message();
    const std::string* order = (*image)->info().metadata.find("Display row order");
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(*order, "FITS bottom-to-top");
}

// A header of 10,000 cards decodes; only the first 4,096 cards are read.
TEST(FitsDecode, BoundsHugeHeaders) {
    ScratchDir dir;
    // EXPTIME comes first so that it lies inside the part of the header that is read, while the
    // last K card lies beyond it.
    std::vector<std::string> cards = {value_card("EXPTIME", "30.0")};
    for (int i = 0; i < 10000; ++i) {
        char key[9];
        std::snprintf(key, sizeof key, "K%07d", i);
        cards.push_back(value_card(key, std::to_string(i)));
    }
    const std::string bytes = raw_primary(-32, {2, 2}, cards) + raw_data(std::string(16, '\0'));
    const std::string path = dir / "cards.fits";
    write_bytes(path, bytes);
    write_gzip(dir / "cards.fits.gz", bytes);

    auto image = decode_plain(path, dir.scratch(), kNotCancelled);
    ASSERT_TRUE(image.ok()) << image.error().message();
    const auto& m = (*image)->info().metadata;
    // The header fills the field limit; the decoder's own row-order field
    // comes on top.
    EXPECT_EQ(m.fields.size(), metadata::kMaxFields + 1);
    EXPECT_NE(m.find("Display row order"), nullptr);
    EXPECT_NE(m.find("EXPTIME"), nullptr);
    EXPECT_NE(m.find("K0000000"), nullptr);
    // The last of the 10,000 filler cards lies beyond the cards that are read, so it must be
    // absent.
    EXPECT_EQ(m.find("K0009999"), nullptr);
    EXPECT_EQ((*image)->raw(0, 0, 0), 0.f);

    // Probing the same file must respect the same field bound.
    auto probed = probe_plain(path);
    ASSERT_TRUE(probed.ok()) << probed.error().message();
    EXPECT_LE(probed->metadata.fields.size(), metadata::kMaxFields + 1);

    // The gzip probe must not stall on the long header; it still finds the image width.
    auto gz = probe_gzip(dir / "cards.fits.gz");
    ASSERT_TRUE(gz.ok()) << gz.error().message();
    EXPECT_EQ(gz->width, 2u);
    // The gzip probe's field count stays within kMaxFields, one less than the bound used for the
    // plain paths.
    EXPECT_LE(gz->metadata.fields.size(), metadata::kMaxFields);
}

// ---------------------------------------------------------------------------

TEST(FitsDecode, StopsAtTheCancellationCheckpoint) {
    // The flag is set before decoding starts, so both decoders stop at their first checkpoint with
    // "Cancelled" and leave no scratch files.
    ScratchDir dir;
    ImageSpec spec;
    spec.bitpix = 16;
    spec.width = 4;
    spec.height = 200;
    const std::vector<std::int16_t> v(800, 5);
    test::write_fits(dir / "f.fits", spec, v);
    test::write_fits_gz(dir / "f.fits.gz", spec, v);
    CancelFlag flag;
    // Any nonzero value marks the flag as cancelled.
    flag.value = 1;

    auto plain = decode_plain(dir / "f.fits", dir.scratch(), flag);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().message(), "Cancelled");
    auto gz = decode_gzip(dir / "f.fits.gz", dir.scratch(), flag);
    ASSERT_FALSE(gz.ok());
    EXPECT_EQ(gz.error().message(), "Cancelled");
    EXPECT_TRUE(dir.leftovers().empty());
}

// ---------------------------------------------------------------------------

TEST(FitsGzip, DecodesLikeThePlainFile) {
    // A gzip-wrapped plain file and a gzip-wrapped Rice file must decode to the same raster,
    // metadata and warnings as the unwrapped file. Decode names both layers ("gzip / RICE_1"),
    // while the probe says only "gzip".
    struct Case {
        const char* name;
        Compression compression;
        const char* want;
    };
    // The expected compression label joins "gzip" and the inner compression with " / ".
    const Case cases[] = {{"plain inside gzip", Compression::None, "gzip / None"},
                          {"tile-compressed inside gzip", Compression::Rice, "gzip / RICE_1"}};
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec spec;
        spec.bitpix = 16;
        spec.width = 9;
        spec.height = 70;
        spec.compression = c.compression;
        spec.cards = {{"OBJECT", "NGC 7023"}};
        // The largest tag for 9×70 is 6908, which fits int16.
        const auto v = tagged_as<std::int16_t>(9, 70, 1);
        test::write_fits(dir / "p.fits", spec, v);
        test::write_fits_gz(dir / "p.fits.gz", spec, v);

        auto plain = decode_plain(dir / "p.fits", dir.scratch(), kNotCancelled);
        auto gz = decode_gzip(dir / "p.fits.gz", dir.scratch(), kNotCancelled);
        ASSERT_TRUE(plain.ok()) << plain.error().message();
        ASSERT_TRUE(gz.ok()) << gz.error().message();
        // The rasters must match element for element, not just in size.
        EXPECT_EQ(raster_of(**gz), raster_of(**plain));
        EXPECT_EQ((*gz)->info().compression, c.want);
        EXPECT_EQ((*gz)->info().metadata.fields, (*plain)->info().metadata.fields);
        EXPECT_EQ((*gz)->info().warnings, (*plain)->info().warnings);

        auto probed = probe_gzip(dir / "p.fits.gz");
        ASSERT_TRUE(probed.ok()) << probed.error().message();
        EXPECT_EQ(probed->compression, "gzip");
        EXPECT_EQ(probed->width, 9u);
        EXPECT_EQ(probed->height, 70u);
        EXPECT_EQ(probed->sample_type, "Int16");
        EXPECT_EQ(probed->warnings, (*plain)->info().warnings);
        EXPECT_TRUE(dir.leftovers().empty());
    }
}

// The limit counts inflated bytes. 100·100 floats are 40,000 bytes, which round up to 14 blocks of
// 2,880 (40,320), so with the one header block the file inflates to 43,200 bytes. A limit of
// exactly that passes; one byte less fails.
TEST(FitsGzip, EnforcesTheDecompressedSizeLimit) {
    ScratchDir dir;
    ImageSpec spec;
    spec.bitpix = -32;
    spec.width = 100;
    spec.height = 100;
    test::write_fits_gz(dir / "f.fits.gz", spec, std::vector<float>(10000, 0.5f));
    // Must match the padding that write_fits_gz produces: 13 blocks hold only 37,440 bytes, so the
    // data take 14.
    const std::uint64_t inflated = 2880 + 40320;  // one header block, 40,000 data bytes padded
    constexpr const char* kTooBig = "The decompressed FITS file exceeds the 12 GB scratch limit";

    // The limit is inclusive: a file that inflates to exactly the limit must decode.
    auto at_limit = decode_gzip_limited(dir / "f.fits.gz", dir.scratch(), kNotCancelled, inflated);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
    EXPECT_EQ((*at_limit)->raw(0, 0, 0), 0.5f);

    // One byte below the limit must fail with the scratch-limit message, not a FITS error.
    auto over = decode_gzip_limited(dir / "f.fits.gz", dir.scratch(), kNotCancelled, inflated - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), kTooBig);
    EXPECT_TRUE(dir.leftovers().empty());

    // A bomb: 64 MiB of zeros behind a valid header, a few dozen KiB on
    // disk. It stops at the limit, not at the end of the data.
    std::string bomb = raw_primary(8, {8192, 8192});
    // 8192 × 8192 one-byte samples are exactly 64 << 20 bytes, so the header and data agree and
    // only the limit can stop decoding.
    bomb.resize(bomb.size() + (64u << 20), '\0');
    write_gzip(dir / "bomb.fits.gz", bomb);
    // A long run of zeros compresses to well under 1 MiB.
    EXPECT_LT(fs::file_size(dir / "bomb.fits.gz"), 1u << 20);
    // A 3 MiB limit is far below the 64 MiB of inflated data.
    auto exploded = decode_gzip_limited(dir / "bomb.fits.gz", dir.scratch(), kNotCancelled, 3u << 20);
    ASSERT_FALSE(exploded.ok());
    EXPECT_EQ(exploded.error().message(), kTooBig);
    EXPECT_TRUE(dir.leftovers().empty());
}

// Builds one good gzip file, damages it in three ways, and expects a specific stream error for
// each. It then wraps non-FITS text and an empty string, which must fail when the FITS file is
// opened.
TEST(FitsGzip, ReportsBrokenStreams) {
    ImageSpec spec;
    spec.bitpix = 16;
    spec.width = 64;
    spec.height = 64;
    std::vector<std::int16_t> v(64 * 64);
    // Multiplying by 37 and truncating to int16 varies the samples, so the compressed stream is
    // not trivially short.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(i * 37);

    struct Case {
        const char* name;
        std::function<std::string(const std::string& good_gz)> bytes;
        const char* message;
        bool prefix = false;
    };
    // Cutting the file in half ends it inside the deflate data. Overwriting bytes 20 to 39 with
    // 0xFF corrupts the compressed blocks. Keeping only the first 10 bytes leaves just the gzip
    // fixed header.
    const Case cases[] = {
        {"truncated stream", [](const std::string& g) { return g.substr(0, g.size() / 2); },
         "The gzip data ends unexpectedly"},
        {"corrupt deflate data",
         [](const std::string& g) {
             std::string b = g;
             // The i < b.size() check keeps the overwrite inside short inputs.
             for (std::size_t i = 20; i < 40 && i < b.size(); ++i) b[i] = static_cast<char>(0xFF);
             return b;
         },
         "Corrupt gzip data: ", true},
        {"gzip header only", [](const std::string& g) { return g.substr(0, 10); },
         "The gzip data ends unexpectedly"},
    };
    // One scratch folder serves all three cases, because each case rewrites the same broken file
    // name.
    ScratchDir dir;
    test::write_fits_gz(dir / "good.fits.gz", spec, v);
    const std::string good = read_bytes(dir / "good.fits.gz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "broken.fits.gz";
        write_bytes(path, c.bytes(good));
        expect_failure(decode_gzip(path, dir.scratch(), kNotCancelled), c.message, c.prefix);
        EXPECT_TRUE(dir.leftovers().empty());
    }

    // Something that is gzip but not FITS inside.
    write_gzip(dir / "text.fits.gz", "hello, this is not a FITS file at all");
    expect_failure(decode_gzip(dir / "text.fits.gz", dir.scratch(), kNotCancelled),
                   "Cannot open the FITS file: The FITS file ends before its data: ", true);
    // An empty gzip member inflates to nothing and gives the same truncation message.
    write_gzip(dir / "empty.fits.gz", "");
    expect_failure(decode_gzip(dir / "empty.fits.gz", dir.scratch(), kNotCancelled),
                   "Cannot open the FITS file: The FITS file ends before its data: ", true);
    EXPECT_TRUE(dir.leftovers().empty());
}

// The header scan of the catalog: headers only, in 2,880-byte blocks.
TEST(FitsGzip, ScansHeadersForTheCatalog) {
    // An empty primary that other cases place in front of extensions. Its OBSERVER card adds a
    // field without affecting the scan.
    const std::string primary_empty = raw_header({"SIMPLE  =                    T",
                                                  "BITPIX  =                    8",
                                                  "NAXIS   =                    0",
                                                  "EXTEND  =                    T",
                                                  "OBSERVER= 'me'"});
    // A 3×2 float image extension with 24 data bytes (six samples of four bytes), which every
    // successful case must report.
    const auto image_ext = [](std::vector<std::string> extra = {}) {
        std::vector<std::string> cards = {"XTENSION= 'IMAGE   '",          "BITPIX  =                  -32",
                                          "NAXIS   =                    2", "NAXIS1  =                    3",
                                          "NAXIS2  =                    2", "PCOUNT  =                    0",
                                          "GCOUNT  =                    1"};
        cards.insert(cards.end(), extra.begin(), extra.end());
        // The data unit is padded to a full block, so any following HDU starts on a block
        // boundary.
        return raw_header(cards) + raw_data(std::string(24, '\0'));
    };
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        const char* error;  // nullptr: 3 x 2 Float32 found
        const char* warning = nullptr;
        bool error_prefix = false;
    };
    // The scan inspects at most 32 headers: an image behind 31 empty primaries is found as
    // extension 31, but one behind 32 is not. A table ahead of the image stops the scan with
    // advice to select the file. Tile-compressed images are recognised from the Z keywords of
    // their table header alone, without any data.
    const Case cases[] = {
        {"image in the primary", [] { return raw_primary(-32, {3, 2}) + raw_data(std::string(24, '\0')); },
         nullptr},
        {"empty primary then an image", [&] { return primary_empty + image_ext(); }, nullptr,
         "Displaying image extension 1."},
        {"primary with a NAXIS that is not a number",
         [&] {
             // A NAXIS value that is not a number makes the primary count as having no image
             // rather than causing an error.
             return raw_header({"SIMPLE  =                    T", "BITPIX  =                    8",
                                "NAXIS   = 'two'"}) +
                    image_ext();
         },
         nullptr, "Displaying image extension 1."},
        {"a table before the image",
         [&] {
             return primary_empty +
                    raw_header({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                "NAXIS   =                    2", "NAXIS1  =                    4",
                                "NAXIS2  =                    1", "PCOUNT  =                    0",
                                "GCOUNT  =                    1", "TFIELDS =                    1",
                                "TFORM1  = '1E      '"}) +
                    raw_data("abcd") + image_ext();
         },
         "A table precedes the image; select this file to read it"},
        {"32 empty headers", [&] {
             // 32 empty headers plus the image make 33 HDUs, one more than the scan reads.
             std::string b;
             for (int i = 0; i < 32; ++i) b += primary_empty;
             return b + image_ext();
         },
         "No image found in gzip FITS headers"},
        {"31 empty headers then the image", [&] {
             // 31 empty headers put the image at HDU 32, the last one the scan reaches.
             std::string b;
             for (int i = 0; i < 31; ++i) b += primary_empty;
             return b + image_ext();
         },
         nullptr, "Displaying image extension 31."},
        {"one-dimensional", [] { return raw_primary(8, {16}) + raw_data(std::string(16, 'x')); },
         "No supported image in the gzip FITS header"},
        {"four axes", [] { return raw_primary(8, {2, 2, 3, 2}) + raw_data(std::string(24, 'x')); },
         "No supported image in the gzip FITS header"},
        {"NAXIS3 of 2", [] { return raw_primary(8, {2, 2, 2}) + raw_data(std::string(8, 'x')); },
         "FITS cubes with more than RGB planes are not supported"},
        {"no BITPIX",
         [] {
             // A header without BITPIX, which must be reported by name.
             return raw_header({"SIMPLE  =                    T", "NAXIS   =                    2",
                                "NAXIS1  =                    3", "NAXIS2  =                    2"});
         },
         "Missing FITS sample type"},
        {"no NAXIS2",
         [] {
             // NAXIS says 2 but NAXIS2 is missing.
             return raw_header({"SIMPLE  =                    T", "BITPIX  =                    8",
                                "NAXIS   =                    2", "NAXIS1  =                    3"});
         },
         "Missing FITS axis"},
        {"NAXIS1 not a number",
         [] {
             // A quoted string where an axis length belongs; the scan's own number parser reports
             // it. The '−' of a negative NAXIS1 fails the same digit test.
             return raw_header({"SIMPLE  =                    T", "BITPIX  =                    8",
                                "NAXIS   =                    2", "NAXIS1  = 'wide'",
                                "NAXIS2  =                    2"});
         },
         "A whole number contains a character that is not a digit"},
        {"negative NAXIS1", [] { return raw_primary(8, {-3, 2}); },
         "A whole number contains a character that is not a digit"},
        {"NAXIS1 beyond 32 bits", [] { return raw_primary(8, {5'000'000'000LL, 2}); },
         "A whole number is too large"},
        {"zero width", [] { return raw_primary(8, {0, 2}); }, "The image has empty dimensions"},
        {"two billion pixels", [] { return raw_primary(8, {1'000'000'000, 2}); },
         "Image exceeds the one-billion-pixel display limit"},
        {"ends inside a header", [] { return raw_primary(8, {3, 2}).substr(0, 2000); },
         "The gzip FITS file ends inside a header"},
        {"no END within 512 blocks",
         [] {
             // 36·512 cards fill 512 blocks without an END card, and four blank blocks follow. The
             // scan must stop at its header limit rather than read on.
             std::string b = card("SIMPLE  =                    T");
             for (int i = 1; i < 36 * 512; ++i) b += card("COMMENT filler");
             return b + std::string(2880 * 4, ' ');
         },
         "FITS header exceeds its size limit"},
        {"invalid UTF-8 in a card",
         [] { return raw_primary(8, {3, 2}, {"OBJECT  = 'caf\xE9'"}) + raw_data("abcdef"); },
         "Invalid UTF-8 string", nullptr, true},
        {"tile-compressed image",
         [&] {
             // Only a header is written: ZBITPIX, ZNAXIS1 and ZNAXIS2 describe a 3×2 Float32
             // image, and the probe reports the outer compression as "gzip".
             return primary_empty +
                    raw_header({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                "NAXIS   =                    2", "NAXIS1  =                    8",
                                "NAXIS2  =                    2", "PCOUNT  =                    0",
                                "GCOUNT  =                    1", "TFIELDS =                    1",
                                "TFORM1  = '1PB(0)  '", "ZIMAGE  =                    T",
                                "ZBITPIX =                  -32", "ZNAXIS  =                    2",
                                "ZNAXIS1 =                    3", "ZNAXIS2 =                    2",
                                "ZCMPTYPE= 'RICE_1  '"});
         },
         nullptr, "Displaying image extension 1."},
    };
    // Every case reuses the same gzip path, rewriting it before probing.
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "scan.fits.gz";
        write_gzip(path, c.bytes());
        auto info = probe_gzip(path);
        // Error cases check only the message and skip the size checks.
        if (c.error) {
            expect_failure(info, c.error, c.error_prefix);
            continue;
        }
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->width, 3u);
        EXPECT_EQ(info->height, 2u);
        EXPECT_EQ(info->sample_type, "Float32");
        EXPECT_EQ(info->compression, "gzip");
        if (c.warning)
            EXPECT_EQ(info->warnings, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(info->warnings.empty());
    }
}

// ---------------------------------------------------------------------------

// Frame names that CFITSIO's extended file-name syntax would misread.
TEST(FitsDecode, TakesFileNamesLiterally) {
    // Each name contains characters that CFITSIO's file-name syntax treats specially: brackets, a
    // leading '-' or '!', "+1", parentheses, a blank, a "mem:" prefix, or "stdin". Each file must
    // probe and decode by its relative name and by its absolute path.
    const char* names[] = {"M31[1].fits", "-dark.fits", "!flat.fits", "frame.fits+1",
                           "light(2).fits", "a b.fits", "mem:frame.fits", "x.fits[compress]",
                           "stdin"};
    ScratchDir dir;
    // dir / "x" has the scratch folder as its parent, so this is the scratch folder itself; the
    // files below are written there through the current directory.
    const InDirectory in(fs::path(dir / "x").parent_path());
    // Each file gets different pixel values, so reading a wrong or default file shows up as a
    // raster mismatch.
    float value = 1.f;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ImageSpec spec;
        spec.bitpix = -32;
        spec.width = 2;
        spec.height = 1;
        test::write_fits(fs::current_path() / name, spec, std::vector<float>{value, value + 0.5f});
        // Relative names reach CFITSIO as given, so a leading '-' or '!'
        // is really the first character it sees.
        auto probed = probe_plain(name);
        EXPECT_TRUE(probed.ok()) << probed.error().message();
        auto image = decode_plain(name, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(image.ok()) << image.error().message();
        EXPECT_EQ(raster_of(**image), (std::vector<float>{value, value + 0.5f}));
        // Repeats the decode with the absolute path, so the literal handling must also hold when
        // the special characters are not at the start of the name.
        auto absolute = decode_plain(fs::absolute(name).string(), dir.scratch(), kNotCancelled);
        ASSERT_TRUE(absolute.ok()) << absolute.error().message();
        EXPECT_EQ(raster_of(**absolute), (std::vector<float>{value, value + 0.5f}));
        value += 1.f;
    }
}

}  // namespace
}  // namespace sorvel::decode::fits
