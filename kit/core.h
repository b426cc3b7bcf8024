// The kit's client of the core's C interface: typed requests in, typed
// replies out, every reply, tile record and handle released exactly once.
// Free of Qt so that the command-line tool and the thumbnailer share it.
// Thread-safety: Core holds no state; AstroImage is immutable and may be
// used from several threads; Cancellation locks itself.
#pragma once

#include "records.h"

#include <sorvel/sorvel.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Optional values of replies ("get" of the store answers a state or null).
template <class T>
struct nlohmann::adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& v) {
        if (v) j = *v; else j = nullptr;
    }
    static void from_json(const json& j, std::optional<T>& v) {
        if (j.is_null()) v.reset(); else v = j.get<T>();
    }
};

namespace sorvel::kit {

// Every failure reported by the core, and the kit's own failures; what()
// is exactly the message.
class CoreError : public std::runtime_error {
public:
    explicit CoreError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A long operation stopped because its Cancellation was cancelled.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("Cancelled") {}
};

class Cancellation {
public:
    Cancellation();  // allocation failure of the core flag ends the process
    ~Cancellation();
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    bool isCancelled() const;
    // Idempotent; there is no reset.
    void cancel();
    // Throws Cancelled when cancelled.
    void check() const;
    SorvelCancel* handle() const { return m_handle; }

private:
    SorvelCancel* m_handle;
    mutable std::mutex m_lock;
    bool m_cancelled = false;
};

// Owner of a SorvelTileResult record: released on every path.
class TileRecord {
public:
    explicit TileRecord(SorvelTileResult r) : m_r(r) {}
    ~TileRecord() { sorvel_tile_free(&m_r); }
    TileRecord(const TileRecord&) = delete;
    TileRecord& operator=(const TileRecord&) = delete;
    // Throws CoreError with the core's text, or with `noData` when the
    // record holds no pixels.
    void check(const char* noData) const;
    uint32_t width() const { return m_r.width; }
    uint32_t height() const { return m_r.height; }
    const float* data() const { return m_r.data; }
    size_t floats() const { return m_r.len; }

private:
    SorvelTileResult m_r;
};

// One decoded image of the core, owned for the object's whole life.
class AstroImage {
public:
    // Opens through sorvel_open; `scratch` is a folder the decoder may use.
    AstroImage(const std::filesystem::path& file, const std::filesystem::path& scratch,
               const Cancellation& cancellation);
    ~AstroImage();
    AstroImage(const AstroImage&) = delete;
    AstroImage& operator=(const AstroImage&) = delete;

    const ImageInfo& info() const { return m_info; }
    const std::string& id() const { return m_id; }  // a fresh random UUID
    const std::filesystem::path& sourceUrl() const { return m_source; }
    const SorvelImage* handle() const { return m_handle; }

    // Raw red, green, blue of a pixel.
    std::vector<float> pixel(uint32_t x, uint32_t y) const;
    AnalysisResponse analyze(const std::filesystem::path& cache, uint32_t entries,
                             const Cancellation& cancellation) const;
    void writeFits(const std::filesystem::path& raster, const std::filesystem::path& destination,
                   const Cancellation& cancellation) const;
    void writeTiff(const std::filesystem::path& raster, const std::filesystem::path& destination,
                   uint32_t bits, bool appearance, bool stretched,
                   const Cancellation& cancellation) const;

private:
    SorvelImage* m_handle = nullptr;
    ImageInfo m_info;
    std::string m_id;
    std::filesystem::path m_source;
};

std::string newUuid();

namespace Core {

// Encodes a request record: compact, absent optionals left out. Throws the
// encoder's error for a non-finite number.
namespace detail {
void checkEncodable(const nlohmann::json& j);
}

template <class T>
std::string json(const T& value) {
    nlohmann::json j = value;
    detail::checkEncodable(j);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The "ok" value of a reply envelope; throws CoreError for a null reply or
// an "error" text, the decoder's error for anything malformed. Always
// releases the reply with sorvel_string_free.
nlohmann::json envelope(char* reply);

template <class T>
T decode(char* reply) {
    return envelope(reply).get<T>();
}

ViewGeometry geometry(const ViewRequest& request);
FileCatalog catalog(const std::vector<std::filesystem::path>& locations);
// The raw "ok" value of a store request; see the typed helpers below.
nlohmann::json cacheValue(const std::filesystem::path& root, const std::string& op,
                          const std::optional<std::string>& path,
                          const std::optional<ViewState>& state, uint32_t entries);
template <class T>
T cache(const std::filesystem::path& root, const std::string& op,
        const std::optional<std::string>& path, const std::optional<ViewState>& state,
        uint32_t entries) {
    return cacheValue(root, op, path, state, entries).get<T>();
}

}  // namespace Core

}  // namespace sorvel::kit
