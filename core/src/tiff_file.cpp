#include "tiff_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace sorvel {

// The file as libtiff sees it. Reads go through an 8 KiB buffer (directory
// entries and tag values arrive in many small reads); writes go straight to
// the descriptor, drop the buffer and keep a failure's errno for the user.
// No memory mapping: a file cut short while it is read gives a read error
// instead of a fault.
struct TiffFile::Stream {
    static constexpr std::size_t kBufferBytes = 8192;
    static constexpr std::size_t kMaxErrors = 16;

    Fd fd;
    std::uint64_t pos = 0;
    std::vector<std::byte> buffer = std::vector<std::byte>(kBufferBytes);
    std::uint64_t buffer_at = 0;
    std::size_t buffer_len = 0;
    std::vector<std::string> errors;
    int write_errno = 0;
};

namespace {

using Stream = TiffFile::Stream;

Stream& stream(thandle_t h) { return *static_cast<Stream*>(h); }

// Reads until `n` bytes are in or the file ends; -1 on failure.
tmsize_t read_at(const Fd& fd, void* out, std::size_t n, std::uint64_t at) {
    auto read = read_full_at(fd, {static_cast<std::byte*>(out), n}, at);
    return read.ok() ? static_cast<tmsize_t>(*read) : -1;
}

tmsize_t stream_read(thandle_t h, void* out, tmsize_t size) {
    auto& s = stream(h);
    if (size <= 0) return 0;
    const auto n = static_cast<std::size_t>(size);
    if (n >= Stream::kBufferBytes) {
        const tmsize_t got = read_at(s.fd, out, n, s.pos);
        if (got > 0) s.pos += static_cast<std::uint64_t>(got);
        return got;
    }
    if (s.pos < s.buffer_at || s.pos - s.buffer_at + n > s.buffer_len) {
        const tmsize_t got = read_at(s.fd, s.buffer.data(), Stream::kBufferBytes, s.pos);
        if (got < 0) return -1;
        s.buffer_at = s.pos;
        s.buffer_len = static_cast<std::size_t>(got);
    }
    const std::size_t offset = s.pos - s.buffer_at;
    const std::size_t take = std::min(n, s.buffer_len - offset);
    std::memcpy(out, s.buffer.data() + offset, take);
    s.pos += take;
    return static_cast<tmsize_t>(take);
}

tmsize_t stream_write(thandle_t h, void* data, tmsize_t size) {
    auto& s = stream(h);
    s.buffer_len = 0;  // what was buffered may be overwritten now
    const auto* bytes = static_cast<const char*>(data);
    std::size_t left = static_cast<std::size_t>(size);
    while (left > 0) {
        ssize_t n = ::pwrite(s.fd.get(), bytes, left, static_cast<off_t>(s.pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (s.write_errno == 0) s.write_errno = errno;
            return -1;
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
        s.pos += static_cast<std::uint64_t>(n);
    }
    return size;
}

toff_t stream_size(thandle_t h) {
    struct stat st {};
    if (::fstat(stream(h).fd.get(), &st) != 0) return 0;
    return static_cast<toff_t>(st.st_size);
}

toff_t stream_seek(thandle_t h, toff_t offset, int whence) {
    auto& s = stream(h);
    switch (whence) {
        case SEEK_SET: s.pos = offset; break;
        case SEEK_CUR: s.pos += offset; break;
        case SEEK_END: s.pos = stream_size(h) + offset; break;
        default: return static_cast<toff_t>(-1);
    }
    return s.pos;
}

// The descriptor belongs to the stream, which outlives the handle.
int stream_close(thandle_t) { return 0; }
int stream_map(thandle_t, void**, toff_t*) { return 0; }
void stream_unmap(thandle_t, void*, toff_t) {}

// libtiff reports through these, for this handle only. Returning 1 keeps
// the process-wide handlers (which print to stderr) out of it.
int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto& s = *static_cast<Stream*>(user);
    std::array<char, 1024> text{};
    std::vsnprintf(text.data(), text.size(), format, args);
    if (s.errors.size() < Stream::kMaxErrors) s.errors.push_back(utf8::replace_invalid(text.data()));
    return 1;
}

// Warnings are not failures, and the core writes no log.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
using Options = std::unique_ptr<TIFFOpenOptions, OptionsFree>;

Options options_for(Stream* s) {
    Options options(TIFFOpenOptionsAlloc());
    SORVEL_CHECK(options != nullptr);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, s);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, nullptr);
    return options;
}

std::string file_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TiffFile::TiffFile() : stream_(std::make_unique<Stream>()) {}
TiffFile::TiffFile(TiffFile&&) noexcept = default;
TiffFile& TiffFile::operator=(TiffFile&&) noexcept = default;
TiffFile::~TiffFile() = default;

Result<TiffFile> TiffFile::open_read(const std::string& path, std::uint64_t max_alloc_bytes) {
    TiffFile f;
    SORVEL_TRY(f.stream_->fd, sorvel::open_read(path));
    Options options = options_for(f.stream_.get());
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_alloc_bytes));
    // "m": no memory mapping (see Stream).
    TIFF* t = TIFFClientOpenExt(file_name(path).c_str(), "rm", f.stream_.get(), stream_read, stream_write, stream_seek,
                                stream_close, stream_size, stream_map, stream_unmap, options.get());
    if (!t) return f.failure("Cannot open the TIFF file");
    f.tif_.reset(t);
    return f;
}

Result<TiffFile> TiffFile::create(Fd fd, const std::string& path) {
    TiffFile f;
    f.stream_->fd = std::move(fd);
    Options options = options_for(f.stream_.get());
    // "w": a classic TIFF; "l": little-endian.
    TIFF* t = TIFFClientOpenExt(file_name(path).c_str(), "wl", f.stream_.get(), stream_read, stream_write, stream_seek,
                                stream_close, stream_size, stream_map, stream_unmap, options.get());
    if (!t) return f.failure("Cannot create the TIFF file");
    f.tif_.reset(t);
    return f;
}

const Fd& TiffFile::fd() const { return stream_->fd; }

void TiffFile::clear_errors() const { stream_->errors.clear(); }

bool TiffFile::failed() const { return stream_->write_errno != 0 || !stream_->errors.empty(); }

Error TiffFile::failure(std::string context) const {
    std::string cause = stream_->write_errno != 0  ? system_error(stream_->write_errno).message()
                        : !stream_->errors.empty() ? stream_->errors.front()
                                                   : std::string("libtiff gave no reason");
    return Error(std::move(cause)).wrap(std::move(context));
}

}  // namespace sorvel
