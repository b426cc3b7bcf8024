#include "fits_rice.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <atomic>
#include <limits>
#include <string_view>
#include <vector>

#include "../file.h"
#include "../parallel.h"

namespace sorvel::decode::fits {
namespace {

// Bits most significant first, as the Rice coder writes them.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

    bool read(unsigned count) {
        if (available_ < count) refill();
        if (available_ < count) return false;
        take(count);
        return true;
    }
    bool read(unsigned count, std::uint32_t& value) {
        if (available_ < count) refill();
        if (available_ < count) return false;
        value = count == 0 ? 0 : static_cast<std::uint32_t>(bits_ >> (64 - count));
        take(count);
        return true;
    }
    // One mapped difference: a unary count, then `fs` bits. The common case
    // is a single look at the bit buffer.
    bool sample(unsigned fs) {
        if (available_ < 57) refill();
        if (bits_ != 0) {
            const auto zeros = static_cast<unsigned>(__builtin_clzll(bits_));
            if (zeros + 1 + fs <= available_) {
                take(zeros + 1 + fs);
                return true;
            }
        }
        return unary() && read(fs);
    }
    // Skips zero bits up to and including the next one bit.
    bool unary() {
        for (;;) {
            if (available_ == 0) refill();
            if (available_ == 0) return false;
            if (bits_ != 0) {
                const auto zeros = static_cast<unsigned>(__builtin_clzll(bits_));
                if (zeros < available_) {
                    take(zeros + 1);
                    return true;
                }
            }
            bits_ = 0;
            available_ = 0;
        }
    }

private:
    // Tops the buffer up to at least 56 bits while the stream lasts. With
    // eight bytes left it loads them at once; bits below `available_` may
    // then already hold the next byte's leading bits, which are the real
    // data the next refill puts there again.
    void refill() {
        if (end_ - p_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p_, 8);
            if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
            bits_ |= word >> available_;
            const unsigned bytes = (63 - available_) / 8;
            p_ += bytes;
            available_ += 8 * bytes;
            return;
        }
        while (available_ <= 56 && p_ < end_) {
            bits_ |= std::uint64_t{*p_++} << (56 - available_);
            available_ += 8;
        }
    }
    void take(unsigned count) {
        bits_ = count >= 64 ? 0 : bits_ << count;
        available_ -= count;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t bits_ = 0;
    unsigned available_ = 0;
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

long long key_integer(fitsfile* f, const std::string& key, long long fallback) {
    int status = 0;
    long long value = 0;
    if (fits_read_key_lnglng(f, key.c_str(), &value, nullptr, &status)) return fallback;
    return value;
}

}  // namespace

bool rice_stream_fits(std::span<const std::uint8_t> data, std::uint64_t pixels, unsigned bytepix,
                      std::uint64_t blocksize) {
    if (bytepix != 1 && bytepix != 2) bytepix = 4;
    const unsigned fsbits = bytepix == 1 ? 3 : bytepix == 2 ? 4 : 5;
    const unsigned fsmax = bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25;
    const unsigned bbits = 8 * bytepix;
    if (blocksize == 0) return false;
    // The first sample is stored whole, ahead of the bit stream.
    if (data.size() < bytepix) return false;
    BitReader in(data.subspan(bytepix));
    for (std::uint64_t done = 0; done < pixels;) {
        const std::uint64_t block = std::min(blocksize, pixels - done);
        std::uint32_t code = 0;
        if (!in.read(fsbits, code)) return false;
        const int fs = static_cast<int>(code) - 1;
        if (fs < 0) {
            // Low entropy: the whole block repeats the last value.
        } else if (static_cast<unsigned>(fs) == fsmax) {
            for (std::uint64_t i = 0; i < block; ++i)
                if (!in.read(bbits)) return false;
        } else {
            for (std::uint64_t i = 0; i < block; ++i)
                if (!in.sample(static_cast<unsigned>(fs))) return false;
        }
        done += block;
    }
    return true;
}

Result<RiceGuard> RiceGuard::create(fitsfile* f, const std::string& path, const CancelFlag& flag) {
    RiceGuard guard;
    guard.flag_ = &flag;
    int status = 0;
    char text[FLEN_VALUE] = {};
    if (fits_read_key_str(f, "ZCMPTYPE", text, nullptr, &status)) return guard;
    const std::string_view type = trimmed(text);
    if (type != "RICE_1" && type != "RICE_ONE") return guard;

    int column = 0;
    status = 0;
    if (fits_get_colnum(f, CASEINSEN, const_cast<char*>("COMPRESSED_DATA"), &column, &status)) return guard;

    // Coding parameters, with the convention's defaults.
    long long blocksize = 32;
    for (int i = 1; i <= 999; ++i) {
        status = 0;
        char name[FLEN_VALUE] = {};
        if (fits_read_key_str(f, ("ZNAME" + std::to_string(i)).c_str(), name, nullptr, &status)) break;
        const std::string_view n = trimmed(name);
        const long long value = key_integer(f, "ZVAL" + std::to_string(i), -1);
        if (n == "BLOCKSIZE") blocksize = value;
        else if (n == "BYTEPIX") guard.bytepix_ = static_cast<unsigned>(std::clamp<long long>(value, 0, 8));
    }
    if (blocksize <= 0) return Error("Invalid Rice block size in the compressed FITS image");
    guard.blocksize_ = static_cast<std::uint64_t>(blocksize);

    // Tile geometry: tile t of the table's row t + 1, axes in FITS order.
    const long long naxis = key_integer(f, "ZNAXIS", 0);
    if (naxis < 1 || naxis > 999) return guard;  // CFITSIO refuses such headers itself
    auto& size = guard.size_;
    auto& tile = guard.tile_;
    auto& count = guard.count_;
    size.resize(static_cast<std::size_t>(naxis));
    tile.resize(size.size());
    count.resize(size.size());
    for (std::size_t k = 0; k < size.size(); ++k) {
        const std::string n = std::to_string(k + 1);
        size[k] = key_integer(f, "ZNAXIS" + n, 0);
        tile[k] = key_integer(f, "ZTILE" + n, k == 0 ? size[k] : 1);
        if (size[k] < 1 || tile[k] < 1) return guard;
        count[k] = (size[k] + tile[k] - 1) / tile[k];
    }
    // Rows beyond the last tile are never read by CFITSIO.
    long long tiles = 1;
    for (long long c : count)
        if (__builtin_mul_overflow(tiles, c, &tiles)) return guard;

    long long rows = 0;
    status = 0;
    if (fits_get_num_rowsll(f, &rows, &status)) return guard;
    LONGLONG head = 0, data_start = 0, data_end = 0;
    if (fits_get_hduaddrll(f, &head, &data_start, &data_end, &status)) return guard;
    const long long row_bytes = key_integer(f, "NAXIS1", 0);
    const long long heap = key_integer(f, "THEAP", row_bytes * rows);
    if (heap < 0) return guard;

    SORVEL_TRY(guard.fd_, open_read(path));
    SORVEL_TRY(struct stat st, stat_fd(guard.fd_));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    // Where each Rice-coded tile lies, in table order.
    std::vector<long long> index(size.size(), 0);
    for (long long row = 1; row <= std::min(rows, tiles); ++row) {
        if (is_cancelled(flag)) return cancelled();
        // Pixels of this tile: edge tiles are cut by the image's size.
        std::uint64_t pixels = 1;
        for (std::size_t k = 0; k < size.size(); ++k)
            pixels *= static_cast<std::uint64_t>(std::min(tile[k], size[k] - index[k] * tile[k]));
        for (std::size_t k = 0; k < index.size(); ++k) {
            if (++index[k] < count[k]) break;
            index[k] = 0;
        }

        LONGLONG length = 0, offset = 0;
        status = 0;
        if (fits_read_descriptll(f, column, row, &length, &offset, &status)) break;
        if (length <= 0) continue;  // stored another way (gzip or raw column)
        const std::uint64_t at = static_cast<std::uint64_t>(data_start) + static_cast<std::uint64_t>(heap) +
                                 static_cast<std::uint64_t>(offset);
        if (offset < 0 || at > file_size || static_cast<std::uint64_t>(length) > file_size - at)
            continue;  // beyond the file: CFITSIO's own read fails first
        guard.coded_.push_back({static_cast<std::uint64_t>(row - 1), at, static_cast<std::uint64_t>(length), pixels});
    }
    if (guard.coded_.size() > std::numeric_limits<std::uint32_t>::max()) guard.coded_.clear();
    return guard;
}

std::size_t RiceGuard::coded_before(std::uint64_t pixel) const {
    if (coded_.empty()) return 0;
    // The tile holding the pixel, then the last tile of its row of tiles:
    // CFITSIO may decode a whole row of tiles for a read that ends inside it.
    std::uint64_t rest = pixel;
    std::uint64_t wanted = 0, stride = 1;
    for (std::size_t k = 0; k < size_.size(); ++k) {
        const auto side = static_cast<std::uint64_t>(size_[k]);
        const std::uint64_t c = k + 1 < size_.size() ? rest % side : std::min(rest, side - 1);
        rest = k + 1 < size_.size() ? rest / side : 0;
        const std::uint64_t t = k == 0 ? static_cast<std::uint64_t>(count_[0]) - 1 : c / static_cast<std::uint64_t>(tile_[k]);
        wanted += t * stride;
        stride *= static_cast<std::uint64_t>(count_[k]);
    }
    // Coded tiles are in table order: count those up to `wanted`.
    return static_cast<std::size_t>(
        std::upper_bound(coded_.begin(), coded_.end(), wanted,
                         [](std::uint64_t w, const Coded& c) { return w < c.tile; }) -
        coded_.begin());
}

bool RiceGuard::check(std::size_t begin, std::size_t end) const {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = begin; i < end; ++i) {
        if (is_cancelled(*flag_)) return true;  // the caller reports it
        bytes.resize(static_cast<std::size_t>(coded_[i].length));
        // A failed or short read means the file shrank: CFITSIO's own read fails.
        auto got = read_full_at(fd_, std::as_writable_bytes(std::span(bytes)), coded_[i].at);
        if (!got.ok() || *got != bytes.size()) continue;
        if (!rice_stream_fits(bytes, coded_[i].pixels, bytepix_, blocksize_)) return false;
    }
    return true;
}

