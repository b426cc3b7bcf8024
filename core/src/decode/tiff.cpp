/*
 * Decodes the first directory of a TIFF file into a float raster through libtiff. describe reads
 * the tags into a Plan and an ImageInfo and refuses unsupported colour types, sample formats and
 * depths. It re-reads the raw directory for values libtiff would replace with defaults. decode
 * checks the strip or tile layout against libtiff's own sizes, then reads each chunk, converts its
 * samples to floats and places each pixel under the stored orientation. Whole strips are written
 * through a staging buffer when rows stay rows; otherwise pixels go straight into the writer's
 * mapping. YCbCr that the codec did not convert is turned into RGB at the end.
 */
#include "tiff.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "../tiff_file.h"
#include "../utf8.h"

namespace sorvel::decode::tiff {
namespace {

// Reads until `n` bytes are in or the file ends; -1 on failure.
tmsize_t read_at(const Fd& fd, void* out, std::size_t n, std::uint64_t at) {
    // Any read failure collapses to -1; a short count means the file ended first.
    auto read = read_full_at(fd, {static_cast<std::byte*>(out), n}, at);
    return read.ok() ? static_cast<tmsize_t>(*read) : -1;
}

// The first value of a SHORT or LONG tag of the current directory as the
// file stores it. libtiff drops values it thinks invalid (an orientation of
// 9, a sample format of 7) and substitutes its default, but those files
// must be refused, not shown as something else.
std::optional<std::uint32_t> stored_value(const TiffFile& r, std::uint16_t tag) {
    TIFF* t = r.get();
    // Both flags set the field widths and byte order of the raw directory read below.
    const bool big = TIFFIsBigTIFF(t) != 0;
    const bool big_endian = TIFFIsBigEndian(t) != 0;
    const Fd& fd = r.fd();
    // Assembles an integer from `bytes` bytes in the file's byte order. For example, bytes 01 02
    // read as 0x0201 little-endian and as 0x0102 big-endian.
    auto number = [&](const unsigned char* p, unsigned bytes) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i)
            v |= std::uint64_t{p[i]} << (8 * (big_endian ? bytes - 1 - i : i));
        return v;
    };
    // A directory is an entry count (2 bytes, or 8 in BigTIFF) followed by entries. Each entry
    // holds tag (2), type (2), value count (4 or 8) and a value or offset field (4 or 8).
    const std::uint64_t dir = TIFFCurrentDirOffset(t);
    const unsigned count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12, inline_bytes = big ? 8 : 4;
    std::array<unsigned char, 8> raw{};
    if (read_at(fd, raw.data(), count_bytes, dir) != static_cast<tmsize_t>(count_bytes)) return std::nullopt;
    // The cap bounds the allocation even when a BigTIFF count field holds a huge number: at most
    // 65535 x 20 bytes.
    const std::uint64_t count = std::min<std::uint64_t>(number(raw.data(), count_bytes), 65535);
    std::vector<unsigned char> entries(count * entry_bytes);
    // An unreadable directory gives nullopt, and the callers then apply their default.
    if (read_at(fd, entries.data(), entries.size(), dir + count_bytes) != static_cast<tmsize_t>(entries.size()))
        return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* e = entries.data() + i * entry_bytes;
        if (number(e, 2) != tag) continue;
        const std::uint64_t type = number(e + 2, 2);
        const std::uint64_t n = number(e + 4, big ? 8 : 4);
        // Only SHORT and LONG are read; any other type, or a zero count, gives nullopt.
        const unsigned size = type == TIFF_SHORT ? 2 : type == TIFF_LONG ? 4 : 0;
        if (size == 0 || n == 0) return std::nullopt;
        const unsigned char* field = e + (big ? 12 : 8);
        std::array<unsigned char, 4> value{};
        // The values sit inside the entry when all of them fit the field. Classic TIFF's 4 bytes
        // hold two SHORTs or one LONG; otherwise the field is an offset and only the first value
        // is fetched from there.
        if (n <= inline_bytes / size) {
            std::memcpy(value.data(), field, size);
        } else if (read_at(fd, value.data(), size, number(field, inline_bytes)) != size) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(number(value.data(), size));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// What the tags say.

enum class Kind { UInt, Int, Float };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::UInt: return "UInt";
        case Kind::Int: return "Int";
        case Kind::Float: return "Float";
    }
    return "";
}

// The stored image as the decoder needs it, beside the ImageInfo.
struct Plan {
    // The stored width and height are left at 0 when the tags are absent, and chunk_layout then
    // refuses a zero strip or tile size.
    std::uint32_t width = 0, height = 0;  // stored, before orientation
    std::uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t compression = COMPRESSION_NONE;
    // This holds the raw stored value, so probe can report an out-of-range orientation that decode
    // later refuses.
    std::uint32_t orientation = ORIENTATION_TOPLEFT;  // as stored, possibly invalid
    Kind kind = Kind::UInt;
    // Set for YCbCr files, whose samples need conversion or codec handling before display.
    bool ycbcr = false;
};

