/*
 * Exercises image opening end to end: test helpers write FITS frames, plain or gzip, into a fresh
 * ScratchDir, and open_preview, probe, finish_metadata and Image::content_hash are then checked
 * against the known pixels, metadata, error messages and BLAKE3 digests. An opened FITS raster is
 * expected bottom-to-top unless ROWORDER says TOP-DOWN, so display row y holds file row
 * height-1-y, and colour-filter patterns are checked as translated to that raster. Each test
 * builds its own scratch directory, and several check afterwards that no named scratch file was
 * left there. kNotCancelled is passed by every call that is not testing cancellation.
 */
#include "decode/open.h"

#include <blake3.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "decode/fits.h"
#include "decode/source.h"
#include "fits_writer.h"
#include "image.h"
#include "scratch_dir.h"

namespace sorvel::decode {
namespace {

using test::InDirectory;
using test::mtime_of;
using test::read_bytes;
using test::ScratchDir;
using test::set_mtime;
using test::write_bytes;

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Card;
using test::ImageSpec;

// BLAKE3 of `bytes` in one call, as lowercase hex.
std::string blake3_hex(const std::string& bytes) {
    // Serves as an independent reference: the whole input goes to the hasher at once, so a
    // content_hash that reads the file in pieces must still agree with it.
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    std::string hex;
    // Each output byte becomes two digits, high nibble first; the BLAKE3_OUT_LEN bytes of the
    // default digest give the 64 characters that ReadsFilesOfAnySizeInBlocks checks.
    for (std::uint8_t b : out) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

// Used by every call that is not about cancellation; the cancellation test builds its own
// CancelFlag and sets value to 1 instead.
const CancelFlag kNotCancelled{};

// A small 16-bit frame whose file row r, column x holds 1000 + 10 r + x.
ImageSpec small_spec(long w = 4, long h = 3) {
    ImageSpec spec;
    // With BZERO 32768, a 16-bit FITS frame stores unsigned samples as signed ones offset by
    // 32768, so 1000 is written as 1000 - 32768 and reads back as 1000; the opened image still
    // reports its sample type as Int16.
    spec.bitpix = 16;
    spec.width = w;
    spec.height = h;
    spec.bzero = 32768;
    return spec;
}
std::vector<std::uint16_t> small_pixels(long w = 4, long h = 3) {
    std::vector<std::uint16_t> v;
    for (long r = 0; r < h; ++r)
        for (long x = 0; x < w; ++x) v.push_back(static_cast<std::uint16_t>(1000 + 10 * r + x));
    return v;
}
// The expected raster value is the stored count scaled by 65535 in double precision, then narrowed
// to float: file row 2, column 3 gives 1023 / 65535.
float small_value(int r, int x) { return static_cast<float>((1000 + 10 * r + x) / 65535.0); }

// ---------------------------------------------------------------------------

TEST(OpenPreview, OpensAFitsFileAndRecordsWhereItCameFrom) {
    ScratchDir dir;
    ImageSpec spec = small_spec();
    spec.cards = {{"OBJECT", "NGC 7023"}, {"FILTER", "Ha"}};
    test::write_fits(dir / "frame.fits", spec, small_pixels());

    auto opened = open_preview(dir / "frame.fits", dir.scratch(), kNotCancelled);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // opened holds a pointer to the Image, hence the double dereference.
    const Image& image = **opened;
    const ImageInfo& info = image.info();
    EXPECT_EQ(info.format, "FITS");
    EXPECT_EQ(info.sample_type, "Int16");
    EXPECT_EQ(info.compression, "None");
    EXPECT_EQ(info.width, 4u);
    EXPECT_EQ(info.height, 3u);
    EXPECT_EQ(info.channels, 1u);
    // file_bytes is the size on disk, not a size derived from the raster.
    EXPECT_EQ(info.file_bytes, fs::file_size(dir / "frame.fits"));
    // Opening does not hash; info.hash stays empty, and the digest comes only from content_hash.
    EXPECT_TRUE(info.hash.empty());
    EXPECT_TRUE(info.warnings.empty());
    EXPECT_EQ(*info.metadata.find("OBJECT"), "NGC 7023");
    EXPECT_EQ(*info.metadata.find("Display row order"), "FITS bottom-to-top");
    EXPECT_EQ(info.metadata.filter.value, metadata::Filter::Ha);
    // The display statistics were computed over the pixels.
    const auto& hist = info.display.histogram;
    EXPECT_GT(std::accumulate(hist.begin(), hist.end(), std::uint64_t{0}), 0u);

    // The frame is three rows high and stored bottom-to-top, so display row y is file row 2 - y:
    // raw(0, 0) is 1020 / 65535 and raw(0, 2) is 1000 / 65535.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(image.raw(std::uint32_t(x), std::uint32_t(y), 0), small_value(2 - y, x)) << x << "," << y;

    ASSERT_TRUE(image.source().has_value());
    // The recorded path is canonical, so a later hash reads the same file however it was named at
    // open.
    EXPECT_EQ(image.source()->path, fs::canonical(dir / "frame.fits").string());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "frame.fits").c_str(), &st), 0);
    // The identity comes from stat at open time; content_hash compares against it to notice that
    // the file has changed since.
    EXPECT_EQ(image.source()->identity, Identity::of(st));
    // The source's cached hash starts empty and is filled only by content_hash.
    EXPECT_FALSE(image.source()->hash->get().has_value());
    // The raster lives in a nameless scratch file.
    EXPECT_TRUE(dir.leftovers().empty());
}

