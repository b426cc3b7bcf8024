#include "metadata.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "utf8.h"

namespace sorvel::metadata {

namespace {

// Calls visit(run) for each maximal run of code points that satisfy
// `inside`, in order, until visit returns true; returns whether it did.
template <class Inside, class Visit>
bool find_run(std::string_view text, Inside inside, Visit visit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        if (!inside(d.code)) {
            if (i > start && visit(text.substr(start, i - start))) return true;
            start = i + d.length;
        }
        i += d.length;
    }
    return text.size() > start && visit(text.substr(start));
}

// Filter names are matched against ASCII words and "hα". Lower-casing never
// turns a letter into a non-letter, so only mappings that produce one of
// those characters can change a result: ASCII, Greek capitals (Α -> α), the
// dotted capital I (-> i; its combining dot is not a letter and would be
// dropped anyway) and the Kelvin sign (-> k). Other scripts keep their case.
char32_t to_lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;  // Greek capitals
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c == 0x130) return 'i';
    if (c == 0x212A) return 'k';
    return c;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const utf8::Decoded d = utf8::decode(text, begin);
        if (!utf8::is_space(d.code)) break;
        begin += d.length;
    }
    std::size_t end = begin;  // one past the last non-space code point
    for (std::size_t i = begin; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        i += d.length;
        if (!utf8::is_space(d.code)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - ('a' - 'A'));
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number, the whole text: optional sign, digits
// with an optional fraction (either side of the point may be empty, not
// both) and an optional exponent. Independent of the locale. Overflow gives
// ±infinity and underflow ±0, as a correctly rounded parse would.
std::optional<double> parse_decimal(std::string_view text) {
    const bool negative = text.starts_with('-');
    std::size_t i = negative || text.starts_with('+') ? 1 : 0;
    const std::size_t mantissa = i;
    // The mantissa is about 10^(scale - 1), scale counting the digits
    // between the point and the first non-zero digit (negative behind it).
    long scale = 0;
    bool nonzero = false;
    std::size_t digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i, ++digits) {
        nonzero = nonzero || text[i] != '0';
        if (nonzero) ++scale;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i, ++digits) {
            nonzero = nonzero || text[i] != '0';
            if (!nonzero) --scale;
        }
    }
    if (digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool exponent_negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (i == text.size()) return std::nullopt;
        for (; i < text.size() && is_digit(text[i]); ++i)
            exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000L);
        if (exponent_negative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0;
    const char* first = text.data() + mantissa;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        value = scale - 1 + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A whole number: optional sign, then decimal digits only. Out of range of
// 64 bits counts as not a whole number.
std::optional<std::int64_t> parse_whole(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
}

struct Name {
    std::string_view text;
    Filter::Value value;
};
constexpr Name kExact[] = {
    {"l", Filter::L},          {"lum", Filter::L},         {"clear", Filter::L},
    {"luminance", Filter::L},  {"r", Filter::R},           {"red", Filter::R},
    {"g", Filter::G},          {"green", Filter::G},       {"b", Filter::B},
    {"blue", Filter::B},       {"ha", Filter::Ha},         {"h\xCE\xB1", Filter::Ha},  // hα
    {"hii", Filter::Ha},       {"halpha", Filter::Ha},     {"s", Filter::Sii},
    {"s2", Filter::Sii},       {"sii", Filter::Sii},       {"sulfur", Filter::Sii},
    {"sulphur", Filter::Sii},  {"sulfurii", Filter::Sii},  {"sulphurii", Filter::Sii},
    {"o", Filter::Oiii},       {"o3", Filter::Oiii},       {"oiii", Filter::Oiii},
    {"oxygen", Filter::Oiii},  {"oxygeniii", Filter::Oiii}, {"rgb", Filter::Rgb},
    {"osc", Filter::Rgb},      {"color", Filter::Rgb},     {"colour", Filter::Rgb},
};
// Tried in this order after the exact names ("ha7nm" is a 7 nm H-alpha).
constexpr Name kPrefixes[] = {
    {"halpha", Filter::Ha}, {"ha3", Filter::Ha}, {"ha7", Filter::Ha},
    {"sii", Filter::Sii},   {"oiii", Filter::Oiii},
};

// The last component of a '/'-separated path; empty when there is none
// ("", "/", "..").
std::string_view file_name(std::string_view path) {
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const std::size_t slash = path.rfind('/');
        const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
        if (last != ".") return last == ".." ? std::string_view() : last;
        path.remove_suffix(last.size());
    }
    return {};
}

}  // namespace

std::string clean_value(std::string_view raw) {
    const std::string_view text = trim(raw);
    if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::string(text);
    const std::string_view inner = trim(text.substr(1, text.size() - 2));
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        out.push_back(inner[i]);
        if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
}

Filter Filter::parse(std::string_view text) {
    std::string name;
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        i += d.length;
        const char32_t c = to_lower(d.code);
        if (utf8::is_alnum(c)) utf8::append(name, c);
    }
    for (const Name& n : kExact)
        if (name == n.text) return {n.value};
    for (const Name& n : kPrefixes)
        if (name.starts_with(n.text)) return {n.value};
    return {};
}

