// The saved-state store: per-file view states with a short history, and star
// analyses keyed by image content, in one SQLite database per cache root.
// Bounded by an entry count per table, a total content size and an age, and
// pruned least-recently-used first. Every request opens its own connection.
// Thread-safety: a Cache is one connection; use it from one thread at a time.
// Several Caches (threads or processes) may share a root: SQLite's
// write-ahead log and a 5-second busy timeout arbitrate.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis.h"
#include "error.h"
#include "view.h"

struct sqlite3;

namespace sorvel {

// The per-file view state is the view geometry's record, and the analysis
// the star measurement's: the store keeps exactly what they produce.
using ViewState = view::ViewState;
using analysis::ImageAnalysis;

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t now_seconds();

struct CacheLimits {
    std::uint32_t entries = 2048;              // rows per table, 16 .. 100,000
    std::uint64_t bytes = 33'554'432;          // content size, 1 MiB .. 1 GiB
    std::uint64_t max_age_seconds = 15'552'000;  // 180 days; any value

    // "Invalid cache limits" outside the ranges above.
    Status validate() const;
};

struct CacheStats {
    std::int64_t views = 0;
    std::int64_t analyses = 0;
    std::int64_t content_bytes = 0;  // characters of stored keys and texts
    std::uint64_t disk_bytes = 0;    // database file plus its -wal and -shm
};
void to_json(nlohmann::json& j, const CacheStats& stats);

// One request of the store's export: "root" and "op" required; "path"
// defaults to empty; "state" and "limits" may be null or absent.
struct CacheRequest {
    std::string root;
    std::string op;
    std::string path;
    std::optional<ViewState> state;
    std::optional<CacheLimits> limits;
};
// Checks types only; the ranges of the limits are checked by Cache::open.
// When `text` is the JSON text `j` was read from, messages end with the line
// and column of the offending value.
Result<CacheRequest> cache_request_from_json(const nlohmann::json& j, std::string_view text = {});

class Cache {
public:
    // Validates the limits (before touching the disk), creates `root` and
    // its parents, opens or creates root/viewer.sqlite3 and applies the
    // schema.
    static Result<Cache> open(const std::string& root, const CacheLimits& limits);

    // The saved state of `path`, refreshing its last use; nullopt when the
    // path is unknown (nothing is created). A stored text that no longer
    // parses is an error.
    Result<std::optional<ViewState>> view(const std::string& path, std::uint64_t now);
    // Stores the state normalised as the geometry does, appends it to the history (unless equal
    // to the last entry; eight kept, oldest first) and prunes. Paths over
    // 16,384 bytes fail with "File path is too long". A damaged history is
    // replaced; a failed save leaves the previous row intact.
    Status save_view(const std::string& path, const ViewState& state, std::uint64_t now);
    // The history of `path`, oldest first; empty when unknown. Does not
    // refresh the last use.
    Result<std::vector<ViewState>> history(const std::string& path);

    // The analysis stored for a 64-hex content hash by the current
    // algorithm version, refreshing its last use; nullopt when absent.
    Result<std::optional<ImageAnalysis>> analysis(const std::string& hash, std::uint64_t now);
    // Stores (or replaces) the analysis of `hash` and prunes. A hash that is
    // not 64 hexadecimal digits fails with "Invalid image hash".
    Status save_analysis(const std::string& hash, const ImageAnalysis& analysis, std::uint64_t now);

    // Drops entries older than the age limit, beyond the count limit and,
    // least recently used first, until the content fits the size limit;
    // then frees some pages and truncates the write-ahead log.
    Status prune(std::uint64_t now);
    Result<CacheStats> stats();
    // Empties both tables and shrinks the files.
    Status clear();

    struct DbCloser {
        void operator()(sqlite3* db) const;
    };
    using Db = std::unique_ptr<sqlite3, DbCloser>;

private:
    Cache(std::string root, Db db, CacheLimits limits)
        : root_(std::move(root)), db_(std::move(db)), limits_(limits) {}

    std::string root_;
    Db db_;
    CacheLimits limits_;
};

}  // namespace sorvel
