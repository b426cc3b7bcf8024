// The typed JSON reader behind the view and store requests: what it says
// was found, where it found it, and what it accepts.
#include "json_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace sorvel::json_reader {
namespace {

using nlohmann::json;

TEST(JsonReader, DescribesWhatWasFound) {
    struct Case {
        json value;
        const char* want;
    };
    const Case cases[] = {
        {json(nullptr), "null"},
        {json(true), "boolean `true`"},
        {json(-3), "integer `-3`"},
        {json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
        {json(0.5), "floating point `0.5`"},
        {json(std::numeric_limits<double>::infinity()), "floating point `inf`"},
        {json("abc"), "string \"abc\""},
        // Longer than 32 bytes: whole characters only, then the length.
        {json(std::string(31, 'x') + "\xC3\xA9" + "yz"),
         "string \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xE2\x80\xA6\" (35 bytes)"},
        {json::array({1}), "array"},
        {json::object(), "object"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.want) << c.value.dump();
}

TEST(JsonReader, NamesTheFieldAndItsPositionInTheText) {
    const std::string text = "{\n  \"limits\": {\"entries\": -4},\n  \"a/b~c\": [1, \"x\"]\n}";
    const json value = json::parse(text);
    const Reader r(text);
    const Path root;
    const Path limits = root.key("limits");
    EXPECT_EQ(limits.pointer, "/limits");
    EXPECT_EQ(limits.name, "limits");

    auto entries = r.u32(value["limits"]["entries"], limits.key("entries"));
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().message(),
              "invalid value: integer `-4`, expected an unsigned 32-bit integer for `limits.entries` at line 2, "
              "column 25");
    // A missing field is placed at the closing brace of its object.
    EXPECT_EQ(r.missing(limits, "bytes").message(), "missing field `bytes` for `limits` at line 2, column 27");

    // Keys with '/' and '~' are escaped in the pointer, not in the name.
    const Path odd = root.key("a/b~c");
    EXPECT_EQ(odd.pointer, "/a~1b~0c");
    auto second = r.number(value["a/b~c"][1], odd.index(1));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "invalid type: string \"x\", expected a number for `a/b~c[1]` at line 3, column 16");

    // Without the text there is no position; a pointer gives the name back.
    EXPECT_EQ(Reader().missing(Path::from_pointer("/state"), "zoom").message(), "missing field `zoom` for `state`");
}

TEST(JsonReader, AcceptsOnlyItsTypes) {
    const Reader r;
    const Path p = Path().key("v");
    EXPECT_EQ(*r.u32(json(4294967295u), p), 4294967295u);
    EXPECT_EQ(r.u32(json(4294967296u), p).error().message(),
              "invalid value: integer `4294967296`, expected an unsigned 32-bit integer for `v`");
    EXPECT_EQ(r.u64(json(1.0), p).error().message(),
              "invalid type: floating point `1.0`, expected an unsigned 64-bit integer for `v`");
    EXPECT_EQ(*r.optional_boolean(json(nullptr), p), std::nullopt);
    EXPECT_EQ(r.boolean(json(nullptr), p).error().message(), "invalid type: null, expected a boolean for `v`");
    EXPECT_TRUE(std::isnan(*r.real(json(nullptr), p))) << "null stands for a non-finite float";
    EXPECT_EQ(*r.optional_real(json(nullptr), p), std::nullopt);
    EXPECT_EQ((*r.pair(json::array({1, 2.5}), p, "two")), (std::array<double, 2>{1, 2.5}));
    EXPECT_EQ(r.pair(json::array({1, 2, 3}), p, "an array of 2 numbers").error().message(),
              "invalid length 3, expected an array of 2 numbers for `v`");
    EXPECT_EQ(r.optional_pair(json::array({1, "2"}), p).error().message(),
              "invalid type: string \"2\", expected a number for `v[1]`");
    EXPECT_EQ(*r.optional_pair(json(nullptr), p), std::nullopt);
}

}  // namespace
}  // namespace sorvel::json_reader
