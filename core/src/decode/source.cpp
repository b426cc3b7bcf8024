/*
 * Provides the file-level groundwork for the decoders. Source::create resolves a path to its
 * canonical form and records an Identity snapshot from stat. verify and verify_metadata compare a
 * later snapshot field by field, so a change to any of the six fields counts as a changed file.
 * HashCell holds one string behind a mutex, and the first value stored wins. format and is_gzip
 * inspect leading bytes only, and read_range reads one bounded block after checking it against the
 * file's size.
 */
#include "source.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sorvel::decode {

Identity Identity::of(const struct stat& st) {
    Identity id;
    id.device = static_cast<std::int32_t>(st.st_dev);
    id.inode = st.st_ino;
    // The status-change time moves on any inode change, including a rename or a permission change.
    // Verification therefore refuses files touched even without a content change.
    id.changed_s = st.st_ctim.tv_sec;
    id.changed_ns = st.st_ctim.tv_nsec;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_s = st.st_mtim.tv_sec;
    id.modified_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return id;
}

std::optional<std::string> HashCell::get() const {
    std::scoped_lock lock(mutex_);
    return value_;
}

std::string HashCell::set_if_empty(std::string value) {
    std::scoped_lock lock(mutex_);
    // A later value is discarded and the stored one is returned, so every caller that races here
    // ends up with the same string.
    if (!value_) value_ = std::move(value);
    return *value_;
}

Error file_changed() { return Error("The file changed while it was being read; open it again"); }

Result<Source> Source::create(const std::string& path) {
    // With a null buffer, realpath allocates the result itself, hence the free below. Symlinks and
    // "." or ".." components are resolved, and a missing file fails here.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return last_system_error();
    Source s;
    s.path = real;
    std::free(real);
    SORVEL_TRY(struct stat st, stat_path(s.path));
    s.identity = Identity::of(st);
    return s;
}

Status Source::verify_metadata(const struct stat& st) const {
    if (Identity::of(st) != identity) return file_changed();
    return ok();
}

Status Source::verify() const {
    SORVEL_TRY(struct stat st, stat_path(path));
    return verify_metadata(st);
}

const char* format_name(Format f) {
    switch (f) {
        case Format::Fits: return "FITS";
        case Format::Tiff: return "TIFF";
        case Format::Xisf: return "XISF";
    }
    return "";
}

Result<Format> format(const std::string& path) {
    SORVEL_TRY(Fd fd, open_read(path));
    std::array<unsigned char, 16> b{};
    ssize_t n;
    // Read is retried on EINTR only. A short read is kept, and each signature test below first
    // checks `n`.
    do {
        n = ::read(fd.get(), b.data(), b.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return last_system_error();
    if (n >= 8 && std::memcmp(b.data(), "XISF0100", 8) == 0) return Format::Xisf;
    // TIFF stores the magic number 42 (classic) or 43 (BigTIFF) as a 16-bit value after the
    // byte-order mark. With "II" it is little-endian and lands in byte 2, and with "MM" it is
    // big-endian and lands in byte 3.
    if (n >= 4 && b[0] == b[1]) {
        if (b[0] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) return Format::Tiff;
        if (b[0] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)) return Format::Tiff;
    }
    // A gzip signature is accepted as FITS here; is_gzip later separates it from plain FITS for
    // the decoder.
    if (n >= 8 && (std::memcmp(b.data(), "SIMPLE  ", 8) == 0 ||
                   std::memcmp(b.data(), "XTENSION", 8) == 0 || (b[0] == 0x1F && b[1] == 0x8B)))
        return Format::Fits;
    return Error("This file is not a supported TIFF, FITS or XISF image");
}

Result<bool> is_gzip(const std::string& path) {
    SORVEL_TRY(Fd fd, open_read(path));
    std::array<std::byte, 2> b{};
    SORVEL_TRY(std::size_t n, read_full(fd, b));
    // A file shorter than two bytes is an error rather than a plain "not gzip".
    if (n < 2) return Error("The file is too short to be an image");
    return b[0] == std::byte{0x1F} && b[1] == std::byte{0x8B};
}

Result<std::vector<std::byte>> read_range(const std::string& path, std::uint64_t offset,
                                          std::uint64_t length, std::uint64_t limit) {
    // Refused before the file is even opened.
    if (length > limit) return Error("Data block exceeds its decoding memory limit");
    SORVEL_TRY(Fd fd, open_read(path));
    std::uint64_t size = 0;
    // If fstat fails, size stays 0, so any non-empty block is then refused as truncated.
    if (auto st = stat_fd(fd); st.ok()) size = static_cast<std::uint64_t>(st->st_size);
    // Written as a subtraction so that a huge offset + length cannot wrap. For example, size 100,
    // offset 90 and length 20 gives 10 < 20, which is refused.
    if (offset > size || size - offset < length) return Error("Truncated data block");
    std::vector<std::byte> out(length);
    SORVEL_TRY(std::size_t n, read_full_at(fd, out, offset));
    // The file was cut while it was read.
    if (n != length) return Error("Truncated data block");
    return out;
}

}  // namespace sorvel::decode
