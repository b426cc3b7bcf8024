// Private parts shared by the XISF header reader and block decoder:
// splitting at a separator.
// Thread-safety: pure functions.
#pragma once

#include <string_view>
#include <vector>

namespace sorvel::decode::xisf::detail {

// Every piece of `text` between separators (an empty text gives one empty
// piece).
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace sorvel::decode::xisf::detail
