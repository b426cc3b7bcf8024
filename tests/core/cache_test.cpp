// The saved-state store: view histories, analyses by content hash, limits
// and pruning, damaged files, bad requests at the export, and several
// processes sharing one root.
#include <gtest/gtest.h>
#include <sorvel/sorvel.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache.h"

// The process environment, copied into each spawned worker so it runs under the same settings as
// this run.
extern char** environ;

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Every request ends with a checkpoint that syncs the files; on a memory
// file system that costs nothing, and SQLite locks the same way there. The
// folder belongs to this process: test runs side by side (several checkouts
// on one machine) must not share a store, or one run's fresh start deletes
// the rows the other just saved.
fs::path own_base() {
    // /dev/shm is used only when it exists as a directory; otherwise the stores go under the test
    // framework's temporary folder. The process id keeps each run's stores apart.
    const fs::path shared = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path(::testing::TempDir());
    return shared / ("sorvel-cache-" + std::to_string(::getpid()));
}

// Removes this process's stores when the run ends.
class StoreCleanup : public ::testing::Environment {
public:
    // Runs once after every test has finished; the error_code overload keeps a folder that was
    // never created from throwing.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(own_base(), ec);
    }
};
// Registered during static initialisation, before any test runs; the framework takes ownership of
// the environment object.
[[maybe_unused]] const auto* const kStoreCleanup = ::testing::AddGlobalTestEnvironment(new StoreCleanup);

// Deletes whatever an earlier test in this process left under the same name but does not create
// the folder: the store creates it on the first accepted request, which the bad-limits check
// relies on.
fs::path fresh_root(const std::string& name) {
    fs::path root = own_base() / name;
    fs::remove_all(root);
    return root;
}

// A null reply reads as empty text. Every reply is released with sorvel_string_free once copied.
std::string call_text(const char* request) {
    char* reply = sorvel_cache(request);
    std::string out = reply ? reply : "";
    sorvel_string_free(reply);
    return out;
}

// json::parse throws on an empty or malformed reply, which fails the calling test.
json call(const json& request) { return json::parse(call_text(request.dump().c_str())); }

// An empty `path` leaves the key out, as stats and clear requests need none.
json request(const fs::path& root, const char* op, const std::string& path = {}) {
    json r = {{"root", root.string()}, {"op", op}};
    if (!path.empty()) r["path"] = path;
    return r;
}

json save_request(const fs::path& root, const std::string& path, const json& state) {
    json r = request(root, "save", path);
    r["state"] = state;
    return r;
}

// An empty string means the reply had no "error" member, which the tests compare against "" to
// assert success.
std::string error_of(const json& reply) { return reply.contains("error") ? reply["error"].get<std::string>() : ""; }

// Throws instead of asserting so it can return a Cache by value; a throw inside a test body is
// reported as a failure.
Cache open_or_fail(const fs::path& root, CacheLimits limits = {}) {
    auto cache = Cache::open(root.string(), limits);
    if (!cache) throw std::runtime_error(cache.error().message());
    return std::move(*cache);
}