struct Described {
    ImageInfo info;
    Plan plan;
};

std::string photometric_name(std::uint16_t p) {
    switch (p) {
        case PHOTOMETRIC_MINISWHITE: return "grey (white is zero)";
        case PHOTOMETRIC_MINISBLACK: return "grey";
        case PHOTOMETRIC_RGB: return "RGB";
        case PHOTOMETRIC_PALETTE: return "palette";
        case PHOTOMETRIC_MASK: return "transparency mask";
        case PHOTOMETRIC_SEPARATED: return "CMYK";
        case PHOTOMETRIC_YCBCR: return "YCbCr";
        case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
        case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
        case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
        case PHOTOMETRIC_CFA: return "colour filter array";
        case PHOTOMETRIC_LOGL: return "LogL";
        case PHOTOMETRIC_LOGLUV: return "LogLuv";
        case 34892: return "linear raw";
        default: return "photometric interpretation " + std::to_string(p);
    }
}

// "RGB, 4 samples of 8 bits"
std::string colour_type_name(std::uint16_t photometric, std::uint16_t samples, std::uint16_t bits) {
    return photometric_name(photometric) + ", " + std::to_string(samples) +
           (samples == 1 ? " sample" : " samples") + " of " + std::to_string(bits) + " bits";
}

// Source channels of the accepted colour types: grey (either polarity) and
// RGB, each with an optional alpha, and 8-bit YCbCr.
std::optional<std::uint32_t> source_channels(std::uint16_t photometric, std::uint16_t samples,
                                             std::uint16_t bits) {
    // Two grey samples and four RGB samples mean a trailing alpha. YCbCr is accepted only as three
    // 8-bit samples, and every other combination is refused by describe.
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            if (samples == 1 || samples == 2) return samples;
            break;
        case PHOTOMETRIC_RGB:
            if (samples == 3 || samples == 4) return samples;
            break;
        case PHOTOMETRIC_YCBCR:
            if (samples == 3 && bits == 8) return 3;
            break;
        default: break;
    }
    return std::nullopt;
}

// Packed depths (1, 2, 4) are unsigned only; float starts at 16 bits.
bool depth_accepted(Kind kind, std::uint16_t bits) {
    switch (kind) {
        case Kind::UInt:
            return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 32 || bits == 64;
        case Kind::Int: return bits == 8 || bits == 16 || bits == 32 || bits == 64;
        case Kind::Float: return bits == 16 || bits == 32 || bits == 64;
    }
    return false;
}

const char* compression_name(std::uint16_t c) {
    switch (c) {
        case COMPRESSION_NONE: return "None";
        case COMPRESSION_CCITTRLE: return "CCITT";
        case COMPRESSION_CCITTFAX3: return "Group 3 fax";
        case COMPRESSION_CCITTFAX4: return "Group 4 fax";
        case COMPRESSION_LZW: return "LZW";
        case COMPRESSION_JPEG: return "JPEG";
        // Both Deflate codes are reported under the same name.
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return "Deflate";
        case COMPRESSION_PACKBITS: return "PackBits";
        case COMPRESSION_ZSTD: return "Zstandard";
        case COMPRESSION_WEBP: return "WebP";
        default: return "Other";
    }
}

