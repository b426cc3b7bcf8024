/*
 * Tests the TIFF decoder end to end through open_preview, probe and decode: exact sample
 * conversion, colour spaces, orientation, metadata, warnings, cancellation and refusal of
 * malformed files. Small fixtures come from TiffBuilder, which writes one little-endian directory
 * byte by byte, so tests can state exact values or lie about offsets, counts and sizes. Larger
 * fixtures are written by an embedded Python script using numpy and tifffile, then re-encoded by
 * libtiff's tiffcp and tiffset or by ImageMagick; those tests skip when a tool is absent. The
 * script and pattern_value share one hash formula, so expect_pattern can recompute every expected
 * sample and map it through the orientation to where it is displayed.
 */
#include "decode/tiff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "decode/open.h"
#include "decode/source.h"
#include "image.h"
#include "scratch_dir.h"

namespace sorvel::decode::tiff {
namespace {

using test::ScratchDir;
using test::write_bytes;

namespace fs = std::filesystem;
using namespace std::string_literals;

// pack copies host-order values straight into files whose header always says II, so a big-endian
// host would write wrong fixtures.
static_assert(std::endian::native == std::endian::little, "fixtures are assembled in host byte order");

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Opens through the full preview pipeline with a flag that is never set, using the folder's
// scratch area, so the leftovers checks can see any stray scratch file.
Result<std::unique_ptr<Image>> open_file(const std::string& path, const ScratchDir& folder) {
    const CancelFlag flag{};
    return open_preview(path, folder.scratch(), flag);
}

// --- Raw TIFF bytes, for fixtures of exact values and files that lie. ------

std::string le(std::uint64_t v, int bytes) {
    // Encodes the low `bytes` bytes of v, least significant first; for example le(0x1234, 2) gives
    // 0x34 then 0x12.
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

// Concatenates each value's host-order bytes; for example pack<std::uint16_t>({1}) gives 0x01 0x00
// on this little-endian host.
template <class T>
std::string pack(std::initializer_list<T> values) {
    std::string out;
    for (T v : values) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out.append(b, sizeof(T));
    }
    return out;
}

// TIFF field type codes written into directory entries.
enum Type : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kUndefined = 7, kLong8 = 16 };

// One little-endian image directory, classic or BigTIFF, with its strip (or
// tile) data after it as most writers place them. Offsets and byte counts
// are filled in unless a test sets them itself.
class TiffBuilder {
public:
    // big selects the BigTIFF layout: 8-byte counts and offsets and 20-byte entries.
    explicit TiffBuilder(bool big = false) : big_(big) {}

    // Sets or replaces the entry for tag. value holds bytes already encoded, and count is written
    // as given, so a test can declare a count its bytes do not back.
    TiffBuilder& raw(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::string value) {
        entries_[tag] = {type, count, std::move(value)};
        return *this;
    }
    // Writes each value in two bytes, so values above 65535 keep only their low bytes.
    TiffBuilder& shorts(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
        std::string b;
        for (auto v : values) b += le(v, 2);
        return raw(tag, kShort, values.size(), b);
    }
    // Always four-byte LONG, even in BigTIFF, so only values below 2^32 fit.
    TiffBuilder& longs(std::uint16_t tag, const std::vector<std::uint64_t>& values) {
        std::string b;
        for (auto v : values) b += le(v, 4);
        return raw(tag, kLong, values.size(), b);
    }
    // Appends the NUL terminator and includes it in the count.
    TiffBuilder& ascii(std::uint16_t tag, std::string text) {
        text.push_back('\0');
        const auto n = text.size();
        return raw(tag, kAscii, n, std::move(text));
    }
    // UNDEFINED bytes; these tests use them for the ICC profile tag 34675.
    TiffBuilder& bytes(std::uint16_t tag, std::string b) {
        const auto n = b.size();
        return raw(tag, kUndefined, n, std::move(b));
    }
    // Drops a tag, for example RowsPerStrip when tile tags replace it.
    TiffBuilder& erase(std::uint16_t tag) {
        entries_.erase(tag);
        return *this;
    }
    // Sets the strip or tile payloads. tiles picks tags 324/325 instead of 273/279 for the offsets
    // and byte counts filled in by build.
    TiffBuilder& chunks(std::vector<std::string> data, bool tiles = false) {
        chunks_ = std::move(data);
        tiles_ = tiles;
        return *this;
    }

    // Two passes. The first, with data_at 0, measures everything before the data; the second
    // places the chunks at exactly that length. For example, a 150-byte head puts the first chunk
    // at offset 150.
    std::string build() const {
        const std::string head = emit(0);
        return emit(head.size());
    }

private:
    struct Entry {
        std::uint16_t type;
        std::uint64_t count;
        std::string value;
    };

    // Header, directory and out-of-line values, then the chunk data from
    // `data_at` on (the length of the rest does not depend on it).
    std::string emit(std::uint64_t data_at) const {
        // Width of counts, offsets and the inline value field: 4 bytes in classic TIFF, 8 in
        // BigTIFF.
        const int word = big_ ? 8 : 4;
        // Works on a copy, so build stays const and every build starts from the same entries.
        auto entries = entries_;
        std::string offsets, counts;
        std::uint64_t at = data_at;
        // Chunks are laid out back to back from data_at; for example, two 128-byte chunks from 200
        // get offsets 200 and 328.
        for (const auto& c : chunks_) {
            offsets += le(at, word);
            counts += le(c.size(), word);
            at += c.size();
        }
        const std::uint16_t off_tag = tiles_ ? 324 : 273, count_tag = tiles_ ? 325 : 279;
        const std::uint16_t word_type = big_ ? kLong8 : kLong;
        // Offsets and counts are added only when the test has not set its own, which lets hostile
        // cases keep their lying values.
        if (!chunks_.empty() && !entries.count(off_tag)) entries[off_tag] = {word_type, chunks_.size(), offsets};
        if (!chunks_.empty() && !entries.count(count_tag)) entries[count_tag] = {word_type, chunks_.size(), counts};

        // Classic header: II, 42, then a 4-byte directory offset. BigTIFF header: II, 43, offset
        // size 8, a zero pad, then an 8-byte offset. The offset is patched in below.
        std::string out = big_ ? "II"s + le(43, 2) + le(8, 2) + le(0, 2) + le(0, 8) : "II"s + le(42, 2) + le(0, 4);
        const std::uint64_t ifd = out.size();
        // Directory size: the entry-count field, one fixed-size entry per tag and the
        // next-directory word. Out-of-line values start right after it.
        const std::uint64_t ifd_bytes = (big_ ? 8 : 2) + entries.size() * (big_ ? 20 : 12) + word;
        std::string values;
        // std::map iterates in tag order, so the entries come out sorted by ascending tag.
        std::string dir = le(entries.size(), big_ ? 8 : 2);
        for (const auto& [tag, e] : entries) {
            dir += le(tag, 2) + le(e.type, 2) + le(e.count, word);
            // Values that fit in the word are stored inline and zero-padded. Longer values go
            // after the directory, and the entry holds their offset instead.
            if (e.value.size() <= static_cast<std::size_t>(word)) {
                dir += e.value + std::string(static_cast<std::size_t>(word) - e.value.size(), '\0');
            } else {
                dir += le(ifd + ifd_bytes + values.size(), word);
                values += e.value;
                // Pads each out-of-line value to an even length, so the next one starts on a word
                // boundary.
                if (values.size() % 2) values.push_back('\0');
            }
        }
        // A zero next-directory offset ends the chain after one image.
        dir += le(0, word);
        out += dir + values;
        // Patches the directory offset into the header: 4 bytes at byte 4 in classic TIFF, 8 bytes
        // at byte 8 in BigTIFF.
        out.replace(big_ ? 8 : 4, static_cast<std::size_t>(word), le(ifd, word));
        // The measuring pass stops before the data.
        if (data_at == 0) return out;
        for (const auto& c : chunks_) out += c;
        return out;
    }

