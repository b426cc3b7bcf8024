/*
 * Keeps a SQLite database of per-file view states, each with a short history, and of image
 * analyses keyed by a 64-digit hex hash, all stored as compact JSON text. Cache::open makes the
 * directory and database and applies the schema. Reads select a row and then stamp its last_used.
 * Saves upsert a row and then call prune, which drops rows by age, then by count, then
 * oldest-first until the content size fits, and finally returns free pages and truncates the
 * write-ahead log. Writes that read first go through in_transaction, which reruns the whole
 * transaction while SQLite reports a lock, up to the busy timeout.
 */
#include "cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string_view>
#include <thread>

#include "file.h"
#include "json_reader.h"

namespace sorvel {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Lives directly under the cache root; stats() also measures its "-wal" and "-shm" companion
// files.
constexpr const char* kDatabaseName = "viewer.sqlite3";
// Longer paths are refused by save_view before any database work.
constexpr std::size_t kMaxPathBytes = 16'384;
// save_view appends a state only when it differs from the last one, then trims the oldest entries
// to this many.
constexpr std::size_t kHistoryLength = 8;
// Serves twice: as each connection's SQLite busy timeout, and as the overall retry deadline in
// in_transaction.
constexpr int kBusyTimeoutMs = 5000;

// Read-write, create when missing, URI file names, no per-connection mutex:
// a connection never leaves the request that opened it.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// auto_vacuum only takes effect when set before the first table exists, so it comes first.
// INCREMENTAL lets prune release free pages in small steps. WAL lets readers continue while a
// write is in progress. The last_used indexes serve prune's age cutoffs and recency ordering.
constexpr const char* kSchema =
    "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n"
    "            CREATE TABLE IF NOT EXISTS views(path TEXT PRIMARY KEY,state TEXT NOT NULL,history TEXT NOT "
    "NULL,last_used INTEGER NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS analyses(hash TEXT PRIMARY KEY,version TEXT NOT NULL,data TEXT NOT "
    "NULL,last_used INTEGER NOT NULL);\n"
    "            CREATE INDEX IF NOT EXISTS views_recency ON views(last_used);\n"
    "            CREATE INDEX IF NOT EXISTS analyses_recency ON analyses(last_used);";

// The measure that prune compares with limits.bytes and that stats() reports. For TEXT, SQLite's
// length() counts characters rather than bytes. last_used and version are not counted.
constexpr const char* kContentSize =
    "SELECT (SELECT coalesce(sum(length(path)+length(state)+length(history)),0) FROM views)+(SELECT "
    "coalesce(sum(length(hash)+length(data)),0) FROM analyses)";

// ---- SQLite plumbing: every failure copies the connection's message at once,
// before another call can replace it.

struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Copies sqlite3_errmsg into an Error at once, because the next SQLite call on the connection may
// overwrite it.
Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// Masks an extended code down to its primary code, so variants such as SQLITE_BUSY_SNAPSHOT count
// as busy.
bool is_busy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The explicit length means the SQL needs no terminating NUL. Only the first statement in the
    // text is compiled.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        Error e = db_error(db);
        sqlite3_finalize(raw);
        return e;
    }
    // SQLite answers OK with a null statement for SQL holding only whitespace or comments; this
    // check rules that out.
    SORVEL_CHECK(raw != nullptr);
    return Stmt(raw);
}

