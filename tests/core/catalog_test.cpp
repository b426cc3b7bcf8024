/*
 * Tests how the catalog turns a list of input paths into a sorted list of file entries, and how
 * the C export wraps that list in a JSON reply. `is_accepted_name` decides which names are listed
 * when a folder is read, and `path_less` orders the result. `collect` lists each folder one level
 * deep, takes named files as they are, resolves links and removes duplicates. It then describes
 * each file, with its format, filter, size and any error. Whole-request failures, such as an
 * unlistable folder or too many files, come back as errors, while inputs that are not found become
 * warnings. `sorvel_catalog` takes a JSON array of paths and returns either an `ok` object or an
 * `error` string.
 */
#include "catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sorvel/sorvel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fits_writer.h"
#include "reply_text.h"
#include "scratch_dir.h"

namespace sorvel::catalog {
namespace {

using test::ScratchDir;
using test::take;
using test::write_bytes;

namespace fs = std::filesystem;
using namespace std::string_literals;

// A 4 x 3 16-bit frame, with a FILTER card when `filter` is given.
void write_frame(const std::string& path, const char* filter = nullptr) {
    test::ImageSpec spec;
    spec.bitpix = 16;
    spec.width = 4;
    spec.height = 3;
    if (filter) spec.cards.push_back({"FILTER", filter});
    // 4 x 3 = 12 pixels, so the data exactly fills the frame. The tests only assert on the header
    // and format, not on pixel values.
    std::vector<std::uint16_t> values(12, 1000);
    test::write_fits(path, spec, values);
}

// Keeps the catalog's own order, so comparing against a vector checks the sort as well as the
// contents.
std::vector<std::string> names(const Catalog& c) {
    std::vector<std::string> out;
    for (const auto& f : c.files) out.push_back(f.name);
    return out;
}

std::vector<std::string> paths(const Catalog& c) {
    std::vector<std::string> out;
    for (const auto& f : c.files) out.push_back(f.path);
    return out;
}

// An effective uid of 0 ignores file mode bits, so the permission tests would pass or fail for the
// wrong reason.
bool running_as_root() { return ::geteuid() == 0; }

// ---------------------------------------------------------------------------

TEST(CatalogNames, AcceptsImageEndingsInAnyCase) {
    struct Case {
        const char* name;
        bool accepted;
    };
    // ".fits" alone is accepted, so only the ending matters and no stem is needed. ".fz" and ".gz"
    // count only after a FITS ending: "a.xisf.gz" and a bare "a.gz" are refused. A trailing space
    // is enough to refuse "a.tif ".
    const Case cases[] = {
        {"a.fits", true},       {"a.FITS", true},        {"a.Fit", true},        {"a.fts", true},
        {"a.fits.fz", true},    {"a.FIT.FZ", true},      {"a.fits.gz", true},    {"a.fit.gz", true},
        {"a.tif", true},        {"a.TIFF", true},        {"a.xisf", true},       {".fits", true},
        {".hidden.xisf", true}, {"a.fts.gz", true},      {"a.FTS.FZ", true},    {"a.fz", false},
        {"a.gz", false},        {"a.fits.bak", false},   {"a.jpg", false},       {"fits", false},
        {"a.fitsx", false},     {"a.tif ", false},       {"", false},            {"a.xisf.gz", false},
    };
    // The quotes make empty names and trailing spaces visible when a case fails.
    for (const auto& c : cases) EXPECT_EQ(is_accepted_name(c.name), c.accepted) << '"' << c.name << '"';
}

TEST(CatalogOrder, ComparesComponentByComponentThenByteByByte) {
    struct Case {
        const char* a;
        const char* b;
    };
    // Each a sorts strictly before its b.
    const Case cases[] = {
        {"/a/b/c", "/a/b c"},               // ' ' (0x20) precedes '/' (0x2F) as bytes
        {"/a/b/c", "/a/b-c/d"},             // and so does '-' (0x2D)
        {"/a/b", "/a/b/c"},                 // a prefix comes first
        {"/x/B.fits", "/x/a.fits"},         // upper case before lower case
        {"/x/a.fits", "/x/\xc3\xa9.fits"},  // bytes above 0x7F compare unsigned
        {"/x/a10.fits", "/x/a9.fits"},      // no numeric ordering
    };
    // Each pair is checked both ways to prove a strict order, not just a non-strict one. Take
    // "/a/b/c" against "/a/b c": comparing the whole strings byte by byte would put ' ' first.
    // Comparing components puts "b" before "b c" because it is a prefix.
    for (const auto& c : cases) {
        const std::string a = c.a, b = c.b;
        EXPECT_TRUE(path_less(a, b)) << a << " < " << b;
        EXPECT_FALSE(path_less(b, a)) << b << " !< " << a;
    }
    // Equal paths are not less than each other, as a strict weak order requires.
    EXPECT_FALSE(path_less("/a/b", "/a/b"));
}

// ---------------------------------------------------------------------------

TEST(CatalogFolder, ListsOneLevelOfRegularFilesWithImageNames) {
    // Listing goes by name only: "b.fit.gz" is listed though its bytes are not gzip, and "d.jpg"
    // is not. Folders with image names and every link, even one pointing back into the folder, are
    // left out.
    ScratchDir dir;
    const std::string night = dir / "night";
    fs::create_directories(night);
    write_frame(night + "/a.FITS");
    write_bytes(night + "/b.fit.gz", "not really gzip");
    write_bytes(night + "/c.tiff", "II\x2a\x00"s);
    write_bytes(night + "/d.jpg", "jpeg");
    write_bytes(night + "/.hidden.fits", "");
    fs::create_directories(night + "/e.fits");             // a folder with an image name
    write_frame(night + "/e.fits/inner.fits");              // not walked into
    write_frame(dir / "outside.fits");
    fs::create_symlink(dir / "outside.fits", night + "/link.fits");  // links are skipped
    fs::create_symlink(night + "/a.FITS", night + "/z-link-to-member.fits");
    fs::create_symlink(night + "/e.fits", night + "/f.fits");        // link to a folder

    auto got = collect({night});
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The names are in byte order: '.' (0x2E) sorts before 'a', so the hidden file comes first.
    EXPECT_EQ(names(*got), (std::vector<std::string>{".hidden.fits", "a.FITS", "b.fit.gz", "c.tiff"}));
    EXPECT_TRUE(got->collection);
    EXPECT_TRUE(got->warnings.empty());
    // The member path is the folder as given plus "/" plus the name.
    for (const auto& f : got->files) EXPECT_EQ(f.path, night + "/" + f.name);
}

TEST(CatalogFolder, EmptyFolderIsAnEmptyCollection) {
    ScratchDir dir;
    // A folder input makes the result a collection even when the folder holds nothing.
    auto got = collect({dir.in()});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->files.empty());
    EXPECT_TRUE(got->warnings.empty());
    EXPECT_TRUE(got->collection);

