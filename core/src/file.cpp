#include "file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

namespace sorvel {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

Mapping::~Mapping() {
    if (data_) ::munmap(data_, size_);
}

Result<Mapping> Mapping::map(const Fd& fd, std::size_t size, bool writable) {
    if (size == 0) return Mapping{};
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return last_system_error();
    return Mapping(p, size);
}

void Mapping::release(std::size_t offset, std::size_t length) const {
    if (!data_ || offset >= size_) return;
    length = std::min(length, size_ - offset);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Only pages wholly inside the range: a neighbour's row keeps its page.
    const std::size_t start = (offset + page - 1) / page * page;
    const std::size_t stop = (offset + length) / page * page;
    if (stop > start) ::madvise(static_cast<char*>(data_) + start, stop - start, MADV_DONTNEED);
}

void Mapping::populate_for_write(std::size_t offset, std::size_t length) const {
#ifdef MADV_POPULATE_WRITE
    if (!data_ || offset >= size_) return;
    length = std::min(length, size_ - offset);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t start = offset / page * page;
    ::madvise(static_cast<char*>(data_) + start, length + (offset - start), MADV_POPULATE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

Status Mapping::protect_read_only() {
    if (data_ && ::mprotect(data_, size_, PROT_READ) != 0) return last_system_error();
    return ok();
}

Status create_directories(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(ec.message());
    return ok();
}

Result<Fd> anonymous_file(const std::string& dir) {
    // O_TMPFILE gives a file that never had a name: a crash cannot leave it.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return last_system_error();

    // File systems without O_TMPFILE: a random name, removed at once.
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + "/.sorvel-scratch-" + std::to_string(rd()) + std::to_string(rd());
        fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(name.c_str());
            return Fd(fd);
        }
        if (errno != EEXIST) return last_system_error();
    }
    return Error("Could not create a unique scratch file");
}

Result<Fd> open_read(const std::string& path) {
    // Non-blocking, so that a named pipe given as an image cannot hang the
    // open; regular files ignore the flag.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return last_system_error();
    return Fd(fd);
}

Result<struct stat> stat_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_system_error();
    return st;
}

Result<struct stat> stat_fd(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_system_error();
    return st;
}

Result<std::size_t> read_full_at(const Fd& fd, std::span<std::byte> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd.get(), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::size_t> read_full(const Fd& fd, std::span<std::byte> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::read(fd.get(), buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Status write_all(const Fd& fd, std::span<const std::byte> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

}  // namespace sorvel
