#include "analysis/analysis.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "analysis/detection.h"
#include "cache.h"
#include "display.h"
#include "image.h"
#include "json_reader.h"
#include "parallel.h"

namespace sorvel::analysis {
namespace {

using detection::Candidate;
using detection::Kind;
using detection::Samples;
using detection::StarIndex;
using detection::Thresholds;

constexpr std::uint64_t kNoisePairs = 32'768;
constexpr std::uint64_t kNoiseStride = 2'654'435'761;
// 1.4826 / sqrt(2): the difference of two pixels has sqrt(2) times their
// noise, and 1.4826 turns a median absolute deviation into a sigma.
constexpr float kNoiseScale = 1.04836f;

// Rows per band: about a megapixel of luminance at a time, at most 256 rows.
std::uint32_t band_rows(std::uint32_t width) {
    if (width > kMaxChunkColumns) return 1;
    return std::min(kBandPixels / width, kMaxBandRows);
}

template <class Json>
void write_analysis(Json& j, const ImageAnalysis& a) {
    // Inserted in field order: an ordered_json keeps it, a json sorts.
    auto widen = [](const std::optional<float>& v) { return v ? Json(static_cast<double>(*v)) : Json(nullptr); };
    j = Json::object();
    j["version"] = a.version;
    j["stars"] = a.stars;
    j["fwhm"] = widen(a.fwhm);
    j["hfd"] = widen(a.hfd);
    j["eccentricity"] = widen(a.eccentricity);
    j["background"] = static_cast<double>(a.background);
    j["noise"] = static_cast<double>(a.noise);
    j["capped"] = a.capped;
    j["rejected"] = a.rejected;
    j["method"] = a.method;
}

// Accepted stars' measurements, in acceptance order.
struct Stars {
    std::vector<float> fwhm, hfd, eccentricity;
    std::size_t size() const { return fwhm.size(); }
};

}  // namespace

void to_json(nlohmann::json& j, const ImageAnalysis& a) { write_analysis(j, a); }
void to_json(nlohmann::ordered_json& j, const ImageAnalysis& a) { write_analysis(j, a); }

Result<ImageAnalysis> image_analysis_from_json(const nlohmann::json& j) {
    using json_reader::member;
    const json_reader::Reader r;
    const json_reader::Path top;
    SORVEL_TRY_STATUS(r.object(j, top, "an analysis object"));
    auto need = [&](const char* key) -> Result<const nlohmann::json*> {
        if (const nlohmann::json* v = member(j, key)) return v;
        return r.missing(top, key);
    };
    ImageAnalysis a;
    SORVEL_TRY(const nlohmann::json* version, need("version"));
    SORVEL_TRY(a.version, r.text(*version, top.key("version")));
    SORVEL_TRY(const nlohmann::json* stars, need("stars"));
    SORVEL_TRY(a.stars, r.u32(*stars, top.key("stars")));
    // The medians are absent when no star was accepted.
    if (const nlohmann::json* v = member(j, "fwhm")) {
        SORVEL_TRY(a.fwhm, r.optional_real(*v, top.key("fwhm")));
    }
    if (const nlohmann::json* v = member(j, "hfd")) {
        SORVEL_TRY(a.hfd, r.optional_real(*v, top.key("hfd")));
    }
    if (const nlohmann::json* v = member(j, "eccentricity")) {
        SORVEL_TRY(a.eccentricity, r.optional_real(*v, top.key("eccentricity")));
    }
    SORVEL_TRY(const nlohmann::json* background, need("background"));
    SORVEL_TRY(a.background, r.real(*background, top.key("background")));
    SORVEL_TRY(const nlohmann::json* noise, need("noise"));
    SORVEL_TRY(a.noise, r.real(*noise, top.key("noise")));
    SORVEL_TRY(const nlohmann::json* capped, need("capped"));
    SORVEL_TRY(a.capped, r.boolean(*capped, top.key("capped")));
    SORVEL_TRY(const nlohmann::json* rejected, need("rejected"));
    SORVEL_TRY(a.rejected, r.u32(*rejected, top.key("rejected")));
    SORVEL_TRY(const nlohmann::json* method, need("method"));
    SORVEL_TRY(a.method, r.text(*method, top.key("method")));
    return a;
}

float estimate_noise(const Image& image) {
    const std::uint32_t width = image.info().width;
    const std::uint64_t pixels = std::uint64_t{width} * image.info().height;
    std::vector<float> differences;
    if (width >= 2 && pixels > 0) {
        const std::uint64_t n = std::min(pixels, kNoisePairs);
        // The pairs are spread over the whole image in a scrambled order; the
        // median does not depend on the order, so they are visited in raster
        // order and the rows left behind leave the resident set (each page
        // fault maps its neighbours too, so a scrambled walk would otherwise
        // keep the whole raster resident).
        std::vector<std::uint64_t> indices(n);
        for (std::uint64_t i = 0; i < n; ++i) indices[i] = (i * kNoiseStride) % pixels;
        std::sort(indices.begin(), indices.end());
        differences.reserve(n);
        std::uint32_t released = 0;
        for (const std::uint64_t index : indices) {
            const auto x = static_cast<std::uint32_t>(index % width);
            const auto y = static_cast<std::uint32_t>(index / width);
            if (y >= released + 66) {
                image.release_rows(released, y - 1);
                released = y - 1;
            }
            if (x + 1 >= width) continue;
            const float a = detection::luminance(image, x, y);
            const float b = detection::luminance(image, x + 1, y);
            if (std::isfinite(a) && std::isfinite(b)) differences.push_back(std::abs(a - b));
        }
        image.release_rows(released, image.info().height);
    }
    return std::max(kNoiseScale * display::quantile(differences, 0.5), 1e-9f);
}

float estimate_background(const Image& image) {
    const display::DisplayInfo& d = image.info().display;
    const float low = d.range[0], high = d.range[1];
    const float median = (0.2126f * d.median[0] + 0.7152f * d.median[1]) + 0.0722f * d.median[2];
    return low + (high - low) * median;
}

Result<ImageAnalysis> analyze(const Image& image, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return cancelled();
    ImageAnalysis out;
    out.noise = estimate_noise(image);
    out.background = estimate_background(image);

    const std::uint32_t width = image.info().width, height = image.info().height;
    if (width < kMinSide || height < kMinSide) return out;

    Thresholds t;
    t.detection = out.background + 6.f * out.noise;
    t.neighbour = out.background + 2.f * out.noise;
    t.saturation = image.info().display.range[1];
    t.noise = out.noise;

    // Peaks are searched in rows and columns [border, side - border); each
    // buffer adds the reach of a measurement on every side.
    constexpr std::uint32_t border = detection::kBorder, reach = detection::kReach;
    const std::uint32_t first_row = border, end_row = height - border;
    const std::uint32_t first_column = border, end_column = width - border;
    const std::uint32_t rows_per_band = band_rows(width);

    Stars stars;
    StarIndex index;
    std::vector<std::vector<Candidate>> found;
    bool capped = false;
    for (std::uint32_t y0 = first_row; y0 < end_row && !capped; y0 += rows_per_band) {
        const std::uint32_t rows = std::min(rows_per_band, end_row - y0);
        for (std::uint32_t x0 = first_column; x0 < end_column && !capped; x0 += kMaxChunkColumns) {
            const std::uint32_t columns = std::min(kMaxChunkColumns, end_column - x0);
            SORVEL_TRY(Samples samples,
                       Samples::load(image, x0 - reach, y0 - reach, columns + 2 * reach, rows + 2 * reach, cancel));

            // Every row is detected on its own against the stars accepted in
            // earlier bands and chunks; the index does not change meanwhile,
            // so the lists do not depend on how rows meet threads.
            found.assign(rows, {});
            parallel::for_rows(rows, 1, [&](std::uint32_t begin, std::uint32_t end) {
                for (std::uint32_t r = begin; r < end; ++r) {
                    if (is_cancelled(cancel)) return;
                    found[r] = detection::detect(samples, y0 + r, x0, x0 + columns, t, index, cancel);
                }
            });
            if (is_cancelled(cancel)) return cancelled();

            // Acceptance in scan order: earlier peaks (upper rows, then left
            // columns) win over later ones within the isolation distance.
            for (const auto& row : found) {
                for (const Candidate& c : row) {
                    if (is_cancelled(cancel)) return cancelled();
                    if (c.kind == Kind::Saturated) {
                        ++out.rejected;
                    } else if (index.nearby(c.x, c.y)) {
                        continue;
                    } else if (c.kind == Kind::Rejected) {
                        ++out.rejected;
                    } else {
                        stars.fwhm.push_back(c.fwhm);
                        stars.hfd.push_back(c.hfd);
                        stars.eccentricity.push_back(c.eccentricity);
                        index.add(c.x, c.y);
                    }
                    if (stars.size() >= kMaxStars) {
                        capped = true;
                        break;
                    }
                }
                if (capped) break;
            }
        }
        // The next band reads from `reach` rows above its first row on: the
        // rows before that are done with and leave the resident set.
        image.release_rows(y0 - reach, y0 + rows - reach);
    }
    if (is_cancelled(cancel)) return cancelled();

    out.stars = static_cast<std::uint32_t>(stars.size());
    out.capped = capped;
    if (stars.size() > 0) {
        out.fwhm = display::quantile(stars.fwhm, 0.5);
        out.hfd = display::quantile(stars.hfd, 0.5);
        out.eccentricity = display::quantile(stars.eccentricity, 0.5);
    }
    return out;
}

void to_json(nlohmann::json& out, const AnalysisResponse& response) {
    out = nlohmann::json::object();
    out["cached"] = response.cached;
    out["result"] = response.result;
}

Result<AnalysisResponse> analyze_cached(const Image& image, const std::string& cache_root, std::uint32_t entries,
                                        const CancelFlag& cancel) {
    SORVEL_TRY(std::string hash, image.content_hash(cancel));
    CacheLimits limits;
    limits.entries = entries;
    limits.bytes = kStoreBytes;
    limits.max_age_seconds = kStoreMaxAgeSeconds;
    SORVEL_TRY(Cache cache, Cache::open(cache_root, limits));
    const std::uint64_t now = now_seconds();
    SORVEL_TRY(std::optional<ImageAnalysis> stored, cache.analysis(hash, now));
    if (stored) return AnalysisResponse{std::move(*stored), true};

    SORVEL_TRY(ImageAnalysis result, analyze(image, cancel));
    if (is_cancelled(cancel)) return cancelled();
    SORVEL_TRY_STATUS(cache.save_analysis(hash, result, now));
    return AnalysisResponse{std::move(result), false};
}

}  // namespace sorvel::analysis