// Reads one text column straight from the database, as another program
// sharing the file would.
std::vector<std::string> raw_column(const fs::path& root, const std::string& sql) {
    // Opening without SQLITE_OPEN_CREATE means a missing file yields an empty result instead of a
    // new database. Only the first column of each row is kept, with NULL read as "".
    // sqlite3_finalize and sqlite3_close_v2 accept null pointers, so the failure paths still clean
    // up.
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2((root / "viewer.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                out.emplace_back(text ? text : "");
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return out;
}

// The database is closed before the final assertion so a failing statement does not leave the
// handle open; the error text is copied first because sqlite3_free releases it.
void raw_exec(const fs::path& root, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root / "viewer.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close_v2(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Both are 64 hex digits; kHashB ends in an upper-case digit, which the store accepts.
const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, '0') + "F";

// Each field exercises the stored form: a float with many digits, a null eccentricity, a tiny
// noise value and a rejected count above 2^31 that needs the full unsigned 32-bit range.
ImageAnalysis sample_analysis() {
    ImageAnalysis a;
    a.stars = 42;
    a.fwhm = 3.4567891f;
    a.hfd = 0.1f;
    a.eccentricity = std::nullopt;
    a.background = 1234.5f;
    a.noise = 1e-7f;
    a.capped = true;
    a.rejected = 4'000'000'000u;
    return a;
}

// Identical saves collapse into one entry; the history keeps the last eight distinct states.
TEST(CacheViews, HistoryKeepsDistinctStatesUpToEight) {
    const fs::path root = fresh_root("history");
    const std::string path = "/night/m31-001.fits";

    // The same state twice is one history entry.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(call(save_request(root, path, {{"zoom", 2.0}})), json::parse(R"({"ok":null})"));
    EXPECT_EQ(call(request(root, "history", path))["ok"].size(), 1u);

    // Nine more different states: the last eight remain, oldest first.
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(error_of(call(save_request(root, path, {{"zoom", 2.0 + i}}))), "");
    // Ten distinct zooms were saved in all, 2 through 11; keeping the last eight leaves 4 through
    // 11, so entry i holds 4 + i.
    json history = call(request(root, "history", path))["ok"];
    ASSERT_EQ(history.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(history[i]["zoom"].get<double>(), 4.0 + i) << i;

    // The reply is compact with its keys sorted, unlike the stored text.
    const std::string got = call_text(request(root, "get", path).dump().c_str());
    // Fields never saved appear with their defaults: centre 0.5, fit true, linked false, stretch
    // and analysis null.
    EXPECT_EQ(got, R"({"ok":{"analysis":null,"center_x":0.5,"center_y":0.5,"fit":true,"linked":false,)"
                   R"("stretch":null,"zoom":11.0}})");
    EXPECT_EQ(json::parse(got)["ok"], history.back());
}

// Zoom is clamped to [1e-4, 64], so 0 becomes 1e-4 and 1000 or the largest double becomes 64; each
// centre coordinate is clamped to [0, 1].
TEST(CacheViews, SaveNormalisesTheState) {
    struct Case {
        const char* name;
        json state;
        json want;  // members of the stored state that must match
    };
    // Each case's name doubles as its path, so the cases do not overwrite one another.
    const Case kCases[] = {
        {"zoom above 64", {{"zoom", 1000}}, {{"zoom", 64.0}}},
        {"zoom zero", {{"zoom", 0}}, {{"zoom", 1e-4}}},
        {"zoom near the double maximum", {{"zoom", 1.7976931348623157e308}}, {{"zoom", 64.0}}},
        {"centre outside", {{"center_x", 7}, {"center_y", -3}}, {{"center_x", 1.0}, {"center_y", 0.0}}},
        {"client settings pass through",
         {{"stretch", false}, {"analysis", true}, {"linked", true}, {"fit", false}},
         {{"stretch", false}, {"analysis", true}, {"linked", true}, {"fit", false}}},
        {"unknown keys ignored", {{"colour", "red"}, {"zoom", 3}}, {{"zoom", 3.0}}},
    };
    const fs::path root = fresh_root("normalise");
    for (const auto& c : kCases) {
        ASSERT_EQ(error_of(call(save_request(root, c.name, c.state))), "") << c.name;
        json got = call(request(root, "get", c.name))["ok"];
        for (const auto& [key, value] : c.want.items()) EXPECT_EQ(got[key], value) << c.name << " " << key;
    }
}

// Reads of an unknown path answer null and an empty list, and leave no row behind.
TEST(CacheViews, UnknownPathReadsAsNothingAndCreatesNothing) {
    const fs::path root = fresh_root("unknown");
    EXPECT_EQ(call(request(root, "get", "/nowhere.fits")), json::parse(R"({"ok":null})"));
    EXPECT_EQ(call(request(root, "history", "/nowhere.fits")), json::parse(R"({"ok":[]})"));
    EXPECT_EQ(call(request(root, "stats"))["ok"]["views"], 0);
}

// Keys were sent in a scrambled order with integer numbers; the stored text follows the record's
// own order, writes 1 and 64 as doubles, and fills in linked with its default.
TEST(CacheViews, StoredTextsKeepTheRecordFieldOrder) {
    // Other programs read this file; the texts keep the declared order.
    const fs::path root = fresh_root("order");
    ASSERT_EQ(error_of(call(save_request(root, "/a.fits",
                                         {{"analysis", nullptr}, {"stretch", true}, {"center_y", 0.25},
                                          {"center_x", 1}, {"zoom", 64}, {"fit", false}}))),
              "");
    const std::string state =
        R"({"fit":false,"zoom":64.0,"center_x":1.0,"center_y":0.25,"stretch":true,"linked":false,"analysis":null})";
    EXPECT_EQ(raw_column(root, "SELECT state FROM views"), std::vector<std::string>{state});
    // The history column is a JSON array of the same state texts.
    EXPECT_EQ(raw_column(root, "SELECT history FROM views"), std::vector<std::string>{"[" + state + "]"});

    Cache cache = open_or_fail(root);
    ASSERT_TRUE(cache.save_analysis(kHashA, sample_analysis(), 10).ok());
    auto data = raw_column(root, "SELECT data FROM analyses");
    ASSERT_EQ(data.size(), 1u);
    // Analysis data also starts with the version and keeps the record's field order.
    EXPECT_EQ(data[0].rfind(R"({"version":"moments-3","stars":42,"fwhm":)", 0), 0u) << data[0];
    EXPECT_NE(data[0].find(R"("eccentricity":null,"background":1234.5,)"), std::string::npos) << data[0];
}

// The last argument is the current time in seconds, used for least-recently-used pruning.
TEST(CacheAnalyses, RoundTripIsExactAndHashIsChecked) {
    const fs::path root = fresh_root("analyses");
    Cache cache = open_or_fail(root);
    const ImageAnalysis a = sample_analysis();
    ASSERT_TRUE(cache.save_analysis(kHashA, a, 10).ok());
    ASSERT_TRUE(cache.save_analysis(kHashB, ImageAnalysis{}, 10).ok());  // upper-case digits are hex too

    // A read returns a result holding an optional: a stored hash fills it, an unknown hash leaves
    // it empty without an error.
    auto back = cache.analysis(kHashA, 11);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, a);  // floats read back bit for bit
    auto none = cache.analysis(std::string(64, 'c'), 11);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    // Refused: 63 and 65 digits, a non-hex 'g', the empty string, and 64 bytes that end in a
    // two-byte UTF-8 character.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(), std::string(62, 'a') + "\xc3\xa9"}) {
        auto saved = cache.save_analysis(bad, a, 12);
        ASSERT_FALSE(saved.ok()) << bad;
        EXPECT_EQ(saved.error().message(), "Invalid image hash");
    }

    // Results of another algorithm version are never handed out.
    raw_exec(root, "UPDATE analyses SET version='moments-1' WHERE hash='" + kHashA + "'");
    auto old = cache.analysis(kHashA, 13);
    ASSERT_TRUE(old.ok());
    EXPECT_FALSE(old->has_value());
}

TEST(CachePruning, CountLimitKeepsMostRecentlyUsed) {
    // The byte and age limits are far above what these entries need, so only the count of 16
    // applies.
    const CacheLimits limits{16, 33'554'432, 15'552'000};
    {
        // Distinct times: the oldest goes.
        const fs::path root = fresh_root("count-recent");
        Cache cache = open_or_fail(root, limits);
        for (int i = 0; i < 17; ++i) {
            ASSERT_TRUE(cache.save_view("/f" + std::to_string(100 + i), ViewState{}, 1000 + i).ok());
            // i % 16 repeats the first hash on the seventeenth save, which refreshes that row
            // instead of adding one.
            ASSERT_TRUE(cache.save_analysis(std::string(63, 'a') + "0123456789abcdef"[i % 16], ImageAnalysis{},
                                            1000 + 2 * i)
                            .ok());
        }
        auto stats = cache.stats();
        ASSERT_TRUE(stats.ok());
        EXPECT_EQ(stats->views, 16);
        // The count limit applies to each table separately: 32 rows in total survive a limit of
        // 16.
        EXPECT_EQ(stats->analyses, 16);  // 17 saves, 16 distinct hashes
        // Views were saved at times 1000 to 1016, so /f100, the oldest, was pruned.
        EXPECT_EQ(raw_column(root, "SELECT path FROM views WHERE path='/f100'").size(), 0u);
        EXPECT_EQ(raw_column(root, "SELECT path FROM views WHERE path='/f116'").size(), 1u);
    }
    {
        // A read refreshes an entry, and equal times keep the keys in order.
        const fs::path root = fresh_root("count-ties");
        // A large count limit keeps all 17 views while they are saved; a second Cache with the
        // limit of 16 then prunes the same file.
        Cache cache = open_or_fail(root, CacheLimits{100'000, 33'554'432, 15'552'000});
        for (int i = 0; i < 17; ++i) ASSERT_TRUE(cache.save_view("/f" + std::to_string(100 + i), ViewState{}, 5).ok());
        ASSERT_TRUE(cache.view("/f116", 6).ok());
        Cache small = open_or_fail(root, limits);
        ASSERT_TRUE(small.prune(6).ok());
        auto kept = raw_column(root, "SELECT path FROM views ORDER BY path");
        ASSERT_EQ(kept.size(), 16u);
        EXPECT_EQ(kept.front(), "/f100");
        EXPECT_EQ(kept.back(), "/f116");
        // /f116 was refreshed at time 6; of the sixteen views tied at time 5, the one dropped is
        // /f115, the last in key order.
        EXPECT_EQ(std::count(kept.begin(), kept.end(), "/f115"), 0);
    }
}

TEST(CachePruning, SizeLimitDropsOldestEntriesOfEitherTable) {
    const fs::path root = fresh_root("size");
    // Worked through: each analysis carries about 300 KB, the view about 16 KB. The fourth
    // analysis pushes the total past 1 MiB, so the oldest entries go, the view at time 1 and then
    // analysis 1 at time 2. Each later save drops one more, leaving 4, 5 and 6.
    Cache cache = open_or_fail(root, CacheLimits{16, 1'048'576, 15'552'000});
    ImageAnalysis big;
    big.method = std::string(300'000, 'm');  // four of these exceed 1 MiB
    const std::string path_a(16'000, 'p');
    ASSERT_TRUE(cache.save_view(path_a, ViewState{}, 1).ok());
    for (int i = 0; i < 6; ++i) {
        std::string hash(64, '0');
        // Hashes differ only in the first digit, '1' to '6', which the final query sorts by.
        hash[0] = static_cast<char>('1' + i);
        ASSERT_TRUE(cache.save_analysis(hash, big, 2 + i).ok());
        auto stats = cache.stats();
        ASSERT_TRUE(stats.ok());
        EXPECT_LE(stats->content_bytes, 1'048'576) << i;
    }
    // Three analyses fit; the view and the first three analyses, the least
    // recently used, are gone.
    EXPECT_EQ(raw_column(root, "SELECT substr(hash,1,1) FROM analyses ORDER BY hash"),
              (std::vector<std::string>{"4", "5", "6"}));
    EXPECT_TRUE(raw_column(root, "SELECT path FROM views").empty());
}

TEST(CachePruning, AgeLimitExpiresAtTheNextPrune) {
    const fs::path root = fresh_root("age");
    Cache cache = open_or_fail(root, CacheLimits{16, 1'048'576, 100});
    ASSERT_TRUE(cache.save_view("/old.fits", ViewState{}, 1000).ok());
    ASSERT_TRUE(cache.save_analysis(kHashA, ImageAnalysis{}, 1000).ok());
    // Entries exactly max age old survive; one second more and they expire.
    ASSERT_TRUE(cache.prune(1100).ok());  // exactly max age old: kept
    EXPECT_EQ(cache.stats()->views + cache.stats()->analyses, 2);
    ASSERT_TRUE(cache.prune(1101).ok());
    EXPECT_EQ(cache.stats()->views + cache.stats()->analyses, 0);

    // An age beyond any clock saturates instead of wrapping round.
    Cache forever = open_or_fail(root, CacheLimits{16, 1'048'576, std::numeric_limits<std::uint64_t>::max()});
    ASSERT_TRUE(forever.save_view("/kept.fits", ViewState{}, 0).ok());
    // The view at time 0, pruned at the largest time, is exactly max age old and so stays.
    ASSERT_TRUE(forever.prune(std::numeric_limits<std::uint64_t>::max()).ok());
    EXPECT_EQ(forever.stats()->views, 1);
}

TEST(CacheExport, ClearEmptiesBothTablesAndShrinksTheFiles) {
    const fs::path root = fresh_root("clear");
    Cache cache = open_or_fail(root);
    // Real times keep the default age limit from expiring these entries during the test.
    const std::uint64_t now = now_seconds();
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(cache.save_view("/night/" + std::string(2000, 'x') + std::to_string(i), ViewState{}, now).ok());
    ASSERT_TRUE(cache.save_analysis(kHashA, ImageAnalysis{}, now).ok());
    json before = call(request(root, "stats"))["ok"];
    ASSERT_EQ(before["views"], 300);

    EXPECT_EQ(call(request(root, "clear")), json::parse(R"({"ok":null})"));
    json after = call(request(root, "stats"))["ok"];
    EXPECT_EQ(after["views"], 0);
    EXPECT_EQ(after["analyses"], 0);
    EXPECT_EQ(after["content_bytes"], 0);
    // The file must end below a tenth of its size, so clearing compacts it rather than only
    // deleting rows.
    EXPECT_LT(after["disk_bytes"].get<std::uint64_t>(), before["disk_bytes"].get<std::uint64_t>() / 10);
}

TEST(CacheExport, RefusesBadRequests) {
    const fs::path root = fresh_root("bad");
    const std::string r = root.string();
    // Builds an object that starts with this test's root, followed by `rest`.
    auto with_root = [&](const std::string& rest) { return R"({"root":")" + r + R"(",)" + rest + "}"; };
    // Messages about a field name it and end with its position; the
    // reader's own messages are matched by their start; the store's exactly.
    enum Match { kPositioned, kPrefix, kExact };
    struct Case {
        std::string name, text, want;
        Match match = kPositioned;
    };
    const Case kCases[] = {
        {"not json", "{root", "parse error at line 1, column 2: syntax error while parsing object key", kPrefix},
        {"trailing characters", with_root(R"("op":"stats"} x)"), "parse error at line 1", kPrefix},
        {"duplicate key", with_root(R"("op":"stats","op":"get")"), "duplicate field `op` at line 1", kPrefix},
        {"duplicate key in state", with_root(R"("op":"save","state":{"zoom":1,"zoom":2})"), "duplicate field `zoom`",
         kPrefix},
        {"zoom overflows", with_root(R"("op":"save","state":{"zoom":1e400})"), "number overflow parsing '1e400'",
         kPrefix},
        {"NaN literal", with_root(R"("op":"save","state":{"zoom":NaN})"), "parse error at line 1", kPrefix},
        {"not an object", "[1,2]", "invalid type: array, expected a cache request object"},
        {"missing root", R"({"op":"get"})", "missing field `root`"},
        {"missing op", with_root(R"("path":"/a")"), "missing field `op`"},
        {"op null", with_root(R"("op":null)"), "invalid type: null, expected a string for `op`"},
        {"path a number", with_root(R"("op":"get","path":3)"),
         "invalid type: integer `3`, expected a string or null for `path`"},
        {"state a string", with_root(R"("op":"save","state":"x")"),
         R"(invalid type: string "x", expected a view state object for `state`)"},
        {"fit a number", with_root(R"("op":"save","state":{"fit":1})"),
         "invalid type: integer `1`, expected a boolean for `state.fit`"},
        {"zoom a string", with_root(R"("op":"save","state":{"zoom":"NaN"})"),
         R"(invalid type: string "NaN", expected a number for `state.zoom`)"},
        {"zoom null", with_root(R"("op":"save","state":{"zoom":null})"),
         "invalid type: null, expected a number for `state.zoom`"},
        {"limits a list", with_root(R"("op":"get","limits":[16])"),
         "invalid type: array, expected a limits object or null for `limits`"},
        {"limits incomplete", with_root(R"("op":"get","limits":{"entries":16,"bytes":1048576})"),
         "missing field `max_age_seconds` for `limits`"},
        {"entries negative", with_root(R"("op":"get","limits":{"entries":-1,"bytes":1048576,"max_age_seconds":0})"),
         "invalid value: integer `-1`, expected an unsigned 32-bit integer for `limits.entries`"},
        {"entries beyond 32 bits",
         with_root(R"("op":"get","limits":{"entries":4294967296,"bytes":1048576,"max_age_seconds":0})"),
         "invalid value: integer `4294967296`, expected an unsigned 32-bit integer for `limits.entries`"},
        {"entries fractional", with_root(R"("op":"get","limits":{"entries":16.5,"bytes":1048576,"max_age_seconds":0})"),
         "invalid type: floating point `16.5`, expected an unsigned 32-bit integer for `limits.entries`"},
        {"bytes beyond 64 bits",
         with_root(R"("op":"get","limits":{"entries":16,"bytes":18446744073709551616,"max_age_seconds":0})"),
         "invalid type: floating point `1.8446744073709552e+19`, expected an unsigned 64-bit integer for "
         "`limits.bytes`"},
        {"bytes at the 64-bit maximum",
         with_root(R"("op":"get","limits":{"entries":16,"bytes":18446744073709551615,"max_age_seconds":0})"),
         "Invalid cache limits", kExact},
        {"entries 15", with_root(R"("op":"get","limits":{"entries":15,"bytes":1048576,"max_age_seconds":0})"),
         "Invalid cache limits", kExact},
        {"entries 100001", with_root(R"("op":"get","limits":{"entries":100001,"bytes":1048576,"max_age_seconds":0})"),
         "Invalid cache limits", kExact},
        {"bytes 1048575", with_root(R"("op":"get","limits":{"entries":16,"bytes":1048575,"max_age_seconds":0})"),
         "Invalid cache limits", kExact},
        {"bytes above 1 GiB", with_root(R"("op":"get","limits":{"entries":16,"bytes":1073741825,"max_age_seconds":0})"),
         "Invalid cache limits", kExact},
        {"operation case", with_root(R"("op":"GET")"), "Unknown cache operation", kExact},
        {"save without state", with_root(R"("op":"save","path":"/a","state":null)"), "Missing view state", kExact},
    };
    for (const auto& c : kCases) {
        const std::string got = error_of(json::parse(call_text(c.text.c_str())));
        if (c.match == kExact) {
            EXPECT_EQ(got, c.want) << c.name;
            continue;
        }
        // rfind at position 0 is a prefix test.
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
        if (c.match == kPositioned) {
            // The position text must follow the expected message directly.
            EXPECT_EQ(got.find(" at line 1, column ", c.want.size()), c.want.size()) << c.name << ": " << got;
        }
    }
    EXPECT_EQ(error_of(json::parse(call_text(R"({"root":5,"op":"get"})"))),
              "invalid type: integer `5`, expected a string for `root` at line 1, column 9");

    // Limits are refused before anything touches the disk.
    const fs::path untouched = fresh_root("bad-limits");
    json refused = request(untouched, "stats");
    refused["limits"] = {{"entries", 15}, {"bytes", 1'048'576}, {"max_age_seconds", 0}};
    EXPECT_EQ(error_of(call(refused)), "Invalid cache limits");
    EXPECT_FALSE(fs::exists(untouched));

    // A null request pointer still gets a JSON reply.
    EXPECT_EQ(call_text(nullptr), R"({"error":"Missing string argument"})");
    // 0xff never occurs in UTF-8, so the root is refused while the text is read.
    EXPECT_EQ(error_of(json::parse(call_text("{\"root\":\"\xff\"}"))).rfind("Invalid UTF-8 string: ", 0), 0u);
    EXPECT_EQ(error_of(call({{"root", ""}, {"op", "stats"}})).rfind("Cannot create the cache directory: ", 0), 0u);
    // The NUL byte survives the JSON escape and makes the directory path invalid for the file
    // system.
    EXPECT_EQ(error_of(call({{"root", r + std::string(1, '\0') + "x"}, {"op", "stats"}})),
              "Cannot create the cache directory: Invalid argument");

    // Extreme but valid limits are accepted.
    json edge = request(root, "stats");
    edge["limits"] = {{"entries", 100'000}, {"bytes", 1'073'741'824}, {"max_age_seconds", 18446744073709551615ull}};
    EXPECT_EQ(error_of(call(edge)), "");
}

TEST(CacheExport, HugeTextsAndLongPaths) {
    const fs::path root = fresh_root("huge");
    const std::string r = root.string();
    // Built by hand: the texts are large enough for a JSON writer to matter.
    const std::string huge(20 * 1024 * 1024, 'z');
    auto error = [](const std::string& text) { return error_of(json::parse(call_text(text.c_str()))); };
    EXPECT_EQ(error(R"({"root":")" + r + R"(","op":"save","state":{},"path":")" + huge + R"("})"),
              "File path is too long");
    // A lookup with an overlong path finds nothing instead of failing.
    EXPECT_EQ(call_text((R"({"root":")" + r + R"(","op":"get","path":")" + huge + R"("})").c_str()),
              R"({"ok":null})");
    EXPECT_EQ(error(R"({"root":")" + r + R"(","op":")" + huge + R"("})"), "Unknown cache operation");
    const std::string too_deep = error(R"({"root":")" + r + "/" + huge + R"(","op":"stats"})");
    EXPECT_EQ(too_deep.rfind("Cannot create the cache directory: ", 0), 0u) << too_deep.substr(0, 200);
    // Unknown keys are ignored, however large.
    EXPECT_EQ(error(R"({"root":")" + r + R"(","op":"save","path":"/ok.fits","state":{"zoom":2},"x":")" + huge +
                    R"("})"),
              "");

    // Paths are limited to 16384 bytes: one more is refused, the limit itself is saved and read
    // back.
    EXPECT_EQ(error_of(call(save_request(root, std::string(16'385, 'p'), json::object()))), "File path is too long");
    const std::string longest(16'384, 'p');
    EXPECT_EQ(error_of(call(save_request(root, longest, {{"zoom", 3}}))), "");
    EXPECT_EQ(call(request(root, "get", longest))["ok"]["zoom"], 3.0);
}

TEST(CacheDamage, DamagedDatabaseFileGivesAClearError) {
    const fs::path root = fresh_root("damaged-file");
    fs::create_directories(root);
    {
        // 4096 bytes of a repeating pattern, without the SQLite header, so the file cannot be
        // opened as a database.
        std::ofstream junk(root / "viewer.sqlite3", std::ios::binary);
        for (int i = 0; i < 4096; ++i) junk.put(static_cast<char>((i * 37) & 0xff));
    }
    const std::string not_a_database = "Cannot open the cache database: file is not a database";
    // The same message reaches callers through the export and through Cache::open.
    EXPECT_EQ(error_of(call(request(root, "get", "/a.fits"))), not_a_database);
    EXPECT_EQ(error_of(call(request(root, "stats"))), not_a_database);
    auto opened = Cache::open(root.string(), CacheLimits{});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), not_a_database);

    // A valid header over pages of garbage: every request fails with a
    // message, none crashes.
    const fs::path other = fresh_root("damaged-pages");
    const std::string prefix = "/night/" + std::string(500, 'a');
    // 200 views with paths over 500 bytes spread the data across more than eight 4096-byte pages.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(error_of(call(save_request(other, prefix + std::to_string(i), {{"zoom", i + 1}}))), "");
    const auto size = fs::file_size(other / "viewer.sqlite3");
    ASSERT_GT(size, 8 * 4096u);
    {
        std::fstream f(other / "viewer.sqlite3", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(4096);
        // Everything after the first 4096 bytes, which hold the header, is overwritten, so the
        // file opens but its pages are garbage.
        for (std::uintmax_t i = 4096; i < size; ++i) f.put(static_cast<char>((i * 131 + 7) & 0xff));
    }
    const std::string malformed = "database disk image is malformed";
    for (const char* op : {"get", "save", "history", "stats", "clear"}) {
        // A save request with its op replaced gives every operation a path and a state to work on.
        json r = save_request(other, prefix + "3", {{"zoom", 9}});
        r["op"] = op;
        const std::string got = error_of(call(r));
        ASSERT_GT(got.size(), malformed.size()) << op;
        // Each operation's message ends with SQLite's own malformed-image text.
        EXPECT_EQ(got.substr(got.size() - malformed.size()), malformed) << op << ": " << got;
    }
}

TEST(CacheDamage, DamagedRowsFailReadsButASaveReplacesTheHistory) {
    const fs::path root = fresh_root("damaged-rows");
    ASSERT_EQ(error_of(call(save_request(root, "/a.fits", {{"zoom", 2}}))), "");
    // Damages both columns: the state is cut off mid-object and the history holds an integer where
    // a boolean is expected.
    raw_exec(root, "UPDATE views SET state='{\"zoom\":', history='[{\"fit\":3}]'");
    EXPECT_EQ(error_of(call(request(root, "get", "/a.fits"))).rfind("The saved view state is damaged", 0), 0u);
    EXPECT_EQ(error_of(call(request(root, "history", "/a.fits"))),
              "The saved view history is damaged: invalid type: integer `3`, expected a boolean for `fit`");

    // A save does not read the damaged history; it starts a new one holding only the saved state.
    ASSERT_EQ(error_of(call(save_request(root, "/a.fits", {{"zoom", 5}}))), "");
    json history = call(request(root, "history", "/a.fits"))["ok"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["zoom"], 5.0);

    Cache cache = open_or_fail(root);
    ASSERT_TRUE(cache.save_analysis(kHashA, ImageAnalysis{}, 1).ok());
    raw_exec(root, "UPDATE analyses SET data='{\"version\":\"moments-2\"}'");
    auto damaged = cache.analysis(kHashA, 2);
    ASSERT_FALSE(damaged.ok());
    // Analysis data missing required fields is reported as damaged, not read as absent.
    EXPECT_EQ(damaged.error().message(), "The saved analysis is damaged: missing field `stars`");
}

// ---- several processes at once ------------------------------------------------
//
// Each worker is this test binary started again on the disabled test below,
// with its root and index in the environment.

constexpr int kWorkers = 4;
// Four workers over two rounds give each path eight distinct states, exactly the history length.
constexpr int kPaths = 1000;
constexpr int kRounds = 2;

std::string load_path(int i) { return "/night/frame-" + std::to_string(i) + ".fits"; }
// zoom marks the worker and center_x the round, so the eight states of a path are all distinct.
json load_state(int worker, int round) {
    return {{"fit", false}, {"zoom", worker + 1}, {"center_x", round * 0.5}, {"linked", round == 1}};
}

// Disabled, so it runs only when started by the test below with --gtest_also_run_disabled_tests; a
// failed assertion makes the process exit non-zero, which the parent checks.
TEST(CacheLoad, DISABLED_Worker) {
    const char* root = std::getenv("SORVEL_CACHE_LOAD_ROOT");
    const char* index = std::getenv("SORVEL_CACHE_LOAD_WORKER");
    ASSERT_TRUE(root && index);
    const int worker = std::atoi(index);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPaths; ++i) {
            // Start at a different path in each worker so that they meet
            // on every path in both orders.
            const std::string path = load_path((i + worker * kPaths / kWorkers) % kPaths);
            json saved = call(save_request(root, path, load_state(worker, round)));
            ASSERT_EQ(saved, json::parse(R"({"ok":null})")) << path;
            // Round 0 only saves; round 1 also reads each path back while the other workers are
            // still writing.
            if (round == 0) continue;
            // Read back while the others write: some saved state, never an error.
            json got = call(request(root, "get", path));
            ASSERT_TRUE(got.contains("ok") && got["ok"].is_object()) << got.dump();
        }
    }
}

TEST(CacheLoad, FourProcessesSaveAndReadTheSamePaths) {
    const fs::path root = fresh_root("load");
    // Created here so all four workers start on an existing folder.
    fs::create_directories(root);
    // /proc/self/exe gives this binary's path, so each worker runs the same build on Linux.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<pid_t> pids;
    for (int w = 0; w < kWorkers; ++w) {
        std::vector<std::string> args = {self, "--gtest_filter=CacheLoad.DISABLED_Worker",
                                         "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("SORVEL_CACHE_LOAD_ROOT=" + root.string());
        env.push_back("SORVEL_CACHE_LOAD_WORKER=" + std::to_string(w));
        std::vector<char*> argv, envp;
        // The argv and envp pointers point into the strings in args and env, which stay alive
        // until posix_spawn returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        // Each worker must exit normally with status 0; a failed assertion inside a worker shows
        // up here.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << pid << " status " << status;
    }

    // No save was lost: every path holds all eight distinct states, each
    // worker's rounds in order, and the current state is the newest.
    for (int i = 0; i < kPaths; ++i) {
        const std::string path = load_path(i);
        json history = call(request(root, "history", path))["ok"];
        // Eight entries means no save was lost and none was merged with another.
        ASSERT_EQ(history.size(), static_cast<std::size_t>(kWorkers * kRounds)) << path;
        for (int w = 0; w < kWorkers; ++w) {
            std::vector<std::ptrdiff_t> at;
            for (int round = 0; round < kRounds; ++round) {
                auto it = std::find_if(history.begin(), history.end(), [&](const json& h) {
                    return h["zoom"] == static_cast<double>(w + 1) && h["center_x"] == round * 0.5;
                });
                ASSERT_NE(it, history.end()) << path << " worker " << w << " round " << round;
                at.push_back(it - history.begin());
            }
            // Each worker's round-0 state precedes its round-1 state in the history.
            EXPECT_LT(at[0], at[1]) << path << " worker " << w;
        }
        EXPECT_EQ(call(request(root, "get", path))["ok"], history.back()) << path;
    }
    // Every path holds exactly one view row.
    EXPECT_EQ(call(request(root, "stats"))["ok"]["views"], kPaths);
    // SQLite's integrity check returns a single "ok" row when the file is sound.
    EXPECT_EQ(raw_column(root, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace sorvel