Error tag_too_large() { return Error("A TIFF tag value exceeds the 16 MiB limit"); }

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Capture programs write keywords such as BAYERPAT=RGGB into the
// description, one per line; they become fields like any header card.
void insert_description_lines(metadata::Metadata& m) {
    const std::string* found = m.find("Description");
    if (!found) return;
    const std::string text = *found;  // insert() may rehang the map
    std::size_t start = 0;
    // The loop is bounded by kMaxDescriptionLines. A line without '=' is skipped, as is a key
    // longer than kMaxDescriptionKeyBytes. For example, "A=1\r\nB = x" inserts A as "1" and B as
    // "x".
    for (std::size_t line = 0; line < kMaxDescriptionLines && start <= text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view l(text.data() + start, end - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (const std::size_t eq = l.find('='); eq != std::string_view::npos) {
            const std::string_view key = trim(l.substr(0, eq));
            if (key.size() <= kMaxDescriptionKeyBytes) m.insert(std::string(key), trim(l.substr(eq + 1)));
        }
        // The last line has no terminator, so the loop stops here instead of stepping past the
        // end.
        if (end == text.size()) break;
        start = end + 1;
    }
}

Result<Described> describe(const TiffFile& r) {
    TIFF* t = r.get();
    Plan p;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
    // A missing photometric tag is inferred from the sample count: three or more means RGB,
    // otherwise grey.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p.photometric))
        p.photometric = p.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &p.compression);

    const auto channels = source_channels(p.photometric, p.samples, p.bits);
    if (!channels)
        return Error("Unsupported TIFF color space: " + colour_type_name(p.photometric, p.samples, p.bits));
    p.ycbcr = p.photometric == PHOTOMETRIC_YCBCR;

    // Read raw so that an unknown format such as 7 is refused rather than silently decoded as
    // unsigned. An absent tag means unsigned.
    const std::uint32_t format = stored_value(r, TIFFTAG_SAMPLEFORMAT).value_or(SAMPLEFORMAT_UINT);
    switch (format) {
        case SAMPLEFORMAT_UINT: p.kind = Kind::UInt; break;
        case SAMPLEFORMAT_INT: p.kind = Kind::Int; break;
        case SAMPLEFORMAT_IEEEFP: p.kind = Kind::Float; break;
        default: return Error("Unsupported TIFF sample format " + std::to_string(format));
    }
    // Sub-byte samples are allowed only with one sample per pixel, so grey with alpha at 4 bits is
    // refused too.
    if (p.bits < 8 && p.samples > 1) return Error("Packed color TIFF samples are unsupported");
    // For example, "UInt16" or "Float32", which is also the name shown in the refusal below.
    const std::string sample_type = kind_name(p.kind) + std::to_string(p.bits);
    if (!depth_accepted(p.kind, p.bits)) return Error("Unsupported TIFF sample size: " + sample_type);

    p.orientation = stored_value(r, TIFFTAG_ORIENTATION).value_or(ORIENTATION_TOPLEFT);
    const bool swapped = p.orientation >= 5 && p.orientation <= 8;
    // Codes 5-8 turn the raster a quarter turn, so the displayed width is the stored height.
    SORVEL_TRY(ImageInfo info, ImageInfo::create(swapped ? p.height : p.width, swapped ? p.width : p.height,
                                                 *channels, "TIFF", sample_type));
    // The stored value is kept even when invalid, clamped to 16 bits. Only decode refuses codes
    // outside 1-8.
    info.orientation = static_cast<std::uint16_t>(std::min<std::uint32_t>(p.orientation, 0xFFFF));
    info.compression = compression_name(p.compression);

    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    // Only the first extra sample decides whether alpha is associated.
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0 && extra)
        info.alpha_associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;

    std::uint32_t icc_bytes = 0;
    void* icc = nullptr;
    // An embedded profile larger than kMaxTagBytes refuses the whole file instead of being
    // dropped.
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_bytes, &icc) && icc) {
        if (icc_bytes > kMaxTagBytes) return tag_too_large();
        const auto* bytes = static_cast<const std::uint8_t*>(icc);
        info.icc_profile.emplace(bytes, bytes + icc_bytes);
    }

    static constexpr std::pair<ttag_t, const char*> kTextTags[] = {
        {TIFFTAG_IMAGEDESCRIPTION, "Description"}, {TIFFTAG_DATETIME, "DATE-OBS"},
        {TIFFTAG_SOFTWARE, "Software"},            {TIFFTAG_ARTIST, "Observer"},
        {TIFFTAG_MAKE, "Camera make"},             {TIFFTAG_MODEL, "INSTRUME"},
    };
    for (const auto& [tag, name] : kTextTags) {
        const char* text = nullptr;
        if (!TIFFGetField(t, tag, &text) || !text) continue;
        // Scans at most one byte past the limit, so an over-long or unterminated value is detected
        // without reading further.
        const std::size_t n = ::strnlen(text, kMaxTagBytes + 1);
        if (n > kMaxTagBytes) return tag_too_large();
        info.metadata.insert(name, utf8::replace_invalid(std::string_view(text, n)));
    }
    // Runs after the text tags are in, so that keyword lines in the description become fields.
    insert_description_lines(info.metadata);

    // Only the first directory is decoded; further pages produce a warning.
    if (!TIFFLastDirectory(t)) info.warnings.push_back("Displaying the first image in this multi-page TIFF.");
    if (*channels == 2 || *channels == 4)
        info.warnings.push_back("Alpha is retained in the decoded raster; the viewer displays the color channels.");
    return Described{std::move(info), p};
}

// ---------------------------------------------------------------------------
// Samples to floats.

