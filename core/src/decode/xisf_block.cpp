// The XISF data block of the first image: obtained from an attachment or
// from inline/embedded text into anonymous scratch file A, checksummed, and
// decompressed subblock by subblock into scratch file B (XISF 1.0, sections
// on data blocks, compression and checksums).
#include <fcntl.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "../number.h"
#include "xisf.h"
#include "xisf_internal.h"

namespace sorvel::decode::xisf {
namespace {

using detail::split;
using number::parse_integer;

Error truncated_block() { return Error("Truncated XISF data block"); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Status pwrite_all(const Fd& fd, std::span<const std::byte> in, std::uint64_t at) {
    std::size_t done = 0;
    while (done < in.size()) {
        const ssize_t n =
            ::pwrite(fd.get(), in.data() + done, in.size() - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

Status set_length(const Fd& fd, std::uint64_t length) {
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return last_system_error();
    return ok();
}

Reader memory(std::span<const std::byte> in) {
    return [in](std::span<std::byte> out) mutable -> Result<std::size_t> {
        const std::size_t n = std::min(out.size(), in.size());
        std::memcpy(out.data(), in.data(), n);
        in = in.subspan(n);
        return n;
    };
}

// Writes consecutive bytes from `at` on; `written` counts them.
Writer file_at(const Fd& fd, std::uint64_t at, std::uint64_t& written) {
    written = 0;
    return [&fd, at, &written](std::span<const std::byte> in) -> Status {
        SORVEL_TRY_STATUS(pwrite_all(fd, in, at + written));
        written += in.size();
        return ok();
    };
}

// A zlib stream (RFC 1950) inflated on demand.
class Inflater {
public:
    explicit Inflater(std::span<const std::byte> in) : in_(in) { started_ = inflateInit(&z_) == Z_OK; }
    ~Inflater() {
        if (started_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    Result<std::size_t> read(std::span<std::byte> out) {
        if (!started_) return Error("Cannot start the zlib decoder");
        if (ended_ || out.empty()) return std::size_t{0};
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
        const uInt capacity = z_.avail_out;
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0 && !in_.empty()) {
                // avail_in is 32-bit: feed large blocks in pieces.
                const std::size_t piece = std::min<std::size_t>(in_.size(), 1u << 30);
                // zlib only reads through next_in; its type lacks the const.
                z_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in_.data()));
                z_.avail_in = static_cast<uInt>(piece);
                in_ = in_.subspan(piece);
            }
            const int r = inflate(&z_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // No progress possible: the input is used up before the stream's
            // end. What came out so far is returned; the caller notices the
            // shortfall.
            if (r == Z_BUF_ERROR && z_.avail_in == 0 && in_.empty()) break;
            if (r != Z_OK)
                return Error(std::string("Invalid zlib data: ") + (z_.msg ? z_.msg : "corrupt stream"));
        }
        return std::size_t{capacity - z_.avail_out};
    }

private:
    z_stream z_{};
    std::span<const std::byte> in_;
    bool started_ = false;
    bool ended_ = false;
};

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Zstandard frames decoded on demand.
class Unzstd {
public:
    explicit Unzstd(std::span<const std::byte> in) : ctx_(ZSTD_createDCtx()), in_{in.data(), in.size(), 0} {}

    Result<std::size_t> read(std::span<std::byte> out) {
        if (!ctx_) return Error("Cannot start the Zstandard decoder");
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        while (o.pos < o.size) {
            if (in_.pos == in_.size && pending_ == 0) break;  // every frame decoded and flushed
            const std::size_t in_before = in_.pos, out_before = o.pos;
            const std::size_t r = ZSTD_decompressStream(ctx_.get(), &o, &in_);
            if (ZSTD_isError(r)) return Error(std::string("Invalid Zstandard data: ") + ZSTD_getErrorName(r));
            pending_ = r;
            if (in_.pos == in_before && o.pos == out_before) break;  // input ended inside a frame
        }
        return o.pos;
    }

private:
    std::unique_ptr<ZSTD_DCtx, DctxFree> ctx_;
    ZSTD_inBuffer in_;
    std::size_t pending_ = 1;  // 0 once a frame is complete and flushed
};

// Base64 with the standard alphabet and canonical padding: the length is a
// multiple of four, '=' only closes the last quantum, unused bits are zero.
Status decode_base64(std::string_view text, const Writer& out, const CancelFlag& flag) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    auto bad_symbol = [](char c, std::size_t at) {
        const auto u = static_cast<unsigned char>(c);
        std::string shown = u >= 0x20 && u < 0x7F ? std::string("'") + c + "'" : "byte " + std::to_string(u);
        return Error("Invalid base64 symbol " + shown + " at offset " + std::to_string(at));
    };
    if (text.size() % 4 != 0) return Error("Invalid base64 length: not a multiple of four");
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;

    std::vector<std::byte> buffer;
    buffer.reserve(kChunkBytes);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t quantum = 0;
        const bool last = i + 4 == text.size();
        const std::size_t symbols = last ? 4 - padding : 4;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int v = 0;
            if (k < symbols) {
                v = value(c);
                if (v < 0) return bad_symbol(c, i + k);
            }
            quantum = (quantum << 6) | static_cast<std::uint32_t>(v);
        }
        const std::size_t bytes = symbols == 4 ? 3 : symbols - 1;
        // The bits after the last whole byte must be zero, so that every
        // byte sequence has exactly one encoding.
        if (bytes < 3 && (quantum & ((1u << (8 * (3 - bytes))) - 1)) != 0)
            return Error("Invalid base64 last symbol at offset " + std::to_string(i + symbols - 1));
        for (std::size_t k = 0; k < bytes; ++k)
            buffer.push_back(static_cast<std::byte>((quantum >> (16 - 8 * k)) & 0xFF));
        if (buffer.size() + 3 > kChunkBytes || last) {
            if (is_cancelled(flag)) return cancelled();
            SORVEL_TRY_STATUS(out(buffer));
            buffer.clear();
        }
    }
    return ok();
}

Status decode_hex(std::string_view text, const Writer& out, const CancelFlag& flag) {
    if (text.size() % 2 != 0 ||
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return Error("Invalid XISF hexadecimal data");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::byte> buffer;
    buffer.reserve(kChunkBytes);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return Error("Invalid XISF hexadecimal digit");
        buffer.push_back(static_cast<std::byte>(hi * 16 + lo));
        if (buffer.size() == kChunkBytes || i + 2 == text.size()) {
            if (is_cancelled(flag)) return cancelled();
            SORVEL_TRY_STATUS(out(buffer));
            buffer.clear();
        }
    }
    return ok();
}

Status decode_text(std::string_view data_text, std::string_view encoding, const Writer& out,
                   const CancelFlag& flag) {
    std::string text;
    text.reserve(data_text.size());
    for (char c : data_text)
        if (!is_space(c)) text.push_back(c);
    if (encoding == "base64") return decode_base64(text, out, flag);
    if (encoding == "hex") return decode_hex(text, out, flag);
    return Error("Unsupported XISF inline encoding " + std::string(encoding));
}

std::span<const std::byte> bytes_of(const Mapping& m) { return {m.data(), m.size()}; }

// Copies `length` bytes at `from` of `source` to offset `to` of `target`,
// inside the kernel when it can (no user buffer, and the target's pages are
// never zero-filled first), else through `buffer`. Returns the bytes copied,
// short only when the source ends early.
Result<std::size_t> copy_range(const Fd& source, std::uint64_t from, const Fd& target, std::uint64_t to,
                               std::size_t length, std::vector<std::byte>& buffer) {
    std::size_t done = 0;
    while (done < length) {
        auto in = static_cast<off_t>(from + done), out = static_cast<off_t>(to + done);
        const ssize_t n = ::copy_file_range(source.get(), &in, target.get(), &out, length - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return done;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return last_system_error();
        // No in-kernel copy between these files: the portable way.
        buffer.resize(kChunkBytes);
        while (done < length) {
            const std::size_t want = std::min(buffer.size(), length - done);
            SORVEL_TRY(std::size_t got, read_full_at(source, std::span(buffer).first(want), from + done));
            SORVEL_TRY_STATUS(pwrite_all(target, std::span<const std::byte>(buffer).first(got), to + done));
            done += got;
            if (got < want) return done;
        }
    }
    return done;
}

// Copies an attachment into the scratch file in chunks, testing the flag
// before each. The bounds were checked against the file's size; a file that
// shrinks meanwhile fails with `truncated`.
Status copy_attachment(const Fd& source, std::uint64_t position, std::uint64_t size, const Fd& scratch,
                       const char* truncated, const CancelFlag& flag) {
    SORVEL_TRY_STATUS(set_length(scratch, size));
    std::vector<std::byte> buffer;
    for (std::uint64_t done = 0; done < size;) {
        if (is_cancelled(flag)) return cancelled();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, size - done));
        SORVEL_TRY(std::size_t got, copy_range(source, position + done, scratch, done, n, buffer));
        if (got != n) return Error(truncated);
        done += n;
    }
    return ok();
}

enum class Codec { Zlib, Lz4, Zstd };

// Decodes the stored (compressed) block into scratch file B, which becomes
// the image's file.
Result<std::unique_ptr<Image>> decompress(Header h, const Mapping& stored, const std::string& scratch_dir,
                                          const CancelFlag& flag) {
    const auto parts = split(*h.compression, ':');
    if (parts.size() < 2 || parts.size() > 3) return Error("Invalid XISF compression descriptor");
    SORVEL_TRY(std::uint64_t size, parse_integer<std::uint64_t>(parts[1]));
    const ImageInfo& info = h.info;
    if (size != std::uint64_t{info.width} * info.height * info.source_channels * h.bytes_per_sample)
        return Error("XISF decompressed size disagrees with image geometry");

    std::string_view codec_name = parts[0];
    unsigned item_size = 0;
    if (codec_name.ends_with("+sh")) {
        if (parts.size() != 3) return Error("XISF byte shuffle has no item size");
        SORVEL_TRY(std::uint64_t k, parse_integer<std::uint64_t>(parts[2]));
        if (k < 1 || k > 16 || size % k != 0) return Error("Invalid XISF shuffle item size");
        item_size = static_cast<unsigned>(k);
        codec_name.remove_suffix(3);
    } else if (parts.size() == 3) {
        return Error("Unexpected XISF shuffle size");
    }
    Codec codec;
    if (codec_name == "zlib") codec = Codec::Zlib;
    else if (codec_name == "lz4" || codec_name == "lz4hc") codec = Codec::Lz4;
    else if (codec_name == "zstd") codec = Codec::Zstd;
    else return Error("Unsupported XISF compression codec " + std::string(codec_name));

    const std::vector<Subblock> subblocks =
        h.subblocks ? *h.subblocks : std::vector<Subblock>{{stored.size(), size}};
    std::uint64_t compressed_sum = 0, uncompressed_sum = 0;
    for (const Subblock& s : subblocks) {
        if (__builtin_add_overflow(compressed_sum, s.compressed, &compressed_sum) ||
            __builtin_add_overflow(uncompressed_sum, s.uncompressed, &uncompressed_sum))
            return Error("XISF block size overflow");
    }
    if (compressed_sum != stored.size() || uncompressed_sum != size)
        return Error("Inconsistent XISF subblock sizes");

    SORVEL_TRY(Fd out, anonymous_file(scratch_dir));
    SORVEL_TRY_STATUS(set_length(out, size));
    SORVEL_TRY(Mapping pixels, Mapping::map(out, size, true));
    std::uint64_t in_at = 0, out_at = 0;
    for (const Subblock& s : subblocks) {
        if (is_cancelled(flag)) return cancelled();
        if (s.compressed == 0 || s.uncompressed == 0) return Error("Empty XISF compression subblock");
        const std::span<const std::byte> in = bytes_of(stored).subspan(in_at, s.compressed);
        std::uint64_t written = 0;
        const Writer write = file_at(out, out_at, written);
        if (s.compressed == s.uncompressed) {
            // Stored raw: the writer found compression did not pay here.
            SORVEL_TRY_STATUS(copy_cancel(memory(in), write, s.uncompressed, flag));
        } else if (codec == Codec::Zlib) {
            Inflater inflater(in);
            SORVEL_TRY_STATUS(
                copy_cancel([&](auto o) { return inflater.read(o); }, write, s.uncompressed, flag));
        } else if (codec == Codec::Zstd) {
            Unzstd unzstd(in);
            SORVEL_TRY_STATUS(
                copy_cancel([&](auto o) { return unzstd.read(o); }, write, s.uncompressed, flag));
        } else {
            // One LZ4 block, decoded straight into the mapped output.
            if (s.compressed > INT_MAX || s.uncompressed > INT_MAX)
                return Error("LZ4 block is too large to decode");
            pixels.populate_for_write(out_at, s.uncompressed);
            const int n = LZ4_decompress_safe(
                reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(pixels.data() + out_at),
                static_cast<int>(s.compressed), static_cast<int>(s.uncompressed));
            if (n < 0) return Error("Invalid LZ4 data: malformed block");
            if (static_cast<std::uint64_t>(n) != s.uncompressed) return Error("XISF LZ4 size mismatch");
        }
        in_at += s.compressed;
        out_at += s.uncompressed;
    }
    SORVEL_TRY_STATUS(pixels.protect_read_only());
    return Image::native(std::move(h.info), std::move(pixels), std::move(out), h.little_endian, h.planar,
                         item_size);
}

}  // namespace

