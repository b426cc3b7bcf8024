/*
 * Tests the decoder's file-source helpers: spotting the format from leading bytes, the gzip check,
 * bounded range reads, building a canonical Source, and the identity checks that notice a file
 * changing while it is read. Each test writes its fixtures into a fresh ScratchDir and calls the
 * helpers directly. Errors are compared by their exact message text, so any change of wording in
 * the helpers must be made here too. The change cases follow a fixed order: Source::create records
 * the identity, a read handle is opened, the change is applied, and only then are the handle's
 * status and the path itself verified.
 */
#include "decode/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fits_writer.h"
#include "image.h"
#include "scratch_dir.h"

namespace sorvel::decode {
namespace {

using test::InDirectory;
using test::mtime_of;
using test::ScratchDir;
using test::set_mtime;
using test::write_bytes;

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---------------------------------------------------------------------------

struct FormatCase {
    const char* name;
    std::string bytes;
    // The file name to write. Several cases pair a signature with a mismatched extension, so a
    // detector that relied on the name would fail them.
    const char* file_name;
    std::optional<Format> want;  // nullopt: not a supported image
};

// A header card padded with 50 spaces. The shorter SIMPLE cases below show that only its first
// eight bytes decide detection.
const std::string kSimpleCard = "SIMPLE  =                    T" + std::string(50, ' ');

// The rules these cases pin down. FITS needs exactly "SIMPLE  " (case-sensitive) or an XTENSION
// start. Gzip needs its two magic bytes in at least eight bytes (seven fail) and counts as FITS
// whatever the extension. XISF must begin with the 0100 signature; version 0200 and a seven-byte
// cut are refused. TIFF needs a byte-order mark matched by 42 or 43 in that same byte order.
const FormatCase kFormatCases[] = {
    {"FITS primary", kSimpleCard, "a.fits", Format::Fits},
    {"FITS extension first", "XTENSION= 'IMAGE   '", "a.fits", Format::Fits},
    {"exactly SIMPLE and two spaces", "SIMPLE  ", "a.fits", Format::Fits},
    {"seven bytes SIMPLE and one space", "SIMPLE ", "a.fits", std::nullopt},
    {"SIMPLE without the two spaces", "SIMPLE= T       ", "a.fits", std::nullopt},
    {"lower-case simple", "simple  =       T", "a.fits", std::nullopt},
    {"gzip named tiff", "\x1f\x8b\x08\x00\x00\x00\x00\x00"s, "a.tiff", Format::Fits},
    {"gzip magic alone is too short", "\x1f\x8b"s, "a.fits.gz", std::nullopt},
    {"gzip magic and five bytes", "\x1f\x8b\x08\x00\x00\x00\x00"s, "a.fits.gz", std::nullopt},
    {"XISF named fits", "XISF0100" + std::string(8, '\0'), "a.fits", Format::Xisf},
    {"XISF of another version", "XISF0200" + std::string(8, '\0'), "a.xisf", std::nullopt},
    {"XISF signature cut short", "XISF010", "a.xisf", std::nullopt},
    {"TIFF little-endian", "II\x2a\x00"s, "a.fits", Format::Tiff},
    {"BigTIFF little-endian", "II\x2b\x00"s, "a.tif", Format::Tiff},
    {"TIFF big-endian", "MM\x00\x2a"s, "a.tif", Format::Tiff},
    {"BigTIFF big-endian", "MM\x00\x2b"s, "a.tif", Format::Tiff},
    {"mixed byte-order marks", "IM\x2a\x00"s, "a.tif", std::nullopt},
    {"little-endian mark, big-endian number", "II\x00\x2a"s, "a.tif", std::nullopt},
    {"big-endian mark, little-endian number", "MM\x2a\x00"s, "a.tif", std::nullopt},
    {"TIFF mark with another number", "II\x2c\x00"s, "a.tif", std::nullopt},
    {"three bytes of TIFF", "II\x2a"s, "a.tif", std::nullopt},
    {"empty file", "", "a.fits", std::nullopt},
    {"text", "hello, world, this is not an image", "a.fits", std::nullopt},
    // The signature must be at the start; later bytes play no part.
    {"signature after a byte", " SIMPLE  = T", "a.fits", std::nullopt},
};

// One scratch directory serves all cases. Files with the same name are overwritten by later cases,
// so only the current bytes matter.
TEST(SourceFormat, DetectsByLeadingBytesOnly) {
    ScratchDir dir;
    for (const auto& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.file_name;
        write_bytes(path, c.bytes);
        // format opens and reads the path; the extension in c.file_name never changes the result.
        auto got = format(path);
        if (c.want) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            // If detection wrongly succeeds, the streamed format_name shows which format was
            // reported.
            ASSERT_FALSE(got.ok()) << format_name(*got);
            // Every unsupported signature, an empty file included, gives this one message rather
            // than a read error.
            EXPECT_EQ(got.error().message(), "This file is not a supported TIFF, FITS or XISF image");
        }
    }
}

// A path that cannot be opened or read is reported with the system's error text, not with the
// unsupported-format message.
TEST(SourceFormat, ReportsTheSystemMessageForUnreadablePaths) {
    ScratchDir dir;
    auto missing = format(dir / "missing.fits");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    // dir.in() is the scratch directory itself, so reading it yields the is-a-directory error
    // text.
    auto folder = format(dir.in());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Is a directory");
}

TEST(SourceFormat, NamesTheFormats) {
    EXPECT_STREQ(format_name(Format::Fits), "FITS");
    EXPECT_STREQ(format_name(Format::Tiff), "TIFF");
    EXPECT_STREQ(format_name(Format::Xisf), "XISF");
}

// ---------------------------------------------------------------------------

TEST(SourceIsGzip, LooksAtTheFirstTwoBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<bool> want;  // nullopt: fails
    };
    // is_gzip succeeds on any file of two or more bytes and tells whether they are 0x1f then 0x8b
    // in that order. Shorter files fail, and only the presence of a message is checked.
    const Case cases[] = {
        {"gzip magic", "\x1f\x8b"s, true},
        {"gzip magic and more", "\x1f\x8b\x08\x00 rest"s, true},
        {"FITS", kSimpleCard, false},
        {"second byte differs", "\x1f\x8c"s, false},
        {"bytes swapped", "\x8b\x1f"s, false},
        {"one byte", "\x1f"s, std::nullopt},
        {"empty", "", std::nullopt},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name is rewritten for every case.
        const std::string path = dir / "f";
        write_bytes(path, c.bytes);
        auto got = is_gzip(path);
        // Success must match whether the case expects a value; on an unexpected failure the error
        // message is streamed to explain it.
        ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message());
        if (c.want) {
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_FALSE(got.error().message().empty());
        }
    }
    auto missing = is_gzip(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

// ---------------------------------------------------------------------------

TEST(SourceReadRange, ReadsExactlyTheRequestedBytesOrFails) {
    // The kMax-based offset checks that offset plus length is bounded without wrapping past 2^64.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        // limit caps the requested length. The file read is always the 100-byte file written
        // below.
        std::uint64_t offset, length, limit;
        const char* error;  // nullptr: succeeds
    };
    // The rules shown here. A length above limit fails with the memory-limit message; a length
    // equal to limit passes. The range must lie inside the file, so offset 100 with length 0
    // passes while 101 fails. kMax - 2 plus 5 would wrap to 2 and read from the start if added
    // naively, but must be refused as truncated.
    const Case cases[] = {
        {"whole file", 0, 100, 100, nullptr},
        {"tail", 95, 5, 100, nullptr},
        {"past the end", 95, 10, 100, "Truncated data block"},
        {"empty at the end", 100, 0, 100, nullptr},
        {"empty beyond the end", 101, 0, 100, "Truncated data block"},
        {"offset near 2^64 does not wrap", kMax - 2, 5, 100, "Truncated data block"},
        {"length over the limit", 0, 11, 10, "Data block exceeds its decoding memory limit"},
        {"huge length over the limit", 0, kMax, 1 << 20, "Data block exceeds its decoding memory limit"},
        {"length equal to the limit", 10, 10, 10, nullptr},
    };
    ScratchDir dir;
    const std::string path = dir / "hundred.bin";
    std::string bytes;
    // Byte i holds the value i, so the byte at index i of a read from offset o must equal o + i.
    // This catches shifted reads.
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i));
    write_bytes(path, bytes);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_range(path, c.offset, c.length, c.limit);
        if (c.error) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_EQ(got->size(), c.length);
        for (std::size_t i = 0; i < got->size(); ++i)
            EXPECT_EQ(static_cast<int>((*got)[i]), static_cast<int>(c.offset + i));
    }
}

