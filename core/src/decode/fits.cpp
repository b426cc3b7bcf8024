#include "fits.h"

#include <fitsio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "../fits_file.h"
#include "../number.h"
#include "../utf8.h"
#include "fits_rice.h"

namespace sorvel::decode::fits {
namespace {

using number::parse_integer;

// Keywords CFITSIO itself reads as integers while opening a file, moving
// between headers or setting up tile decompression. When such a value does
// not convert, CFITSIO 4.2 formats its message with an unbounded copy of up
// to 30 characters of the value into a fixed buffer, which the fortified C
// library turns into a process abort. Integers of 64 bits need at most 20
// characters and the compression keywords are short by convention, so a
// longer value is refused before CFITSIO sees the file.
bool read_as_integer_by_cfitsio(std::string_view key) {
    auto numbered = [&](std::string_view stem) {
        if (key.substr(0, stem.size()) != stem) return false;
        std::string_view rest = key.substr(stem.size());
        return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return !key.empty() &&
           (key.front() == 'Z' || key == "BITPIX" || numbered("NAXIS") || key == "PCOUNT" ||
            key == "GCOUNT" || key == "TFIELDS" || key == "THEAP" || numbered("TBCOL") ||
            numbered("TNULL") || key == "BLANK" || key == "EXTVER" || key == "EXTLEVEL");
}

constexpr std::size_t kLongestIntegerValue = 26;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The value token of a card: columns 11-80 up to a comment slash outside
// quotes.
std::string_view card_value(std::string_view card) {
    if (card.size() < 10 || card.substr(8, 2) != "= ") return {};
    std::string_view value = card.substr(10);
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\'') quoted = !quoted;
        else if (value[i] == '/' && !quoted) return trimmed(value.substr(0, i));
    }
    return trimmed(value);
}

// Walks every header of the file as CFITSIO will (header blocks, then the
// data size from BITPIX, NAXISn, PCOUNT and GCOUNT) and refuses values that
// would crash it. Anything else that is wrong is left to CFITSIO's own
// checks: the walk stops where it cannot follow the structure.
Status screen_headers(const std::string& path) {
    SORVEL_TRY(Fd fd, open_read(path));
    SORVEL_TRY(struct stat st, stat_fd(fd));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::byte> block(2880);
    std::uint64_t offset = 0;
    for (int hdu = 0; hdu < 1000 && offset < file_size; ++hdu) {
        long long bitpix = 0, naxis = 0, pcount = 0, gcount = 1;
        std::vector<long long> axes;
        bool ended = false, usable = true;
        // Compression parameters by number (ZNAMEn = ZVALn).
        std::map<std::string, std::string, std::less<>> names, values;
        for (int blocks = 0; !ended; ++blocks) {
            if (blocks == 100000 || offset + 2880 > file_size) return ok();
            auto n = read_full_at(fd, block, offset);
            if (!n.ok() || *n != block.size()) return ok();
            offset += 2880;
            for (std::size_t c = 0; c < 36 && !ended; ++c) {
                std::string_view card(reinterpret_cast<const char*>(block.data()) + c * 80, 80);
                std::string_view key = trimmed(card.substr(0, 8));
                if (key == "END") {
                    ended = true;
                    break;
                }
                if (!read_as_integer_by_cfitsio(key)) continue;
                std::string_view value = card_value(card);
                if (value.size() > kLongestIntegerValue)
                    return Error("Invalid FITS header: the value of " + std::string(key) + " is too long");
                auto number = parse_integer<long long>(value);
                // CFITSIO divides by tile sides and the Rice block size: a
                // zero there ends the process with a division fault.
                if (key.substr(0, 5) == "ZTILE" && (!number.ok() || *number < 1))
                    return Error("Invalid FITS header: " + std::string(key) + " must be a positive whole number");
                if (key.substr(0, 5) == "ZNAME") names[std::string(key.substr(5))] = std::string(value);
                if (key.substr(0, 4) == "ZVAL") values[std::string(key.substr(4))] = std::string(value);
                if (key == "BITPIX") {
                    if (number.ok()) bitpix = *number; else usable = false;
                } else if (key == "NAXIS") {
                    if (number.ok() && *number >= 0 && *number <= 999) naxis = *number; else usable = false;
                } else if (key.substr(0, 5) == "NAXIS") {
                    if (number.ok() && *number >= 0) axes.push_back(*number); else usable = false;
                } else if (key == "PCOUNT") {
                    if (number.ok() && *number >= 0) pcount = *number; else usable = false;
                } else if (key == "GCOUNT") {
                    if (number.ok() && *number >= 0) gcount = *number; else usable = false;
                }
            }
        }
        for (const auto& [n, quoted] : names) {
            std::string_view name = quoted;
            while (!name.empty() && (name.front() == '\'' || name.front() == ' ')) name.remove_prefix(1);
            while (!name.empty() && (name.back() == '\'' || name.back() == ' ')) name.remove_suffix(1);
            if (name != "BLOCKSIZE" && name != "BYTEPIX") continue;
            const auto v = values.find(n);
            if (v == values.end()) continue;
            auto number = parse_integer<long long>(v->second);
            if (!number.ok() || *number < 1)
                return Error("Invalid FITS header: ZVAL" + n + " must be a positive whole number");
        }
        if (!usable || bitpix == 0 || axes.size() < static_cast<std::size_t>(naxis)) return ok();
        // Data size in bytes, rounded up to whole blocks; give up on overflow.
        std::uint64_t elements = naxis == 0 ? 0 : 1, bytes = 0;
        bool overflow = false;
        for (long long k = 0; k < naxis; ++k)
            overflow |= __builtin_mul_overflow(elements, static_cast<std::uint64_t>(axes[k]), &elements);
        overflow |= __builtin_add_overflow(elements, static_cast<std::uint64_t>(pcount), &elements);
        overflow |= __builtin_mul_overflow(elements, static_cast<std::uint64_t>(gcount), &bytes);
        overflow |= __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(bitpix < 0 ? -bitpix : bitpix) / 8,
                                           &bytes);
        if (overflow || bytes > file_size) return ok();
        bytes = (bytes + 2879) / 2880 * 2880;
        if (bytes > file_size - std::min(file_size, offset)) return ok();
        offset += static_cast<std::uint64_t>(bytes);
    }
    return ok();
}