    // With no inputs the request still succeeds, but it is not a collection.
    auto none = collect({});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->files.empty());
    EXPECT_FALSE(none->collection);
}

TEST(CatalogFolder, SortsMembersOfSeveralInputsByPathComponents) {
    ScratchDir dir;
    fs::create_directories(dir / "b");
    write_bytes(dir / "b/c.fits", "");
    write_bytes(dir / "b c.fits", "");
    write_bytes(dir / "B.fits", "");
    write_bytes(dir / "a10.fits", "");
    write_bytes(dir / "a9.fits", "");
    // Given in reverse order: the result does not depend on it.
    auto got = collect({dir / "b", dir.in()});
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Worked order: 'B' (0x42) sorts before 'a'. "a10" sorts before "a9" because '1' < '9'.
    // "b/c.fits" sorts before "b c.fits" because its first component "b" is a prefix of "b
    // c.fits".
    EXPECT_EQ(paths(*got), (std::vector<std::string>{dir / "B.fits", dir / "a10.fits", dir / "a9.fits",
                                                     dir / "b/c.fits", dir / "b c.fits"}));
}

TEST(CatalogFolder, ListsEachFileOnceHoweverItIsReached) {
    ScratchDir dir;
    fs::create_directories(dir / "night/sub");
    write_frame(dir / "night/a.fits");
    write_frame(dir / "night/b.fits");
    fs::create_symlink(dir / "night/a.fits", dir / "alias.fits");
    fs::create_symlink(dir / "night", dir / "night-link");

    // Six spellings reach two files: directly, through "..", through a file link, through a folder
    // link and with a trailing slash. All of them collapse to the resolved paths. The folder link
    // is reported under "night", not "night-link".
    auto got = collect({dir / "night/a.fits", dir / "night", dir / "night/sub/../a.fits", dir / "alias.fits",
                        dir / "night-link", dir / "night/"});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(paths(*got), (std::vector<std::string>{dir / "night/a.fits", dir / "night/b.fits"}));
    EXPECT_TRUE(got->warnings.empty());
}