TEST(OpenPreview, FollowsSymbolicLinksAndRelativePaths) {
    ScratchDir dir;
    fs::create_directories(dir / "night");
    test::write_fits(dir / "night/frame.fits", small_spec(), small_pixels());
    // The link target is relative, so it resolves against the link's own directory, not the
    // working directory.
    fs::create_symlink("night/frame.fits", dir / "link.fits");
    const std::string target = fs::canonical(dir / "night/frame.fits").string();

    auto linked = open_preview(dir / "link.fits", dir.scratch(), kNotCancelled);
    ASSERT_TRUE(linked.ok()) << linked.error().message();
    EXPECT_EQ((*linked)->source()->path, target);

    // The immediately invoked lambda keeps the InDirectory guard alive only while open_preview
    // runs, before any assertion. The "night/../link.fits" path goes through a directory and back
    // and then through the link, and it must still record the canonical target.
    auto relative = [&] {
        const InDirectory in(dir.in());
        return open_preview("night/../link.fits", dir.scratch(), kNotCancelled);
    }();
    ASSERT_TRUE(relative.ok()) << relative.error().message();
    EXPECT_EQ((*relative)->source()->path, target);
    // raw(0, 0) is file row 2 of the three-row frame.
    EXPECT_EQ((*relative)->raw(0, 0, 0), small_value(2, 0));
}

TEST(OpenPreview, OpensGzipFilesThroughAScratchCopy) {
    ScratchDir dir;
    test::write_fits_gz(dir / "frame.fits.gz", small_spec(), small_pixels());
    auto opened = open_preview(dir / "frame.fits.gz", dir.scratch(), kNotCancelled);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // The first part names the outer gzip wrapper and the second the FITS data inside it, which is
    // uncompressed.
    EXPECT_EQ((*opened)->info().compression, "gzip / None");
    // For a gzip file, file_bytes is the compressed size on disk.
    EXPECT_EQ((*opened)->info().file_bytes, fs::file_size(dir / "frame.fits.gz"));
    // raw(3, 0) is the last column of display row 0, which is file row 2.
    EXPECT_EQ((*opened)->raw(3, 0, 0), small_value(2, 3));
    // Neither the decompressed copy nor the raster has a name.
    EXPECT_TRUE(dir.leftovers().empty());
}

// ---------------------------------------------------------------------------