Status copy_cancel(const Reader& reader, const Writer& writer, std::uint64_t length, const CancelFlag& flag) {
    std::vector<std::byte> buffer(kChunkBytes);
    for (std::uint64_t done = 0; done < length;) {
        if (is_cancelled(flag)) return cancelled();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, length - done));
        SORVEL_TRY(std::size_t n, reader(std::span(buffer).first(want)));
        if (n == 0) return truncated_block();
        SORVEL_TRY_STATUS(writer(std::span<const std::byte>(buffer).first(n)));
        done += n;
    }
    SORVEL_TRY(std::size_t extra, reader(std::span(buffer).first(1)));
    if (extra > 0) return Error("XISF block expands beyond its declared size");
    return ok();
}

Status checksum(std::span<const std::byte> bytes, std::string_view attribute, const CancelFlag& flag) {
    const auto colon = attribute.find(':');
    if (colon == std::string_view::npos) return Error("Invalid XISF checksum");
    const std::string_view algorithm = attribute.substr(0, colon), expected = attribute.substr(colon + 1);
    const EVP_MD* md = algorithm == "sha1"     ? EVP_sha1()
                       : algorithm == "sha256" ? EVP_sha256()
                       : algorithm == "sha512" ? EVP_sha512()
                                               : nullptr;
    if (!md) return Error("Unsupported XISF checksum algorithm " + std::string(algorithm));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return Error("Cannot compute the XISF checksum");
    for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
        if (is_cancelled(flag)) return cancelled();
        const std::size_t n = std::min(kChunkBytes, bytes.size() - at);
        if (EVP_DigestUpdate(ctx.get(), bytes.data() + at, n) != 1)
            return Error("Cannot compute the XISF checksum");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return Error("Cannot compute the XISF checksum");

    static constexpr char kHex[] = "0123456789abcdef";
    bool same = expected.size() == 2 * std::size_t{length};
    for (unsigned i = 0; same && i < length; ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        same = lower(expected[2 * i]) == kHex[digest[i] >> 4] &&
               lower(expected[2 * i + 1]) == kHex[digest[i] & 15];
    }
    if (!same) return Error("XISF checksum mismatch: the image data may be damaged");
    return ok();
}

