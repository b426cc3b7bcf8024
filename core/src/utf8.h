// UTF-8 for texts that cross into the core (paths, header cards, requests)
// and the few character classes the metadata needs: decoding one code point
// with U+FFFD for invalid input, checks, repair, and cutting a text at a
// character boundary.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026

struct Decoded {
    char32_t code = kReplacement;  // U+FFFD for an invalid sequence
    std::size_t length = 1;        // bytes consumed
    bool valid = false;
};

// Decodes the code point at `at` (at < text.size()). Invalid input gives
// U+FFFD and consumes the longest prefix of a well-formed sequence (at least
// one byte), the usual "maximal subpart" replacement. Overlong forms,
// surrogates and values above U+10FFFF are invalid.
Decoded decode(std::string_view text, std::size_t at);

// Appends code point `c` (at most U+10FFFF) encoded.
void append(std::string& out, char32_t c);

// nullopt when `s` is valid UTF-8, else a description of the first invalid
// sequence and its byte index.
std::optional<std::string> problem(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD, so that the text is
// valid UTF-8 (the JSON writer rejects anything else).
std::string replace_invalid(std::string_view s);

// Byte offset of code point `n` of valid UTF-8 `s` (s.size() past the end).
std::size_t offset_of(std::string_view s, std::size_t n);

// The longest prefix of `s` of at most `max_bytes` that ends at a character
// boundary.
std::string_view whole_prefix(std::string_view s, std::size_t max_bytes);

// `s` itself when it fits in `max_bytes`, else its whole_prefix followed by
// an ellipsis.
std::string shorten(std::string_view s, std::size_t max_bytes);

// Letters and digits: Unicode Alphabetic or general category N.
bool is_alnum(char32_t c);
// Unicode White_Space.
bool is_space(char32_t c);

}  // namespace sorvel::utf8