// The file is named literally: no extended file-name syntax, so brackets,
// a leading '-' or '!' in a frame's name mean nothing special.
Result<FitsFile> open_fits(const std::string& path) {
    SORVEL_TRY_STATUS(screen_headers(path));
    fitsfile* raw = nullptr;
    int status = 0;
    if (fits_open_diskfile(&raw, path.c_str(), READONLY, &status)) {
        if (raw) FitsCloser{}(raw);
        return fits_error(status).wrap("Cannot open the FITS file");
    }
    return FitsFile(raw);
}

std::string sample_type_name(int bitpix) {
    return bitpix > 0 ? "Int" + std::to_string(bitpix) : "Float" + std::to_string(-bitpix);
}

struct Hdu {
    int index = 0;  // 0 = primary
    int naxis = 0;
    long long axes[3] = {0, 0, 0};
};

Result<metadata::Metadata> header(fitsfile* f) {
    int count = 0, more = 0, status = 0;
    if (fits_get_hdrspace(f, &count, &more, &status)) return fits_error(status).wrap("Cannot read FITS header");
    metadata::Metadata m;
    char card[FLEN_CARD];
    for (int i = 1; i <= std::min(count, kMaxCardsPerHeader); ++i) {
        if (fits_read_record(f, i, card, &status)) return fits_error(status).wrap("Cannot read FITS header card");
        insert_card(m, utf8::replace_invalid(card));
    }
    return m;
}

Result<Hdu> image_hdu(fitsfile* f) {
    int count = 0, status = 0;
    if (fits_get_num_hdus(f, &count, &status)) return fits_error(status);
    for (int i = 1; i <= count; ++i) {
        int type = 0;
        if (fits_movabs_hdu(f, i, &type, &status)) return fits_error(status);
        if (fits_get_hdu_type(f, &type, &status)) return fits_error(status);
        if (type != IMAGE_HDU) continue;
        int naxis = 0;
        if (fits_get_img_dim(f, &naxis, &status)) return fits_error(status);
        if (naxis < 2) continue;
        std::vector<long long> axes(static_cast<std::size_t>(naxis));
        if (fits_get_img_sizell(f, naxis, axes.data(), &status)) return fits_error(status);
        bool empty = false;
        for (long long a : axes) empty = empty || a == 0;
        if (empty) continue;
        Hdu hdu;
        hdu.index = i - 1;
        hdu.naxis = naxis;
        for (int k = 0; k < std::min(naxis, 3); ++k) hdu.axes[k] = axes[static_cast<std::size_t>(k)];
        return hdu;
    }
    return Error("No two-dimensional image was found in this FITS file");
}