// Unlike an unreadable file, which only marks its own entry, a folder that cannot be listed fails
// the whole request with the system message.
TEST(CatalogFolder, UnlistableFolderFailsTheRequest) {
    if (running_as_root()) GTEST_SKIP() << "root lists any folder";
    ScratchDir dir;
    fs::create_directories(dir / "locked");
    write_frame(dir / "locked/a.fits");
    fs::permissions(dir / "locked", fs::perms::none);
    auto got = collect({dir / "locked"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Permission denied");
}

// ---------------------------------------------------------------------------

TEST(CatalogInputs, NamedFilesAreTakenWhateverTheirNameAndLinksResolved) {
    ScratchDir dir;
    write_bytes(dir / "notes.txt", "observing log");
    fs::create_directories(dir / "frames");
    write_frame(dir / "frames/target.fits");
    fs::create_symlink(dir / "frames/target.fits", dir / "link.anything");

    // A file named directly is kept even with a non-image name. It becomes an entry with an error,
    // not a warning, and a single named file is not a collection.
    auto single = collect({dir / "notes.txt"});
    ASSERT_TRUE(single.ok()) << single.error().message();
    ASSERT_EQ(single->files.size(), 1u);
    EXPECT_EQ(single->files[0].path, dir / "notes.txt");
    EXPECT_EQ(single->files[0].format, "Unknown");
    EXPECT_EQ(single->files[0].error, "This file is not a supported TIFF, FITS or XISF image");
    EXPECT_FALSE(single->collection);

    // The link's target supplies both the path and the name, so "link.anything" does not appear.
    auto link = collect({dir / "link.anything"});
    ASSERT_TRUE(link.ok()) << link.error().message();
    ASSERT_EQ(link->files.size(), 1u);
    EXPECT_EQ(link->files[0].path, dir / "frames/target.fits");
    EXPECT_EQ(link->files[0].name, "target.fits");
    EXPECT_EQ(link->files[0].format, "FITS");
    EXPECT_FALSE(link->collection);
}

// Missing paths, dangling links, devices, FIFOs, names with a NUL byte and the empty string all
// become warnings. They do not fail the request.
TEST(CatalogInputs, WhatIsNeitherFileNorFolderIsAWarning) {
    ScratchDir dir;
    write_frame(dir / "a.fits");
    fs::create_symlink(dir / "gone.fits", dir / "dangling.fits");
    ASSERT_EQ(::mkfifo((dir / "pipe.fits").c_str(), 0600), 0);
    // The `s` literal keeps the embedded NUL in the string, so no system call can see this path
    // intact.
    const std::string with_nul = dir / "a.fits" + "\0x"s;

    const std::vector<std::string> inputs = {dir / "missing.fits", dir / "a.fits", dir / "dangling.fits",
                                             "/dev/null", dir / "pipe.fits", with_nul, ""};
    auto got = collect(inputs);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(paths(*got), (std::vector<std::string>{dir / "a.fits"}));
    // The result stays a collection although only one file survives, because several inputs were
    // given.
    EXPECT_TRUE(got->collection);
    std::vector<std::string> want;
    for (const auto& input : inputs)
        if (input != dir / "a.fits") want.push_back("Cannot find " + input);
    EXPECT_EQ(got->warnings, want);
}

// ---------------------------------------------------------------------------

TEST(CatalogEntries, DescribeFromTheHeaderOrMarkTheFailure) {
    struct Case {
        const char* file_name;
        const char* header_filter;  // nullptr: no FILTER card
        std::string bytes;          // used when not writing a frame
        const char* format;
        const char* filter;
        const char* error;  // nullptr: none; "" : any message
    };
    // Every case names a filter token in its file name except "bogus.xisf", which reports
    // "Unknown". A FILTER card overrides the name, and files that fail to parse still take their
    // filter from the name.
    const Case cases[] = {
        {"M31_L_001.fits", "Ha", "", "FITS", "Ha", nullptr},  // the header wins over the name
        {"M31_Oiii_002.fit", nullptr, "", "FITS", "Oiii", nullptr},
        {"M31_Sii_003.fits", nullptr, "garbage, not an image at all", "Unknown", "Sii",
         "This file is not a supported TIFF, FITS or XISF image"},
        {"empty_R.fits", nullptr, "", "Unknown", "R", "This file is not a supported TIFF, FITS or XISF image"},
        {"cut_B.fits", nullptr, "SIMPLE  =                    T", "Unknown", "B", ""},
        {"bogus_G.tif", nullptr, "II\x2a\x00 and nothing else"s, "Unknown", "G", ""},
        {"bogus.xisf", nullptr, "XISF0100 and nothing else", "Unknown", "Unknown", ""},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        const std::string path = dir / c.file_name;
        // Only the cases that expect FITS get a real frame; every other case gets its raw bytes.
        if (std::string(c.format) == "FITS") write_frame(path, c.header_filter);
        else write_bytes(path, c.bytes);
    }
    auto got = collect({dir.in()});
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Every accepted name gets an entry even when probing it fails, so the count equals the number
    // of cases.
    ASSERT_EQ(got->files.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        const std::string path = dir / c.file_name;
        // The lookup is by path because the catalog is ordered by path, not by table order.
        const FileEntry* e = nullptr;
        for (const auto& f : got->files)
            if (f.path == path) e = &f;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->name, c.file_name);
        EXPECT_EQ(e->format, c.format);
        EXPECT_EQ(e->filter, c.filter);
        // The size comes from the file itself, so it is filled in even for entries that failed.
        EXPECT_EQ(e->bytes, fs::file_size(path));
        if (!c.error) {
            // The streamed message is built only when the check fails, that is, when an error is
            // present, so dereferencing it is valid.
            EXPECT_FALSE(e->error) << *e->error;
        } else {
            ASSERT_TRUE(e->error);
            if (*c.error) {
                EXPECT_EQ(*e->error, c.error);
            } else {
                EXPECT_FALSE(e->error->empty());
            }
        }
    }
}

TEST(CatalogEntries, UnreadableFileOnlyMarksItsEntry) {
    if (running_as_root()) GTEST_SKIP() << "root reads any file";
    ScratchDir dir;
    write_frame(dir / "locked_Ha.fits");
    write_frame(dir / "open.fits");
    fs::permissions(dir / "locked_Ha.fits", fs::perms::none);
    auto got = collect({dir.in()});
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->files.size(), 2u);
    // "locked_Ha.fits" sorts before "open.fits". Its filter and size still come from the name and
    // from stat, and the request stays ok.
    EXPECT_EQ(got->files[0].error, "Permission denied");
    EXPECT_EQ(got->files[0].filter, "Ha");
    EXPECT_EQ(got->files[0].bytes, fs::file_size(dir / "locked_Ha.fits"));
    EXPECT_FALSE(got->files[1].error);
}