    bool big_;
    bool tiles_ = false;
    std::map<std::uint16_t, Entry> entries_;
    std::vector<std::string> chunks_;
};

// A w x h image in one strip: `samples` samples of `bits` per pixel.
TiffBuilder image(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint16_t samples,
                  std::uint16_t photometric, std::string pixels, std::uint16_t format = 1) {
    TiffBuilder b;
    // Sets width, height, bits per sample, no compression, photometric, samples per pixel, one
    // strip of h rows and sample format (1 unsigned, 2 signed, 3 float in these tests). Later
    // calls on the returned builder override any of these.
    b.longs(256, {w})
        .longs(257, {h})
        .shorts(258, std::vector<std::uint32_t>(samples, bits))
        .shorts(259, {1})
        .shorts(262, {photometric})
        .shorts(277, {samples})
        .longs(278, {h})
        .shorts(339, std::vector<std::uint32_t>(samples, format))
        .chunks({std::move(pixels)});
    return b;
}

// --- Files written by other programs. --------------------------------------

constexpr const char* kPython = "/usr/bin/python3";
// Fixed tool locations; a test needing a tool that is absent skips rather than fails.
constexpr const char* kTiffcp = "/usr/bin/tiffcp";
constexpr const char* kTiffset = "/usr/bin/tiffset";
constexpr const char* kConvert = "/usr/bin/convert";

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Runs a shell command; on failure reports it with its output.
bool run(const std::string& command, const ScratchDir& folder) {
    // Each command's output goes to one log file in the scratch folder, which the next run
    // overwrites.
    const std::string log = folder / "command.log";
    // std::system returns 0 only when the shell ran the command and it exited with status 0.
    if (std::system((command + " >'" + log + "' 2>&1").c_str()) == 0) return true;
    std::ifstream in(log);
    // Records a failure that shows the command and its log, but returns false so the caller's
    // ASSERT or skip decides what happens next.
    ADD_FAILURE() << command << "\n" << std::string(std::istreambuf_iterator<char>(in), {});
    return false;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Samples of the generated files, the same formula in Python and here: a
// multiplicative hash of (x, y, c) cut to the sample type, so that every
// sample differs from its neighbours and every byte matters.
constexpr const char* kGenerator = R"(
import sys, numpy as np, tifffile
out = sys.argv[1]
K = np.uint64(0x9E3779B97F4A7C15)
def h(w, hg, c):
    y, x, ch = np.meshgrid(np.arange(hg, dtype=np.uint64), np.arange(w, dtype=np.uint64),
                           np.arange(c, dtype=np.uint64), indexing='ij')
    return (x * np.uint64(7919) + y * np.uint64(104729) + ch * np.uint64(1299709) + np.uint64(12345)) * K
def ints(w, hg, c, bits, signed=False):
    v = h(w, hg, c)
    if bits < 64: v = v & np.uint64((1 << bits) - 1)
    u = v.astype(f'uint{bits}')
    return u.view(f'int{bits}') if signed else u
def floats(w, hg, c, dtype):
    v = h(w, hg, c)
    if dtype == 'float16': return ((v >> np.uint64(53)).astype(np.float64) / 1024 - 0.5).astype(dtype)
    return ((v >> np.uint64(40)).astype(np.float64) / 2**22 - 1).astype(dtype)
def grey(a): return a[:, :, 0]
def planes(a): return np.moveaxis(a, 2, 0)
W, H = 37, 21
files = {
    'u16_rgb': lambda: (ints(W, H, 3, 16), dict(photometric='rgb', rowsperstrip=4)),
    'u16_rgb_planar': lambda: (planes(ints(W, H, 3, 16)),
                               dict(photometric='rgb', planarconfig='separate', rowsperstrip=4)),
    'u16_rgb_tiled_planar': lambda: (planes(ints(W, H, 3, 16)), dict(photometric='rgb', planarconfig='separate',
                                                                       tile=(16, 16), compression='zlib')),
    'f32_rgb': lambda: (floats(W, H, 3, 'float32'), dict(photometric='rgb', rowsperstrip=8)),
    'u8_rgb': lambda: (ints(W, H, 3, 8), dict(photometric='rgb')),
    'i8_grey': lambda: (grey(ints(W, H, 1, 8, True)), dict(photometric='minisblack', rowsperstrip=5)),
    'i16_grey': lambda: (grey(ints(W, H, 1, 16, True)), dict(photometric='minisblack', rowsperstrip=5)),
    'u32_grey': lambda: (grey(ints(W, H, 1, 32)), dict(photometric='minisblack')),
    'i32_grey': lambda: (grey(ints(W, H, 1, 32, True)), dict(photometric='minisblack')),
    'u64_grey': lambda: (grey(ints(W, H, 1, 64)), dict(photometric='minisblack')),
    'i64_grey': lambda: (grey(ints(W, H, 1, 64, True)), dict(photometric='minisblack')),
    'f32_rgb_tiled_planar': lambda: (planes(floats(W, H, 3, 'float32')),
                                     dict(photometric='rgb', planarconfig='separate', tile=(16, 16))),
    'f16_grey_big': lambda: (grey(floats(W, H, 1, 'float16')), dict(photometric='minisblack', bigtiff=True)),
    'f64_grey_zlib': lambda: (grey(floats(W, H, 1, 'float64')), dict(photometric='minisblack', compression='zlib')),
    'u16_grey_alpha': lambda: (ints(W, H, 2, 16), dict(photometric='minisblack', extrasamples=['unassalpha'])),
    'u8_rgba_assoc': lambda: (ints(W, H, 4, 8), dict(photometric='rgb', extrasamples=['assocalpha'])),
    'bilevel': lambda: ((grey(ints(W, H, 1, 8)) & 1) == 1, dict(photometric='minisblack')),
    'multipage': lambda: (np.stack([grey(ints(W, H, 1, 8))] * 2), dict(photometric='minisblack')),
    'u8_grey_tall': lambda: (grey(ints(1024, 2600, 1, 8)), dict(photometric='minisblack', rowsperstrip=2600)),
    'smooth_rgb': lambda: (np.stack(np.meshgrid(np.arange(48) * 5, np.arange(32) * 7, indexing='xy')
                                    + [np.full((32, 48), 100)], axis=2).astype('uint8'), dict(photometric='rgb')),
}
for name in sys.argv[2:]:
    data, kw = files[name]()
    tifffile.imwrite(f'{out}/{name}.tif', data, metadata=None, **kw)
)";

// Writes the named generated files into the folder; false (after a skip
// note) when Python or tifffile is missing.
bool generate(const ScratchDir& folder, const std::vector<std::string>& names) {
    // Probes the interpreter and both modules before writing the script, so their absence means a
    // skip, not a failure.
    const std::string probe_modules = std::string(kPython) + " -c 'import numpy, tifffile' 2>/dev/null";
    if (!executable(kPython) || std::system(probe_modules.c_str()) != 0) return false;
    const std::string script = folder / "generate.py";
    write_bytes(script, kGenerator);
    // Arguments: the output folder, then the keys of the script's files table to write as
    // <name>.tif.
    std::string command = std::string(kPython) + " " + quoted(script) + " " + quoted(folder.in());
    for (const auto& n : names) command += " " + n;
    // A failing script is already reported by run as a test failure; the false return then also
    // makes the caller skip.
    return run(command, folder);
}

// How the stored samples were made: unsigned or signed integers, half floats, wider floats, or
// single bits.
enum class Gen { UInt, Int, Float16, Float, Bool };
struct Pattern {
    Gen gen;
    int bits;
};

// The same formula as h() in the script; unsigned 64-bit arithmetic wraps just as numpy's uint64
// does.
std::uint64_t hash(std::uint64_t x, std::uint64_t y, std::uint64_t c) {
    return (x * 7919 + y * 104729 + c * 1299709 + 12345) * 0x9E3779B97F4A7C15ull;
}

// The normalised value the decoder must produce for stored sample (x, y, c).
float pattern_value(Pattern p, std::uint64_t x, std::uint64_t y, std::uint64_t c) {
    const std::uint64_t v = hash(x, y, c);
    // All ones for the sample width. Shifting by 64 is undefined in C++, hence the special case.
    const std::uint64_t mask = p.bits == 64 ? ~0ull : (1ull << p.bits) - 1;
    switch (p.gen) {
        // Unsigned samples normalise to value / maximum; for example, 16-bit 32768 gives 32768 /
        // 65535.
        case Gen::UInt: return static_cast<float>(static_cast<double>(v & mask) / static_cast<double>(mask));
        case Gen::Int: {
            // (v + 2^(b-1)) / (2^b - 1) for the signed reading of the bits.
            const std::uint64_t shifted = (v & mask) ^ (1ull << (p.bits - 1));
            return static_cast<float>(static_cast<double>(shifted) / static_cast<double>(mask));
        }
        // The top 11 bits over 1024, minus 0.5, exactly as the script builds its half floats, so
        // the decoded value must match with no tolerance.
        case Gen::Float16: return static_cast<float>(static_cast<double>(v >> 53) / 1024 - 0.5);
        // The top 24 bits over 2^22, minus 1, giving values in [-1, 3). Both the 32-bit and 64-bit
        // float files hold these values, and the comparison is exact.
        case Gen::Float: return static_cast<float>(static_cast<double>(v >> 40) / 4194304.0 - 1);
        // The lowest bit, which is what the script's bilevel image keeps.
        case Gen::Bool: return static_cast<float>(v & 1);
    }
    return 0;
}

// Where the four corners of the stored raster are shown, for TIFF
// orientation codes 1 to 8 (TIFF 6.0, Orientation): 2 mirrors columns, 4
// rows, 3 both; 5 to 8 show stored rows as columns.
enum Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };
struct Landing {
    Corner top_left, top_right, bottom_left, bottom_right;
};
// Row code - 1 lists where the stored top-left, top-right, bottom-left and bottom-right corners
// land, in that order.
constexpr Landing kLandings[] = {
    {kTopLeft, kTopRight, kBottomLeft, kBottomRight},  // 1
    {kTopRight, kTopLeft, kBottomRight, kBottomLeft},  // 2
    {kBottomRight, kBottomLeft, kTopRight, kTopLeft},  // 3
    {kBottomLeft, kBottomRight, kTopLeft, kTopRight},  // 4
    {kTopLeft, kBottomLeft, kTopRight, kBottomRight},  // 5
    {kTopRight, kBottomRight, kTopLeft, kBottomLeft},  // 6
    {kBottomRight, kTopRight, kBottomLeft, kTopLeft},  // 7
    {kBottomLeft, kTopLeft, kBottomRight, kTopRight},  // 8
};