TEST(OpenPreview, ReportsFilesItCannotOpen) {
    // Exact compares the whole message. Prefix allows a trailing detail after the fixed start.
    // NamesFormat only requires the format's name and forbids the word FITS.
    enum class Match { Exact, Prefix, NamesFormat };
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&, const std::string& path)> make;
        const char* message;
        Match match = Match::Exact;
    };
    const auto bytes = [](std::string b) {
        return [b](const ScratchDir&, const std::string& p) { write_bytes(p, b); };
    };
    const Case cases[] = {
        // Named .fits, but the signature sends them to the XISF and TIFF
        // readers, which report the broken stub in their own terms.
        {"XISF", bytes("XISF0100" + std::string(64, '\0')), "XISF", Match::NamesFormat},
        {"TIFF", bytes("II\x2a\x00\x08\x00\x00\x00"s), "TIFF", Match::NamesFormat},
        {"big-endian BigTIFF", bytes("MM\x00\x2b\x00\x08\x00\x00"s), "TIFF", Match::NamesFormat},
        {"text", bytes("plain text, not an image"), "This file is not a supported TIFF, FITS or XISF image"},
        {"empty", bytes(""), "This file is not a supported TIFF, FITS or XISF image"},
        {"SIMPLE cut to seven bytes", bytes("SIMPLE "), "This file is not a supported TIFF, FITS or XISF image"},
        {"gzip magic and garbage", bytes("\x1f\x8b garbage, not deflate"s), "Corrupt gzip data: ", Match::Prefix},
        {"missing", [](const ScratchDir&, const std::string&) {}, "No such file or directory"},
        {"directory", [](const ScratchDir&, const std::string& p) { fs::create_directory(p); },
         "Is a directory"},
        {"dangling link",
         [](const ScratchDir& d, const std::string& p) { fs::create_symlink(d / "nowhere", p); },
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // Every case is named image.fits, so any other outcome than a FITS one shows that the
        // contents, not the extension, chose the reader.
        const std::string path = dir / "image.fits";
        c.make(dir, path);
        auto opened = open_preview(path, dir.scratch(), kNotCancelled);
        // ASSERT rather than EXPECT, so that error() is read only from a failed result.
        ASSERT_FALSE(opened.ok());
        const std::string message = opened.error().message();
        switch (c.match) {
            case Match::Exact: EXPECT_EQ(message, c.message); break;
            case Match::Prefix: EXPECT_TRUE(message.starts_with(c.message)) << message; break;
            case Match::NamesFormat:
                EXPECT_NE(message.find(c.message), std::string::npos) << message;
                EXPECT_EQ(message.find("FITS"), std::string::npos) << message;
                break;
        }
        // A refused file must not leave a scratch copy or raster behind, including the gzip case
        // that failed partway through decompression.
        EXPECT_TRUE(dir.leftovers().empty());
    }
}

TEST(OpenPreview, CancelledBeforeStartingTouchesNothing) {
    ScratchDir dir;
    test::write_fits(dir / "frame.fits", small_spec(), small_pixels());
    CancelFlag flag;
    // The flag is raised before the call. Both the existing file and the missing one must report
    // Cancelled, so the check happens before the path is even looked up.
    flag.value = 1;
    for (const std::string& path : {dir / "frame.fits", dir / "missing.fits"}) {
        SCOPED_TRACE(path);
        auto opened = open_preview(path, dir.scratch(), flag);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), "Cancelled");
        // The scratch directory is created only when it is needed; a call cancelled up front never
        // creates it.
        EXPECT_FALSE(fs::exists(dir.scratch()));
    }
}