// The first call names a missing file yet gets the limit message, so the length check runs before
// the open. The second call stays within the limit, reaches the open and gets the no-such-file
// text.
TEST(SourceReadRange, ChecksTheLimitBeforeTouchingTheFile) {
    ScratchDir dir;
    auto over = read_range(dir / "missing", 0, 11, 10);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "Data block exceeds its decoding memory limit");

    auto missing = read_range(dir / "missing", 0, 1, 10);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

// ---------------------------------------------------------------------------

TEST(SourceCreate, RecordsTheCanonicalPathAndIdentity) {
    ScratchDir dir;
    // Nested directories allow a spelling with "..", "." and a doubled slash that must
    // canonicalise back to the same file.
    fs::create_directories(fs::path(dir.in()) / "night" / "lights");
    const std::string target = dir / "night/lights/frame.fits";
    write_bytes(target, "content");
    const std::string canonical = fs::canonical(target).string();
    // A symlink to the target. create must resolve it to the target's canonical path, not the
    // link's own.
    fs::create_symlink(target, fs::path(dir.in()) / "link.fits");

    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The expected identity is taken from stat of the real file. The checks pin its inode and the
    // seven-byte size of "content".
    const Identity want = Identity::of(st);
    EXPECT_EQ(want.inode, st.st_ino);
    EXPECT_EQ(want.size, 7u);

    // Three spellings of one file: direct, with redundant segments, and through the link. Each
    // must give the same path and identity.
    const std::string spellings[] = {target, dir / "night/../night/./lights//frame.fits",
                                     dir / "link.fits"};
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        auto s = Source::create(spelling);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->path, canonical);
        EXPECT_EQ(s->identity, want);
        // No hash is stored when a Source is created.
        EXPECT_FALSE(s->hash->get().has_value());
    }

    auto missing = Source::create(dir / "night/none.fits");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(SourceCreate, ResolvesRelativePaths) {
    ScratchDir dir;
    write_bytes(dir / "frame.fits", "x");
    auto s = [&] {
        // The relative name is resolved only while the InDirectory guard is alive, so create runs
        // inside the lambda that holds it.
        const InDirectory in(fs::path(dir.in()));
        return Source::create("frame.fits");
    }();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->path, fs::canonical(fs::path(dir.in()) / "frame.fits").string());
}