// Reads ZBITPIX, else BITPIX, of the current HDU; -32 when neither reads.
int read_bitpix(fitsfile* f) {
    int value = 0, status = 0;
    if (fits_read_key(f, TINT, "ZBITPIX", &value, nullptr, &status) == 0) return value;
    status = 0;
    if (fits_read_key(f, TINT, "BITPIX", &value, nullptr, &status) == 0) return value;
    return -32;
}

std::string compression_of(const metadata::Metadata& m) {
    if (const auto* z = m.find("ZCMPTYPE")) return *z;
    if (m.find("ZIMAGE")) return "Tile compression";
    return "None";
}

// Frames whose capture program says the first stored row is the top of the
// picture are shown as stored; all others bottom-to-top, as FITS defines.
bool top_down(const metadata::Metadata& m) {
    const auto* order = m.find("ROWORDER");
    return order && *order == "TOP-DOWN";
}

void set_row_order(ImageInfo& info, bool record_field) {
    bool reversed = !top_down(info.metadata);
    info.rows_reversed = reversed;
    // The decoder's own field is always there, even when a hostile header
    // has used up the field limit.
    if (record_field)
        info.metadata.fields.insert_or_assign("Display row order",
                                              reversed ? "FITS bottom-to-top" : "FITS top-to-bottom");
}

Result<ImageInfo> information(fitsfile* f, const Hdu& hdu, metadata::Metadata primary) {
    int status = 0, type = 0;
    if (fits_movabs_hdu(f, hdu.index + 1, &type, &status)) return fits_error(status);
    if (fits_get_hdu_type(f, &type, &status)) return fits_error(status);
    if (type != IMAGE_HDU) return Error("Not an image HDU");
    std::uint32_t channels = 1;
    if (hdu.naxis == 3 && (hdu.axes[2] == 1 || hdu.axes[2] == 3 || hdu.axes[2] == 4))
        channels = static_cast<std::uint32_t>(hdu.axes[2]);
    else if (hdu.naxis != 2)
        return Error("FITS cubes with more than RGB planes are not supported");
    constexpr long long kU32 = std::numeric_limits<std::uint32_t>::max();
    if (hdu.axes[0] < 0 || hdu.axes[0] > kU32 || hdu.axes[1] < 0 || hdu.axes[1] > kU32)
        return Error("out of range integral type conversion attempted");

    if (hdu.index != 0) {
        SORVEL_TRY(metadata::Metadata own, header(f));
        for (auto& [key, value] : own.fields) {
            if (primary.fields.size() >= metadata::kMaxFields && !primary.fields.count(key)) continue;
            primary.fields[key] = std::move(value);
        }
    }
    int bitpix = read_bitpix(f);
    SORVEL_TRY(ImageInfo info,
               ImageInfo::create(static_cast<std::uint32_t>(hdu.axes[0]),
                                 static_cast<std::uint32_t>(hdu.axes[1]), channels, "FITS",
                                 sample_type_name(bitpix)));
    info.compression = compression_of(primary);
    if (hdu.index != 0) info.warnings.push_back("Displaying image extension " + std::to_string(hdu.index) + ".");
    info.metadata = std::move(primary);
    set_row_order(info, true);
    return info;
}

// Reads a gzip stream's first member through a 32 KiB input buffer.
class GzipReader {
public:
    static Result<std::unique_ptr<GzipReader>> open(const std::string& path) {
        SORVEL_TRY(Fd fd, open_read(path));
        std::unique_ptr<GzipReader> r(new GzipReader());
        r->fd_ = std::move(fd);
        if (inflateInit2(&r->z_, 16 + MAX_WBITS) != Z_OK) return Error("Cannot start gzip decompression");
        r->live_ = true;
        return r;
    }
    ~GzipReader() {
        if (live_) inflateEnd(&z_);
    }

    // Fills up to out.size() bytes; 0 at the end of the first member.
    Result<std::size_t> read(std::span<std::byte> out) {
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        while (z_.avail_out > 0 && !done_) {
            if (z_.avail_in == 0) {
                SORVEL_TRY(std::size_t n, read_full(fd_, input_));
                if (n == 0) return Error("The gzip data ends unexpectedly");
                z_.next_in = reinterpret_cast<Bytef*>(input_.data());
                z_.avail_in = static_cast<uInt>(n);
            }
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                done_ = true;
            } else if (rc != Z_OK) {
                return Error(std::string("Corrupt gzip data: ") + (z_.msg ? z_.msg : "inflate failed"));
            }
        }
        return out.size() - z_.avail_out;
    }

    // Reads exactly out.size() bytes or fails.
    Status read_exact(std::span<std::byte> out) {
        SORVEL_TRY(std::size_t n, read(out));
        if (n != out.size()) return Error("The gzip FITS file ends inside a header");
        return ok();
    }

