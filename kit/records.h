// The kit's typed form of the JSON records that cross the core interface.
// Field names are the camel-case forms of the core's snake-case keys; an
// optional field is absent when its key is missing or null, and absent
// optionals are left out when encoding.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvel::kit {

struct StretchParameters {
    std::vector<float> black, white, mid;  // red, green, blue
    bool operator==(const StretchParameters&) const = default;
};

struct DisplayInfo {
    bool likelyLinear = false;
    std::string detection;
    std::vector<float> median, sigma, range;
    StretchParameters unlinked, linked;
    std::vector<uint32_t> histogram;
    bool operator==(const DisplayInfo&) const = default;
};

struct ImageMetadata {
    std::map<std::string, std::string> fields;
    std::string filter;
    std::optional<double> latitude, longitude;
    std::optional<bool> linearHint;
    std::optional<std::string> bayer;
    bool operator==(const ImageMetadata&) const = default;
};

struct ImageInfo {
    uint32_t width = 0, height = 0, channels = 0, sourceChannels = 0;
    std::string format, sampleType, compression;
    uint64_t fileBytes = 0;
    std::string hash;
    ImageMetadata metadata;
    DisplayInfo display;
    std::vector<std::string> warnings;
    std::optional<std::string> iccProfile;  // base64
    std::optional<bool> alphaAssociated;
    bool operator==(const ImageInfo&) const = default;
};

struct FileEntry {
    std::string path, name, format;
    uint64_t bytes = 0;
    std::string filter;
    std::optional<std::string> error;
    // Entries are identified by their path in lists.
    const std::string& id() const { return path; }
    bool operator==(const FileEntry&) const = default;
};

struct FileCatalog {
    std::vector<FileEntry> files;
    bool collection = false;
    std::vector<std::string> warnings;
    bool operator==(const FileCatalog&) const = default;
};

struct ViewState {
    bool fit = true;
    double zoom = 1.0, centerX = 0.5, centerY = 0.5;
    std::optional<bool> stretch;  // absent: follow the automatic setting
    bool linked = false;
    std::optional<bool> analysis;
    bool operator==(const ViewState&) const = default;
};

struct ViewRequest {
    ViewState state;
    std::vector<double> image, viewport;  // [w, h]
    double backing = 1.0;
    std::string action;
    double amount = 0.0;
    std::optional<std::vector<double>> scroll, anchor;
};

struct ViewGeometry {
    ViewState state;
    double scale = 1.0;
    std::vector<double> document, imageOrigin, scroll;
    uint32_t level = 0;
};

struct ImageAnalysis {
    std::string version;
    uint32_t stars = 0;
    std::optional<float> fwhm, hfd, eccentricity;
    float background = 0.f, noise = 0.f;
    bool capped = false;
    uint32_t rejected = 0;
    std::string method;
    bool operator==(const ImageAnalysis&) const = default;
};

struct AnalysisResponse {
    ImageAnalysis result;
    bool cached = false;
};

struct CacheStats {
    uint64_t views = 0, analyses = 0, contentBytes = 0, diskBytes = 0;
};

struct CacheLimits {
    uint32_t entries = 2048;
    uint64_t bytes = 33554432;          // 32 MiB
    uint64_t maxAgeSeconds = 15552000;  // 180 days
    static CacheLimits fromEntries(uint32_t entries) { return CacheLimits{entries}; }
};

struct CacheRequest {
    std::string root, op;
    std::optional<std::string> path;
    std::optional<ViewState> state;
    CacheLimits limits;
};

// "centerX" -> "center_x": an underscore before each upper-case letter,
// which is lowered. toCamelCase is the inverse.
std::string toSnakeCase(const std::string& name);
std::string toCamelCase(const std::string& key);

// nlohmann conversions. Decoding throws nlohmann::json::exception on a
// missing required key, a wrong type or a null in a required number;
// encoding throws on a non-finite double.
void to_json(nlohmann::json&, const StretchParameters&);
void from_json(const nlohmann::json&, StretchParameters&);
void to_json(nlohmann::json&, const DisplayInfo&);
void from_json(const nlohmann::json&, DisplayInfo&);
void to_json(nlohmann::json&, const ImageMetadata&);
void from_json(const nlohmann::json&, ImageMetadata&);
void to_json(nlohmann::json&, const ImageInfo&);
void from_json(const nlohmann::json&, ImageInfo&);
void to_json(nlohmann::json&, const FileEntry&);
void from_json(const nlohmann::json&, FileEntry&);
void to_json(nlohmann::json&, const FileCatalog&);
void from_json(const nlohmann::json&, FileCatalog&);
void to_json(nlohmann::json&, const ViewState&);
void from_json(const nlohmann::json&, ViewState&);
void to_json(nlohmann::json&, const ViewRequest&);
void from_json(const nlohmann::json&, ViewGeometry&);
void to_json(nlohmann::json&, const ImageAnalysis&);
void from_json(const nlohmann::json&, ImageAnalysis&);
void from_json(const nlohmann::json&, AnalysisResponse&);
void from_json(const nlohmann::json&, CacheStats&);
void to_json(nlohmann::json&, const CacheLimits&);
void to_json(nlohmann::json&, const CacheRequest&);

}  // namespace sorvel::kit