using Place = std::pair<std::int64_t, std::int64_t>;

// Pixel coordinates of a corner in a w x h displayed image; for example, kBottomLeft of 37 x 21 is
// (0, 20).
Place corner_place(Corner c, std::int64_t w, std::int64_t h) {
    return {c == kTopRight || c == kBottomRight ? w - 1 : 0, c == kBottomLeft || c == kBottomRight ? h - 1 : 0};
}

// The sign of to - from: the unit step along one axis, or 0 when that axis does not move.
std::int64_t step(std::int64_t from, std::int64_t to) { return from < to ? 1 : from > to ? -1 : 0; }

// Displayed place of stored pixel (sx, sy) of a w x h raster: a step along
// a stored row moves from where the top-left corner landed towards where the
// top-right one did, a step down a column towards the bottom-left one.
Place displayed(unsigned code, std::uint32_t sx, std::uint32_t sy, std::uint32_t w, std::uint32_t h) {
    // Example: code 6 on a 37 x 21 raster gives a 21 x 37 display. Stored top-left lands at (20,
    // 0), top-right at (20, 36) and bottom-left at (0, 0). So stored (sx, sy) shows at (20 - sy,
    // sx), and stored (0, 0) shows at (20, 0).
    const Landing& l = kLandings[code - 1];
    const std::int64_t dw = code >= 5 ? h : w, dh = code >= 5 ? w : h;
    const auto [ox, oy] = corner_place(l.top_left, dw, dh);
    const auto [rx, ry] = corner_place(l.top_right, dw, dh);
    const auto [bx, by] = corner_place(l.bottom_left, dw, dh);
    const Place p{ox + sx * step(ox, rx) + sy * step(ox, bx), oy + sx * step(oy, ry) + sy * step(oy, by)};
    // The last stored pixel must land on the bottom-right corner's place, which cross-checks the
    // table row.
    if (sx == w - 1 && sy == h - 1) {
        EXPECT_EQ(p, corner_place(l.bottom_right, dw, dh)) << "code " << code;
    }
    return p;
}