template <class T>
T load(const std::byte* p) {
    // Copying instead of casting the pointer allows unaligned sample positions inside a chunk.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts n samples read every `src_step` bytes into floats written every
// `dst_step` floats.
using RunFn = void (*)(const std::byte* src, std::size_t src_step, float* dst, std::ptrdiff_t dst_step,
                       std::size_t n);

// Unsigned v -> v / (2^b - 1). Signed samples arrive with their sign bit
// flipped, which is v + 2^(b-1) exactly.
template <class U, bool kSigned>
void run_integer(const std::byte* src, std::size_t src_step, float* dst, std::ptrdiff_t dst_step,
                 std::size_t n) {
    // For signed samples, XOR with the sign bit maps two's-complement order onto unsigned order.
    // For 8 bits, -128 becomes 0 (0.0), 0 becomes 128 (about 0.502), and 127 becomes 255 (1.0).
    constexpr U flip = kSigned ? U(U(1) << (8 * sizeof(U) - 1)) : U(0);
    if constexpr (sizeof(U) <= 2) {
        // Operands exact in single precision: one correctly rounded division.
        constexpr float max = static_cast<float>(std::numeric_limits<U>::max());
        if (src_step == sizeof(U) && dst_step == 1) {
            // The common case, kept apart so that it vectorises.
            for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(load<U>(src + i * sizeof(U)) ^ flip) / max;
            return;
        }
        for (std::size_t i = 0; i < n; ++i)
            dst[static_cast<std::ptrdiff_t>(i) * dst_step] =
                static_cast<float>(load<U>(src + i * src_step) ^ flip) / max;
    } else {
        // Wider integers are divided in double. A 64-bit value beyond 2^53 is rounded when it
        // becomes a double.
        constexpr double max = static_cast<double>(std::numeric_limits<U>::max());
        for (std::size_t i = 0; i < n; ++i)
            dst[static_cast<std::ptrdiff_t>(i) * dst_step] =
                static_cast<float>(static_cast<double>(load<U>(src + i * src_step) ^ flip) / max);
    }
}

// The exponent bias moves from 15 to 127, hence the 112. For example, 0x3C00 has exponent 15 and
// mantissa 0, which gives 127 << 23 = 1.0f. Subnormal halves are mantissa x 2^-24, and exponent 31
// keeps infinity or the NaN payload.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
    if (exponent == 0) {
        const float v = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -v : v;
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

void run_f16(const std::byte* src, std::size_t src_step, float* dst, std::ptrdiff_t dst_step, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        dst[static_cast<std::ptrdiff_t>(i) * dst_step] = half_to_float(load<std::uint16_t>(src + i * src_step));
}

void run_f32(const std::byte* src, std::size_t src_step, float* dst, std::ptrdiff_t dst_step, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        dst[static_cast<std::ptrdiff_t>(i) * dst_step] = load<float>(src + i * src_step);
}

void run_f64(const std::byte* src, std::size_t src_step, float* dst, std::ptrdiff_t dst_step, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        dst[static_cast<std::ptrdiff_t>(i) * dst_step] = static_cast<float>(load<double>(src + i * src_step));
}

// Null for packed samples (below 8 bits), which unpack_run handles.
RunFn run_for(Kind kind, std::uint16_t bits) {
    switch (kind) {
        case Kind::UInt:
            switch (bits) {
                case 8: return run_integer<std::uint8_t, false>;
                case 16: return run_integer<std::uint16_t, false>;
                case 32: return run_integer<std::uint32_t, false>;
                case 64: return run_integer<std::uint64_t, false>;
                default: return nullptr;
            }
        case Kind::Int:
            switch (bits) {
                case 8: return run_integer<std::uint8_t, true>;
                case 16: return run_integer<std::uint16_t, true>;
                case 32: return run_integer<std::uint32_t, true>;
                case 64: return run_integer<std::uint64_t, true>;
                default: return nullptr;
            }
        case Kind::Float:
            switch (bits) {
                case 16: return run_f16;
                case 32: return run_f32;
                case 64: return run_f64;
                default: return nullptr;
            }
    }
    return nullptr;
}

// Packed grey samples of a row that starts on a byte boundary, most
// significant bits first: samples [first, first + n).
void unpack_run(const std::byte* row, std::uint64_t first, unsigned bits, float* dst, std::ptrdiff_t dst_step,
                std::size_t n) {
    // The accepted depths divide 8, so a sample never straddles a byte. For example, bits = 2 and
    // sample 5 gives bit 10: byte 1, shift 8 - 2 - 2 = 4, and value/3 gives 0, 1/3, 2/3 or 1.
    const unsigned mask = (1u << bits) - 1;
    const float max = static_cast<float>(mask);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bit = (first + i) * bits;
        const auto byte = static_cast<unsigned>(row[bit / 8]);
        const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
        dst[static_cast<std::ptrdiff_t>(i) * dst_step] = static_cast<float>((byte >> shift) & mask) / max;
    }
}

// ---------------------------------------------------------------------------
// Where samples land.

// Stored pixel (sx, sy) of a W x H raster to its displayed place under a
// TIFF orientation code (1-8); the displayed width is H for codes 5-8.
struct Placement {
    unsigned code = 1;
    std::uint64_t w = 0, h = 0, displayed_width = 0;

    // For example, code 6 with stored 4 x 3 gives displayed width 3. Stored (0,0) maps to (2,0),
    // index 2, and stored (1,0) maps to (2,1), index 5; the difference of 3 is what step()
    // returns.
    std::uint64_t pixel(std::uint64_t sx, std::uint64_t sy) const {
        std::uint64_t dx = sx, dy = sy;
        switch (code) {
            case 2: dx = w - 1 - sx; break;
            case 3: dx = w - 1 - sx, dy = h - 1 - sy; break;
            case 4: dy = h - 1 - sy; break;
            case 5: dx = sy, dy = sx; break;
            case 6: dx = h - 1 - sy, dy = sx; break;
            case 7: dx = h - 1 - sy, dy = w - 1 - sx; break;
            case 8: dx = sy, dy = w - 1 - sx; break;
            default: break;
        }
        return dy * displayed_width + dx;
    }
    // Pixels between the places of (sx, sy) and (sx + 1, sy).
    std::ptrdiff_t step() const {
        const auto wd = static_cast<std::ptrdiff_t>(displayed_width);
        switch (code) {
            case 2:
            case 3: return -1;
            case 5:
            case 6: return wd;
            case 7:
            case 8: return -wd;
            default: return 1;
        }
    }
    // Codes 1-4 keep each stored row as one displayed row, possibly mirrored; codes 3 and 4 also
    // reverse the row order.
    bool rows_stay_rows() const { return code <= 4; }
    bool rows_reversed() const { return code == 3 || code == 4; }
};

// Strips or tiles, their size in decoded bytes, and how they cover the
// stored image.
struct Layout {
    // Tiles are always decoded at full chunk size, while a final strip decodes only its valid
    // rows.
    bool tiled = false;
    std::uint32_t chunk_w = 0, chunk_h = 0;
    std::uint64_t across = 0, down = 0, count = 0;
    std::uint32_t planes = 1;          // samples per pixel when planar, else 1
    std::uint32_t chunk_samples = 1;   // samples per pixel inside a chunk
    std::uint32_t sub_h = 1, sub_v = 1;  // YCbCr subsampling still to undo
    std::uint64_t chunk_bytes = 0;     // one full chunk

    // Decoded bytes of a chunk holding `rows` rows.
    std::uint64_t bytes_for_rows(std::uint64_t rows, std::uint16_t bits) const {
        if (sub_h > 1 || sub_v > 1) {
            const std::uint64_t blocks = (chunk_w + sub_h - 1) / sub_h * ((rows + sub_v - 1) / sub_v);
            return blocks * (sub_h * sub_v + 2);
        }
        return (std::uint64_t{chunk_w} * chunk_samples * bits + 7) / 8 * rows;
    }
};

Error chunk_limit() { return Error("A TIFF strip or tile exceeds the 1 GiB decoding limit"); }

Result<Layout> chunk_layout(const TiffFile& r, const Plan& p, bool planar, bool subsampled) {
    TIFF* t = r.get();
    Layout l;
    l.tiled = TIFFIsTiled(t) != 0;
    if (l.tiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &l.chunk_w);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &l.chunk_h);
    } else {
        std::uint32_t rows_per_strip = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        l.chunk_w = p.width;
        // Strips span the full width. A rows-per-strip larger than the image is capped at the
        // image height.
        l.chunk_h = std::min(rows_per_strip, p.height);
    }
    // Also keeps the divisions below away from zero.
    if (l.chunk_w == 0 || l.chunk_h == 0) return Error("Invalid TIFF strip or tile size");
    l.across = (std::uint64_t{p.width} + l.chunk_w - 1) / l.chunk_w;
    l.down = (std::uint64_t{p.height} + l.chunk_h - 1) / l.chunk_h;
    // Refuses grids with more positions than a 32-bit count holds.
    if (l.across * l.down > std::numeric_limits<std::uint32_t>::max()) return Error("Too many TIFF chunks");
    l.planes = planar ? p.samples : 1;
    l.chunk_samples = planar ? 1 : p.samples;
    // Planar files repeat the whole grid once per sample plane, plane after plane, which decode
    // undoes with i / per_plane.
    l.count = l.across * l.down * l.planes;
    const std::uint64_t facility_count = l.tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    // Compares libtiff's own chunk count; a mismatch means the geometry above does not describe
    // the file.
    if (facility_count != l.count) return Error("Inconsistent TIFF chunk layout");

    if (subsampled) {
        std::uint16_t h = 1, v = 1;
        TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        // Only factors 1, 2 and 4 are accepted; the block arithmetic relies on them.
        if ((h != 1 && h != 2 && h != 4) || (v != 1 && v != 2 && v != 4))
            return Error("Invalid TIFF YCbCr subsampling");
        l.sub_h = h;
        l.sub_v = v;
    }
    // Rows are checked first: a row times the chunk height can overflow.
    if (l.bytes_for_rows(1, p.bits) > kMaxChunkBytes) return chunk_limit();
    l.chunk_bytes = l.bytes_for_rows(l.chunk_h, p.bits);
    if (l.chunk_bytes > kMaxChunkBytes) return chunk_limit();
    // Clears the error log first, so a failure reported below belongs to this query.
    r.clear_errors();
    const std::uint64_t facility_bytes = l.tiled ? TIFFTileSize64(t) : TIFFStripSize64(t);
    if (facility_bytes == 0) return r.failure("Cannot size the TIFF strips or tiles");
    // Samples are read at offsets computed from the geometry: the decoded
    // chunk must hold exactly that many bytes.
    if (facility_bytes != l.chunk_bytes) return Error("Inconsistent TIFF chunk layout");
    return l;
}