Status bind_text(sqlite3* db, sqlite3_stmt* s, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as compact(list) may be
    // destroyed right after binding.
    if (sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return db_error(db);
    return ok();
}

Status bind_int(sqlite3* db, sqlite3_stmt* s, int index, std::int64_t value) {
    if (sqlite3_bind_int64(s, index, value) != SQLITE_OK) return db_error(db);
    return ok();
}

// SQLite integers are signed 64-bit, so larger values saturate. For example, 2^64-1 becomes
// 2^63-1.
std::int64_t clamp_to_i64(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// One step: true with a row, false when done.
Result<bool> step(sqlite3* db, sqlite3_stmt* s) {
    // Any code other than a row or done becomes an error. Lock waiting is left to the busy
    // timeout, because these calls run outside in_transaction.
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(db);
}

std::string column_text(sqlite3_stmt* s, int column) {
    // A NULL column reads as an empty string. The byte count is fetched after the text so that the
    // two agree, and embedded NULs are kept.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    if (!text) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

// Statements used inside a transaction report whether they met a lock, so
// the whole transaction can be retried instead of surfacing "database is
// locked" to the user.
struct Exec {
    sqlite3* db;

    Result<bool> step_checked(sqlite3_stmt* s, bool& busy) const {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Only failing steps touch the flag, and the transaction body stops at that failure.
        // in_transaction reads the flag to decide whether to retry.
        busy = is_busy(sqlite3_extended_errcode(db));
        return db_error(db);
    }

    // A statement without parameters or rows.
    Status run(const char* sql, bool& busy) const {
        char* message = nullptr;
        // sqlite3_exec runs every statement in the text, so kSchema and the multi-statement
        // strings in prune and clear each take a single call.
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
        if (rc == SQLITE_OK) return ok();
        busy = is_busy(sqlite3_extended_errcode(db));
        // Prefers the message that exec allocated, falling back to SQLite's generic text for the
        // code. The allocated message must be freed with sqlite3_free.
        Error e(message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return e;
    }
};

// Runs `body` between "BEGIN DEFERRED" and "COMMIT", rolling back on any
// failure. A deferred transaction that reads first and writes later cannot
// wait for another writer (its snapshot would be stale), so SQLite answers
// "busy" at once; such a transaction is simply run again from the start,
// within the same five seconds the busy timeout grants a single lock.
template <class Body>
Status in_transaction(sqlite3* db, Body&& body) {
    // Fixed once before the first attempt, so all retries together share the five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    Exec exec{db};
    for (int attempt = 0;; ++attempt) {
        // Reset on every attempt, so only the latest failure decides whether to retry.
        bool busy = false;
        Status status = exec.run("BEGIN DEFERRED", busy);
        if (status) status = body(busy);
        if (status) status = exec.run("COMMIT", busy);
        if (status) return status;
        // BEGIN succeeded but the body or COMMIT failed; a failed COMMIT in particular leaves the
        // transaction open. It must be rolled back before the next BEGIN.
        if (!sqlite3_get_autocommit(db)) {
            bool ignored = false;
            (void)exec.run("ROLLBACK", ignored);
        }
        // Any failure that is not a lock returns at once. A lock failure retries after sleeping 1,
        // 2, … ms, capped at 20 ms.
        if (!busy || std::chrono::steady_clock::now() >= deadline) return status;
        // Give the writer that won a moment to finish before trying again.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt + 1, 20)));
    }
}

using json_reader::member;
using json_reader::Path;
using json_reader::Reader;

// The stored texts keep the record's field order; numbers are written
// shortest-round-trip, so they read back bit for bit.
ordered_json stored(const ViewState& s) {
    ordered_json j;
    view::to_json(j, s);
    return j;
}

ordered_json stored(const ImageAnalysis& a) {
    ordered_json j;
    analysis::to_json(j, a);
    return j;
}

// indent -1 writes a single line with no added whitespace. The replace handler puts U+FFFD in
// place of invalid UTF-8 instead of throwing.
std::string compact(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<json> parse_stored(const std::string& text) {
    // Parses without exceptions: bad text yields a discarded value, which becomes nullopt.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

Result<ViewState> parse_stored_state(const std::string& text) {
    auto j = parse_stored(text);
    if (!j) return Error("The saved view state is damaged");
    auto state = view::read_state(*j);
    if (!state) return std::move(state).error().wrap("The saved view state is damaged");
    return state;
}

// The text must be a JSON array, and a single unreadable entry fails the whole list.
Result<std::vector<ViewState>> parse_history(const std::string& text) {
    auto j = parse_stored(text);
    if (!j || !j->is_array()) return Error("The saved view history is damaged");
    std::vector<ViewState> out;
    out.reserve(j->size());
    for (const auto& item : *j) {
        auto state = view::read_state(item);
        if (!state) return std::move(state).error().wrap("The saved view history is damaged");
        out.push_back(*state);
    }
    return out;
}

bool is_hash(std::string_view hash) {
    // Accepts exactly 64 hex digits in either case. Keys are compared as stored, so upper- and
    // lower-case spellings are different rows.
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Size of a file in bytes; a missing file counts 0.
std::uint64_t file_size(const std::string& path) {
    // Any failed stat counts 0, not only a missing file.
    auto st = stat_path(path);
    return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

}  // namespace

// ---- records ---------------------------------------------------------------

void to_json(json& j, const CacheStats& s) {
    j = json::object();
    j["views"] = s.views;
    j["analyses"] = s.analyses;
    j["content_bytes"] = s.content_bytes;
    j["disk_bytes"] = s.disk_bytes;
}

// root and op are required strings. path, state and limits are optional, and null is treated like
// absence. Once limits is given, all three of its fields are required. `text` lets the reader
// locate errors in the source.
Result<CacheRequest> cache_request_from_json(const json& j, std::string_view text) {
    const Reader r(text);
    const Path top;
    if (!j.is_object()) return r.invalid_type(j, top, "a cache request object");
    CacheRequest out;
    // Fields are checked in the order of the record.
    const json* root = member(j, "root");
    if (!root) return r.missing(top, "root");
    SORVEL_TRY(out.root, r.text(*root, top.key("root")));
    const json* op = member(j, "op");
    if (!op) return r.missing(top, "op");
    SORVEL_TRY(out.op, r.text(*op, top.key("op")));
    if (const json* path = member(j, "path"); path && !path->is_null()) {
        if (!path->is_string()) return r.invalid_type(*path, top.key("path"), "a string or null");
        out.path = path->get<std::string>();
    }
    if (const json* state = member(j, "state"); state && !state->is_null()) {
        // The "/state" pointer makes errors inside the state refer to their place in the request.
        SORVEL_TRY(out.state, view::read_state(*state, text, "/state"));
    }
    if (const json* limits = member(j, "limits"); limits && !limits->is_null()) {
        const Path at = top.key("limits");
        if (!limits->is_object()) return r.invalid_type(*limits, at, "a limits object or null");
        CacheLimits l;
        const json* entries = member(*limits, "entries");
        if (!entries) return r.missing(at, "entries");
        SORVEL_TRY(l.entries, r.u32(*entries, at.key("entries")));
        const json* bytes = member(*limits, "bytes");
        if (!bytes) return r.missing(at, "bytes");
        SORVEL_TRY(l.bytes, r.u64(*bytes, at.key("bytes")));
        const json* age = member(*limits, "max_age_seconds");
        if (!age) return r.missing(at, "max_age_seconds");
        SORVEL_TRY(l.max_age_seconds, r.u64(*age, at.key("max_age_seconds")));
        out.limits = l;
    }
    return out;
}

std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch gives 0 rather than wrapping around.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

Status CacheLimits::validate() const {
    // entries must be in 16..100000 and bytes in 1 MiB..1 GiB. For example, bytes = 1048575 is
    // refused. max_age_seconds is accepted at any value.
    if (entries < 16 || entries > 100'000 || bytes < 1'048'576 || bytes > 1'073'741'824)
        return Error("Invalid cache limits");
    return ok();
}

// ---- the store -------------------------------------------------------------

void Cache::DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Cache> Cache::open(const std::string& root, const CacheLimits& limits) {
    // Checked first, so bad limits never create a directory or a file.
    SORVEL_TRY_STATUS(limits.validate());
    // The operating system would silently cut the name at the first NUL.
    if (root.find('\0') != std::string::npos)
        return system_error(EINVAL).wrap("Cannot create the cache directory");
    if (auto made = create_directories(root); !made)
        return std::move(made).error().wrap("Cannot create the cache directory");
    const std::string file = (std::filesystem::path(root) / kDatabaseName).string();

    sqlite3* raw = nullptr;
    // SQLite can hand back a connection even when opening fails. Wrapping it in Db at once closes
    // it on every return path.
    int rc = sqlite3_open_v2(file.c_str(), &raw, kOpenFlags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        // Without a handle there is no connection message to read, so the text for the result code
        // is used.
        if (!raw) return Error(sqlite3_errstr(rc)).wrap("Cannot open the cache database");
        return db_error(raw).wrap("Cannot open the cache database");
    }
    if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK)
        return db_error(db.get()).wrap("Cannot open the cache database");
    bool busy = false;
    // The busy flag is ignored: a schema failure during open is not retried.
    if (auto schema = Exec{db.get()}.run(kSchema, busy); !schema)
        return std::move(schema).error().wrap("Cannot open the cache database");
    return Cache(root, std::move(db), limits);
}

Result<std::optional<ViewState>> Cache::view(const std::string& path, std::uint64_t now) {
    sqlite3* db = db_.get();
    std::optional<std::string> text;
    // Runs in autocommit mode without a transaction. A failed last_used update fails the whole
    // read, even though the row was found.
    Status read = [&]() -> Status {
        {
            SORVEL_TRY(Stmt select, prepare(db, "SELECT state FROM views WHERE path=?1"));
            SORVEL_TRY_STATUS(bind_text(db, select.get(), 1, path));
            SORVEL_TRY(bool found, step(db, select.get()));
            if (!found) return ok();
            text = column_text(select.get(), 0);
        }
        SORVEL_TRY(Stmt touch, prepare(db, "UPDATE views SET last_used=?2 WHERE path=?1"));
        SORVEL_TRY_STATUS(bind_text(db, touch.get(), 1, path));
        SORVEL_TRY_STATUS(bind_int(db, touch.get(), 2, clamp_to_i64(now)));
        SORVEL_TRY_STATUS(step(db, touch.get()));
        return ok();
    }();
    if (!read) return std::move(read).error().wrap("Cannot read the saved view");
    // No row gives an empty optional. The text is parsed only after the database work is finished.
    if (!text) return std::optional<ViewState>();
    SORVEL_TRY(ViewState state, parse_stored_state(*text));
    return std::optional<ViewState>(state);
}

Status Cache::save_view(const std::string& path, const ViewState& state_in, std::uint64_t now) {
    if (path.size() > kMaxPathBytes) return Error("File path is too long");
    // Normalising first lets equal views compare equal in the history check below. The text is
    // serialised once, outside the retry loop.
    const ViewState state = view::normalise_state(state_in);
    const std::string state_text = compact(stored(state));
    sqlite3* db = db_.get();
    Exec exec{db};

    // Reads and then writes, so it is exactly the deferred case that SQLite answers busy at once;
    // in_transaction reruns it.
    Status saved = in_transaction(db, [&](bool& busy) -> Status {
        std::vector<ViewState> history;
        {
            SORVEL_TRY(Stmt select, prepare(db, "SELECT history FROM views WHERE path=?1"));
            SORVEL_TRY_STATUS(bind_text(db, select.get(), 1, path));
            SORVEL_TRY(bool found, exec.step_checked(select.get(), busy));
            // A damaged history is not worth failing a save over: start anew.
            if (found) {
                auto parsed = parse_history(column_text(select.get(), 0));
                if (parsed) history = std::move(*parsed);
            }
        }
        // For example, 8 stored states plus a new, different one make 9, and erase drops the
        // oldest to leave 8. A repeat of the last state leaves the list unchanged.
        if (history.empty() || !(history.back() == state)) {
            history.push_back(state);
            if (history.size() > kHistoryLength)
                history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kHistoryLength));
        }
        ordered_json list = ordered_json::array();
        for (const auto& s : history) list.push_back(stored(s));

        SORVEL_TRY(Stmt upsert, prepare(db,
                                        "INSERT INTO views VALUES(?1,?2,?3,?4) ON CONFLICT(path) DO UPDATE SET "
                                        "state=excluded.state,history=excluded.history,last_used=excluded.last_used"));
        SORVEL_TRY_STATUS(bind_text(db, upsert.get(), 1, path));
        SORVEL_TRY_STATUS(bind_text(db, upsert.get(), 2, state_text));
        SORVEL_TRY_STATUS(bind_text(db, upsert.get(), 3, compact(list)));
        SORVEL_TRY_STATUS(bind_int(db, upsert.get(), 4, clamp_to_i64(now)));
        SORVEL_TRY_STATUS(exec.step_checked(upsert.get(), busy));
        return ok();
    });
    if (!saved) return std::move(saved).error().wrap("Cannot save the view state");
    // Runs after the save has committed, so a prune error is reported even though the view is
    // kept.
    return prune(now);
}

// A missing row gives an empty list. Unlike save_view, a damaged history is returned here as an
// error.
Result<std::vector<ViewState>> Cache::history(const std::string& path) {
    sqlite3* db = db_.get();
    std::optional<std::string> text;
    Status read = [&]() -> Status {
        SORVEL_TRY(Stmt select, prepare(db, "SELECT history FROM views WHERE path=?1"));
        SORVEL_TRY_STATUS(bind_text(db, select.get(), 1, path));
        SORVEL_TRY(bool found, step(db, select.get()));
        if (found) text = column_text(select.get(), 0);
        return ok();
    }();
    if (!read) return std::move(read).error().wrap("Cannot read the view history");
    if (!text) return std::vector<ViewState>();
    return parse_history(*text);
}

Result<std::optional<ImageAnalysis>> Cache::analysis(const std::string& hash, std::uint64_t now) {
    sqlite3* db = db_.get();
    std::optional<std::string> text;
    Status read = [&]() -> Status {
        {
            // A row written under another analysis version counts as missing. It stays until it is
            // overwritten or pruned.
            SORVEL_TRY(Stmt select, prepare(db, "SELECT data FROM analyses WHERE hash=?1 AND version=?2"));
            SORVEL_TRY_STATUS(bind_text(db, select.get(), 1, hash));
            SORVEL_TRY_STATUS(bind_text(db, select.get(), 2, analysis::kAnalysisVersion));
            SORVEL_TRY(bool found, step(db, select.get()));
            if (!found) return ok();
            text = column_text(select.get(), 0);
        }
        SORVEL_TRY(Stmt touch, prepare(db, "UPDATE analyses SET last_used=?2 WHERE hash=?1"));
        SORVEL_TRY_STATUS(bind_text(db, touch.get(), 1, hash));
        SORVEL_TRY_STATUS(bind_int(db, touch.get(), 2, clamp_to_i64(now)));
        SORVEL_TRY_STATUS(step(db, touch.get()));
        return ok();
    }();
    if (!read) return std::move(read).error().wrap("Cannot read the saved analysis");
    if (!text) return std::optional<ImageAnalysis>();

    auto j = parse_stored(*text);
    if (!j) return Error("The saved analysis is damaged");
    auto parsed = analysis::image_analysis_from_json(*j);
    if (!parsed) return std::move(parsed).error().wrap("The saved analysis is damaged");
    return std::optional<ImageAnalysis>(std::move(*parsed));
}

Status Cache::save_analysis(const std::string& hash, const ImageAnalysis& analysis, std::uint64_t now) {
    if (!is_hash(hash)) return Error("Invalid image hash");
    sqlite3* db = db_.get();
    // A single upsert in autocommit mode, where the busy timeout covers locks. It replaces a row
    // of any older version for the same hash.
    Status saved = [&]() -> Status {
        SORVEL_TRY(Stmt upsert, prepare(db,
                                        "INSERT INTO analyses VALUES(?1,?2,?3,?4) ON CONFLICT(hash) DO UPDATE SET "
                                        "version=excluded.version,data=excluded.data,last_used=excluded.last_used"));
        SORVEL_TRY_STATUS(bind_text(db, upsert.get(), 1, hash));
        SORVEL_TRY_STATUS(bind_text(db, upsert.get(), 2, analysis::kAnalysisVersion));
        SORVEL_TRY_STATUS(bind_text(db, upsert.get(), 3, compact(stored(analysis))));
        SORVEL_TRY_STATUS(bind_int(db, upsert.get(), 4, clamp_to_i64(now)));
        SORVEL_TRY_STATUS(step(db, upsert.get()));
        return ok();
    }();
    if (!saved) return std::move(saved).error().wrap("Cannot save the analysis");
    return prune(now);
}

Status Cache::prune(std::uint64_t now) {
    sqlite3* db = db_.get();
    Exec exec{db};
    // now - age cannot fall below the smallest int64: both sides are at most
    // 2^63 - 1 and now is not negative.
    const std::int64_t cutoff = clamp_to_i64(now) - clamp_to_i64(limits_.max_age_seconds);

    auto run_with = [&](const char* sql, std::int64_t param, bool& busy) -> Status {
        SORVEL_TRY(Stmt s, prepare(db, sql));
        SORVEL_TRY_STATUS(bind_int(db, s.get(), 1, param));
        SORVEL_TRY_STATUS(exec.step_checked(s.get(), busy));
        return ok();
    };

    Status pruned = in_transaction(db, [&](bool& busy) -> Status {
        SORVEL_TRY_STATUS(run_with("DELETE FROM views WHERE last_used < ?1", cutoff, busy));
        SORVEL_TRY_STATUS(run_with("DELETE FROM analyses WHERE last_used < ?1", cutoff, busy));
        // LIMIT -1 OFFSET n keeps the n most recent rows, with ties broken by key, and deletes the
        // rest. For example, with entries = 16 and 20 views, the 4 least recently used go. The
        // limit applies to each table separately.
        SORVEL_TRY_STATUS(run_with("DELETE FROM views WHERE path IN (SELECT path FROM views ORDER BY "
                                   "last_used DESC,path LIMIT -1 OFFSET ?1)",
                                   limits_.entries, busy));
        SORVEL_TRY_STATUS(run_with("DELETE FROM analyses WHERE hash IN (SELECT hash FROM analyses ORDER BY "
                                   "last_used DESC,hash LIMIT -1 OFFSET ?1)",
                                   limits_.entries, busy));

        // Prepared once and reset every round. A finished statement must be reset before it can
        // run again.
        SORVEL_TRY(Stmt size, prepare(db, kContentSize));
        SORVEL_TRY(Stmt oldest, prepare(db,
                                        "SELECT kind,id FROM (SELECT 'view' AS kind,path AS id,last_used FROM views "
                                        "UNION ALL SELECT 'analysis',hash,last_used FROM analyses) ORDER BY "
                                        "last_used,id LIMIT 1"));
        SORVEL_TRY(Stmt drop_view, prepare(db, "DELETE FROM views WHERE path=?1"));
        SORVEL_TRY(Stmt drop_analysis, prepare(db, "DELETE FROM analyses WHERE hash=?1"));
        // Each round recomputes the total size and deletes the single oldest row across both
        // tables, until the total fits within the limit or both tables are empty.
        for (;;) {
            sqlite3_reset(size.get());
            SORVEL_TRY(bool row, exec.step_checked(size.get(), busy));
            SORVEL_CHECK(row);
            const std::int64_t content = sqlite3_column_int64(size.get(), 0);
            if (content <= clamp_to_i64(limits_.bytes)) break;

            sqlite3_reset(oldest.get());
            SORVEL_TRY(bool any, exec.step_checked(oldest.get(), busy));
            if (!any) break;
            const bool is_view = column_text(oldest.get(), 0) == "view";
            const std::string id = column_text(oldest.get(), 1);
            // Reset before deleting, so the select's read does not stay open while its table
            // changes.
            sqlite3_reset(oldest.get());

            sqlite3_stmt* drop = is_view ? drop_view.get() : drop_analysis.get();
            sqlite3_reset(drop);
            SORVEL_TRY_STATUS(bind_text(db, drop, 1, id));
            SORVEL_TRY_STATUS(exec.step_checked(drop, busy));
            // A row that the ordering finds but the key cannot reach means a
            // damaged index; without this the loop would never end.
            if (sqlite3_changes(db) == 0) return Error("The cache database is damaged");
        }
        return ok();
    });
    if (!pruned) return std::move(pruned).error().wrap("Cannot prune the cache");

    bool busy = false;
    // Runs after the commit, outside any transaction. Each prune frees up to 64 pages, and
    // TRUNCATE empties the write-ahead log file. A failure is reported although the rows are
    // already pruned.
    Status compacted = exec.run("PRAGMA incremental_vacuum(64); PRAGMA wal_checkpoint(TRUNCATE);", busy);
    if (!compacted) return std::move(compacted).error().wrap("Cannot prune the cache");
    return ok();
}

Result<CacheStats> Cache::stats() {
    sqlite3* db = db_.get();
    auto single = [&](const char* sql) -> Result<std::int64_t> {
        SORVEL_TRY(Stmt s, prepare(db, sql));
        SORVEL_TRY(bool row, step(db, s.get()));
        SORVEL_CHECK(row);
        return static_cast<std::int64_t>(sqlite3_column_int64(s.get(), 0));
    };
    CacheStats out;
    // Three separate autocommit reads, so a concurrent writer can make the counts come from
    // different moments.
    Status counted = [&]() -> Status {
        SORVEL_TRY(out.views, single("SELECT count(*) FROM views"));
        SORVEL_TRY(out.analyses, single("SELECT count(*) FROM analyses"));
        SORVEL_TRY(out.content_bytes, single(kContentSize));
        return ok();
    }();
    if (!counted) return std::move(counted).error().wrap("Cannot read the cache statistics");
    const std::string base = (std::filesystem::path(root_) / kDatabaseName).string();
    // Adds the write-ahead log and shared-memory files, which can hold data not yet checkpointed
    // into the main file.
    out.disk_bytes = file_size(base) + file_size(base + "-wal") + file_size(base + "-shm");
    return out;
}

Status Cache::clear() {
    bool busy = false;
    Status cleared =
        Exec{db_.get()}.run("DELETE FROM views;DELETE FROM analyses;PRAGMA wal_checkpoint(TRUNCATE);VACUUM;", busy);
    if (!cleared) return std::move(cleared).error().wrap("Cannot clear the cache");
    return ok();
}

}  // namespace sorvel