// ---------------------------------------------------------------------------

// What happens to the file between recording its identity and verifying it.
// Changes that only move the status-change time are left out: that clock
// ticks coarsely, so a change right after creation may not move it.
struct ChangeCase {
    const char* name;
    // Receives the scratch directory, for helper files, and the path of the recorded file.
    void (*change)(const ScratchDir& dir, const std::string& path);
    // verify_metadata on a handle opened before the change; nullopt where
    // the outcome depends on that coarse clock.
    std::optional<bool> open_file_still_same;
    const char* verify_error;  // nullptr: verify() passes
};

// Each change runs after the identity was recorded and a read handle was opened. verify() must
// then fail for every case except untouched.
const ChangeCase kChangeCases[] = {
    {"untouched", [](const ScratchDir&, const std::string&) {}, true, nullptr},
    {"touched: only the modification time changes",
     [](const ScratchDir&, const std::string& p) { set_mtime(p, mtime_of(p) + 1); }, false,
     "The file changed while it was being read; open it again"},
    {"rewritten in place, same size",
     [](const ScratchDir&, const std::string& p) {
         // Overwrites the first byte in place, leaving the size unchanged.
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
         ::close(fd);
     },
     false, "The file changed while it was being read; open it again"},
    {"appended",
     [](const ScratchDir&, const std::string& p) {
         // Appending four bytes changes both the size and the modification time.
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
     },
     false, "The file changed while it was being read; open it again"},
    // Same bytes, same size, same modification time: only the inode tells.
    {"replaced by renaming a copy onto it",
     [](const ScratchDir& d, const std::string& p) {
         // The copy gets the original's mtime before the rename. The old handle keeps the replaced
         // inode, which changes only in its status-change time, so the handle outcome is not
         // asserted.
         const std::string copy = d / "copy.fits";
         fs::copy_file(p, copy);
         set_mtime(copy, mtime_of(p));
         fs::rename(copy, p);
     },
     std::nullopt, "The file changed while it was being read; open it again"},
    {"removed", [](const ScratchDir&, const std::string& p) { fs::remove(p); }, std::nullopt,
     "No such file or directory"},
};

