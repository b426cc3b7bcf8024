// Star analysis of an image: background and noise, then isolated,
// unsaturated stars measured over the whole frame (at most 20,000), reported
// as median FWHM, half-flux diameter and eccentricity. Results are kept in
// the saved-state store by content hash, so the same data is measured once.
// Thread-safety: analyze() may run on several images, or on one image from
// several threads, at once; it uses the pixel pool and waits for it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "cancel.h"
#include "error.h"

namespace sorvel {
class Image;
}

namespace sorvel::analysis {

// The algorithm's version: a stored analysis of another version is measured
// again.
inline constexpr const char* kAnalysisVersion = "moments-3";

// A star analysis as stored and replied. Floats are single precision; a
// missing median (no star accepted) is nullopt.
struct ImageAnalysis {
    std::string version = kAnalysisVersion;
    std::uint32_t stars = 0;
    std::optional<float> fwhm;
    std::optional<float> hfd;
    std::optional<float> eccentricity;
    float background = 0.f;
    float noise = 0.f;
    bool capped = false;
    std::uint32_t rejected = 0;
    std::string method =
        "Background-subtracted aperture moments; median of isolated, unsaturated stars. "
        "FWHM and HFD in original image pixels.";

    bool operator==(const ImageAnalysis&) const = default;
};

// JSON forms. A generic value sorts its keys when written, as replies want;
// an ordered one keeps the record's field order, as the store writes it. The
// reader checks types and reports the first problem in the words of a JSON
// reader; a missing median may be absent or null.
void to_json(nlohmann::json& j, const ImageAnalysis& analysis);
void to_json(nlohmann::ordered_json& j, const ImageAnalysis& analysis);
Result<ImageAnalysis> image_analysis_from_json(const nlohmann::json& j);

inline constexpr std::uint32_t kMaxStars = 20'000;
// The smallest image searched: the 9-pixel border on both sides plus one.
inline constexpr std::uint32_t kMinSide = 19;
// Luminance buffers hold about this many pixels per band (plus margins).
inline constexpr std::uint32_t kBandPixels = 1'048'576;
inline constexpr std::uint32_t kMaxBandRows = 256;
inline constexpr std::uint32_t kMaxChunkColumns = 65'536;

// Store limits of the analysis cache besides the caller's entry count.
inline constexpr std::uint64_t kStoreBytes = 33'554'432;
inline constexpr std::uint64_t kStoreMaxAgeSeconds = 15'552'000;

// Noise sigma from the median absolute difference of horizontal neighbours
// over at most 32,768 pixel pairs; at least 1e-9.
float estimate_noise(const Image& image);

// The median luminance of the display statistics, in sample units.
float estimate_background(const Image& image);

// Measures the stars. The only failure is "Cancelled": the flag is read at
// the start, every 4096 pixels of luminance, every 1024 columns of
// detection, before each candidate and at the end.
Result<ImageAnalysis> analyze(const Image& image, const CancelFlag& cancel);

struct AnalysisResponse {
    ImageAnalysis result;
    bool cached = false;  // answered from the store
};
void to_json(nlohmann::json& out, const AnalysisResponse& response);

// The stored analysis of the image's content, or a new one that is then
// stored. `entries` limits the store's rows per table (16..100,000, else
// "Invalid cache limits"). Hashing, store and cancellation failures are
// returned; nothing is stored after a failure or a cancellation.
Result<AnalysisResponse> analyze_cached(const Image& image, const std::string& cache_root, std::uint32_t entries,
                                        const CancelFlag& cancel);

}  // namespace sorvel::analysis