Status RiceGuard::run(std::uint64_t last, std::uint64_t ahead, const std::function<Status()>& decode) {
    const std::size_t need = coded_before(last);
    if (checked_ < need) {
        std::atomic<bool> bad{false};
        parallel::for_rows(static_cast<std::uint32_t>(need - checked_), 16,
                           [&](std::uint32_t begin, std::uint32_t end) {
                               if (!bad && !check(checked_ + begin, checked_ + end)) bad = true;
                           });
        checked_ = need;
        damaged_ = damaged_ || bad;
    }
    if (is_cancelled(*flag_)) return cancelled();
    if (damaged_) return Error("A Rice-compressed tile of this FITS image is damaged");

    // The tiles of the next read are checked while CFITSIO decodes this one
    // (on another core when one is free): none of them is read before the
    // next call, which reports their damage.
    const std::size_t next = std::max(checked_, coded_before(ahead));
    if (next == checked_) return decode();
    Status decoded = ok();
    bool ahead_ok = true;
    parallel::for_rows(2, 1, [&](std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t i = begin; i < end; ++i) {
            if (i == 0) decoded = decode();
            else ahead_ok = check(checked_, next);
        }
    });
    checked_ = next;
    damaged_ = damaged_ || !ahead_ok;
    return decoded;
}

}  // namespace sorvel::decode::fits
