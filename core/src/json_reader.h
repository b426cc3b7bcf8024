// Reading typed records out of parsed JSON, with messages in the words of a
// JSON reader: "invalid type: string \"x\", expected a number for
// `state.zoom` at line 1, column 20". The position is found again in the
// request's text when the caller has it (json_text).
// Thread-safety: a Reader only refers to its text; share it freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace sorvel::json_reader {

// Where a value sits: its JSON pointer (to find it in the text) and the
// dotted name the user reads ("state.zoom", "image[1]").
struct Path {
    std::string pointer;
    std::string name;

    Path key(std::string_view k) const;
    Path index(std::size_t i) const;
    static Path from_pointer(std::string_view pointer);
};

// What was found instead: "integer `3`", "string \"abc\"", "object"; a text
// longer than 32 bytes shows its first whole characters and its length.
std::string describe(const nlohmann::json& v);

// The member `key` of an object, or null when absent.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

class Reader {
public:
    // `text` is the JSON text the values were parsed from, or empty when
    // there is none (then messages carry no position).
    explicit Reader(std::string_view text = {}) : text_(text) {}

    Error invalid_type(const nlohmann::json& v, const Path& p, std::string_view expected) const;
    Error invalid_value(const nlohmann::json& v, const Path& p, std::string_view expected) const;
    Error invalid_length(const nlohmann::json& v, const Path& p, std::string_view expected) const;
    // Located at the closing brace of the object that lacks the field.
    Error missing(const Path& object, const char* key) const;

    Status object(const nlohmann::json& v, const Path& p, std::string_view expected) const;
    Result<bool> boolean(const nlohmann::json& v, const Path& p) const;
    Result<std::optional<bool>> optional_boolean(const nlohmann::json& v, const Path& p) const;
    Result<double> number(const nlohmann::json& v, const Path& p) const;
    Result<std::string> text(const nlohmann::json& v, const Path& p) const;
    Result<std::uint32_t> u32(const nlohmann::json& v, const Path& p) const;
    Result<std::uint64_t> u64(const nlohmann::json& v, const Path& p) const;
    // A stored single-precision number; null stands for a non-finite float,
    // which JSON cannot spell.
    Result<float> real(const nlohmann::json& v, const Path& p) const;
    Result<std::optional<float>> optional_real(const nlohmann::json& v, const Path& p) const;
    // An array of exactly two numbers.
    Result<std::array<double, 2>> pair(const nlohmann::json& v, const Path& p, std::string_view expected) const;
    Result<std::optional<std::array<double, 2>>> optional_pair(const nlohmann::json& v, const Path& p) const;

private:
    Result<std::uint64_t> unsigned_int(const nlohmann::json& v, const Path& p, std::uint64_t max,
                                       std::string_view expected) const;
    // Appends the field's name and, when the text holds it, the position of
    // the value (or of the closing brace of the object, for a missing field).
    Error located(std::string message, const Path& p, bool closing) const;

    std::string_view text_;
};

}  // namespace sorvel::json_reader
