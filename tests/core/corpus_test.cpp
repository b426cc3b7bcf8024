/*
 * Checks FITS decoding against a table of third-party sample files. Each kFiles entry gives the
 * expected geometry, sample type, compression label, warning, colour-filter pattern, row order and
 * a few sampled pixel values. The tests open every file with open_preview into a per-test scratch
 * folder and check the header-only probe against the same table. They also ask catalog::collect to
 * list each file's folder, and check that two files without a viewable image are refused with
 * exact messages. Every test skips when the corpus root has no "fits" subfolder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "catalog.h"
#include "decode/fits.h"
#include "decode/open.h"
#include "decode/source.h"
#include "image.h"

// Third-party FITS files from the shared sample corpus, opened as the viewer
// opens them. Expected values were computed once with an independent FITS
// reader and normalised by hand: integers map their full representable range
// onto 0..1 ((physical - low) / (high - low)), floats keep their values, and
// raster row y holds file row height - 1 - y unless ROWORDER is 'TOP-DOWN'.

namespace sorvel::decode {
namespace {

namespace fs = std::filesystem;

// Marks pixels expected to be NaN (blank or undefined samples). NaN never compares equal to
// itself, so these are checked with std::isnan rather than EXPECT_FLOAT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The root comes from the SORVEL_CORPUS_DIR macro. Entry paths below are joined onto it, so
// "fits/x.fits" resolves to the root's fits subfolder.
const fs::path kCorpus = SORVEL_CORPUS_DIR;

// One sampled value. x and y are raster coordinates after the row flip described above, so y 0 is
// the file's last row unless the entry is top_down. c is the channel index, and want is the
// normalised value.
struct Pixel {
    std::uint32_t x, y, c;
    float want;
};

// Expected description of one file, compared field by field with ImageInfo from both open_preview
// and probe.
struct CorpusFile {
    const char* path;  // under the corpus folder
    // source_channels is what the file stores and channels is what the image exposes. The Bayer
    // entries store 1 and expose 3.
    std::uint32_t width, height, source_channels, channels;
    const char* sample_type;
    // The label the opened image reports, such as "gzip / None" for a gzipped plain image. Probe
    // is expected to say just "gzip" for any .gz path.
    const char* compression;
    // When set, it must be the only warning. "Displaying image extension 1." is expected for files
    // whose image sits in an extension.
    const char* warning;  // nullptr: none
    const char* bayer;    // nullptr: no colour-filter pattern
    // Chooses which row-order metadata text is expected: true gives "FITS top-to-bottom", false
    // gives "FITS bottom-to-top".
    bool top_down;
    std::vector<Pixel> pixels;
};

// clang-format off
const CorpusFile kFiles[] = {
    {"fits/astropy_1904-66_AZP.fits", 192, 192, 1, 1, "Float32", "None", nullptr, nullptr, false, {{0, 0, 0, kNaN}, {191, 191, 0, kNaN}, {96, 64, 0, -0.047436412423849106f}, {116, 5, 0, 13.575860977172852f}, {155, 47, 0, 0.033502429723739624f}, {0, 191, 0, kNaN}}},
    {"fits/astropy_blank.fits", 1, 1, 1, 1, "Int64", "None", nullptr, nullptr, false, {{0, 0, 0, kNaN}}},
    {"fits/astropy_checksum.fits", 30, 40, 1, 1, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 0.503517210483551f}, {29, 39, 0, 0.5021591782569885f}, {15, 13, 0, 0.5034103989601135f}, {12, 18, 0, 0.505226194858551f}, {12, 36, 0, 0.503517210483551f}}},
    {"fits/astropy_comp.fits", 440, 300, 1, 1, "Int16", "RICE_1", "Displaying image extension 1.", nullptr, false, {{0, 0, 0, 0.5000228881835938f}, {439, 299, 0, 0.5011978149414062f}, {220, 100, 0, 0.5150835514068604f}, {20, 163, 0, 0.5158312320709229f}, {406, 285, 0, 0.504097044467926f}}},
    {"fits/astropy_dss.14.29.56-62.41.05.fits.gz", 100, 100, 1, 1, "Int16", "gzip / None", nullptr, nullptr, false, {{0, 0, 0, 0.6123903393745422f}, {99, 99, 0, 0.6032348871231079f}, {50, 33, 0, 0.5702906847000122f}, {13, 76, 0, 0.8072633147239685f}, {29, 94, 0, 0.5751582980155945f}}},
    {"fits/astropy_fixed-1890.fits", 100, 100, 1, 1, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 0.02883955091238022f}, {99, 99, 0, 0.02883955091238022f}, {50, 33, 0, 0.02883955091238022f}, {0, 99, 0, 0.02883955091238022f}}},
    {"fits/astropy_o4sp040b0_raw.fits", 62, 44, 1, 1, "Int16", "None", "Displaying image extension 1.", nullptr, false, {{0, 0, 0, 0.023025864735245705f}, {61, 43, 0, 0.022995345294475555f}, {31, 14, 0, 0.022995345294475555f}, {31, 33, 0, 0.023117417469620705f}, {19, 43, 0, 0.023041123524308205f}}},
    {"fits/astropy_scale.fits", 20, 21, 1, 1, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 0.16734568774700165f}, {19, 20, 0, 0.16614022850990295f}, {10, 7, 0, 0.16879530251026154f}, {8, 18, 0, 0.9088731408119202f}, {13, 15, 0, 0.1757228970527649f}}},
    {"fits/astropy_test0.fits", 40, 40, 1, 1, "Int16", "None", "Displaying image extension 1.", nullptr, false, {{0, 0, 0, 0.504768431186676f}, {39, 39, 0, 0.5047836899757385f}, {20, 13, 0, 0.504768431186676f}, {7, 18, 0, 0.5072404146194458f}, {3, 39, 0, 0.504798948764801f}}},
    {"fits/astroscrappy_gmos.fits", 200, 150, 1, 1, "Float32", "None", "Displaying image extension 1.", nullptr, false, {{0, 0, 0, 55.79650115966797f}, {199, 149, 0, 49.803524017333984f}, {100, 50, 0, 46.48483657836914f}, {151, 94, 0, 4978.68408203125f}, {31, 144, 0, 79.46849060058594f}}},
    {"fits/ccdproc_a8280271.fits", 536, 520, 1, 1, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 0.0032349126413464546f}, {535, 519, 0, 0.0032806897070258856f}, {268, 173, 0, 0.004654001910239458f}, {340, 397, 0, 0.026169221848249435f}, {84, 519, 0, 0.004654001910239458f}}},
    {"fits/ccdproc_sip-wcs.fit", 100, 50, 1, 1, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 0.04884412884712219f}, {99, 49, 0, 0.04885938763618469f}, {50, 16, 0, 0.04878309369087219f}, {41, 1, 0, 0.07698176801204681f}, {23, 49, 0, 0.04911879077553749f}}},
    {"fits/fitsio_test_gzip_compressed_image.fits.fz", 10, 10, 1, 1, "Float64", "GZIP_2", "Displaying image extension 1.", nullptr, false, {{0, 0, 0, 0.0f}, {9, 9, 0, 0.0f}, {5, 3, 0, 0.0f}, {0, 9, 0, 0.0f}}},
    {"fits/nebulosats_NGC3372-color-byte.fits", 256, 174, 3, 3, "Int8", "None", nullptr, nullptr, true, {{0, 0, 0, 0.0f}, {255, 173, 0, 0.0f}, {128, 58, 0, 0.0f}, {85, 87, 2, 0.0f}, {255, 0, 1, 0.0f}, {107, 109, 0, 1.0f}, {107, 109, 2, 1.0f}}},
    {"fits/nebulosats_NGC3372-color-float.fits", 256, 174, 3, 3, "Float32", "None", nullptr, nullptr, true, {{0, 0, 0, 0.0f}, {255, 173, 0, 0.0007491166470572352f}, {128, 58, 0, 0.0008860541274771094f}, {85, 87, 2, 0.0007949168793857098f}, {255, 0, 1, 0.0005521943094208837f}, {139, 134, 0, 0.9999938011169434f}, {87, 110, 0, 0.0014073009369894862f}, {139, 134, 2, 0.9999939799308777f}}},
    {"fits/nebulosats_NGC3372-color-short.fits", 256, 174, 3, 3, "Int16", "None", nullptr, nullptr, true, {{0, 0, 0, 0.0f}, {255, 173, 0, 0.000747692072764039f}, {128, 58, 0, 0.0008850232698023319f}, {85, 87, 2, 0.00079346913844347f}, {255, 0, 1, 0.0005493247881531715f}, {139, 134, 0, 1.0f}, {232, 6, 0, 0.0014038300141692162f}, {139, 134, 2, 1.0f}}},
    {"fits/nebulosats_NGC3372-mono-double.fits", 256, 174, 1, 1, "Float64", "None", nullptr, nullptr, true, {{0, 0, 0, 0.0f}, {255, 173, 0, 0.0005388961872085929f}, {128, 58, 0, 0.0006715636700391769f}, {139, 134, 0, 1.0f}, {151, 154, 0, 0.0008308514952659607f}}},
    {"fits/nebulosats_NGC3372-mono-integer.fits", 256, 174, 1, 1, "Int32", "None", nullptr, nullptr, true, {{0, 0, 0, 0.0f}, {255, 173, 0, 0.000538886059075594f}, {128, 58, 0, 0.0006715510971844196f}, {139, 134, 0, 0.9999812245368958f}, {151, 154, 0, 0.0008308358956128359f}}},
    {"fits/phd2_savetest.fit", 657, 495, 1, 1, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 0.0015716792549937963f}, {656, 494, 0, 0.0015259021893143654f}, {328, 165, 0, 0.0015106431674212217f}, {69, 79, 0, 0.0017242694739252329f}, {0, 494, 0, 0.0015564202331006527f}}},
    {"fits/phd2_simimage.fit", 800, 600, 1, 1, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 0.0313725508749485f}, {799, 599, 0, 0.03921568766236305f}, {400, 200, 0, 0.03529411926865578f}, {472, 523, 0, 1.0f}, {1, 599, 0, 0.04313725605607033f}}},
    {"fits/photutils_fermi_counts.fits.gz", 401, 201, 1, 1, "Int32", "gzip / None", "Displaying image extension 1.", nullptr, false, {{0, 0, 0, 0.5f}, {400, 200, 0, 0.5f}, {200, 67, 0, 0.5f}, {370, 127, 0, 0.5f}, {0, 200, 0, 0.5f}}},
    {"fits/sunpy_aia_171_level1.fits", 128, 128, 1, 1, "Float64", "None", nullptr, nullptr, false, {{0, 0, 0, 0.75f}, {127, 127, 0, -0.75f}, {64, 42, 0, 287.75f}, {70, 77, 0, 4212.75f}, {52, 74, 0, 360.0f}}},
    {"fits/sunpy_efz20040301.000010_s.fits", 128, 128, 1, 1, "Float64", "None", nullptr, nullptr, false, {{0, 0, 0, 840.75f}, {127, 127, 0, 842.75f}, {64, 42, 0, 903.0f}, {81, 59, 0, 1991.0f}, {66, 115, 0, 938.0f}}},
    {"fits/sunpy_gzip_test.fit.gz", 32, 32, 1, 1, "Int64", "gzip / None", nullptr, nullptr, false, {{0, 0, 0, 0.5f}, {31, 31, 0, 0.5f}, {16, 10, 0, 0.5f}, {0, 8, 0, 0.5f}}},
    {"fits/sunpy_gzip_test.fts.gz", 32, 32, 1, 1, "Int64", "gzip / None", nullptr, nullptr, false, {{0, 0, 0, 0.5f}, {31, 31, 0, 0.5f}, {16, 10, 0, 0.5f}, {0, 8, 0, 0.5f}}},
    {"fits/zeseestar_Light_NGC7023_10.0s_IRCUT_20240730-224436.fit", 1080, 1920, 1, 3, "Int16", "None", nullptr, "BGGR", false, {{0, 0, 0, 0.010101472958922386f}, {1079, 1919, 0, 0.011566339060664177f}, {540, 640, 0, 0.010101472958922386f}, {809, 148, 0, 0.9998626708984375f}, {382, 1919, 0, 0.01254291646182537f}}},
    {"fits/zeseestar_Light_NGC7023_20.0s_IRCUT_20250630-023420.fit", 1080, 1920, 1, 3, "Int16", "None", nullptr, "BGGR", false, {{0, 0, 0, 0.0f}, {1079, 1919, 0, 0.003311207750812173f}, {540, 640, 0, 0.0013580529484897852f}, {369, 1815, 0, 1.0f}, {110, 1919, 0, 0.0024414435029029846f}}},
    {"crossformat/graxpert_color_16bit.fits", 6, 5, 3, 3, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 1.0f}, {5, 4, 0, 0.2500038146972656f}, {3, 1, 0, 0.20000000298023224f}, {2, 2, 2, 0.0f}, {5, 0, 1, 0.2500038146972656f}, {1, 4, 0, 0.2500038146972656f}, {3, 0, 2, 0.9499961733818054f}}},
    {"crossformat/graxpert_color_32bit.fits", 6, 5, 3, 3, "Float32", "None", nullptr, nullptr, false, {{0, 0, 0, 1.0f}, {5, 4, 0, 0.25f}, {3, 1, 0, 0.20000000298023224f}, {2, 2, 2, 0.0f}, {5, 0, 1, 0.25f}, {1, 4, 0, 0.25f}, {3, 0, 2, 0.949999988079071f}}},
    {"crossformat/graxpert_mono_16bit.fits", 6, 5, 1, 1, "Int16", "None", nullptr, nullptr, false, {{0, 0, 0, 0.0f}, {5, 4, 0, 0.2500038146972656f}, {3, 1, 0, 0.330006867647171f}, {1, 1, 0, 0.7499961853027344f}, {3, 4, 0, 0.2500038146972656f}}},
    {"crossformat/graxpert_mono_32bit.fits", 6, 5, 1, 1, "Float32", "None", nullptr, nullptr, false, {{0, 0, 0, 0.0f}, {5, 4, 0, 0.25f}, {3, 1, 0, 0.33000001311302185f}, {1, 1, 0, 0.75f}, {3, 4, 0, 0.25f}}},
};
// clang-format on

// A fresh scratch folder per test.
class CorpusScratch {
public:
    // Names the folder after the running suite and test, so each test gets its own folder. The
    // first remove_all clears anything left by an earlier run, so holds_files only sees this
    // test's output. That overload throws if removal fails.
    CorpusScratch() {
        // current_test_info is only non-null while a test body runs, so a CorpusScratch must be
        // created inside a test.
        const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::path(::testing::TempDir()) /
                (std::string("sorvel-") + t->test_suite_name() + "-" + t->name());
        fs::remove_all(path_);
    }
    // Uses the error_code overload so a failed removal cannot throw out of the destructor.
    ~CorpusScratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string path() const { return path_.string(); }
    // Returns true as soon as any non-directory entry exists anywhere below the folder. Empty
    // subfolders do not count, and a missing folder counts as empty. If the iterator cannot be
    // constructed, ec is set and the loop sees an empty range, giving false.
    bool holds_files() const {
        std::error_code ec;
        if (!fs::exists(path_)) return false;
        for (const auto& e : fs::recursive_directory_iterator(path_, ec))
            if (!e.is_directory()) return true;
        return false;
    }

private:
    fs::path path_;
};

// The do/while(0) wrapper makes the macro act as one statement after an if. GTEST_SKIP returns
// from the enclosing function, so the macro must be used directly in a test body.
#define SKIP_WITHOUT_CORPUS()                                                  \
    do {                                                                       \
        if (!fs::is_directory(kCorpus / "fits"))                               \
            GTEST_SKIP() << "no sample corpus at " << kCorpus.string();        \
    } while (0)

// Walks the whole table in one test. Because ASSERT_* returns from the test, a file that fails to
// open stops the check of every file after it.
TEST(CorpusFits, OpensEveryFileWithItsGeometryAndPixels) {
    SKIP_WITHOUT_CORPUS();
    CorpusScratch scratch;
    // The flag is const and never set, so every decode is expected to run to completion.
    const CancelFlag flag{};
    for (const auto& f : kFiles) {
        // Failures inside the loop are reported with the file's corpus path.
        SCOPED_TRACE(f.path);
        const std::string path = (kCorpus / f.path).string();
        auto opened = open_preview(path, scratch.path(), flag);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        const Image& image = **opened;
        const ImageInfo& info = image.info();
        EXPECT_EQ(info.format, "FITS");
        EXPECT_EQ(info.width, f.width);
        EXPECT_EQ(info.height, f.height);
        EXPECT_EQ(info.source_channels, f.source_channels);
        EXPECT_EQ(info.channels, f.channels);
        EXPECT_EQ(info.sample_type, f.sample_type);
        EXPECT_EQ(info.compression, f.compression);
        // The comparison is with the size on disk, so for .gz files it is the compressed size, not
        // the decoded data size.
        EXPECT_EQ(info.file_bytes, fs::file_size(path));
        // Exact vector comparison: one extra or reordered warning fails.
        if (f.warning)
            EXPECT_EQ(info.warnings, std::vector<std::string>{f.warning});
        else
            EXPECT_TRUE(info.warnings.empty());
        if (f.bayer)
            EXPECT_EQ(info.metadata.bayer, f.bayer);
        else
            EXPECT_FALSE(info.metadata.bayer.has_value());
        // Every file must carry this entry, so the pointer is asserted non-null before it is
        // dereferenced.
        const std::string* order = info.metadata.find("Display row order");
        ASSERT_NE(order, nullptr);
        EXPECT_EQ(*order, f.top_down ? "FITS top-to-bottom" : "FITS bottom-to-top");
        for (const Pixel& p : f.pixels) {
            // Values follow the normalisation in the header comment. For example, an Int16
            // physical 0 maps to (0 - -32768) / (32767 - -32768) = 32768 / 65535, about 0.50001.
            // Float samples are compared unchanged, such as 4978.684 in the gmos file.
            const float got = image.raw(p.x, p.y, p.c);
            // A NaN expectation accepts any NaN and prints the coordinates and the value actually
            // read.
            if (std::isnan(p.want))
                EXPECT_TRUE(std::isnan(got)) << p.x << "," << p.y << "," << p.c << ": " << got;
            else
                EXPECT_FLOAT_EQ(got, p.want) << p.x << "," << p.y << "," << p.c;
        }
    }
    // Each opened image is destroyed at the end of its iteration. Anything open_preview wrote to
    // the scratch folder must be gone by then.
    EXPECT_FALSE(scratch.holds_files());
}

// The catalog's header-only description agrees with the opened image.
TEST(CorpusFits, ProbeAgreesWithOpening) {
    // The probe needs neither a scratch folder nor a cancel flag, so none is created here.
    SKIP_WITHOUT_CORPUS();
    for (const auto& f : kFiles) {
        SCOPED_TRACE(f.path);
        const std::string path = (kCorpus / f.path).string();
        // Reads only headers, yet must report the same geometry, types, size, warnings and Bayer
        // pattern as a full open.
        auto info = probe(path);
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->width, f.width);
        EXPECT_EQ(info->height, f.height);
        EXPECT_EQ(info->source_channels, f.source_channels);
        EXPECT_EQ(info->channels, f.channels);
        EXPECT_EQ(info->sample_type, f.sample_type);
        // The only expected difference from opening: any .gz path reports plain "gzip" instead of
        // the table's "gzip / None".
        EXPECT_EQ(info->compression, path.ends_with(".gz") ? std::string("gzip") : f.compression);
        EXPECT_EQ(info->file_bytes, fs::file_size(path));
        if (f.warning)
            EXPECT_EQ(info->warnings, std::vector<std::string>{f.warning});
        else
            EXPECT_TRUE(info->warnings.empty());
        if (f.bayer)
            EXPECT_EQ(info->metadata.bayer, f.bayer);
        else
            EXPECT_FALSE(info->metadata.bayer.has_value());
    }
}

// Every frame that opens when named is also listed with its folder,
// whatever FITS ending it carries (sunpy_gzip_test.fts.gz was left out).
TEST(CorpusFits, TheFolderCatalogListsEveryFrame) {
    SKIP_WITHOUT_CORPUS();
    // The set removes duplicates, so each folder is passed once. The table spans the fits and
    // crossformat folders.
    std::set<std::string> folders;
    for (const auto& f : kFiles) folders.insert((kCorpus / f.path).parent_path().string());
    // The set is copied into a list of folder strings in sorted order.
    auto got = catalog::collect({folders.begin(), folders.end()});
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::set<std::string> listed;
    // Both sides go through weakly_canonical, so differences in separators or "." and ".." pieces
    // cannot cause a false miss.
    for (const auto& entry : got->files) listed.insert(fs::weakly_canonical(entry.path).string());
    // Only inclusion is checked. Extra listed files, such as the refused ones below, do not fail
    // the test.
    for (const auto& f : kFiles)
        EXPECT_TRUE(listed.count(fs::weakly_canonical(kCorpus / f.path).string())) << f.path;
}

// One file is valid FITS without a two-dimensional image, and the other is not FITS at all. Both
// must fail with an exact user-facing message.
TEST(CorpusFits, RefusesFilesThatHoldNoViewableImage) {
    SKIP_WITHOUT_CORPUS();
    struct Case {
        const char* path;
        const char* message;
    };
    // Messages are compared verbatim, so any change to their wording must also be made here.
    const Case cases[] = {
        {"fits/astropy_compressed_float_bzero.fits", "No two-dimensional image was found in this FITS file"},
        {"fits/sunpy_test_ana_NOT_FITS.fz", "This file is not a supported TIFF, FITS or XISF image"},
    };
    CorpusScratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = (kCorpus / c.path).string();
        // A temporary CancelFlag is passed here. It is still never set, so the refusal comes from
        // the content, not from cancellation.
        auto opened = open_preview(path, scratch.path(), CancelFlag{});
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), c.message);
        // The header probe must refuse with the same message as a full open, so the catalog and
        // the viewer agree.
        auto probed = probe(path);
        ASSERT_FALSE(probed.ok());
        EXPECT_EQ(probed.error().message(), c.message);
    }
    // Refused files must leave nothing behind in the scratch folder either.
    EXPECT_FALSE(scratch.holds_files());
}

}  // namespace
}  // namespace sorvel::decode