Result<std::unique_ptr<Image>> decode_block(Header h, const std::string& path, const std::string& scratch_dir,
                                            const CancelFlag& flag) {
    if (!h.location) return Error("XISF image is missing location");
    const std::string location = *h.location;
    SORVEL_TRY_STATUS(create_directories(scratch_dir));
    SORVEL_TRY(Fd stored_file, anonymous_file(scratch_dir));
    std::uint64_t stored_bytes = 0;

    if (starts_with(location, "attachment:")) {
        const std::string_view where = std::string_view(location).substr(11);
        const auto colon = where.find(':');
        if (colon == std::string_view::npos) return Error("Invalid XISF attachment location");
        SORVEL_TRY(std::uint64_t position, parse_integer<std::uint64_t>(where.substr(0, colon)));
        SORVEL_TRY(std::uint64_t size, parse_integer<std::uint64_t>(where.substr(colon + 1)));
        if (size < 1 || size > kMaxScratchBytes) return Error("Invalid XISF attachment size");
        SORVEL_TRY(Fd source, open_read(path));
        SORVEL_TRY(struct stat st, stat_fd(source));
        const auto file_size = static_cast<std::uint64_t>(st.st_size);
        if (position > file_size || size > file_size - position) return Error("Truncated XISF attachment");
        if (!h.compression) {
            // The copy is the image's storage.
            SORVEL_TRY_STATUS(
                copy_attachment(source, position, size, stored_file, "Truncated XISF attachment", flag));
            SORVEL_TRY(Mapping block, Mapping::map(stored_file, size, false));
            if (h.checksum) SORVEL_TRY_STATUS(checksum(bytes_of(block), *h.checksum, flag));
            return Image::native(std::move(h.info), std::move(block), std::move(stored_file), h.little_endian,
                                 h.planar, 0);
        }
        SORVEL_TRY_STATUS(
            copy_attachment(source, position, size, stored_file, "Truncated XISF data block", flag));
        stored_bytes = size;
    } else if (starts_with(location, "inline:") || location == "embedded") {
        const std::string encoding = location == "embedded" ? h.encoding : location.substr(7);
        SORVEL_TRY_STATUS(decode_text(h.data_text, encoding, file_at(stored_file, 0, stored_bytes), flag));
    } else {
        return Error(
            "External/distributed XISF image blocks are not supported; open a monolithic .xisf file");
    }

    if (stored_bytes == 0) return Error("Empty XISF image block");
    SORVEL_TRY(Mapping stored, Mapping::map(stored_file, stored_bytes, false));
    if (h.checksum) SORVEL_TRY_STATUS(checksum(bytes_of(stored), *h.checksum, flag));
    if (!h.compression)
        return Image::native(std::move(h.info), std::move(stored), std::move(stored_file), h.little_endian,
                             h.planar, 0);
    return decompress(std::move(h), stored, scratch_dir, flag);
}

}  // namespace sorvel::decode::xisf