// Every sample of `image` against the pattern of its stored raster.
void expect_pattern(const Image& image, Pattern p, std::uint32_t w, std::uint32_t h, std::uint32_t channels,
                    unsigned code = 1) {
    // Codes 5 to 8 swap the displayed width and height.
    const bool swapped = code >= 5;
    ASSERT_EQ(image.info().width, swapped ? h : w);
    ASSERT_EQ(image.info().height, swapped ? w : h);
    ASSERT_EQ(image.info().source_channels, channels);
    // Integer samples pass through a float division, so they get one part in a million of slack;
    // float patterns must match exactly.
    const float tolerance = p.gen == Gen::UInt || p.gen == Gen::Int ? 1e-6f : 0.f;
    int wrong = 0;
    for (std::uint32_t sy = 0; sy < h; ++sy) {
        for (std::uint32_t sx = 0; sx < w; ++sx) {
            const auto [dx, dy] = displayed(code, sx, sy, w, h);
            for (std::uint32_t c = 0; c < channels; ++c) {
                const float got = image.raw(static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy), c);
                const float want = pattern_value(p, sx, sy, c);
                if (std::fabs(got - want) <= tolerance) continue;
                // Reports only the first five mismatches, so a wrong layout does not flood the
                // log; the final count still fails the test.
                if (++wrong <= 5)
                    ADD_FAILURE() << "stored (" << sx << ", " << sy << ", " << c << ") shown at (" << dx << ", " << dy
                                  << "): " << got << " != " << want;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------

TEST(TiffCorpus, ThirdPartyFilesOpenWithTheirSamples) {
    // SORVEL_CORPUS_DIR is a macro defined outside this file. Without the corpus files the test
    // skips.
    const fs::path dir = fs::path(SORVEL_CORPUS_DIR) / "crossformat";
    if (!fs::exists(dir / "graxpert_mono_16bit.tiff")) GTEST_SKIP() << "corpus not found at " << dir;
    struct Pixel {
        std::uint32_t x, y;
        std::vector<float> want;
    };
    struct Case {
        const char* file;
        std::uint32_t channels;
        const char* sample_type;
        std::vector<Pixel> pixels;
    };
    // Hand-picked pixels of 6 x 5 images with their expected values: UInt16 values are stored
    // value / 65535, and float values are the stored floats.
    const Case cases[] = {
        {"graxpert_mono_16bit.tiff", 1, "UInt16",
         {{1, 0, {32768 / 65535.f}}, {1, 3, {49151 / 65535.f}}, {3, 3, {21627 / 65535.f}}, {5, 4, {16384 / 65535.f}}}},
        {"graxpert_mono_32bit.tiff", 1, "Float32", {{1, 0, {0.5f}}, {1, 3, {0.75f}}, {3, 3, {0.33f}}, {1, 4, {0.1f}}}},
        {"graxpert_color_16bit.tiff", 3, "UInt16",
         {{0, 4, {1.f, 0.f, 0.f}},
          {2, 4, {58982 / 65535.f, 52428 / 65535.f, 0.f}},
          {3, 4, {58982 / 65535.f, 16384 / 65535.f, 62258 / 65535.f}},
          {1, 0, {16384 / 65535.f, 32768 / 65535.f, 16384 / 65535.f}}}},
        {"graxpert_color_32bit.tiff", 3, "Float32",
         {{0, 4, {1.f, 0.f, 0.f}}, {3, 4, {0.9f, 0.25f, 0.95f}}, {1, 3, {0.25f, 0.5f, 0.2f}}}},
    };
    ScratchDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto image = open_file((dir / c.file).string(), folder);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const ImageInfo& info = (*image)->info();
        EXPECT_EQ(info.format, "TIFF");
        EXPECT_EQ(info.width, 6u);
        EXPECT_EQ(info.height, 5u);
        EXPECT_EQ(info.source_channels, c.channels);
        EXPECT_EQ(info.sample_type, c.sample_type);
        // Besides the samples, the info must report no compression, no warnings, the exact file
        // size and the writer's Software tag.
        EXPECT_EQ(info.compression, "None");
        EXPECT_TRUE(info.warnings.empty());
        EXPECT_EQ(info.file_bytes, fs::file_size(dir / c.file));
        ASSERT_NE(info.metadata.find("Software"), nullptr);
        EXPECT_EQ(*info.metadata.find("Software"), "tifffile.py");
        for (const auto& p : c.pixels)
            for (std::uint32_t ch = 0; ch < c.channels; ++ch)
                EXPECT_EQ((*image)->raw(p.x, p.y, ch), p.want[ch]) << p.x << "," << p.y << "," << ch;
    }
    // No scratch file may remain once the images are gone.
    EXPECT_TRUE(folder.leftovers().empty());
}

TEST(TiffSamples, ConvertByKindAndDepth) {
    struct Case {
        const char* name;
        std::uint16_t bits, samples, photometric, format;
        std::uint32_t width, height;
        std::string bytes;
        const char* sample_type;
        std::vector<float> want;  // row by row, channel fastest
    };
    // Photometric codes: 2 is RGB and 1 is black-is-zero grey. One case below uses 0,
    // white-is-zero.
    const std::uint16_t rgb = 2, grey = 1;
    // Signed samples map their minimum to 0 and maximum to 1 (Int16 0 gives 32768/65535). Unsigned
    // samples divide by the type's maximum. Floats keep their values, doubles round to single
    // (1e300 becomes infinity), and half floats widen exactly, subnormal, infinity, signed zero
    // and NaN included. Depths under 8 read the most significant bits first and divide by 2^bits -
    // 1.
    const Case cases[] = {
        {"8-bit RGB", 8, 3, rgb, 1, 2, 1, pack<std::uint8_t>({255, 128, 0, 1, 2, 3}), "UInt8",
         {1.f, 128 / 255.f, 0.f, 1 / 255.f, 2 / 255.f, 3 / 255.f}},
        {"16-bit unsigned", 16, 1, grey, 1, 3, 1, pack<std::uint16_t>({0, 65535, 1}), "UInt16",
         {0.f, 1.f, 1 / 65535.f}},
        {"16-bit signed", 16, 1, grey, 2, 3, 1, pack<std::int16_t>({-32768, 32767, 0}), "Int16",
         {0.f, 1.f, 32768 / 65535.f}},
        {"8-bit signed", 8, 1, grey, 2, 3, 1, pack<std::int8_t>({-128, 127, 0}), "Int8", {0.f, 1.f, 128 / 255.f}},
        {"32-bit unsigned", 32, 1, grey, 1, 2, 1, pack<std::uint32_t>({0xFFFFFFFFu, 0}), "UInt32", {1.f, 0.f}},
        {"32-bit signed", 32, 1, grey, 2, 2, 1,
         pack<std::int32_t>({std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}),
         "Int32", {0.f, 1.f}},
        {"64-bit unsigned", 64, 1, grey, 1, 2, 1, pack<std::uint64_t>({~0ull, 0}), "UInt64", {1.f, 0.f}},
        {"64-bit signed", 64, 1, grey, 2, 2, 1,
         pack<std::int64_t>({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}),
         "Int64", {0.f, 1.f}},
        {"half floats widened", 16, 1, grey, 3, 6, 1,
         pack<std::uint16_t>({0x3C00, 0xC000, 0x0001, 0x7C00, 0x8000, 0x7E00}), "Float16",
         {1.f, -2.f, std::ldexp(1.f, -24), kInf, -0.f, kNaN}},
        {"single floats kept", 32, 1, grey, 3, 3, 1, pack<float>({-1.5f, 3e38f, kNaN}), "Float32",
         {-1.5f, 3e38f, kNaN}},
        {"doubles rounded to single", 64, 1, grey, 3, 3, 1, pack<double>({0.1, 1e300, -0.0}), "Float64",
         {static_cast<float>(0.1), kInf, -0.f}},
        {"1-bit, most significant bit first", 1, 1, grey, 1, 8, 1, pack<std::uint8_t>({0b10110001}), "UInt1",
         {1, 0, 1, 1, 0, 0, 0, 1}},
        // Width 10: each row starts on a byte boundary, 6 bits of padding.
        {"1-bit rows start on bytes", 1, 1, grey, 1, 10, 2, pack<std::uint8_t>({0xFF, 0xC0, 0x00, 0x40}), "UInt1",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"1-bit white-is-zero keeps its bits", 1, 1, 0, 1, 8, 1, pack<std::uint8_t>({0b01000000}), "UInt1",
         {0, 1, 0, 0, 0, 0, 0, 0}},
        {"2-bit", 2, 1, grey, 1, 3, 1, pack<std::uint8_t>({0b11100100}), "UInt2", {1.f, 2 / 3.f, 1 / 3.f}},
        {"4-bit", 4, 1, grey, 1, 3, 2, pack<std::uint8_t>({0xF7, 0x30, 0x01, 0x20}), "UInt4",
         {1.f, 7 / 15.f, 3 / 15.f, 0.f, 1 / 15.f, 2 / 15.f}},
    };
    ScratchDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "samples.tif";
        // Each case overwrites the same file; its single strip holds c.bytes exactly.
        write_bytes(path, image(c.width, c.height, c.bits, c.samples, c.photometric, c.bytes, c.format).build());
        auto decoded = open_file(path, folder);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        const Image& im = **decoded;
        EXPECT_EQ(im.info().sample_type, c.sample_type);
        ASSERT_EQ(im.info().width, c.width);
        ASSERT_EQ(im.info().height, c.height);
        std::size_t i = 0;
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                for (std::uint32_t ch = 0; ch < c.samples; ++ch, ++i) {
                    const float got = im.raw(x, y, ch), want = c.want[i];
                    // NaN never equals itself, so it is checked by kind. Every other value must
                    // match exactly, including the sign of zero.
                    if (std::isnan(want)) {
                        EXPECT_TRUE(std::isnan(got)) << i;
                    } else {
                        EXPECT_EQ(got, want) << i;
                        EXPECT_EQ(std::signbit(got), std::signbit(want)) << i;
                    }
                }
            }
        }
    }
}