private:
    GzipReader() = default;
    Fd fd_;
    z_stream z_{};
    bool live_ = false;
    bool done_ = false;
    std::vector<std::byte> input_ = std::vector<std::byte>(32768);
};

// A file with no name on disk that CFITSIO can still open by path.
struct ScratchCopy {
    Fd fd;
    std::string path;       // what CFITSIO opens
    std::string unlink_me;  // set only for the named fallback
    ScratchCopy() = default;
    ScratchCopy(ScratchCopy&&) = default;
    ~ScratchCopy() {
        if (!unlink_me.empty()) ::unlink(unlink_me.c_str());
    }
};

Result<ScratchCopy> scratch_copy(const std::string& dir) {
    ScratchCopy copy;
    SORVEL_TRY(copy.fd, anonymous_file(dir));
    copy.path = "/proc/self/fd/" + std::to_string(copy.fd.get());
    if (::access(copy.path.c_str(), R_OK) == 0) return copy;
    // No /proc: fall back to a uniquely named file, removed when done.
    std::string templ = dir + "/.sorvel-gunzip-XXXXXX";
    int fd = ::mkstemp(templ.data());
    if (fd < 0) return last_system_error();
    copy.fd = Fd(fd);
    copy.path = templ;
    copy.unlink_me = templ;
    return copy;
}

}  // namespace

void insert_card(metadata::Metadata& m, std::string_view card) {
    // Cards are ASCII by definition; positions count characters so that a
    // replaced invalid byte still occupies one column.
    const std::size_t key_end = utf8::offset_of(card, 8);
    std::string_view key = card.substr(0, key_end);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (card.size() <= key_end || card[key_end] != '=') return;
    if (key == "HISTORY" || key == "COMMENT") return;
    std::string_view value;
    const std::size_t value_start = utf8::offset_of(card, 10);
    if (value_start < card.size()) {
        value = card.substr(value_start);
        bool quoted = false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\'') quoted = !quoted;
            else if (value[i] == '/' && !quoted) {
                value = value.substr(0, i);
                break;
            }
        }
    }
    m.insert(std::string(key), value);
}

Result<ImageInfo> probe_plain(const std::string& path) {
    SORVEL_TRY(FitsFile f, open_fits(path));
    SORVEL_TRY(metadata::Metadata primary, header(f.get()));
    SORVEL_TRY(Hdu hdu, image_hdu(f.get()));
    return information(f.get(), hdu, std::move(primary));
}