// Names that CFITSIO's extended file-name syntax would misread are opened
// as the files they name, through absolute and relative paths.
TEST(OpenPreview, OpensFramesWhateverTheirNames) {
    const char* names[] = {"M31[1].fits",     "-dark.fits",        "!flat.fits",
                           "frame.fits+1",    "x.fits[compress]",  "light (2).fits",
                           "caf\xff.fits",    "Ha 7nm.fit",        "-"};
    ScratchDir dir;
    // Decoys named as CFITSIO would read the tricky names.
    test::write_fits(dir / "M31", small_spec(1, 1), std::vector<std::uint16_t>{1});
    test::write_fits(dir / "dark.fits", small_spec(1, 1), std::vector<std::uint16_t>{1});
    test::write_fits(dir / "flat.fits", small_spec(1, 1), std::vector<std::uint16_t>{1});
    test::write_fits(dir / "x.fits", small_spec(1, 1), std::vector<std::uint16_t>{1});
    // The guard lasts for the whole loop, so the bare name in the first path of each pair is
    // resolved against dir.in().
    const InDirectory in(dir.in());
    for (const char* name : names) {
        SCOPED_TRACE(name);
        test::write_fits(fs::path(dir.in()) / name, small_spec(), small_pixels());
        // Each name is opened twice, once as given (relative) and once as an absolute path.
        for (const std::string& path : {std::string(name), dir / name}) {
            auto opened = open_preview(path, dir.scratch(), kNotCancelled);
            ASSERT_TRUE(opened.ok()) << path << ": " << opened.error().message();
            EXPECT_EQ((*opened)->info().width, 4u);
            // raw(1, 2) is display row 2, which in a three-row bottom-to-top frame is file row 0,
            // column 1.
            EXPECT_EQ((*opened)->raw(1, 2, 0), small_value(0, 1));
        }
        // probe has to accept the same awkward names as open_preview.
        auto probed = probe(name);
        EXPECT_TRUE(probed.ok()) << probed.error().message();
    }
}

// ---------------------------------------------------------------------------

// The colour-filter pattern of a frame describes its stored rows; the
// opened image's pattern must describe the raster. Checked against the
// pixels: each site of the fixture holds the value of its own colour.
struct PatternCase {
    const char* name;
    // Written as BAYERPAT when present; when it is absent, the frame holds a plain gradient and no
    // pattern is expected.
    std::optional<std::string> bayerpat;
    // Written as XBAYROFF and YBAYROFF only when they are non-zero, so a zero offset is tested as
    // an absent card.
    int xoff = 0, yoff = 0;
    // Written as ROWORDER when present; an absent ROWORDER means the default bottom-to-top
    // display.
    std::optional<std::string> roworder;
    long w = 6, h = 8;
    // The expected pattern of the opened raster. For GRBG at even height 8, raster row 0 is file
    // row 7, which reads BG, and raster row 1 is file row 6, which reads GR, giving BGGR. At odd
    // height 7, raster row 0 is file row 6, so GRBG is kept.
    std::optional<std::string> want;
};

const PatternCase kPatternCases[] = {
    {"Seestar GRBG, even height", "GRBG", 0, 0, {}, 6, 8, "BGGR"},
    {"GRBG, odd height keeps its pattern", "GRBG", 0, 0, {}, 6, 7, "GRBG"},
    {"GRBG top-down keeps its pattern", "GRBG", 0, 0, "TOP-DOWN", 6, 8, "GRBG"},
    {"GRBG bottom-up named", "GRBG", 0, 0, "BOTTOM-UP", 6, 8, "BGGR"},
    {"RGGB, even height", "RGGB", 0, 0, {}, 6, 8, "GBRG"},
    {"GBRG, odd width", "GBRG", 0, 0, {}, 5, 4, "RGGB"},
    {"BGGR, odd width and height", "BGGR", 0, 0, {}, 5, 5, "BGGR"},
    {"GRBG, X offset", "GRBG", 1, 0, {}, 6, 8, "GBRG"},
    {"GRBG, Y offset", "GRBG", 0, 1, {}, 6, 8, "GRBG"},
    {"BGGR, both offsets, odd height", "BGGR", 1, 1, {}, 4, 5, "RGGB"},
    {"RGGB, Y offset, top-down", "RGGB", 0, 1, "TOP-DOWN", 4, 4, "GBRG"},
    {"lower-case pattern", "rggb", 0, 0, {}, 4, 4, "GBRG"},
    {"one pixel", "RGGB", 0, 0, {}, 1, 1, "RGGB"},
    {"no pattern", std::nullopt, 0, 0, {}, 4, 4, std::nullopt},
};