// Uncompressed YCbCr, whole and in 2 x 2 blocks (the default subsampling),
// comes out as RGB by the BT.601 equations.
TEST(TiffSamples, YCbCrBecomesRgb) {
    // The reference conversion: Y, Cb and Cr scaled to 0..1 with chroma centred on 128/255, then
    // each channel clamped to 0..1. For example, (255, 0, 255) gives red 1 after the clamp.
    auto rgb = [](int y, int cb, int cr) {
        const double k = 128.0 / 255, Y = y / 255.0, Cb = cb / 255.0 - k, Cr = cr / 255.0 - k;
        auto clamp = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
        return std::array<float, 3>{clamp(Y + 1.402 * Cr), clamp(Y - 0.344136 * Cb - 0.714136 * Cr),
                                    clamp(Y + 1.772 * Cb)};
    };
    ScratchDir folder;
    const std::string path = folder / "ycbcr.tif";
    auto check = [&](std::uint32_t w, std::uint32_t h, auto expected) {
        auto decoded = open_file(path, folder);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        const Image& im = **decoded;
        EXPECT_EQ(im.info().sample_type, "UInt8");
        EXPECT_EQ(im.info().channels, 3u);
        ASSERT_EQ(im.info().width, w);
        ASSERT_EQ(im.info().height, h);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t c = 0; c < 3; ++c)
                    EXPECT_NEAR(im.raw(x, y, c), expected(x, y)[c], 2e-6f) << x << "," << y << "," << c;
    };
    {
        SCOPED_TRACE("not subsampled");
        const std::vector<std::array<int, 3>> px = {{128, 128, 128}, {255, 0, 255}, {76, 85, 255}, {30, 200, 60}};
        std::string bytes;
        for (auto p : px) bytes += pack<std::uint8_t>({std::uint8_t(p[0]), std::uint8_t(p[1]), std::uint8_t(p[2])});
        // Photometric 6 is YCbCr. Subsampling 1, 1 (tag 530) gives each pixel its own chroma, so
        // the strip holds Y, Cb, Cr triples.
        write_bytes(path, image(2, 2, 8, 3, 6, bytes).shorts(530, {1, 1}).build());
        check(2, 2, [&](std::uint32_t x, std::uint32_t y) {
            const auto p = px[y * 2 + x];
            return rgb(p[0], p[1], p[2]);
        });
    }
    {
        SCOPED_TRACE("2 x 2 blocks, the last one cut by the right edge");
        // 3 x 2 pixels: block 0 covers x 0-1, block 1 covers x 2 (and a
        // column of padding).
        const std::string bytes = pack<std::uint8_t>({10, 20, 30, 40, 90, 200, 50, 0, 60, 0, 160, 70});
        // There is no tag 530 here, so the default 2 x 2 subsampling applies.
        write_bytes(path, image(3, 2, 8, 3, 6, bytes).build());
        check(3, 2, [&](std::uint32_t x, std::uint32_t y) {
            const int luma[2][3] = {{10, 20, 50}, {30, 40, 60}};
            return x < 2 ? rgb(luma[y][x], 90, 200) : rgb(luma[y][x], 160, 70);
        });
    }
}

// Decodes files written by tifffile and checks every sample, the compression name, and that no
// scratch remains.
TEST(TiffWriters, ThirdPartyFilesDecodeToTheirSamples) {
    struct Case {
        const char* file;
        Pattern pattern;
        std::uint32_t channels;
        const char* sample_type;
        const char* compression;
    };
    // Each name is a key of the script's files table, paired with the pattern that regenerates
    // every sample of its 37 x 21 image.
    const Case cases[] = {
        {"u16_rgb", {Gen::UInt, 16}, 3, "UInt16", "None"},
        {"u16_rgb_planar", {Gen::UInt, 16}, 3, "UInt16", "None"},
        {"u16_rgb_tiled_planar", {Gen::UInt, 16}, 3, "UInt16", "Deflate"},
        {"u8_rgb", {Gen::UInt, 8}, 3, "UInt8", "None"},
        {"i8_grey", {Gen::Int, 8}, 1, "Int8", "None"},
        {"i16_grey", {Gen::Int, 16}, 1, "Int16", "None"},
        {"u32_grey", {Gen::UInt, 32}, 1, "UInt32", "None"},
        {"i32_grey", {Gen::Int, 32}, 1, "Int32", "None"},
        {"u64_grey", {Gen::UInt, 64}, 1, "UInt64", "None"},
        {"i64_grey", {Gen::Int, 64}, 1, "Int64", "None"},
        {"f32_rgb_tiled_planar", {Gen::Float, 32}, 3, "Float32", "None"},
        {"f16_grey_big", {Gen::Float16, 16}, 1, "Float16", "None"},
        {"f64_grey_zlib", {Gen::Float, 64}, 1, "Float64", "Deflate"},
        {"u16_grey_alpha", {Gen::UInt, 16}, 2, "UInt16", "None"},
        {"u8_rgba_assoc", {Gen::UInt, 8}, 4, "UInt8", "None"},
        {"bilevel", {Gen::Bool, 1}, 1, "UInt1", "None"},
    };
    ScratchDir folder;
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.file);
    // All files are generated in one script run before any case is decoded.
    if (!generate(folder, names)) GTEST_SKIP() << "python3 with numpy and tifffile is needed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto image = open_file(folder / (c.file + ".tif"s), folder);
        ASSERT_TRUE(image.ok()) << image.error().message();
        EXPECT_EQ((*image)->info().sample_type, c.sample_type);
        EXPECT_EQ((*image)->info().compression, c.compression);
        // 37 x 21 matches W, H in the script, so the last strip and the edge tiles are only partly
        // filled.
        expect_pattern(**image, c.pattern, 37, 21, c.channels);
    }
    EXPECT_TRUE(folder.leftovers().empty());
}

// The same samples re-encoded by libtiff's own copier in every layout,
// compression and byte order the reader must handle.
TEST(TiffWriters, ReencodedVariantsDecodeToTheSameSamples) {
    // Skips without tiffcp. The base files are generated once and re-encoded for each case.
    if (!executable(kTiffcp)) GTEST_SKIP() << "tiffcp is needed";
    struct Case {
        const char* name;
        const char* base;
        const char* options;
        Pattern pattern;
        std::uint32_t channels;
        const char* compression;
    };
    const Pattern u16{Gen::UInt, 16}, f32{Gen::Float, 32}, bit{Gen::Bool, 1};
    // tiffcp options: -c picks the compression (":2" adds the horizontal predictor, ":3" the
    // floating-point one), -r sets rows per strip, -t -w -l give tiles of that size, -8 writes
    // BigTIFF, -B big-endian, and -p separate splits the planes.
    const Case cases[] = {
        {"LZW", "u16_rgb", "-c lzw", u16, 3, "LZW"},
        {"LZW with horizontal predictor", "u16_rgb", "-c lzw:2", u16, 3, "LZW"},
        {"Deflate with predictor", "u16_rgb", "-c zip:2", u16, 3, "Deflate"},
        {"Zstandard", "u16_rgb", "-c zstd", u16, 3, "Zstandard"},
        {"PackBits", "u16_rgb", "-c packbits", u16, 3, "PackBits"},
        {"one row per strip", "u16_rgb", "-r 1", u16, 3, "None"},
        {"tiles cut by both edges", "u16_rgb", "-t -w 16 -l 16", u16, 3, "None"},
        {"BigTIFF", "u16_rgb", "-8", u16, 3, "None"},
        {"big-endian", "u16_rgb", "-B", u16, 3, "None"},
        {"big-endian BigTIFF tiles, LZW with predictor", "u16_rgb", "-8 -B -t -w 32 -l 16 -c lzw:2", u16, 3, "LZW"},
        // tiffcp changes the planar configuration of 8-bit samples only.
        {"planar strips, Deflate", "u8_rgb", "-p separate -c zip", {Gen::UInt, 8}, 3, "Deflate"},
        {"planar tiles, big-endian BigTIFF, Deflate with predictor", "u8_rgb",
         "-p separate -t -w 16 -l 16 -8 -B -c zip:2", {Gen::UInt, 8}, 3, "Deflate"},
        {"floating-point predictor", "f32_rgb", "-c zip:3", f32, 3, "Deflate"},
        {"big-endian single floats, tiled", "f32_rgb", "-B -t -w 16 -l 32", f32, 3, "None"},
        {"big-endian half floats", "f16_grey_big", "-B", {Gen::Float16, 16}, 1, "None"},
        {"big-endian signed, LZW", "i16_grey", "-B -c lzw:2", {Gen::Int, 16}, 1, "LZW"},
        {"big-endian 64-bit signed", "i64_grey", "-B", {Gen::Int, 64}, 1, "None"},
        {"Group 4 fax", "bilevel", "-c g4", bit, 1, "Group 4 fax"},
        {"Group 3 fax", "bilevel", "-c g3", bit, 1, "Group 3 fax"},
        {"1-bit tiles, PackBits", "bilevel", "-t -w 16 -l 16 -c packbits", bit, 1, "PackBits"},
    };
    ScratchDir folder;
    if (!generate(folder, {"u16_rgb", "u8_rgb", "f32_rgb", "f16_grey_big", "i16_grey", "i64_grey", "bilevel"}))
        GTEST_SKIP() << "python3 with numpy and tifffile is needed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = folder / "variant.tif";
        // Each variant overwrites variant.tif from its base file.
        ASSERT_TRUE(run(std::string(kTiffcp) + " " + c.options + " " + quoted(folder / (c.base + ".tif"s)) + " " +
                            quoted(out),
                        folder));
        auto image = open_file(out, folder);
        ASSERT_TRUE(image.ok()) << image.error().message();
        EXPECT_EQ((*image)->info().compression, c.compression);
        expect_pattern(**image, c.pattern, 37, 21, c.channels);
    }
}

