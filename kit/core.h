// The kit's client of the core's C interface: typed requests in, typed
// replies out, every reply, tile record and handle held by one owner that
// releases it exactly once. The only door to the core: nothing that
// includes this header sees a C handle or needs the core's header.
// Free of Qt so that the command-line tool and the thumbnailer share it.
// Thread-safety: Core holds no state; AstroImage is immutable and may be
// used from several threads; Cancellation locks itself.
#pragma once

#include "records.h"
#include "texture.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The core's opaque types; only kit/*.cpp see their definitions.
struct SorvelImage;
struct SorvelCancel;
struct SorvelTileResult;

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

// The release functions of what the core hands out, as deleters.
struct ImageFree {
    void operator()(SorvelImage* image) const;
};
struct CancelFree {
    void operator()(SorvelCancel* cancel) const;
};
struct TextFree {
    void operator()(char* text) const;
};
// A tile record lives on the heap so that one pointer owns it; the
// deleter releases its pixels and error text, then the record.
struct TileFree {
    void operator()(SorvelTileResult* record) const;
};

class Cancellation {
public:
    Cancellation();  // allocation failure of the core flag ends the process
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    bool isCancelled() const;
    // Idempotent; there is no reset.
    void cancel();
    // Throws Cancelled when cancelled.
    void check() const;

private:
    friend class AstroImage;
    std::unique_ptr<SorvelCancel, CancelFree> m_handle;
    mutable std::mutex m_lock;
    bool m_cancelled = false;
};

// Pixels of one core tile record (a pyramid tile or export samples), owned
// without a copy: four floats per pixel, rows top to bottom.
class TilePixels {
public:
    uint32_t width() const;
    uint32_t height() const;
    std::span<const float> rgba() const;

private:
    friend class AstroImage;
    explicit TilePixels(std::unique_ptr<SorvelTileResult, TileFree> record);
    std::unique_ptr<SorvelTileResult, TileFree> m_record;
};

// One decoded image of the core, owned for the object's whole life.
class AstroImage {
public:
    // Opens through the core; `scratch` is a folder the decoder may use.
    // Throws CoreError with the core's message.
    AstroImage(const std::filesystem::path& file, const std::filesystem::path& scratch,
               const Cancellation& cancellation);
    AstroImage(const AstroImage&) = delete;
    AstroImage& operator=(const AstroImage&) = delete;

    const ImageInfo& info() const { return m_info; }
    const std::string& id() const { return m_id; }  // a fresh random UUID
    const std::filesystem::path& sourceUrl() const { return m_source; }

    // The description reply exactly as the core sent it ({"ok":{...}}),
    // for callers that pass the core's JSON on unchanged.
    std::string infoReply() const;

    // A display tile of the pyramid: top-left (x, y) in pixels of `level`,
    // edge 1..2048, narrower or shorter at the borders; linear RGBA mapped
    // through the display range, neither clipped nor stretched. Throws
    // CoreError with the core's text, or "Could not read this image tile."
    // when the record has no pixels.
    FloatTexture tile(uint32_t x, uint32_t y, uint32_t edge, uint32_t level) const;
    // The image's own samples of a chunk (width 1..1024, height 1..256)
    // for an export, exactly width x height. Throws CoreError with the
    // core's text, or "Could not read original export samples.".
    TilePixels exportSamples(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                             bool appearance) const;

    // Raw red, green, blue of a pixel.
    std::vector<float> pixel(uint32_t x, uint32_t y) const;
    AnalysisResponse analyze(const std::filesystem::path& cache, uint32_t entries,
                             const Cancellation& cancellation) const;
    // The "ok" value of the analysis reply as the core sent it.
    nlohmann::json analyzeValue(const std::filesystem::path& cache, uint32_t entries,
                                const Cancellation& cancellation) const;
    void writeFits(const std::filesystem::path& raster, const std::filesystem::path& destination,
                   const Cancellation& cancellation) const;
    void writeTiff(const std::filesystem::path& raster, const std::filesystem::path& destination,
                   uint32_t bits, bool appearance, bool stretched,
                   const Cancellation& cancellation) const;

private:
    std::unique_ptr<SorvelImage, ImageFree> m_handle;
    ImageInfo m_info;
    std::string m_id;
    std::filesystem::path m_source;
};

// An image shared between the loader, the canvas and the inspector.
using AstroImagePtr = std::shared_ptr<const AstroImage>;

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
// an "error" text, the decoder's error for anything malformed. Takes
// ownership of a reply the core allocated and releases it on every path.
nlohmann::json envelope(char* reply);

template <class T>
T decode(char* reply) {
    return envelope(reply).get<T>();
}

ViewGeometry geometry(const ViewRequest& request);
FileCatalog catalog(const std::vector<std::filesystem::path>& locations);
// The catalogue reply exactly as the core sent it ({"ok":{...}} or
// {"error":...}).
std::string catalogReply(const std::vector<std::filesystem::path>& locations);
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
