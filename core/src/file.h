// Owned file descriptors and memory mappings, plus the few file-system calls
// the core needs: anonymous scratch files, full reads, status queries.
// Thread-safety: move-only owners; one thread per object.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "error.h"

namespace sorvel {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class Mapping {
public:
    Mapping() = default;
    Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
    Mapping(Mapping&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Mapping& operator=(Mapping&& o) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    std::byte* data() const { return static_cast<std::byte*>(data_); }
    std::size_t size() const { return size_; }

    // Maps the first `size` bytes of `fd`; `writable` maps shared read-write.
    static Result<Mapping> map(const Fd& fd, std::size_t size, bool writable);
    // Faults in [offset, offset + length) for writing in one call, which is
    // much cheaper than a page fault per page. A hint: kernels without
    // support simply fault on first touch.
    void populate_for_write(std::size_t offset, std::size_t length) const;
    // Drops the whole pages inside [offset, offset + length) from the
    // process's resident memory. The mapping is shared and file-backed, so
    // the data stay in the file (and the page cache) and fault back in when
    // read again.
    void release(std::size_t offset, std::size_t length) const;
    // Makes the mapping read-only from now on.
    Status protect_read_only();

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// Creates `dir` and any missing parents with mode 0777 (less the umask).
Status create_directories(const std::string& dir);

// An open read-write file in `dir` that has no name in the file system, so
// nothing is left behind however the process ends.
Result<Fd> anonymous_file(const std::string& dir);

Result<Fd> open_read(const std::string& path);
Result<struct stat> stat_path(const std::string& path);
Result<struct stat> stat_fd(const Fd& fd);

// Reads up to buffer.size() bytes, retrying short reads; returns the count.
Result<std::size_t> read_full(const Fd& fd, std::span<std::byte> buffer);
// The same at a file offset (the descriptor's position is untouched):
// short only at end of file.
Result<std::size_t> read_full_at(const Fd& fd, std::span<std::byte> buffer, std::uint64_t offset);
// Writes all of `data`.
Status write_all(const Fd& fd, std::span<const std::byte> data);

}  // namespace sorvel