TEST(CatalogEntries, NamesThatAreNotUtf8AreShownWithReplacementsButStillRead) {
    ScratchDir dir;
    const std::string raw = dir / "frame\xff.fits";
    write_frame(raw);
    auto got = collect({dir.in()});
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->files.size(), 1u);
    // The byte 0xFF becomes U+FFFD (EF BF BD) in both name and path. The reported path names no
    // file on disk, yet the entry has no error, so the probe reads the raw name.
    EXPECT_EQ(got->files[0].name, "frame\xef\xbf\xbd.fits");
    EXPECT_EQ(got->files[0].path, dir / "frame\xef\xbf\xbd.fits");
    EXPECT_EQ(got->files[0].format, "FITS");
    EXPECT_FALSE(got->files[0].error) << *got->files[0].error;
    EXPECT_EQ(got->files[0].bytes, fs::file_size(raw));
}

// ---------------------------------------------------------------------------

TEST(CatalogLimit, CountsDistinctAcceptedFilesOfTheWholeRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> inputs;  // relative to the scratch folder
        bool fails;
    };
    // "three" holds 3 images and 5 other files; "four" holds 4 images.
    const Case cases[] = {
        {"exactly at the limit", {"three"}, false},
        {"other names do not count", {"three", "three"}, false},
        {"one over the limit", {"four"}, true},
        {"a named file counts with the folder after it", {"four/0.fits", "three"}, true},
        {"a named file already in the folder does not", {"three/0.fits", "three"}, false},
    };
    ScratchDir dir;
    fs::create_directories(dir / "three");
    fs::create_directories(dir / "four");
    for (int i = 0; i < 3; ++i) write_bytes(dir / ("three/" + std::to_string(i) + ".fits"), "");
    for (int i = 0; i < 5; ++i) write_bytes(dir / ("three/" + std::to_string(i) + ".txt"), "");
    for (int i = 0; i < 4; ++i) write_bytes(dir / ("four/" + std::to_string(i) + ".fits"), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> inputs;
        for (const auto& i : c.inputs) inputs.push_back(dir / i);
        // The second argument sets the limit in place of the default.
        auto got = collect(inputs, 3);
        ASSERT_EQ(!got.ok(), c.fails);
        if (c.fails) {
            EXPECT_EQ(got.error().message(), "A collection can contain at most 3 files");
        }
    }
}

