// Whole numbers as file headers write them (FITS cards, XISF attributes):
// an optional '+' (or '-' for a signed type), then decimal digits only.
// Thread-safety: pure functions.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

#include "error.h"

namespace sorvel::number {

// The messages say what was wrong with the text: empty, a character that is
// not a digit (surrounding spaces included), or out of the type's range.
template <class T>
Result<T> parse_integer(std::string_view text) {
    if (text.empty()) return Error("A whole number is missing");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || (ec == std::errc{} && end != digits.data() + digits.size()) ||
        ec == std::errc::invalid_argument)
        return Error("A whole number contains a character that is not a digit");
    if (ec == std::errc::result_out_of_range)
        return Error(digits.front() == '-' ? "A whole number is too small" : "A whole number is too large");
    return value;
}

}  // namespace sorvel::number