TEST(SourceVerify, NoticesEveryChangeOfTheFile) {
    for (const auto& c : kChangeCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory, because removal and rename would spoil a shared one.
        ScratchDir dir;
        const std::string path = dir / "frame.fits";
        write_bytes(path, "0123456789");
        // Sets a fixed whole-second modification time before recording, so the +1 change and the
        // copied time compare against a known stamp.
        set_mtime(path, 1'700'000'000);
        auto source = Source::create(path);
        ASSERT_TRUE(source.ok()) << source.error().message();
        // A handle opened before the change, to see what verify_metadata reports for an
        // already-open descriptor.
        auto fd = open_read(path);
        ASSERT_TRUE(fd.ok());

        c.change(dir, path);

        // stat_fd describes the file behind the descriptor, which after a rename or removal is the
        // original inode, not the file now at the path.
        auto open_status = stat_fd(*fd);
        ASSERT_TRUE(open_status.ok());
        auto on_handle = source->verify_metadata(*open_status);
        if (c.open_file_still_same) {
            EXPECT_EQ(on_handle.ok(), *c.open_file_still_same)
                << (on_handle.ok() ? "" : on_handle.error().message());
        }
        // Whatever the expected outcome, any failure on the handle must carry the changed-file
        // message.
        if (!on_handle.ok()) {
            EXPECT_EQ(on_handle.error().message(),
                      "The file changed while it was being read; open it again");
        }

        // verify checks the file now at the path against the recorded identity.
        auto verified = source->verify();
        if (c.verify_error) {
            ASSERT_FALSE(verified.ok());
            EXPECT_EQ(verified.error().message(), c.verify_error);
        } else {
            EXPECT_TRUE(verified.ok()) << verified.error().message();
        }
    }
}

// Identity::of reads seven stat fields: device, inode, status-change seconds and nanoseconds,
// size, and modification seconds and nanoseconds. Changing any one of them alone must make
// verify_metadata fail.
TEST(SourceVerify, IdentityComparesAllSixValues) {
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = 11;
    st.st_ctim = {100, 5};
    st.st_size = 2880;
    st.st_mtim = {90, 6};
    const Identity base = Identity::of(st);
    EXPECT_EQ(base.device, 7);
    EXPECT_EQ(base.inode, 11u);
    EXPECT_EQ(base.changed_s, 100);
    EXPECT_EQ(base.changed_ns, 5);
    EXPECT_EQ(base.size, 2880u);
    EXPECT_EQ(base.modified_s, 90);
    EXPECT_EQ(base.modified_ns, 6u);

    // A default Source with only its identity set is enough, since verify_metadata compares the
    // given stat with that identity without opening anything.
    Source s;
    s.identity = base;
    EXPECT_TRUE(s.verify_metadata(st).ok());
    // Copies the matching stat, applies one tweak and reports whether verification then fails.
    const auto differs = [&](auto tweak) {
        struct stat other = st;
        tweak(other);
        return !s.verify_metadata(other).ok();
    };
    EXPECT_TRUE(differs([](struct stat& o) { o.st_dev = 8; }));
    EXPECT_TRUE(differs([](struct stat& o) { o.st_ino = 12; }));
    EXPECT_TRUE(differs([](struct stat& o) { o.st_ctim.tv_sec = 101; }));
    EXPECT_TRUE(differs([](struct stat& o) { o.st_ctim.tv_nsec = 6; }));
    EXPECT_TRUE(differs([](struct stat& o) { o.st_size = 2881; }));
    EXPECT_TRUE(differs([](struct stat& o) { o.st_mtim.tv_sec = 91; }));
    EXPECT_TRUE(differs([](struct stat& o) { o.st_mtim.tv_nsec = 7; }));
    // Fields outside the identity do not matter.
    EXPECT_FALSE(differs([](struct stat& o) { o.st_atim.tv_sec = 5; }));
}

// set_if_empty stores only into an empty cell and returns the stored value either way, so every
// later caller gets "first".
TEST(SourceHashCell, KeepsTheFirstValue) {
    HashCell cell;
    EXPECT_FALSE(cell.get().has_value());
    EXPECT_EQ(cell.set_if_empty("first"), "first");
    EXPECT_EQ(cell.set_if_empty("second"), "first");
    EXPECT_EQ(cell.get(), "first");
}

}  // namespace
}  // namespace sorvel::decode
