// A text the C interface handed out, copied and released, as a client
// would: null reads as empty.
#pragma once

#include <sorvel/sorvel.h>

#include <string>

namespace sorvel::test {

inline std::string take(char* text) {
    std::string s = text ? text : "";
    sorvel_string_free(text);
    return s;
}

}  // namespace sorvel::test