// Subsampled YCbCr arrives in blocks of sub_h x sub_v luma samples followed
// by one Cb and one Cr; spreads them to three samples per pixel.
void expand_ycbcr(const std::byte* blocks, const Layout& l, std::uint32_t rows, std::vector<std::byte>& out) {
    // Blocks are stored row by row, `across` per block row, with luma in row-major order inside a
    // block. The breaks clip blocks at the right and bottom edges, so a partial block fills only
    // the pixels inside the chunk.
    const std::uint64_t w = l.chunk_w, across = (w + l.sub_h - 1) / l.sub_h;
    const std::uint64_t block_bytes = std::uint64_t{l.sub_h} * l.sub_v + 2;
    out.resize(w * rows * 3);
    for (std::uint64_t by = 0; by * l.sub_v < rows; ++by) {
        for (std::uint64_t bx = 0; bx < across; ++bx) {
            const std::byte* b = blocks + (by * across + bx) * block_bytes;
            const std::byte cb = b[l.sub_h * l.sub_v], cr = b[l.sub_h * l.sub_v + 1];
            for (std::uint64_t j = 0; j < l.sub_v; ++j) {
                const std::uint64_t y = by * l.sub_v + j;
                if (y >= rows) break;
                for (std::uint64_t i = 0; i < l.sub_h; ++i) {
                    const std::uint64_t x = bx * l.sub_h + i;
                    if (x >= w) break;
                    std::byte* px = out.data() + (y * w + x) * 3;
                    px[0] = b[j * l.sub_h + i];
                    px[1] = cb;
                    px[2] = cr;
                }
            }
        }
    }
}