// ImageMagick as a second, independent writer.
TEST(TiffWriters, ImageMagickFilesDecodeToTheSameSamples) {
    if (!executable(kConvert)) GTEST_SKIP() << "ImageMagick's convert is needed";
    ScratchDir folder;
    if (!generate(folder, {"u16_rgb"})) GTEST_SKIP() << "python3 with numpy and tifffile is needed";
    const std::string out = folder / "magick.tif";
    // convert rewrites the file with Deflate, three rows per strip and 16-bit depth; every sample
    // must survive unchanged.
    ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(folder / "u16_rgb.tif") +
                        " -compress zip -define tiff:rows-per-strip=3 -depth 16 " + quoted(out),
                    folder));
    auto image = open_file(out, folder);
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ((*image)->info().compression, "Deflate");
    expect_pattern(**image, {Gen::UInt, 16}, 37, 21, 3);
}

TEST(TiffWriters, EveryOrientationShowsSamplesInTheirDisplayedPlace) {
    // Three bases cover strips, planar float tiles and 1-bit data, each under all eight
    // orientation codes.
    if (!executable(kTiffset)) GTEST_SKIP() << "tiffset is needed";
    ScratchDir folder;
    if (!generate(folder, {"u16_rgb", "f32_rgb_tiled_planar", "bilevel"}))
        GTEST_SKIP() << "python3 with numpy and tifffile is needed";
    struct Base {
        const char* file;
        Pattern pattern;
        std::uint32_t channels;
    };
    const Base bases[] = {{"u16_rgb", {Gen::UInt, 16}, 3},
                          {"f32_rgb_tiled_planar", {Gen::Float, 32}, 3},
                          {"bilevel", {Gen::Bool, 1}, 1}};
    for (const auto& b : bases) {
        for (unsigned code = 1; code <= 8; ++code) {
            SCOPED_TRACE(b.file + " orientation "s + std::to_string(code));
            const std::string out = folder / "turned.tif";
            fs::copy_file(folder / (b.file + ".tif"s), out, fs::copy_options::overwrite_existing);
            // tiffset sets tag 274, Orientation, on a fresh copy of the base file, so the stored
            // samples stay the same and only their displayed place changes.
            ASSERT_TRUE(run(std::string(kTiffset) + " -s 274 " + std::to_string(code) + " " + quoted(out), folder));
            auto image = open_file(out, folder);
            ASSERT_TRUE(image.ok()) << image.error().message();
            // The decoder reports the code it applied, and the raster it returns is already
            // turned.
            EXPECT_EQ((*image)->info().orientation, code);
            expect_pattern(**image, b.pattern, 37, 21, b.channels, code);
        }
    }
}

