/*
 * Turns the kit's record structs into the core's JSON objects and back through nlohmann's
 * argument-dependent to_json and from_json hooks, so json(record) and j.get<Record>() both work,
 * and nested records and vectors of them convert recursively. Each decoder first insists on an
 * object, then reads required keys with at() and optional ones with find(). Encoders write an
 * absent optional as no key at all, so a decoded copy of an encoded record is absent in the same
 * places. Some records convert in one direction only, as the core only sends or only receives
 * them.
 */
#include "records.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace sorvel::kit {

using nlohmann::json;

// Only ASCII A-Z counts as upper case; every other byte is copied unchanged. A leading capital
// also gets an underscore, so "Bayer" becomes "_bayer".
std::string toSnakeCase(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back('_');
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Each underscore is dropped and upper-cases the next byte only when that byte is a-z: "center_x"
// gives "centerX" and "a__b" gives "aB", while "level_2" gives "level2" because the digit clears
// the flag.
std::string toCamelCase(const std::string& key) {
    std::string out;
    out.reserve(key.size());
    bool upper = false;
    for (char c : key) {
        if (c == '_') {
            upper = true;
        } else if (upper && c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c - 'a' + 'A'));
            upper = false;
        } else {
            out.push_back(c);
            upper = false;
        }
    }
    return out;
}

namespace {

// A required key: missing fails with the reader's own out_of_range error,
// null in a number fails with its type error.
template <class T>
void required(const json& j, const char* key, T& out) {
    // at() rather than operator[], so a missing key throws instead of reading null; the first
    // missing key in a decoder's listed order is the one reported.
    j.at(key).get_to(out);
}

// An optional key: missing or null leaves the value absent.
template <class T>
void optional(const json& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    // The reset matters because from_json may decode into a record that already holds a value,
    // which would otherwise survive a missing or null key.
    if (it == j.end() || it->is_null()) {
        out.reset();
    } else {
        out = it->get<T>();
    }
}

template <class T>
void putOptional(json& j, const char* key, const std::optional<T>& v) {
    // An absent value writes no key rather than null; optional() reads both alike, so either form
    // decodes back to absent.
    if (v) j[key] = *v;
}

// Runs before any key is read, so a non-object fails with a message naming the record, under the
// same type_error id the library raises for a wrong type, so one handler covers both.
void checkObject(const json& j, const char* what) {
    if (!j.is_object())
        throw json::type_error::create(302, std::string("type must be object, but is ") +
                                                j.type_name() + " for " + what,
                                       &j);
}

}  // namespace

// Each channel list is stored as given (red, green, blue) with no length check; makeUniforms pads
// short lists when it reads them.
void to_json(json& j, const StretchParameters& v) {
    j = json{{"black", v.black}, {"white", v.white}, {"mid", v.mid}};
}
void from_json(const json& j, StretchParameters& v) {
    checkObject(j, "StretchParameters");
    required(j, "black", v.black);
    required(j, "white", v.white);
    required(j, "mid", v.mid);
}

void to_json(json& j, const DisplayInfo& v) {
    // The nested StretchParameters values encode through their own to_json above.
    j = json{{"likely_linear", v.likelyLinear}, {"detection", v.detection},
             {"median", v.median},              {"sigma", v.sigma},
             {"range", v.range},                {"unlinked", v.unlinked},
             {"linked", v.linked},              {"histogram", v.histogram}};
}
void from_json(const json& j, DisplayInfo& v) {
    checkObject(j, "DisplayInfo");
    required(j, "likely_linear", v.likelyLinear);
    required(j, "detection", v.detection);
    required(j, "median", v.median);
    required(j, "sigma", v.sigma);
    required(j, "range", v.range);
    required(j, "unlinked", v.unlinked);
    required(j, "linked", v.linked);
    required(j, "histogram", v.histogram);
}

void to_json(json& j, const ImageMetadata& v) {
    j = json{{"fields", v.fields}, {"filter", v.filter}};
    putOptional(j, "latitude", v.latitude);
    putOptional(j, "longitude", v.longitude);
    putOptional(j, "linear_hint", v.linearHint);
    putOptional(j, "bayer", v.bayer);
}
void from_json(const json& j, ImageMetadata& v) {
    checkObject(j, "ImageMetadata");
    // fields is a string-to-string map, which the library reads and writes as a JSON object keyed
    // by field name.
    required(j, "fields", v.fields);
    required(j, "filter", v.filter);
    optional(j, "latitude", v.latitude);
    optional(j, "longitude", v.longitude);
    optional(j, "linear_hint", v.linearHint);
    optional(j, "bayer", v.bayer);
}

void to_json(json& j, const ImageInfo& v) {
    // metadata and display nest as objects through the encoders above; icc_profile stays a base64
    // string and is added only when present.
    j = json{{"width", v.width},
             {"height", v.height},
             {"channels", v.channels},
             {"source_channels", v.sourceChannels},
             {"format", v.format},
             {"sample_type", v.sampleType},
             {"compression", v.compression},
             {"file_bytes", v.fileBytes},
             {"hash", v.hash},
             {"metadata", v.metadata},
             {"display", v.display},
             {"warnings", v.warnings}};
    putOptional(j, "icc_profile", v.iccProfile);
    putOptional(j, "alpha_associated", v.alphaAssociated);
}
void from_json(const json& j, ImageInfo& v) {
    checkObject(j, "ImageInfo");
    required(j, "width", v.width);
    required(j, "height", v.height);
    required(j, "channels", v.channels);
    required(j, "source_channels", v.sourceChannels);
    required(j, "format", v.format);
    required(j, "sample_type", v.sampleType);
    required(j, "compression", v.compression);
    required(j, "file_bytes", v.fileBytes);
    required(j, "hash", v.hash);
    required(j, "metadata", v.metadata);
    required(j, "display", v.display);
    required(j, "warnings", v.warnings);
    optional(j, "icc_profile", v.iccProfile);
    optional(j, "alpha_associated", v.alphaAssociated);
}