// YCbCr (normalised to 0..1) to RGB with the ITU-R BT.601 coefficients of
// JFIF, in place.
Status ycbcr_to_rgb(std::span<float> raster, std::uint64_t row_floats, const CancelFlag& flag) {
    // The chroma offset of 128 becomes 128/255 once samples are normalised.
    constexpr float k = 128.f / 255.f;
    // Advances one displayed row at a time so that cancellation is checked per row. Row length is
    // a multiple of 3 because YCbCr has three channels.
    for (std::uint64_t at = 0; at < raster.size(); at += row_floats) {
        if (is_cancelled(flag)) return cancelled();
        float* px = raster.data() + at;
        for (float* end = px + row_floats; px < end; px += 3) {
            const float y = px[0], cb = px[1] - k, cr = px[2] - k;
            px[0] = std::clamp(y + 1.402f * cr, 0.f, 1.f);
            px[1] = std::clamp(y - 0.344136f * cb - 0.714136f * cr, 0.f, 1.f);
            px[2] = std::clamp(y + 1.772f * cb, 0.f, 1.f);
        }
    }
    return ok();
}

// Staged rows for the bulk write of whole strips.
constexpr std::size_t kStageBytes = 8u << 20;
// Stored columns per pass when rows turn into columns: a blocked transpose
// keeps the destination rows in cache.
constexpr std::uint64_t kTransposeBlock = 64;

}  // namespace

// Reads tags only; no strip or tile is decoded.
Result<ImageInfo> probe(const std::string& path) {
    SORVEL_TRY(TiffFile r, TiffFile::open_read(path, kMaxChunkBytes));
    SORVEL_TRY(Described d, describe(r));
    return std::move(d.info);
}

