// Which file is being read, whether it stayed the same while it was read,
// and which format it holds: the ground floor under the decoders.
// Thread-safety: free functions with no shared state; a Source's hash cell
// is set at most once and locks itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../error.h"
#include "../file.h"

namespace sorvel::decode {

// The six values that identify a file's content on disk.
struct Identity {
    std::int32_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;
    std::uint32_t modified_ns = 0;

    static Identity of(const struct stat& st);
    friend bool operator==(const Identity&, const Identity&) = default;
};

// A content hash filled at most once; two threads may race to fill it and
// the first value stays.
class HashCell {
public:
    std::optional<std::string> get() const;
    std::string set_if_empty(std::string value);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

struct Source {
    std::string path;  // canonical absolute path
    Identity identity;
    std::shared_ptr<HashCell> hash = std::make_shared<HashCell>();

    // Canonicalises `path` and records the identity of what it names.
    static Result<Source> create(const std::string& path);

    // Compares a status record (usually of an open file) with the identity.
    Status verify_metadata(const struct stat& st) const;
    // Queries the recorded path afresh: also catches a replaced file.
    Status verify() const;
};

Error file_changed();

enum class Format { Fits, Tiff, Xisf };
const char* format_name(Format f);  // "FITS", "TIFF", "XISF"

// Detects the format from the first 16 bytes; the name plays no part.
Result<Format> format(const std::string& path);
Result<bool> is_gzip(const std::string& path);
// Reads `length` bytes at `offset`, refusing blocks larger than `limit`.
Result<std::vector<std::byte>> read_range(const std::string& path, std::uint64_t offset,
                                          std::uint64_t length, std::uint64_t limit);

}  // namespace sorvel::decode