// One strip larger than the staging buffer of the bulk row writes (8 MiB of
// floats, 2,048 rows of this width), in rows forwards and backwards.
TEST(TiffWriters, LongStripsFillTheRasterInBatches) {
    if (!executable(kTiffset)) GTEST_SKIP() << "tiffset is needed";
    ScratchDir folder;
    if (!generate(folder, {"u8_grey_tall"})) GTEST_SKIP() << "python3 with numpy and tifffile is needed";
    // Code 3 mirrors both rows and columns, so the strip's first row lands at the bottom,
    // reversed.
    for (unsigned code : {1u, 3u}) {
        SCOPED_TRACE(code);
        const std::string out = folder / "tall.tif";
        fs::copy_file(folder / "u8_grey_tall.tif", out, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(run(std::string(kTiffset) + " -s 274 " + std::to_string(code) + " " + quoted(out), folder));
        auto image = open_file(out, folder);
        ASSERT_TRUE(image.ok()) << image.error().message();
        // 1024 x 2600 one-byte samples in one strip; as floats this raster is larger than the
        // staging buffer described above.
        expect_pattern(**image, {Gen::UInt, 8}, 1024, 2600, 1, code);
    }
}

// JPEG data hold subsampled YCbCr; what comes out is RGB close to the input.
TEST(TiffWriters, JpegYCbCrBecomesRgb) {
    if (!executable(kTiffcp)) GTEST_SKIP() << "tiffcp is needed";
    ScratchDir folder;
    if (!generate(folder, {"smooth_rgb"})) GTEST_SKIP() << "python3 with numpy and tifffile is needed";
    // JPEG both in strips of 16 rows and in 16 x 16 tiles.
    for (const char* options : {"-c jpeg -r 16", "-c jpeg -t -w 16 -l 16"}) {
        SCOPED_TRACE(options);
        const std::string out = folder / "jpeg.tif";
        ASSERT_TRUE(run(std::string(kTiffcp) + " " + options + " " + quoted(folder / "smooth_rgb.tif") + " " +
                            quoted(out),
                        folder));
        auto image = open_file(out, folder);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const Image& im = **image;
        EXPECT_EQ(im.info().compression, "JPEG");
        EXPECT_EQ(im.info().sample_type, "UInt8");
        ASSERT_EQ(im.info().width, 48u);
        ASSERT_EQ(im.info().height, 32u);
        // JPEG is lossy, so the test bounds the worst sample error and the mean error instead of
        // requiring exact values.
        double total = 0, worst = 0;
        for (std::uint32_t y = 0; y < 32; ++y) {
            for (std::uint32_t x = 0; x < 48; ++x) {
                // smooth_rgb holds x*5 in red, y*7 in green and 100 in blue, which these
                // expectations rebuild.
                const float want[3] = {static_cast<float>(x * 5) / 255.f, static_cast<float>(y * 7) / 255.f,
                                       100 / 255.f};
                for (std::uint32_t c = 0; c < 3; ++c) {
                    const double e = std::fabs(im.raw(x, y, c) - want[c]);
                    total += e;
                    worst = std::max(worst, e);
                }
            }
        }
        EXPECT_LT(worst, 0.06);
        EXPECT_LT(total / (48 * 32 * 3), 0.01);
    }
}

TEST(TiffMetadata, TextTagsAndDescriptionLinesBecomeFields) {
    ScratchDir folder;
    const std::string path = folder / "tags.tif";
    // The description's lines split on CR LF or LF. KEY=VALUE lines become fields with key and
    // value trimmed. A 64-character key is kept while a 65-character one is dropped, and a line
    // without '=' adds nothing.
    const std::string description = "Stacked frame\r\nBAYERPAT=GRBG\r\n XBAYROFF = 1 \n" + std::string(64, 'K') +
                                    "=kept\n" + std::string(65, 'L') + "=dropped\nno pair here\n";
    // Tags 270 description, 306 date and time, 305 software, 315 artist, 271 make and 272 model.
    // The make ends in a byte that is not valid UTF-8.
    write_bytes(path, image(4, 2, 8, 1, 1, std::string(8, '\0'))
                          .ascii(270, description)
                          .ascii(306, "2024:07:30 22:44:36")
                          .ascii(305, "Capture 2.1")
                          .ascii(315, "A. Observer")
                          .ascii(271, "Maker\xff")
                          .ascii(272, "Cam 2")
                          .build());
    auto image = open_file(path, folder);
    ASSERT_TRUE(image.ok()) << image.error().message();
    const auto& m = (*image)->info().metadata;
    // The date becomes DATE-OBS, the model INSTRUME and the artist Observer. The invalid make byte
    // is replaced by U+FFFD.
    const std::map<std::string, std::string> want = {
        {"BAYERPAT", "GRBG"},
        {"Camera make", "Maker\xEF\xBF\xBD"},
        {"DATE-OBS", "2024:07:30 22:44:36"},
        {"Description", description.substr(0, description.size() - 1)},  // cleaned: trimmed
        {"INSTRUME", "Cam 2"},
        {std::string(64, 'K'), "kept"},
        {"Observer", "A. Observer"},
        {"Software", "Capture 2.1"},
        {"XBAYROFF", "1"},
    };
    EXPECT_EQ(m.fields, want);
    // GRBG shifted by one column is RGGB, and a pattern makes it colour.
    EXPECT_EQ(m.bayer, "RGGB");
    EXPECT_EQ((*image)->info().channels, 3u);
}

TEST(TiffMetadata, IccProfileKeepsItsBytesAndRepliesInBase64) {
    struct Case {
        std::string bytes;
        const char* want;
    };
    // Together the cases cover every Base64 padding length, plus bytes above 0x7F and a zero byte.
    const Case cases[] = {
        {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcde", "YWJjZGU="}, {"\xff\xfe\x00"s, "//4A"}};
    ScratchDir folder;
    const std::string path = folder / "icc.tif";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        write_bytes(path, image(1, 1, 8, 1, 1, "x").bytes(34675, c.bytes).build());
        // probe alone already reads the profile, and its JSON form carries it as standard Base64.
        auto info = probe(path);
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->icc_profile, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(nlohmann::json(*info)["icc_profile"], c.want);
    }
    write_bytes(path, image(1, 1, 8, 1, 1, "x").build());
    auto info = probe(path);
    ASSERT_TRUE(info.ok());
    // Without tag 34675 the profile is absent, not an empty vector.
    EXPECT_FALSE(info->icc_profile.has_value());
}

TEST(TiffMetadata, AlphaAndMultiPageWarnings) {
    const std::string alpha = "Alpha is retained in the decoded raster; the viewer displays the color channels.";
    const std::string pages = "Displaying the first image in this multi-page TIFF.";
    ScratchDir folder;
    const std::string path = folder / "alpha.tif";
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t source_channels, channels;
        bool associated;
        float alpha;
    };
    // Tag 338 is ExtraSamples: 1 means associated alpha, 2 unassociated. Alpha stays as the last
    // source channel while the displayed channel count drops by one. The 16-bit case reads "cd"
    // little-endian as 0x6463.
    const Case cases[] = {
        {"RGBA, associated", image(1, 1, 8, 4, 2, "abcd").shorts(338, {1}).build(), 4, 3, true, 'd' / 255.f},
        {"RGBA, unassociated", image(1, 1, 8, 4, 2, "abcd").shorts(338, {2}).build(), 4, 3, false, 'd' / 255.f},
        {"grey and alpha", image(1, 1, 16, 2, 1, "abcd").shorts(338, {2}).build(), 2, 1, false, 0x6463 / 65535.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path, c.bytes);
        auto image = open_file(path, folder);
        ASSERT_TRUE(image.ok()) << image.error().message();
        const ImageInfo& info = (*image)->info();
        EXPECT_EQ(info.source_channels, c.source_channels);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.alpha_associated, c.associated);
        EXPECT_EQ(info.warnings, std::vector<std::string>{alpha});
        EXPECT_EQ((*image)->raw(0, 0, c.source_channels - 1), c.alpha);
    }
    // Only the multi-page check needs the script; the alpha cases have already run.
    if (!generate(folder, {"multipage"})) GTEST_SKIP() << "python3 with numpy and tifffile is needed";
    auto image = open_file(folder / "multipage.tif", folder);
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ((*image)->info().warnings, std::vector<std::string>{pages});
    // Only the first page is decoded.
    expect_pattern(**image, {Gen::UInt, 8}, 37, 21, 1);
}

// The colour-filter pattern is stated for the stored raster; the open
// pipeline turns it with the orientation the decoder reports.
TEST(TiffOpen, ColourFilterPatternFollowsTheOrientation) {
    struct Case {
        std::uint32_t w, h;
        unsigned orientation;
        const char* want;
    };
    // RGGB at 4 x 2 under code 3 flips both axes and becomes BGGR, while at 3 x 3 the flips land
    // back on RGGB. Code 6 swaps the axes and gives GRBG.
    const Case cases[] = {{4, 2, 1, "RGGB"}, {4, 2, 3, "BGGR"}, {3, 3, 3, "RGGB"}, {4, 2, 6, "GRBG"}};
    ScratchDir folder;
    const std::string path = folder / "cfa.tif";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        // Every sample is 0x1010; only the pattern and the orientation matter here.
        write_bytes(path, image(c.w, c.h, 16, 1, 1, std::string(c.w * c.h * 2, '\x10'))
                              .ascii(270, "BAYERPAT=RGGB")
                              .shorts(274, {c.orientation})
                              .build());
        auto image = open_file(path, folder);
        ASSERT_TRUE(image.ok()) << image.error().message();
        EXPECT_EQ((*image)->info().metadata.bayer, c.want);
    }
}

TEST(TiffProbe, DescribesFromTagsAlone) {
    ScratchDir folder;
    const std::string path = folder / "probe.tif";
    // A 5 x 3 RGB image with orientation 6 and a compression tag claiming LZW over zero-filled
    // data.
    const std::string bytes = image(5, 3, 16, 3, 2, std::string(90, '\0')).shorts(274, {6}).shorts(259, {5}).build();
    write_bytes(path, bytes);
    // Through the format dispatch, as the catalog calls it.
    auto info = decode::probe(path);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->format, "TIFF");
    // Width and height are already swapped for orientation 6.
    EXPECT_EQ(info->width, 3u);
    EXPECT_EQ(info->height, 5u);
    EXPECT_EQ(info->orientation, 6);
    EXPECT_EQ(info->channels, 3u);
    EXPECT_EQ(info->sample_type, "UInt16");
    EXPECT_EQ(info->compression, "LZW");  // the data are not LZW: nothing is decoded
    EXPECT_EQ(info->file_bytes, bytes.size());
    // probe fills in no content hash.
    EXPECT_TRUE(info->hash.empty());
}

TEST(TiffDecode, CancelledBeforeTheFirstChunk) {
    ScratchDir folder;
    const std::string path = folder / "cancel.tif";
    write_bytes(path, image(2, 2, 8, 1, 1, "abcd").build());
    // The flag is set before decoding starts, so decode must stop with Cancelled before reading
    // any strip and must leave no scratch file.
    CancelFlag flag{};
    flag.value = 1;
    // Calls the TIFF decoder directly rather than the open pipeline.
    auto image = decode(path, folder.scratch(), flag);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().message(), "Cancelled");
    EXPECT_TRUE(folder.leftovers().empty());
}

// Resets the peak resident memory of the process; false where Linux does
// not allow it.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return clear.good();
}