Result<std::unique_ptr<Image>> decode(const std::string& path, const std::string& scratch_dir,
                                      const CancelFlag& flag) {
    SORVEL_TRY(TiffFile r, TiffFile::open_read(path, kMaxChunkBytes));
    SORVEL_TRY(Described d, describe(r));
    TIFF* t = r.get();
    const Plan p = d.plan;

    std::uint16_t planar_config = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar_config);
    const bool planar = planar_config == PLANARCONFIG_SEPARATE;
    // describe let the raw value through for probe; decoding requires a placement, so codes
    // outside 1-8 stop here.
    if (p.orientation < 1 || p.orientation > 8) return Error("Invalid TIFF orientation");

    // JPEG data hold YCbCr as JPEG itself defines it: the codec upsamples
    // and converts (with the same coefficients as below) to RGB.
    bool convert_ycbcr = p.ycbcr, subsampled = false;
    // Only contiguous JPEG data go through the codec's RGB mode. All other YCbCr is decoded as raw
    // samples and converted by ycbcr_to_rgb at the end.
    if (p.ycbcr && p.compression == COMPRESSION_JPEG && !planar) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        convert_ycbcr = false;
    } else if (p.ycbcr) {
        std::uint16_t h = 1, v = 1;
        TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        subsampled = h != 1 || v != 1;
        if (subsampled && planar) return Error("Subsampled planar YCbCr TIFF images are unsupported");
    }

    // Read before d.info is moved into the writer.
    const std::uint32_t channels = d.info.source_channels;
    SORVEL_TRY(RasterWriter writer, RasterWriter::create(std::move(d.info), scratch_dir));
    SORVEL_TRY(Layout l, chunk_layout(r, p, planar, subsampled));

    const RunFn run = run_for(p.kind, p.bits);
    // With describe's checks, a null run is possible only for unsigned packed grey, which
    // unpack_run handles.
    if (!run && p.kind != Kind::UInt) return Error("Invalid packed TIFF sample type");
    const Placement place{p.orientation, p.width, p.height, p.orientation >= 5 ? p.height : p.width};
    const std::uint64_t sample_bytes = p.bits / 8;  // 0 for packed samples
    // This is the float stride between stored neighbours in a row. For example, code 2 with 3
    // channels gives -3, and code 6 gives the displayed width x 3.
    const std::ptrdiff_t step = place.step() * static_cast<std::ptrdiff_t>(channels);
    const std::uint64_t displayed_row_floats = std::uint64_t{place.displayed_width} * channels;
    // Whole strips of rows that stay rows go to the raster file in bulk;
    // everything else (and rows too wide to stage) is written into the
    // mapping at its final place.
    const bool bulk = !l.tiled && place.rows_stay_rows() && l.planes == 1 &&
                      displayed_row_floats * sizeof(float) <= kStageBytes;
    std::vector<float> stage;
    if (bulk) {
        // For example, a displayed row of 6000 pixels x 3 channels x 4 bytes is 72000 bytes, so
        // 116 rows fit 8 MiB, capped at the strip height.
        const std::uint64_t rows = std::clamp<std::uint64_t>(kStageBytes / (displayed_row_floats * sizeof(float)), 1,
                                                             l.chunk_h);
        stage.resize(rows * displayed_row_floats);
    }

    // Not zero-filled: only what the codec writes is touched, so a header
    // that claims a huge chunk costs no memory until data arrive.
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(l.chunk_bytes);
    std::vector<std::byte> expanded;
    std::span<float> raster = writer.pixels();
    const std::uint64_t per_plane = l.across * l.down;

    // Chunk i lies in plane i / per_plane at grid position i % per_plane. With across = 3,
    // position 4 is column 1, row 1, so x0 = chunk_w and y0 = chunk_h.
    for (std::uint64_t i = 0; i < l.count; ++i) {
        if (is_cancelled(flag)) return cancelled();
        const auto plane = static_cast<std::uint32_t>(i / per_plane);
        const std::uint64_t position = i % per_plane;
        const std::uint64_t x0 = position % l.across * l.chunk_w, y0 = position / l.across * l.chunk_h;
        // Edge chunks are clipped to the image; a tile's padding beyond the image is decoded but
        // never placed.
        const auto valid_w = static_cast<std::uint32_t>(std::min<std::uint64_t>(l.chunk_w, p.width - x0));
        const auto valid_h = static_cast<std::uint32_t>(std::min<std::uint64_t>(l.chunk_h, p.height - y0));
        // A final strip decodes only its valid rows, while a tile always decodes in full.
        const std::uint64_t want = l.tiled ? l.chunk_bytes : l.bytes_for_rows(valid_h, p.bits);

        const auto index = static_cast<std::uint32_t>(i);
        const std::string what = (l.tiled ? "TIFF tile " : "TIFF strip ") + std::to_string(i);
        // libtiff reads uncompressed chunks by their geometry alone: a byte
        // count too small (or a missing offset) would hand over whatever
        // bytes follow the offset.
        const std::uint64_t stored = TIFFGetStrileByteCount(t, index);
        // A zero byte count is refused for every compression. Only uncompressed data are compared
        // against the decoded size, since compressed data may legitimately be shorter.
        if (stored == 0 || (p.compression == COMPRESSION_NONE && stored < want))
            return Error("The data of " + what + " end early");

        r.clear_errors();
        const tmsize_t got = l.tiled ? TIFFReadEncodedTile(t, index, buffer.get(), static_cast<tmsize_t>(want))
                                     : TIFFReadEncodedStrip(t, index, buffer.get(), static_cast<tmsize_t>(want));
        if (got < 0) return r.failure("Cannot decode " + what);
        // A codec that returned fewer bytes than requested would leave unwritten bytes in the
        // buffer, which is not zero-filled.
        if (static_cast<std::uint64_t>(got) != want) return Error("The data of " + what + " end early");

        const std::byte* data = buffer.get();
        std::uint32_t samples = l.chunk_samples;
        std::uint64_t row_bytes = l.bytes_for_rows(1, p.bits);
        // Expanded chunks hold three bytes per pixel and no longer follow the block layout that
        // row_bytes assumed.
        if (l.sub_h > 1 || l.sub_v > 1) {
            expand_ycbcr(data, l, l.tiled ? l.chunk_h : valid_h, expanded);
            data = expanded.data();
            samples = 3;
            row_bytes = std::uint64_t{l.chunk_w} * 3;
        }

        // One stored row segment [x, x + n) of chunk row y to `dst`, the
        // place of its first pixel's channel 0, moving `dst_step` floats
        // per pixel.
        auto convert = [&](std::uint32_t y, std::uint64_t x, std::uint64_t n, float* dst, std::ptrdiff_t dst_step) {
            const std::byte* row = data + y * row_bytes;
            // Taken when samples are interleaved and each pixel advances by exactly its sample
            // count (codes 1 and 4): the row is converted as one contiguous run.
            if (run && !planar && dst_step == static_cast<std::ptrdiff_t>(samples)) {
                // Interleaved samples that stay in order: one run of them all.
                run(row + x * samples * sample_bytes, sample_bytes, dst, 1, n * samples);
                return;
            }
            for (std::uint32_t s = 0; s < samples; ++s) {
                // A planar chunk holds one sample, which goes to its plane's channel; interleaved
                // chunks fill channels 0 onward.
                float* out = dst + (planar ? plane : s);
                if (!run) unpack_run(row, x, p.bits, out, dst_step, n);
                else run(row + (x * samples + s) * sample_bytes, samples * sample_bytes, out, dst_step, n);
            }
        };

        if (bulk) {
            const std::uint64_t batch_rows = stage.size() / displayed_row_floats;
            for (std::uint32_t j0 = 0; j0 < valid_h; j0 += static_cast<std::uint32_t>(batch_rows)) {
                const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch_rows, valid_h - j0));
                // Under codes 2 and 3 the stride is negative, so the first stored pixel starts at
                // the right end of the staged row. For example, width 4 with 3 channels gives
                // offset 9.
                const std::uint64_t mirror = place.step() < 0 ? (place.w - 1) * channels : 0;
                for (std::uint32_t k = 0; k < rows; ++k) {
                    // Reversed codes stage a batch bottom-up so that the staged block is already
                    // in displayed order. For example, height 10 with stored rows 0-3 gives first
                    // displayed row 6, and stored row 0 lands at staged index 3, which is row 9.
                    const std::uint32_t at = place.rows_reversed() ? rows - 1 - k : k;
                    convert(j0 + k, 0, p.width, stage.data() + at * displayed_row_floats + mirror, step);
                }
                const std::uint64_t first_stored = y0 + j0;
                const auto first = static_cast<std::uint32_t>(
                    place.rows_reversed() ? p.height - (first_stored + rows) : first_stored);
                SORVEL_TRY_STATUS(writer.write_rows(first, std::span(stage).first(rows * displayed_row_floats)));
            }
            continue;
        }

        // Called once per band of chunk rows, at its first chunk in plane 0, with the displayed
        // rows the band covers.
        if (place.rows_stay_rows() && x0 == 0 && plane == 0) {
            const std::uint64_t first = place.rows_reversed() ? p.height - (y0 + valid_h) : y0;
            writer.prepare_rows(static_cast<std::uint32_t>(first), valid_h);
        }
        // Rows that stay rows are converted across their full valid width. Turned rows go in
        // blocks of 64 stored columns, so consecutive stored rows fill neighbouring displayed
        // columns while they are still cached.
        const std::uint64_t block = place.rows_stay_rows() ? valid_w : kTransposeBlock;
        for (std::uint64_t bx = 0; bx < valid_w; bx += block) {
            const std::uint64_t n = std::min<std::uint64_t>(block, valid_w - bx);
            for (std::uint32_t y = 0; y < valid_h; ++y)
                convert(y, bx, n, raster.data() + place.pixel(x0 + bx, y0 + y) * channels, step);
        }
    }

    // Runs only after every chunk is placed, because planar files deliver Y, Cb and Cr in separate
    // passes.
    if (convert_ycbcr) SORVEL_TRY_STATUS(ycbcr_to_rgb(raster, displayed_row_floats, flag));
    return std::move(writer).finish();
}

}  // namespace sorvel::decode::tiff