Result<std::unique_ptr<Image>> decode_plain(const std::string& path, const std::string& scratch_dir,
                                            const CancelFlag& flag) {
    SORVEL_TRY(FitsFile f, open_fits(path));
    SORVEL_TRY(metadata::Metadata primary, header(f.get()));
    SORVEL_TRY(Hdu hdu, image_hdu(f.get()));
    SORVEL_TRY(ImageInfo info, information(f.get(), hdu, std::move(primary)));

    int status = 0, type = 0;
    if (fits_movabs_hdu(f.get(), hdu.index + 1, &type, &status)) return fits_error(status);
    const int bitpix = read_bitpix(f.get());
    // A missing key takes its default; a present one that does not read as
    // a finite number (NaN, Inf, beyond a double) cannot scale anything.
    double bscale = 1.0, bzero = 0.0;
    bool finite = true;
    for (auto [key, value] : {std::pair{"BSCALE", &bscale}, std::pair{"BZERO", &bzero}}) {
        status = 0;
        if (fits_read_key(f.get(), TDOUBLE, key, value, nullptr, &status) == 0) finite = finite && std::isfinite(*value);
        else if (status != KEY_NO_EXIST) finite = false;
    }
    status = 0;
    if (!finite) return Error("FITS scaling values must be finite");

    // Integer data map their full representable range onto 0..1; floats
    // keep their values.
    double offset = 0.0, scale = 1.0;
    if (bitpix > 0) {
        const double low = bitpix == 8 ? bzero : bzero - std::ldexp(1.0, bitpix - 1) * bscale;
        const double high = (std::ldexp(1.0, bitpix) - 1.0) * bscale + low;
        offset = std::min(low, high);
        scale = std::max(std::fabs(high - low), std::ldexp(1.0, -1022));
    }

    const bool reversed = info.rows_reversed;
    const std::uint32_t width = info.width, height = info.height, planes = info.source_channels;
    SORVEL_TRY(RasterWriter writer, RasterWriter::create(std::move(info), scratch_dir));
    std::span<float> out = writer.pixels();

    // Chunks of 64 rows. A header may claim rows of a billion pixels, so
    // the buffer is also bounded in elements: very wide rows are read in
    // pieces rather than allocating gigabytes for a file that may not hold
    // them.
    const std::uint32_t chunk_rows =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kMaxChunkElements / width, 1, kChunkRows));
    const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, kMaxChunkElements));
    std::vector<double> buffer(std::size_t{piece} * chunk_rows);
    std::vector<float> staged(planes == 1 && piece == width ? buffer.size() : 0);
    // CFITSIO's null check turns every IEEE special value of float data into
    // the null value; plain float data need none (NaN stays NaN and
    // infinities stay infinite). Integer BLANK and the blank pixels of
    // tile-compressed data become NaN.
    double null_value = std::numeric_limits<double>::quiet_NaN();
    const bool tiled = writer.info().metadata.find("ZIMAGE") != nullptr;
    double* null_ptr = bitpix < 0 && !tiled ? nullptr : &null_value;
    // CFITSIO's Rice decoder reads past a damaged tile's bytes; each tile
    // is walked, bounds-checked, before a read can touch it.
    std::optional<RiceGuard> rice;
    if (tiled) {
        SORVEL_TRY(RiceGuard guard, RiceGuard::create(f.get(), path, flag));
        rice.emplace(std::move(guard));
    }
    const std::uint64_t total_pixels = std::uint64_t{width} * height * planes;
    for (std::uint32_t p = 0; p < planes; ++p) {
        for (std::uint32_t first = 0; first < height; first += chunk_rows) {
            const std::uint32_t rows = std::min(chunk_rows, height - first);
            const std::uint32_t low_row = reversed ? height - first - rows : first;
            if (planes > 1 && p == 0) writer.prepare_rows(low_row, rows);
            for (std::uint32_t x0 = 0; x0 < width; x0 += piece) {
                if (is_cancelled(flag)) return cancelled();
                const std::uint32_t span = std::min(piece, width - x0);
                // With more than one row per chunk, span is the whole row.
                const long long start =
                    static_cast<long long>(width) * (first + std::int64_t{p} * height) + x0 + 1;
                const long long count = static_cast<long long>(span) * rows;
                int any_null = 0;
                auto read = [&]() -> Status {
                    if (fits_read_img(f.get(), TDOUBLE, start, count, null_ptr, buffer.data(), &any_null,
                                      &status))
                        return fits_error(status).wrap("Could not decode FITS pixels");
                    return ok();
                };
                if (rice) {
                    const auto last = static_cast<std::uint64_t>(start - 1 + count - 1);
                    const std::uint64_t ahead = std::min(last + static_cast<std::uint64_t>(count), total_pixels - 1);
                    SORVEL_TRY_STATUS(rice->run(last, ahead, read));
                } else {
                    SORVEL_TRY_STATUS(read());
                }
                if (planes == 1 && span == width) {
                    // Grey rows of a whole chunk go out in one write, in
                    // raster order.
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        const std::uint32_t at = reversed ? rows - 1 - r : r;
                        const double* src = buffer.data() + std::size_t{r} * width;
                        float* dst = staged.data() + std::size_t{at} * width;
                        for (std::uint32_t x = 0; x < width; ++x)
                            dst[x] = static_cast<float>((src[x] - offset) / scale);
                    }
                    SORVEL_TRY_STATUS(writer.write_rows(low_row, std::span(staged).first(std::size_t{rows} * width)));
                    continue;
                }
                for (std::uint32_t r = 0; r < rows; ++r) {
                    const std::uint32_t file_row = first + r;
                    const std::uint32_t y = reversed ? height - 1 - file_row : file_row;
                    const double* src = buffer.data() + std::size_t{r} * span;
                    float* dst = out.data() + (std::size_t{y} * width + x0) * planes + p;
                    if (planes == 1) {
                        for (std::uint32_t x = 0; x < span; ++x)
                            dst[x] = static_cast<float>((src[x] - offset) / scale);
                    } else {
                        for (std::uint32_t x = 0; x < span; ++x)
                            dst[std::size_t{x} * planes] = static_cast<float>((src[x] - offset) / scale);
                    }
                }
            }
        }
    }
    return std::move(writer).finish();
}