TEST(CatalogLimit, RefusesMoreThanOneHundredThousandFiles) {
    ScratchDir dir;
    // Empty files are cheap to make and the request fails while listing,
    // before any of them is probed.
    for (std::size_t i = 0; i <= kMaxFiles; ++i) {
        const std::string path = dir / (std::to_string(i) + ".fits");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
    auto got = collect({dir.in()});
    ASSERT_FALSE(got.ok());
    // The limit is shown with a thousands separator.
    EXPECT_EQ(got.error().message(), "A collection can contain at most 100,000 files");
}

// ---------------------------------------------------------------------------

std::string error_of(const std::string& reply) {
    auto j = nlohmann::json::parse(reply);
    // A success reply becomes a string that can never equal an expected message, so the test fails
    // and shows the reply.
    return j.contains("error") ? j["error"].get<std::string>() : std::string("(no error) ") + reply;
}

TEST(CatalogExport, ChecksItsArgument) {
    struct Case {
        const char* name;
        const char* text;
        std::string want;  // exact message, or a prefix ending in "..."
    };
    const Case cases[] = {
        {"null", nullptr, "Missing string argument"},
        {"not UTF-8", "[\"a\xff\"]", "Invalid UTF-8 string: ..."},
        {"not JSON", "[\"a\",", "parse error at line 1, column 6: ..."},
        {"trailing characters", "[] []", "parse error at line 1, column 4: ..."},
        {"an object", "{\"path\": \"a\"}",
         "invalid type: object, expected an array of path strings at line 1, column 1"},
        {"a bare string", "  \"a.fits\"",
         "invalid type: string, expected an array of path strings at line 1, column 3"},
        {"a number in the array", "[\"a\", 1]", "invalid type: number, expected a path string at line 1, column 7"},
        {"null after nested text", "[\n  \"a,]\\\"\",\n  null]",
         "invalid type: null, expected a path string at line 3, column 3"},
        {"after a byte-order mark", "\xEF\xBB\xBF[ 2]",
         "invalid type: number, expected a path string at line 1, column 6"},
        {"a nested array", "[\"a\", [\"b\"]]", "invalid type: array, expected a path string at line 1, column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = error_of(take(sorvel_catalog(c.text)));
        // A "..." ending compares only the prefix, because the rest of the message comes from the
        // parser.
        if (c.want.ends_with("...")) {
            EXPECT_EQ(got.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(CatalogExport, RepliesWithSortedKeysAndNullErrors) {
    ScratchDir dir;
    write_frame(dir / "m31_Ha.fits", "Ha");
    write_bytes(dir / "notes_L.fits", "notes");
    const std::string request = nlohmann::json::array({dir.in(), dir / "missing"}).dump();
    const std::string got = take(sorvel_catalog(request.c_str()));

    const std::string a = dir / "m31_Ha.fits", b = dir / "notes_L.fits";
    // Keys are in alphabetical order at every level, and an absent error is written as null. Paths
    // are dumped through the JSON library so their escaping matches the reply. "notes" is 5 bytes.
    const std::string want = R"({"ok":{"collection":true,"files":[{"bytes":)" + std::to_string(fs::file_size(a)) +
                             R"(,"error":null,"filter":"Ha","format":"FITS","name":"m31_Ha.fits","path":)" +
                             nlohmann::json(a).dump() + R"(},{"bytes":5,"error":"This file is not a supported )" +
                             R"(TIFF, FITS or XISF image","filter":"L","format":"Unknown","name":"notes_L.fits",)" +
                             R"("path":)" + nlohmann::json(b).dump() + R"(}],"warnings":[)" +
                             nlohmann::json("Cannot find " + dir / "missing").dump() + "]}}";
    EXPECT_EQ(got, want);
}

TEST(CatalogExport, SystemFailuresBecomeTheErrorReply) {
    if (running_as_root()) GTEST_SKIP() << "root lists any folder";
    ScratchDir dir;
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::none);
    const std::string request = nlohmann::json::array({dir / "locked"}).dump();
    // A whole-request failure replaces the `ok` object with a single `error` key.
    EXPECT_EQ(take(sorvel_catalog(request.c_str())), R"({"error":"Permission denied"})");
}

}  // namespace
}  // namespace sorvel::catalog