Filter Filter::from_filename(std::string_view path) {
    std::string_view name = file_name(path);
    // A leading dot starts a hidden name, not an extension.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    Filter found;
    find_run(name, utf8::is_alnum, [&](std::string_view run) {
        found = parse(run);
        return found.value != Unknown;
    });
    return found;
}

const char* Filter::name() const {
    static constexpr const char* kNames[] = {"L",  "R",    "G",   "B",      "Ha",
                                             "Sii", "Oiii", "Rgb", "Unknown"};
    return value <= Unknown ? kNames[value] : "Unknown";
}

std::optional<double> angle(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (const auto number = parse_decimal(trimmed)) {
        if (!std::isfinite(*number)) return std::nullopt;
        return *number;
    }
    // Degrees, minutes and optional seconds, apart by white space or colons.
    std::array<double, 3> parts{};
    std::size_t count = 0;
    const bool malformed = find_run(
        trimmed, [](char32_t c) { return c != ':' && !utf8::is_space(c); },
        [&](std::string_view part) {
            const auto number = count < parts.size() ? parse_decimal(part) : std::nullopt;
            if (!number || !std::isfinite(*number)) return true;
            parts[count++] = *number;
            return false;
        });
    if (malformed || count < 2) return std::nullopt;
    for (std::size_t k = 1; k < count; ++k)
        if (!(parts[k] >= 0 && parts[k] < 60)) return std::nullopt;
    const double degrees = std::fabs(parts[0]) + parts[1] / 60 + parts[2] / 3600;
    return trimmed.starts_with('-') ? -degrees : degrees;
}

void Metadata::insert(std::string key, std::string_view raw_value) {
    if (raw_value.size() > kMaxValueBytes || fields.size() >= kMaxFields) return;
    fields.insert_or_assign(utf8::replace_invalid(key), utf8::replace_invalid(clean_value(raw_value)));
}

void Metadata::finish(std::string_view path) {
    // For each fact the first key present decides, even when its value turns
    // out to be unusable: a later key never overrides an earlier one.
    const auto first_of = [this](std::initializer_list<const char*> keys) -> const std::string* {
        for (const char* key : keys)
            if (const std::string* v = find(key)) return v;
        return nullptr;
    };

    filter = {};
    if (const std::string* v = first_of({"FILTER", "Instrument:Filter:Name"}))
        filter = Filter::parse(*v);
    if (filter.value == Filter::Unknown) filter = Filter::from_filename(path);

    latitude.reset();
    if (const std::string* v =
            first_of({"Observation:Location:Latitude", "OBSGEO-B", "SITELAT", "LAT-OBS"})) {
        if (const auto a = angle(*v); a && std::fabs(*a) <= 90) latitude = *a;
    }

    longitude.reset();
    if (const std::string* v =
            first_of({"Observation:Location:Longitude", "OBSGEO-L", "SITELONG", "LONG-OBS"})) {
        if (const auto a = angle(*v); a && std::fabs(*a) <= 360) {
            double r = std::fmod(*a + 180, 360.0);
            if (r < 0) r += 360;
            // A tiny negative remainder can round up to 360; keep [-180, 180).
            if (r >= 360) r = 0;
            longitude = r - 180;
        }
    }

    linear_hint.reset();
    if (const std::string* v = first_of({"LINEAR", "ISLINEAR", "PixInsight:Image:Linear"})) {
        const std::string text = ascii_lower(*v);
        if (text == "1" || text == "t" || text == "yes" || text == "true") linear_hint = true;
        if (text == "0" || text == "f" || text == "no" || text == "false") linear_hint = false;
    }
    if (!linear_hint) {
        if (stretched_history) {
            linear_hint = false;
        } else if (const std::string* history = find("PixInsight:ProcessingHistory")) {
            for (const char* process : {"HistogramTransformation", "GeneralizedHyperbolicStretch",
                                        "MaskedStretch", "ArcsinhStretch"})
                if (history->find(process) != std::string::npos) linear_hint = false;
        }
    }

    bayer.reset();
    if (const std::string* v = first_of({"BAYERPAT", "ColorFilterArray"})) {
        const std::string old = ascii_upper(*v);
        if (old == "RGGB" || old == "BGGR" || old == "GRBG" || old == "GBRG") {
            // An odd offset shifts the 2x2 tile by one column or row.
            const auto parity = [this](const char* key) -> unsigned {
                const std::string* text = find(key);
                const auto n = text ? parse_whole(*text) : std::nullopt;
                return n && *n % 2 != 0 ? 1u : 0u;
            };
            const unsigned ox = parity("XBAYROFF"), oy = parity("YBAYROFF");
            std::string shifted(4, ' ');
            for (unsigned y = 0; y < 2; ++y)
                for (unsigned x = 0; x < 2; ++x) shifted[x + 2 * y] = old[(x ^ ox) + 2 * (y ^ oy)];
            bayer = std::move(shifted);
        }
    }
}

void to_json(nlohmann::json& out, Filter f) { out = f.name(); }

void to_json(nlohmann::json& out, const Metadata& m) {
    const auto optional = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    out = nlohmann::json::object();
    out["bayer"] = optional(m.bayer);
    out["fields"] = nlohmann::json(m.fields);
    out["filter"] = m.filter;
    out["latitude"] = optional(m.latitude);
    out["linear_hint"] = optional(m.linear_hint);
    out["longitude"] = optional(m.longitude);
}

}  // namespace sorvel::metadata