// "VmHWM" (peak) or "VmRSS" (now) of this process, in MiB.
double rss_mib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // Lines read like "VmHWM:   1234 kB". strtod skips the spaces and stops at the unit, and the
    // kB value is divided by 1024.
    while (std::getline(status, line))
        if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    // Returns 0 when the key is absent.
    return 0;
}

// Files that lie or that the viewer cannot show: each ends with its message,
// without touching the memory its header claims, says nothing on stderr
// (libtiff reports to this handle only) and leaves no scratch file behind.
TEST(TiffHostile, EachEndsWithItsMessage) {
    // A valid 16 x 16 one-strip image, which the truncation cases cut short.
    const std::string valid = image(16, 16, 8, 1, 1, std::string(256, '\x42')).build();
    // A planar RGBA image one pixel wide with a row per strip: 2^31 strips.
    const std::string two_pow_31_strips = TiffBuilder(true)
                                              .longs(256, {1})
                                              .longs(257, {1u << 29})
                                              .shorts(258, {8, 8, 8, 8})
                                              .shorts(262, {2})
                                              .shorts(277, {4})
                                              .longs(278, {1})
                                              .shorts(284, {2})
                                              .shorts(338, {2})
                                              .raw(273, kLong8, 1ull << 31, le(64, 8))
                                              .raw(279, kLong8, 1ull << 31, le(64, 8))
                                              .build();
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // the start of the failure's message
        bool probe_ok;        // the header alone is acceptable
    };
    // probe_ok is true where only the data are bad, since probe reads tags alone. Directory, tag,
    // colour-space and sample-size faults fail both calls, and the test then requires the same
    // message from each.
    const Case cases[] = {
        {"header only", "II*\0\x08\0\0\0"s, "Cannot open the TIFF file: ", false},
        {"directory cut off", valid.substr(0, 20), "Cannot open the TIFF file: ", false},
        {"strip data cut off", valid.substr(0, valid.size() - 100), "Cannot decode TIFF strip 0: ", true},
        {"strip offset past the end", image(16, 16, 8, 1, 1, "").longs(273, {1u << 30}).longs(279, {256}).build(),
         "Cannot decode TIFF strip 0: ", true},
        {"a billion pixels claimed by a few bytes",
         image(40000, 25000, 8, 1, 1, "tiny").longs(278, {25000}).build(), "Cannot decode TIFF strip 0: ", true},
        // (libtiff cuts a single uncompressed strip into rows by itself.)
        {"a row of 300 million pixels", image(300'000'000, 1, 8, 1, 1, "tiny").build(),
         "Cannot decode TIFF strip 0: ", true},
        {"one compressed strip of 2 GB", image(40000, 25000, 16, 1, 1, "tiny").shorts(259, {5}).build(),
         "A TIFF strip or tile exceeds the 1 GiB decoding limit", true},
        {"2^31 strips declared", two_pow_31_strips, "Cannot open the TIFF file: ", false},
        {"fewer strips than rows need", image(16, 16, 8, 1, 1, std::string(64, 'x')).longs(278, {4}).build(),
         "The data of TIFF strip 1 end early", true},
        {"byte count shorter than the strip",
         image(16, 16, 8, 1, 1, "")
             .longs(278, {8})
             .chunks({std::string(128, 'x'), std::string(128, 'y')})
             .longs(279, {128, 100})
             .build(),
         "The data of TIFF strip 1 end early", true},
        {"zero tile width",
         image(16, 16, 8, 1, 1, "")
             .erase(278)
             .longs(322, {0})
             .longs(323, {16})
             .chunks({std::string(256, 'x')}, true)
             .build(),
         "Cannot open the TIFF file: ", false},
        {"corrupt LZW data", image(16, 16, 8, 1, 1, std::string(40, '\xff')).shorts(259, {5}).build(),
         "Cannot decode TIFF strip 0: ", true},
        {"unknown compression", image(16, 16, 8, 1, 1, std::string(256, 'x')).shorts(259, {12345}).build(),
         "Cannot decode TIFF strip 0: ", true},
        {"ICC profile over 16 MiB", image(1, 1, 8, 1, 1, "x").bytes(34675, std::string((16u << 20) + 1, 'p')).build(),
         "A TIFF tag value exceeds the 16 MiB limit", false},
        {"palette", image(2, 1, 8, 1, 3, "ab").shorts(320, std::vector<std::uint32_t>(768, 0)).build(),
         "Unsupported TIFF color space: palette, 1 sample of 8 bits", false},
        {"CMYK", image(1, 1, 8, 4, 5, "abcd").build(), "Unsupported TIFF color space: CMYK, 4 samples of 8 bits",
         false},
        {"RGB of five samples", image(1, 1, 8, 5, 2, "abcde").build(),
         "Unsupported TIFF color space: RGB, 5 samples of 8 bits", false},
        {"16-bit YCbCr", image(1, 1, 16, 3, 6, "abcdef").build(),
         "Unsupported TIFF color space: YCbCr, 3 samples of 16 bits", false},
        {"12-bit grey", image(2, 1, 12, 1, 1, "abc").build(), "Unsupported TIFF sample size: UInt12", false},
        {"4-bit signed grey", image(2, 1, 4, 1, 1, "a", 2).build(), "Unsupported TIFF sample size: Int4", false},
        {"24-bit floats", image(1, 1, 24, 1, 1, "abc", 3).build(), "Unsupported TIFF sample size: Float24", false},
        {"4-bit RGB", image(2, 1, 4, 3, 2, "abc").build(), "Packed color TIFF samples are unsupported", false},
        {"void samples", image(1, 1, 8, 1, 1, "a", 4).build(), "Unsupported TIFF sample format 4", false},
        {"complex integer samples", image(1, 1, 16, 1, 1, "ab", 5).build(), "Unsupported TIFF sample format 5", false},
        // Beyond the values TIFF defines, libtiff refuses the directory itself.
        {"sample format 7", image(1, 1, 8, 1, 1, "a", 7).build(), "Cannot open the TIFF file: ", false},
        {"orientation 9", image(2, 1, 8, 1, 1, "ab").shorts(274, {9}).build(), "Invalid TIFF orientation", true},
        {"orientation 0", image(2, 1, 8, 1, 1, "ab").shorts(274, {0}).build(), "Invalid TIFF orientation", true},
        {"empty image", image(0, 5, 8, 1, 1, "").build(), "Cannot open the TIFF file: ", false},
    };
    ScratchDir folder;
    const std::string path = folder / "hostile.tif";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path, c.bytes);
        // Peak memory is reset before each case; where the reset is refused, the memory check is
        // skipped.
        const bool measured = reset_peak_rss();
        const double resident = rss_mib("VmRSS");
        ::testing::internal::CaptureStderr();
        auto image = open_file(path, folder);
        // Both the open pipeline and probe run while stderr is captured, so neither may print.
        auto info = decode::probe(path);
        const std::string said = ::testing::internal::GetCapturedStderr();
        if (measured) {
            // The peak may grow by less than 128 MiB over the resident size before the case, far
            // below what the headers claim, such as 40000 x 25000 bytes.
            EXPECT_LT(rss_mib("VmHWM") - resident, 128.0);
        }
        ASSERT_FALSE(image.ok());
        // Only the start of the message is fixed; libtiff's own detail may follow it.
        EXPECT_TRUE(image.error().message().starts_with(c.message)) << image.error().message();
        EXPECT_GT(image.error().message().size(), std::strlen(c.message) - 1);
        EXPECT_EQ(info.ok(), c.probe_ok) << (info.ok() ? "" : info.error().message());
        // Where probe is expected to fail too, it must fail with the same message as the full
        // open.
        if (!info.ok() && !c.probe_ok) {
            EXPECT_EQ(info.error().message(), image.error().message());
        }
        EXPECT_EQ(said, "");
        EXPECT_TRUE(folder.leftovers().empty());
    }
}

}  // namespace
}  // namespace sorvel::decode::tiff