void to_json(json& j, const FileEntry& v) {
    j = json{{"path", v.path},     {"name", v.name},     {"format", v.format},
             {"bytes", v.bytes},   {"filter", v.filter}};
    putOptional(j, "error", v.error);
}
void from_json(const json& j, FileEntry& v) {
    checkObject(j, "FileEntry");
    required(j, "path", v.path);
    required(j, "name", v.name);
    required(j, "format", v.format);
    required(j, "bytes", v.bytes);
    required(j, "filter", v.filter);
    optional(j, "error", v.error);
}

void to_json(json& j, const FileCatalog& v) {
    // files encodes as an array of FileEntry objects, each through the FileEntry encoder.
    j = json{{"files", v.files}, {"collection", v.collection}, {"warnings", v.warnings}};
}
void from_json(const json& j, FileCatalog& v) {
    checkObject(j, "FileCatalog");
    required(j, "files", v.files);
    required(j, "collection", v.collection);
    required(j, "warnings", v.warnings);
}

void to_json(json& j, const ViewState& v) {
    j = json{{"fit", v.fit},
             {"zoom", v.zoom},
             {"center_x", v.centerX},
             {"center_y", v.centerY},
             {"linked", v.linked}};
    putOptional(j, "stretch", v.stretch);
    putOptional(j, "analysis", v.analysis);
}
void from_json(const json& j, ViewState& v) {
    checkObject(j, "ViewState");
    required(j, "fit", v.fit);
    required(j, "zoom", v.zoom);
    required(j, "center_x", v.centerX);
    required(j, "center_y", v.centerY);
    // The order of reads only changes which missing key is reported first; stretch left absent
    // means the automatic setting.
    optional(j, "stretch", v.stretch);
    required(j, "linked", v.linked);
    optional(j, "analysis", v.analysis);
}

void to_json(json& j, const ViewRequest& v) {
    // Encoder only: a request goes to the core, and its reply is decoded as ViewGeometry below.
    // scroll and anchor are left out when absent.
    j = json{{"state", v.state},     {"image", v.image},   {"viewport", v.viewport},
             {"backing", v.backing}, {"action", v.action}, {"amount", v.amount}};
    putOptional(j, "scroll", v.scroll);
    putOptional(j, "anchor", v.anchor);
}

void from_json(const json& j, ViewGeometry& v) {
    checkObject(j, "ViewGeometry");
    // Decoder only; the nested state passes through ViewState's from_json, so its optionals follow
    // the same missing-or-null rule.
    required(j, "state", v.state);
    required(j, "scale", v.scale);
    required(j, "document", v.document);
    required(j, "image_origin", v.imageOrigin);
    required(j, "scroll", v.scroll);
    required(j, "level", v.level);
}

void to_json(json& j, const ImageAnalysis& v) {
    j = json{{"version", v.version},       {"stars", v.stars},   {"background", v.background},
             {"noise", v.noise},           {"capped", v.capped}, {"rejected", v.rejected},
             {"method", v.method}};
    putOptional(j, "fwhm", v.fwhm);
    putOptional(j, "hfd", v.hfd);
    putOptional(j, "eccentricity", v.eccentricity);
}
void from_json(const json& j, ImageAnalysis& v) {
    checkObject(j, "ImageAnalysis");
    required(j, "version", v.version);
    required(j, "stars", v.stars);
    optional(j, "fwhm", v.fwhm);
    optional(j, "hfd", v.hfd);
    optional(j, "eccentricity", v.eccentricity);
    required(j, "background", v.background);
    required(j, "noise", v.noise);
    required(j, "capped", v.capped);
    required(j, "rejected", v.rejected);
    required(j, "method", v.method);
}

// Decoder only; the nested result goes through the ImageAnalysis decoder, so its optional measures
// may be missing or null.
void from_json(const json& j, AnalysisResponse& v) {
    checkObject(j, "AnalysisResponse");
    required(j, "result", v.result);
    required(j, "cached", v.cached);
}

void from_json(const json& j, CacheStats& v) {
    // Decoder only; all four counters are required.
    checkObject(j, "CacheStats");
    required(j, "views", v.views);
    required(j, "analyses", v.analyses);
    required(j, "content_bytes", v.contentBytes);
    required(j, "disk_bytes", v.diskBytes);
}

void to_json(json& j, const CacheLimits& v) {
    // Every field is always written, so a default-constructed value sends the header's defaults of
    // 2048 entries, 32 MiB and 180 days.
    j = json{{"entries", v.entries}, {"bytes", v.bytes}, {"max_age_seconds", v.maxAgeSeconds}};
}

void to_json(json& j, const CacheRequest& v) {
    // limits always goes out through the CacheLimits encoder; path and state are added only when
    // set.
    j = json{{"root", v.root}, {"op", v.op}, {"limits", v.limits}};
    putOptional(j, "path", v.path);
    putOptional(j, "state", v.state);
}

}  // namespace sorvel::kit
