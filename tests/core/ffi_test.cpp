// The C interface as a client sees it: argument checks in order, the reply
// envelope, null-tolerant release functions and the catch-all.
#include "ffi.h"

#include <gtest/gtest.h>
#include <sorvel/sorvel.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fits_writer.h"
#include "reply_text.h"
#include "scratch_dir.h"

namespace sorvel {
namespace {

using test::ScratchDir;
using test::take;

namespace fs = std::filesystem;

// Holds the outcome of one open; the destructor frees the image unconditionally, which works after
// a failed open because sorvel_image_free accepts null, as ReleaseFunctionsAcceptNull checks.
struct Opened {
    SorvelImage* image = nullptr;
    std::string error;
    ~Opened() { sorvel_image_free(image); }
};

// The cancellation token lives only for the call and is freed as soon as sorvel_open returns. The
// ASSERT returns from this helper alone, so each caller still has to check o.image itself.
void open_into(Opened& out, const std::string& path, const std::string& scratch) {
    SorvelCancel* flag = sorvel_cancel_new();
    SorvelOpenResult r = sorvel_open(path.c_str(), scratch.c_str(), flag);
    sorvel_cancel_free(flag);
    // Comparing the two null tests with != is an exclusive or, so a reply with both fields set, or
    // with neither, fails.
    ASSERT_TRUE((r.image == nullptr) != (r.error == nullptr)) << "exactly one field is set";
    out.image = r.image;
    out.error = take(r.error);
}

// Every release entry point is called with null, and none of these calls may crash.
TEST(Ffi, ReleaseFunctionsAcceptNull) {
    sorvel_string_free(nullptr);
    sorvel_image_free(nullptr);
    sorvel_cancel(nullptr);
    sorvel_cancel_free(nullptr);
    // A failed tile result owns only its error text, copied through ffi::copy_text; freeing it
    // must release that text while the data pointer stays null.
    SorvelTileResult failed{0, 0, 0, nullptr, ffi::copy_text("Tile generation failed")};
    sorvel_tile_free(&failed);
}

// The cases fix the order of the checks: a null path is reported before a null flag, and a null or
// invalid scratch path also comes before the flag. Only a call whose arguments all pass reaches
// the file and gets the system's error text.
TEST(Ffi, OpenChecksArgumentsInOrder) {
    SorvelCancel* flag = sorvel_cancel_new();
    // 0xFF can never occur in UTF-8. It sits at index 2, which is where the "at byte 2" in the
    // expected messages comes from.
    const char bad_utf8[] = {'a', 'b', static_cast<char>(0xFF), 'c', 0};
    struct Case {
        const char* name;
        const char* path;
        const char* scratch;
        const SorvelCancel* flag;
        const char* error;
    };
    const Case cases[] = {
        {"null path wins over null flag", nullptr, "/tmp", nullptr, "Missing string argument"},
        {"bad path", bad_utf8, "/tmp", flag, "Invalid UTF-8 string: Bad sequence of 1 byte at byte 2"},
        {"null scratch", "/x.fits", nullptr, nullptr, "Missing string argument"},
        {"bad scratch", "/x.fits", bad_utf8, nullptr, "Invalid UTF-8 string: Bad sequence of 1 byte at byte 2"},
        {"null flag", "/x.fits", "/tmp", nullptr, "Missing cancellation token"},
        {"missing file", "/nonexistent/x.fits", "/tmp", flag, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SorvelOpenResult r = sorvel_open(c.path, c.scratch, c.flag);
        EXPECT_EQ(r.image, nullptr);
        EXPECT_EQ(take(r.error), c.error);
    }
    sorvel_cancel_free(flag);
}

// The path does not exist, yet the reply is "Cancelled", so the token is checked before any file
// access. A second cancel leaves the flag set.
TEST(Ffi, CancelledFlagFailsBeforeTouchingTheFile) {
    SorvelCancel* flag = sorvel_cancel_new();
    sorvel_cancel(flag);
    sorvel_cancel(flag);  // stays set
    SorvelOpenResult r = sorvel_open("/nonexistent/x.fits", "/tmp", flag);
    EXPECT_EQ(r.image, nullptr);
    EXPECT_EQ(take(r.error), "Cancelled");
    sorvel_cancel_free(flag);
}

// A null image gives the error envelope, not a crash.
TEST(Ffi, ImageFunctionsRefuseNull) {
    EXPECT_EQ(take(sorvel_info(nullptr)), R"({"error":"No image"})");
    EXPECT_EQ(take(sorvel_pixel(nullptr, 0, 0)), R"({"error":"No image"})");
}

// The 2x2 Float32 file holds rows 0.1 NaN and 0.5 0.25 in file order, with the FITS card OBJECT
// carried into metadata.fields.
TEST(Ffi, InfoReplyIsCompactSortedAndWidensFloats) {
    ScratchDir d;
    const auto path = d.path() / "tenth.fits";
    // Row 0 of the file is the bottom row of the picture.
    std::vector<float> values = {0.1f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.25f};
    test::ImageSpec spec;
    spec.bitpix = -32;
    spec.width = 2;
    spec.height = 2;
    spec.cards = {{"OBJECT", "M 31"}};
    test::write_fits(path, spec, values);

    Opened o;
    open_into(o, path.string(), d.scratch());
    ASSERT_NE(o.image, nullptr) << o.error;

    std::string info = take(sorvel_info(o.image));
    // rfind with position 0 is a starts-with test. Finding alpha_associated first and width last
    // shows the keys are sorted.
    EXPECT_EQ(info.rfind(R"({"ok":{"alpha_associated":false,)", 0), 0u) << info;
    EXPECT_TRUE(info.ends_with(R"("width":2}})")) << info;
    // The reply contains no space after the "width" key, so the output is compact rather than
    // pretty-printed.
    EXPECT_EQ(info.find(' ', info.find("\"width\"")), std::string::npos);
    auto j = nlohmann::json::parse(info)["ok"];
    EXPECT_TRUE(j["icc_profile"].is_null());
    EXPECT_EQ(j["metadata"]["fields"]["OBJECT"], "M 31");

    // Floats cross as the double value of the float; NaN as null.
    EXPECT_EQ(take(sorvel_pixel(o.image, 0, 1)), R"({"ok":[0.10000000149011612,0.10000000149011612,0.10000000149011612]})");
    // Display y=1 is file row 0, so (1,1) is the NaN, and it is written as null in each of the
    // three channels of a monochrome pixel.
    EXPECT_EQ(take(sorvel_pixel(o.image, 1, 1)), R"({"ok":[null,null,null]})");
    // Display y=0 is file row 1, so (1,0) reads the 0.25 at the end of the data.
    EXPECT_EQ(take(sorvel_pixel(o.image, 1, 0)), R"({"ok":[0.25,0.25,0.25]})");
    // x equal to the width is rejected, and the next line does the same for y equal to the height.
    EXPECT_EQ(take(sorvel_pixel(o.image, 2, 0)), R"({"error":"Outside image"})");
    EXPECT_EQ(take(sorvel_pixel(o.image, 0, 2)), R"({"error":"Outside image"})");
    // The largest unsigned 32-bit x is rejected as well rather than read.
    EXPECT_EQ(take(sorvel_pixel(o.image, 0xFFFFFFFFu, 0)), R"({"error":"Outside image"})");
}

// A gzipped 16-bit image with BZERO 32768 has to be decompressed while it opens, and whatever
// scratch data that uses must leave no entry in the folder.
TEST(Ffi, OpenedImagesLeaveNothingInTheScratchFolder) {
    ScratchDir d;
    const auto path = d.path() / "frame.fits.gz";
    std::vector<std::uint16_t> values(64 * 64, 1000);
    test::ImageSpec spec;
    spec.width = 64;
    spec.height = 64;
    spec.bzero = 32768;
    test::write_fits_gz(path, spec, values);
    Opened o;
    open_into(o, path.string(), d.scratch());
    ASSERT_NE(o.image, nullptr) << o.error;
    EXPECT_TRUE(fs::is_empty(d.scratch()));
}

// guarded turns both InternalFault, raised by internal_fault, and standard exceptions into the
// fallback's text. A normal return passes through unchanged.
TEST(Ffi, CatchAllReplacesFaultsWithTheFixedMessage) {
    auto fallback = [] { return std::string("The image operation failed unexpectedly"); };
    EXPECT_EQ(ffi::guarded([]() -> std::string { internal_fault("broken invariant"); }, fallback),
              "The image operation failed unexpectedly");
    EXPECT_EQ(ffi::guarded([]() -> std::string { throw std::out_of_range("index"); }, fallback),
              "The image operation failed unexpectedly");
    EXPECT_EQ(ffi::guarded([] { return std::string("fine"); }, fallback), "fine");
}

// Each wrap adds an outer context, and the message joins the chain with ": " from outermost to
// innermost. The second check shows that tabs and quotes are escaped in the JSON.
TEST(Ffi, ErrorChainsJoinOutermostFirst) {
    char* text = ffi::reply_error(Error("inner cause").wrap("middle").wrap("Outer"));
    EXPECT_EQ(take(text), R"({"error":"Outer: middle: inner cause"})");
    EXPECT_EQ(take(ffi::reply_error(Error("tab\there \"quoted\""))), R"({"error":"tab\there \"quoted\""})");
}

// Errors are matched as substrings because the parser's message may carry more text around the
// position.
TEST(Ffi, JsonArgumentsAreStrict) {
    struct Case {
        const char* name;
        const char* text;
        const char* error_start;  // nullptr: accepted
    };
    const Case cases[] = {
        {"null", nullptr, "Missing string argument"},
        {"object", R"({"a":1,"b":{"a":2}})", nullptr},
        {"duplicate key", "{\"a\":1,\n \"a\":2}", "duplicate field `a` at line 2, column 2"},
        {"trailing characters", R"({"a":1} x)", "parse error at line 1, column 9"},
        {"truncated", R"({"a":)", "parse error at line 1, column 6"},
        {"empty", "", "parse error at line 1, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ffi::json_argument(c.text);
        if (!c.error_start) {
            EXPECT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().message().find(c.error_start), std::string::npos) << r.error().message();
        }
    }
}

}  // namespace
}  // namespace sorvel
