#include "json_reader.h"

#include <cmath>
#include <limits>

#include "json_text.h"
#include "utf8.h"

namespace sorvel::json_reader {
namespace {

using nlohmann::json;

constexpr std::size_t kExcerptBytes = 32;

std::string json_string(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string quoted_excerpt(const std::string& s) {
    if (s.size() <= kExcerptBytes) return json_string(s);
    std::string head = json_string(std::string(utf8::whole_prefix(s, kExcerptBytes)));
    head.insert(head.size() - 1, utf8::kEllipsis);  // inside the quotes
    return head + " (" + std::to_string(s.size()) + " bytes)";
}

std::string real_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return json(d).dump();
}

}  // namespace

Path Path::key(std::string_view k) const {
    return {pointer + "/" + json_text::pointer_token(k), name.empty() ? std::string(k) : name + "." + std::string(k)};
}

Path Path::index(std::size_t i) const {
    return {pointer + "/" + std::to_string(i), name + "[" + std::to_string(i) + "]"};
}

Path Path::from_pointer(std::string_view pointer) {
    Path p{std::string(pointer), {}};
    for (const std::string& token : json_text::pointer_tokens(pointer)) p.name += (p.name.empty() ? "" : ".") + token;
    return p;
}

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + real_text(v.get<double>()) + "`";
        case json::value_t::string: return "string " + quoted_excerpt(v.get_ref<const std::string&>());
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        default: return "value";
    }
}

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Error Reader::invalid_type(const json& v, const Path& p, std::string_view expected) const {
    return located("invalid type: " + describe(v) + ", expected " + std::string(expected), p, false);
}

Error Reader::invalid_value(const json& v, const Path& p, std::string_view expected) const {
    return located("invalid value: " + describe(v) + ", expected " + std::string(expected), p, false);
}

Error Reader::invalid_length(const json& v, const Path& p, std::string_view expected) const {
    return located("invalid length " + std::to_string(v.size()) + ", expected " + std::string(expected), p, false);
}

Error Reader::missing(const Path& object, const char* key) const {
    return located(std::string("missing field `") + key + "`", object, true);
}

Status Reader::object(const json& v, const Path& p, std::string_view expected) const {
    if (v.is_object()) return ok();
    return invalid_type(v, p, expected);
}

Result<bool> Reader::boolean(const json& v, const Path& p) const {
    if (!v.is_boolean()) return invalid_type(v, p, "a boolean");
    return v.get<bool>();
}

Result<std::optional<bool>> Reader::optional_boolean(const json& v, const Path& p) const {
    if (v.is_null()) return std::optional<bool>();
    if (!v.is_boolean()) return invalid_type(v, p, "a boolean or null");
    return std::optional<bool>(v.get<bool>());
}

Result<double> Reader::number(const json& v, const Path& p) const {
    if (!v.is_number()) return invalid_type(v, p, "a number");
    return v.get<double>();
}

Result<std::string> Reader::text(const json& v, const Path& p) const {
    if (!v.is_string()) return invalid_type(v, p, "a string");
    return v.get<std::string>();
}

Result<std::uint64_t> Reader::unsigned_int(const json& v, const Path& p, std::uint64_t max,
                                           std::string_view expected) const {
    if (!v.is_number_integer()) return invalid_type(v, p, expected);
    if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return invalid_value(v, p, expected);
    if (v.get<std::uint64_t>() > max) return invalid_value(v, p, expected);
    return v.get<std::uint64_t>();
}

Result<std::uint32_t> Reader::u32(const json& v, const Path& p) const {
    SORVEL_TRY(std::uint64_t n,
               unsigned_int(v, p, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer"));
    return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t> Reader::u64(const json& v, const Path& p) const {
    return unsigned_int(v, p, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}

Result<float> Reader::real(const json& v, const Path& p) const {
    if (v.is_null()) return std::numeric_limits<float>::quiet_NaN();
    if (!v.is_number()) return invalid_type(v, p, "a number");
    return static_cast<float>(v.get<double>());
}

Result<std::optional<float>> Reader::optional_real(const json& v, const Path& p) const {
    if (v.is_null()) return std::optional<float>();
    if (!v.is_number()) return invalid_type(v, p, "a number or null");
    return std::optional<float>(static_cast<float>(v.get<double>()));
}

Result<std::array<double, 2>> Reader::pair(const json& v, const Path& p, std::string_view expected) const {
    if (!v.is_array()) return invalid_type(v, p, expected);
    if (v.size() != 2) return invalid_length(v, p, expected);
    std::array<double, 2> out{};
    for (std::size_t i = 0; i < 2; ++i) {
        SORVEL_TRY(out[i], number(v[i], p.index(i)));
    }
    return out;
}

Result<std::optional<std::array<double, 2>>> Reader::optional_pair(const json& v, const Path& p) const {
    if (v.is_null()) return std::optional<std::array<double, 2>>();
    SORVEL_TRY(auto value, pair(v, p, "an array of 2 numbers or null"));
    return std::optional<std::array<double, 2>>(value);
}

Error Reader::located(std::string message, const Path& p, bool closing) const {
    if (!p.name.empty()) message += " for `" + p.name + "`";
    if (!text_.empty()) {
        if (auto span = json_text::locate(text_, p.pointer); span && span->second > span->first)
            message += " at " + json_text::position(text_, closing ? span->second - 1 : span->first);
    }
    return Error(std::move(message));
}

}  // namespace sorvel::json_reader