Result<std::unique_ptr<Image>> decode_gzip(const std::string& path, const std::string& scratch_dir,
                                           const CancelFlag& flag) {
    return decode_gzip_limited(path, scratch_dir, flag, kMaxScratchBytes);
}

Result<std::unique_ptr<Image>> decode_gzip_limited(const std::string& path, const std::string& scratch_dir,
                                                   const CancelFlag& flag, std::uint64_t limit) {
    SORVEL_TRY_STATUS(create_directories(scratch_dir));
    SORVEL_TRY(std::unique_ptr<GzipReader> reader, GzipReader::open(path));
    SORVEL_TRY(ScratchCopy copy, scratch_copy(scratch_dir));
    std::vector<std::byte> block(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        if (is_cancelled(flag)) return cancelled();
        SORVEL_TRY(std::size_t n, reader->read(block));
        if (n == 0) break;
        total += n;
        if (total > limit) return Error("The decompressed FITS file exceeds the 12 GB scratch limit");
        SORVEL_TRY_STATUS(write_all(copy.fd, std::span(block).first(n)));
    }
    SORVEL_TRY(std::unique_ptr<Image> image, decode_plain(copy.path, scratch_dir, flag));
    image->info().compression = "gzip / " + image->info().compression;
    return image;
}

Result<ImageInfo> probe_gzip(const std::string& path) {
    SORVEL_TRY(std::unique_ptr<GzipReader> reader, GzipReader::open(path));
    metadata::Metadata all;
    std::vector<std::byte> block(2880);
    for (int index = 0; index < 32; ++index) {
        // One header: blocks of 36 cards up to the END card.
        metadata::Metadata own;
        bool ended = false;
        for (int blocks = 0; !ended; ++blocks) {
            if (blocks == 512) return Error("FITS header exceeds its size limit");
            SORVEL_TRY_STATUS(reader->read_exact(block));
            for (std::size_t c = 0; c < 36 && !ended; ++c) {
                std::string_view card(reinterpret_cast<const char*>(block.data()) + c * 80, 80);
                if (auto bad = utf8::problem(card)) return Error(*bad).wrap("Invalid UTF-8 string");
                if (card.substr(0, 8) == "END     ") {
                    ended = true;
                    break;
                }
                insert_card(all, card);
                insert_card(own, card);
            }
        }
        // The checks read this header's own cards; the fields of every
        // header read so far are shown.
        const bool tiled = own.find("ZIMAGE") && *own.find("ZIMAGE") == "T";
        const std::string prefix = tiled ? "Z" : "";
        const auto* naxis_text = own.find(prefix + "NAXIS");
        if (!naxis_text) continue;
        auto naxis = parse_integer<long long>(*naxis_text);
        if (!naxis.ok() || *naxis == 0) continue;
        if (*naxis != 2 && *naxis != 3) return Error("No supported image in the gzip FITS header");
        if (const auto* x = own.find("XTENSION"); x && *x != "IMAGE" && !tiled)
            return Error("A table precedes the image; select this file to read it");
        const auto* bitpix_text = own.find(tiled ? "ZBITPIX" : "BITPIX");
        if (!bitpix_text) return Error("Missing FITS sample type");
        SORVEL_TRY(int bitpix, parse_integer<int>(*bitpix_text));
        std::uint32_t axes[3] = {1, 1, 1};
        for (long long k = 0; k < *naxis; ++k) {
            const auto* text = own.find(prefix + "NAXIS" + std::to_string(k + 1));
            if (!text) return Error("Missing FITS axis");
            SORVEL_TRY(axes[k], parse_integer<std::uint32_t>(*text));
        }
        if (*naxis == 3 && axes[2] != 1 && axes[2] != 3 && axes[2] != 4)
            return Error("FITS cubes with more than RGB planes are not supported");
        SORVEL_TRY(ImageInfo info, ImageInfo::create(axes[0], axes[1], *naxis == 3 ? axes[2] : 1, "FITS",
                                                     sample_type_name(bitpix)));
        info.compression = "gzip";
        info.metadata = std::move(all);
        if (index != 0) info.warnings.push_back("Displaying image extension " + std::to_string(index) + ".");
        set_row_order(info, false);
        return info;
    }
    return Error("No image found in gzip FITS headers");
}

}  // namespace sorvel::decode::fits