// The three distinct levels let a single read tell which colour a site holds, and let the
// interpolated RGB be checked exactly.
float colour_value(char letter) { return letter == 'R' ? 0.75f : letter == 'B' ? 0.25f : 0.5f; }

// The letter of the stored site (x, r): the pattern shifted by the offsets.
char stored_letter(const std::string& pattern, int xoff, int yoff, long x, long r) {
    // The pattern string holds the top-left 2x2 block in reading order, indexed as column parity
    // plus twice row parity. For GRBG with xoff 1, the stored row 0 reads R G and row 1 reads G B,
    // which is RGGB; flipping eight rows then gives GBRG. toupper lets a lower-case card give the
    // same letters.
    return static_cast<char>(std::toupper(pattern[((x + xoff) % 2) + 2 * ((r + yoff) % 2)]));
}

void write_pattern_frame(const std::string& path, const PatternCase& c, bool gzip) {
    ImageSpec spec;
    spec.bitpix = -32;
    spec.width = c.w;
    spec.height = c.h;
    if (c.bayerpat) spec.cards.push_back(Card("BAYERPAT", *c.bayerpat));
    // The cards are written only when the offset is non-zero, matching the expectation that an
    // absent card means zero.
    if (c.xoff) spec.cards.push_back(Card("XBAYROFF", c.xoff));
    if (c.yoff) spec.cards.push_back(Card("YBAYROFF", c.yoff));
    if (c.roworder) spec.cards.push_back(Card("ROWORDER", *c.roworder));
    std::vector<float> v;
    for (long r = 0; r < c.h; ++r)
        for (long x = 0; x < c.w; ++x)
            v.push_back(c.bayerpat ? colour_value(stored_letter(*c.bayerpat, c.xoff, c.yoff, x, r))
                                   : float(r * 10 + x));
    if (gzip)
        test::write_fits_gz(path, spec, v);
    else
        test::write_fits(path, spec, v);
}

TEST(OpenPreview, ColourFilterPatternDescribesTheRaster) {
    ScratchDir dir;
    for (const auto& c : kPatternCases) {
        // The gzip copy is decoded through a different path, so every case is run through both.
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (gzip ? " (gzip)" : ""));
            // The same two file names are rewritten for every case, so each open reads only what
            // this case wrote.
            const std::string path = dir / (gzip ? "cfa.fits.gz" : "cfa.fits");
            write_pattern_frame(path, c, gzip);
            auto opened = open_preview(path, dir.scratch(), kNotCancelled);
            ASSERT_TRUE(opened.ok()) << opened.error().message();
            const Image& image = **opened;
            const ImageInfo& info = image.info();
            // Compared as optionals, so the no-pattern case requires that open_preview reports no
            // pattern at all.
            EXPECT_EQ(info.metadata.bayer, c.want);
            EXPECT_EQ(info.source_channels, 1u);
            // source_channels stays at the stored single plane; channels becomes 3 only when a
            // pattern is present.
            EXPECT_EQ(info.channels, c.want ? 3u : 1u);
            EXPECT_EQ(*info.metadata.find("Display row order"),
                      c.roworder == "TOP-DOWN" ? "FITS top-to-bottom" : "FITS bottom-to-top");

            // The catalog's probe tells the same.
            auto probed = probe(path);
            ASSERT_TRUE(probed.ok()) << probed.error().message();
            EXPECT_EQ(probed->metadata.bayer, c.want);
            EXPECT_EQ(probed->channels, info.channels);

            // The second test keeps a failed pattern check above from dereferencing an empty
            // optional.
            if (!c.want || !info.metadata.bayer) continue;
            const std::string& pattern = *info.metadata.bayer;
            for (std::uint32_t y = 0; y < info.height; ++y)
                for (std::uint32_t x = 0; x < info.width; ++x) {
                    // Every raster site must hold the colour that the reported pattern names for
                    // it, which proves that the pattern was translated together with the rows.
                    const char letter = pattern[(y % 2) * 2 + (x % 2)];
                    EXPECT_EQ(image.raw(x, y, 0), colour_value(letter))
                        << "pixel " << x << "," << y << " is not " << letter;
                    // Each colour plane is constant, so interpolation must
                    // give the same colour everywhere.
                    if (info.width > 1 && info.height > 1) {
                        const auto rgb = image.rgb(x, y);
                        EXPECT_EQ(rgb[0], 0.75f) << x << "," << y;
                        EXPECT_EQ(rgb[1], 0.5f) << x << "," << y;
                        EXPECT_EQ(rgb[2], 0.25f) << x << "," << y;
                    }
                }
        }
    }
}

TEST(OpenMetadata, TurnsThePatternWithTheRaster) {
    struct Case {
        const char* name;
        const char* pattern;
        bool rows_reversed;
        // The values follow the case names: 1 as stored, 2 mirrored, 3 rotated 180, 6 rotated 90
        // clockwise. For case 6, raster (0, 0) comes from file column 0, row 5, which is G, and
        // raster (1, 0) comes from row 4, which is R; together these give GRBG.
        std::uint16_t orientation;
        std::uint32_t w, h;
        const char* want;
    };
    const Case cases[] = {
        {"as stored", "RGGB", false, 1, 4, 4, "RGGB"},
        {"rows reversed, even height", "RGGB", true, 1, 4, 4, "GBRG"},
        {"rows reversed, odd height", "RGGB", true, 1, 4, 5, "RGGB"},
        {"rotated 180, even", "RGGB", false, 3, 4, 4, "BGGR"},
        {"rotated 180, odd", "RGGB", false, 3, 5, 5, "RGGB"},
        {"rotated 90 clockwise, even", "RGGB", false, 6, 4, 6, "GRBG"},
        {"mirrored", "RGGB", false, 2, 4, 4, "GRBG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = ImageInfo::create(c.w, c.h, 1, "FITS", "Float32");
        ASSERT_TRUE(info.ok());
        info->rows_reversed = c.rows_reversed;
        info->orientation = c.orientation;
        info->metadata.insert("BAYERPAT", c.pattern);
        // finish_metadata turns the BAYERPAT card into metadata.bayer, translated by rows_reversed
        // and orientation, and raises channels to 3 for a colour-filter frame.
        finish_metadata(*info, "/night/frame.fits");
        EXPECT_EQ(info->metadata.bayer, c.want);
        EXPECT_EQ(info->channels, 3u);
    }
    // Without BAYERPAT, completion leaves a single channel and no pattern.
    auto grey = ImageInfo::create(4, 4, 1, "FITS", "Float32");
    ASSERT_TRUE(grey.ok());
    finish_metadata(*grey, "/night/frame.fits");
    EXPECT_EQ(grey->channels, 1u);
    EXPECT_FALSE(grey->metadata.bayer.has_value());
}

// ---------------------------------------------------------------------------

// An image over any file, for hashing files that are not images.
std::unique_ptr<Image> image_of_file(const ScratchDir& dir, const std::string& path) {
    auto info = ImageInfo::create(1, 1, 1, "FITS", "Float32");
    EXPECT_TRUE(info.ok());
    // The writer consumes the info, and finish is called on the writer as an rvalue. The result is
    // a valid 1x1 image whose source can be any file.
    auto writer = RasterWriter::create(std::move(*info), dir.scratch());
    EXPECT_TRUE(writer.ok());
    auto image = std::move(*writer).finish();
    EXPECT_TRUE(image.ok());
    // Attaching a Source made from the path is what content_hash reads, so the raster's contents
    // play no part in the digest.
    auto source = Source::create(path);
    EXPECT_TRUE(source.ok()) << source.error().message();
    (*image)->set_source(std::move(*source));
    return std::move(*image);
}

TEST(OpenContentHash, IsTheBlake3OfTheFileBytes) {
    ScratchDir dir;
    test::write_fits(dir / "frame.fits", small_spec(), small_pixels());
    test::write_fits_gz(dir / "frame.fits.gz", small_spec(), small_pixels());
    for (const std::string& path : {dir / "frame.fits", dir / "frame.fits.gz"}) {
        SCOPED_TRACE(path);
        auto opened = open_preview(path, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        auto hash = (*opened)->content_hash(kNotCancelled);
        ASSERT_TRUE(hash.ok()) << hash.error().message();
        // Of the file as stored, not of the pixels: gzip hashes its
        // compressed bytes.
        EXPECT_EQ(*hash, blake3_hex(read_bytes(path)));
        // The digest is cached on the source; the image's info.hash stays empty even after
        // hashing.
        EXPECT_EQ((*opened)->source()->hash->get(), *hash);
        EXPECT_TRUE((*opened)->info().hash.empty());
    }
}

TEST(OpenContentHash, ReadsFilesOfAnySizeInBlocks) {
    constexpr std::size_t kMiB = 1 << 20;
    ScratchDir dir;
    // The published digest of empty input.
    write_bytes(dir / "empty", "");
    auto empty = image_of_file(dir, dir / "empty")->content_hash(kNotCancelled);
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_EQ(*empty, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

    // The sizes sit at and on either side of 1 MiB and 2 MiB, so reads ending just before, on and
    // just after those boundaries are covered.
    for (std::size_t size : {std::size_t{1}, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, 2 * kMiB + 5}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // A repeating 251-byte pattern does not line up with power-of-two offsets, so a block
        // hashed twice, skipped or misplaced changes the digest.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
        write_bytes(dir / "data", bytes);
        auto hash = image_of_file(dir, dir / "data")->content_hash(kNotCancelled);
        ASSERT_TRUE(hash.ok()) << hash.error().message();
        EXPECT_EQ(*hash, blake3_hex(bytes));
        // A 32-byte digest written as hex gives 64 characters.
        EXPECT_EQ(hash->size(), 64u);
    }
}

TEST(OpenContentHash, RefusesAFileChangedAfterOpening) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&, const std::string&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"touched, bytes unchanged",
         [](const ScratchDir&, const std::string& p) { set_mtime(p, mtime_of(p) + 10); },
         "The file changed while it was being read; open it again"},
        {"rewritten in place",
         [](const ScratchDir&, const std::string& p) {
             int fd = ::open(p.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             // Writes S over the first byte, where a FITS file already holds the S of SIMPLE. The
             // bytes can stay the same, so the change shows only in the file's status.
             ASSERT_EQ(::pwrite(fd, "S", 1, 0), 1);
             ::close(fd);
         },
         "The file changed while it was being read; open it again"},
        {"appended",
         [](const ScratchDir&, const std::string& p) {
             std::ofstream(p, std::ios::binary | std::ios::app) << "x";
         },
         "The file changed while it was being read; open it again"},
        {"replaced by a copy with the same time",
         [](const ScratchDir& d, const std::string& p) {
             // The copy gets a new file identity but keeps the old bytes, size and timestamp. Only
             // a comparison beyond the time and size can catch it.
             fs::copy_file(p, d / "copy.fits");
             set_mtime(d / "copy.fits", mtime_of(p));
             fs::rename(d / "copy.fits", p);
         },
         "The file changed while it was being read; open it again"},
        {"removed", [](const ScratchDir&, const std::string& p) { fs::remove(p); },
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir / "frame.fits";
        test::write_fits(path, small_spec(), small_pixels());
        // A fixed past time makes "touched" differ by exactly 10 seconds and lets the copy carry
        // an identical time.
        set_mtime(path, 1'700'000'000);
        auto opened = open_preview(path, dir.scratch(), kNotCancelled);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        c.change(dir, path);
        auto hash = (*opened)->content_hash(kNotCancelled);
        // If hashing wrongly succeeds, the unexpected digest is printed.
        ASSERT_FALSE(hash.ok()) << *hash;
        EXPECT_EQ(hash.error().message(), c.message);
        // A refused hash leaves the cache empty, so a later call does not return a digest of
        // changed contents.
        EXPECT_FALSE((*opened)->source()->hash->get().has_value());
    }
}

// ---------------------------------------------------------------------------

TEST(OpenProbe, DescribesFitsFilesFromTheirHeaders) {
    ScratchDir dir;
    test::ImageSpec spec;
    spec.bitpix = 16;
    spec.width = 5;
    spec.height = 3;
    spec.bzero = 32768;
    spec.cards = {{"OBJECT", "M 31"}, {"BAYERPAT", "RGGB"}};
    const std::vector<std::uint16_t> pixels(15, 1000);
    const std::string plain = dir / "plain.fits";
    const std::string gz = dir / "plain.fits.gz";
    test::write_fits(plain, spec, pixels);
    test::write_fits_gz(gz, spec, pixels);

    struct Case {
        std::string path;
        const char* compression;
    };
    // The probe reports plain gzip for the compressed file, where open_preview reports "gzip /
    // None".
    for (const Case& c : {Case{plain, "None"}, Case{gz, "gzip"}}) {
        SCOPED_TRACE(c.path);
        auto info = probe(c.path);
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->format, "FITS");
        EXPECT_EQ(info->width, 5u);
        EXPECT_EQ(info->height, 3u);
        EXPECT_EQ(info->source_channels, 1u);
        EXPECT_EQ(info->sample_type, "Int16");
        EXPECT_EQ(info->compression, c.compression);
        EXPECT_EQ(info->file_bytes, fs::file_size(c.path));
        EXPECT_TRUE(info->hash.empty());
        EXPECT_TRUE(info->warnings.empty());
        ASSERT_NE(info->metadata.find("OBJECT"), nullptr);
        EXPECT_EQ(*info->metadata.find("OBJECT"), "M 31");
        // Metadata completion ran: a colour-filter frame shows colour, and
        // its odd height keeps the pattern.
        EXPECT_EQ(info->channels, 3u);
        EXPECT_EQ(info->metadata.bayer, "RGGB");
        // Statistics belong to opening, not to the probe.
        EXPECT_EQ(info->display.histogram, display::DisplayInfo{}.histogram);
    }
    // Only the decoder's probe names the row order.
    EXPECT_NE(probe(plain)->metadata.find("Display row order"), nullptr);
    // The gzip frame is described without the row-order entry, unlike the plain one.
    EXPECT_EQ(probe(gz)->metadata.find("Display row order"), nullptr);
}

TEST(OpenProbe, RefusesWhatItCannotDescribe) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
        // Only that the message names this format: a broken file with the
        // XISF or TIFF signature goes to that format's reader, whatever its
        // name, and the reader reports in its own terms.
        bool names_format = false;
    };
    const Case cases[] = {
        {"XISF", "XISF0100" + std::string(40, '\0'), "XISF", true},
        {"TIFF", "II\x2a\x00\x08\x00\x00\x00"s, "TIFF", true},
        {"BigTIFF", "MM\x00\x2b\x00\x08\x00\x00"s, "TIFF", true},
        {"text", "just some text, no image", "This file is not a supported TIFF, FITS or XISF image"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, so the directory holds exactly one entry at the end.
        const std::string path = dir / "file.fits";
        write_bytes(path, c.bytes);
        auto info = probe(path);
        ASSERT_FALSE(info.ok());
        if (c.names_format) {
            EXPECT_NE(info.error().message().find(c.error), std::string::npos) << info.error().message();
            EXPECT_EQ(info.error().message().find("FITS"), std::string::npos) << info.error().message();
        } else {
            EXPECT_EQ(info.error().message(), c.error);
        }
    }
    // A path that does not exist gives the system's message for a missing file.
    auto missing = probe(dir / "missing.fits");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    // The probe never creates scratch files.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.in())), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace sorvel::decode
