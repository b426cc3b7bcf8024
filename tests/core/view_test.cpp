// View geometry: normalisation, actions, layout, anchored zoom and level
// choice through view::geometry, and the request reader through sorvel_view
// as the kit calls it.
#include "view.h"

#include <gtest/gtest.h>
#include <sorvel/sorvel.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reply_text.h"

namespace sorvel::view {
namespace {

using test::take;

// Edge values fed to normalisation and to the hostile-number sweep.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// take turns the reply of the exported call into a std::string, so tests compare whole JSON texts.
std::string call_view(const char* request) { return take(sorvel_view(request)); }

// The 4000 x 3000 image in a 1000 x 800 viewport at backing 2, unfitted at
// `zoom` unless told otherwise.
ViewRequest frame(double zoom = 1.0, const char* action = "") {
    ViewRequest q;
    q.state.fit = false;
    q.state.zoom = zoom;
    q.image = {4000, 3000};
    q.viewport = {1000, 800};
    // Backing 2 halves the scale: scale is zoom / backing throughout these tests, e.g. zoom 0.48
    // draws at 0.24.
    q.backing = 2;
    q.action = action;
    return q;
}

// Every double in the result must be finite, the level within kMaxLevel and both scroll offsets
// non-negative; the hostile sweep relies on this check.
void expect_finite(const ViewGeometry& g) {
    for (double v : {g.scale, g.state.zoom, g.state.center_x, g.state.center_y, g.document[0], g.document[1],
                     g.image_origin[0], g.image_origin[1], g.scroll[0], g.scroll[1]})
        EXPECT_TRUE(std::isfinite(v)) << v;
    EXPECT_LE(g.level, kMaxLevel);
    EXPECT_GE(g.scroll[0], 0.0);
    EXPECT_GE(g.scroll[1], 0.0);
}

// The image pixel (x, y) seen at viewport point (px, py) under geometry g.
std::array<double, 2> image_point(const ViewGeometry& g, double px, double py) {
    // Inverts the layout: viewport point plus scroll gives a document position, minus image_origin
    // and divided by scale gives the image pixel.
    return {(g.scroll[0] + px - g.image_origin[0]) / g.scale, (g.scroll[1] + py - g.image_origin[1]) / g.scale};
}

// Fit zoom = 2 * min((1000 - 40) / 4000, (800 - 40) / 3000) = 2 * min(0.24, 0.2533) = 0.48, scale
// 0.24, so the image draws 960 x 720 inside a document equal to the viewport, with origin ((1000 -
// 960) / 2, (800 - 720) / 2) = (20, 40); fitting also discards the sent centre 0.1.
TEST(View, FitsTheWorkedExample) {
    ViewRequest q = frame(3.0, "fit");
    q.state.center_x = 0.1;
    const ViewGeometry g = geometry(q);
    EXPECT_TRUE(g.state.fit);
    EXPECT_DOUBLE_EQ(g.state.zoom, 0.48);
    EXPECT_DOUBLE_EQ(g.scale, 0.24);
    EXPECT_EQ(g.document, (std::array<double, 2>{1000, 800}));
    EXPECT_EQ(g.image_origin, (std::array<double, 2>{20, 40}));
    EXPECT_EQ(g.scroll, (std::array<double, 2>{0, 0}));
    EXPECT_EQ(g.state.center_x, 0.5);
    EXPECT_EQ(g.state.center_y, 0.5);
    EXPECT_EQ(g.level, 1u);
}

// The same request as JSON text: the reply is compact, keys sorted at every level, whole numbers
// written as reals, unset optionals as null.
TEST(View, ReplyIsCompactWithSortedKeys) {
    const char* request =
        R"({"state":{"fit":false,"zoom":3},"image":[4000,3000],"viewport":[1000,800],"backing":2,"action":"fit"})";
    EXPECT_EQ(call_view(request),
              R"({"ok":{"document":[1000.0,800.0],"image_origin":[20.0,40.0],"level":1,"scale":0.24,)"
              R"("scroll":[0.0,0.0],"state":{"analysis":null,"center_x":0.5,"center_y":0.5,"fit":true,)"
              R"("linked":false,"stretch":null,"zoom":0.48}}})");
}

// NaN and infinities fall back to zoom 1 and centre 0.5; other values clamp zoom to [1e-4, 64] and
// centre to [0, 1], -0.0 becomes +0, a denormal centre survives, and stretch is left alone.
TEST(View, NormalisesZoomAndCentre) {
    struct Case {
        const char* name;
        double zoom, center;
        double want_zoom, want_center;
    };
    const Case cases[] = {
        {"in range", 2.5, 0.25, 2.5, 0.25},
        {"NaN", kNaN, kNaN, 1.0, 0.5},
        {"+inf", kInf, kInf, 1.0, 0.5},
        {"-inf", -kInf, -kInf, 1.0, 0.5},
        {"above", 100, 7, 64, 1},
        {"below", 0, -1, 1e-4, 0},
        {"negative zoom", -3, -0.0, 1e-4, 0},
        {"denormal", 5e-324, 5e-324, 1e-4, 5e-324},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewState s;
        s.zoom = c.zoom;
        s.center_x = s.center_y = c.center;
        s.stretch = true;
        const ViewState n = normalise_state(s);
        EXPECT_EQ(n.zoom, c.want_zoom);
        EXPECT_EQ(n.center_x, c.want_center);
        EXPECT_EQ(n.center_y, c.want_center);
        EXPECT_FALSE(std::signbit(n.center_x));
        EXPECT_EQ(n.stretch, std::optional<bool>(true));
    }
}

// Bad backing becomes 1 and backing above 4 becomes 4: for 800 x 60 at 4 the image is 200 x 15,
// the document max(240, 100) by max(55, 300), origin ((240 - 200) / 2, (300 - 15) / 2) = (20,
// 142.5). A bad image side becomes 1, giving origin (100 - 1) / 2 = 49.5, and infinite sides
// become kMaxSide.
TEST(View, NormalisesSizesAndBacking) {
    // At actual size (zoom 1) the layout shows what the sizes became:
    // document = max(image / backing + 40, viewport), centred image.
    struct Case {
        const char* name;
        std::array<double, 2> image, viewport;
        double backing;
        double want_scale;
        std::array<double, 2> want_document, want_origin;
    };
    const Case cases[] = {
        {"plain", {100, 60}, {300, 300}, 1, 1, {300, 300}, {100, 120}},
        {"backing below 1", {100, 60}, {300, 300}, 0.5, 1, {300, 300}, {100, 120}},
        {"backing above 4", {800, 60}, {100, 300}, 10, 0.25, {240, 300}, {20, 142.5}},
        {"backing infinite", {100, 60}, {300, 300}, kInf, 1, {300, 300}, {100, 120}},
        {"backing NaN", {100, 60}, {300, 300}, kNaN, 1, {300, 300}, {100, 120}},
        {"image NaN and 0", {kNaN, 0}, {100, 100}, 1, 1, {100, 100}, {49.5, 49.5}},
        {"image negative", {-5, -kInf}, {100, 100}, 1, 1, {100, 100}, {49.5, 49.5}},
        {"image infinite", {kInf, 10}, {100, 100}, 1, 1, {kMaxSide + 40, 100}, {20, 45}},
        {"viewport infinite and 0", {100, 100}, {kInf, 0}, 1, 1, {140, 140}, {20, 20}},
        {"viewport NaN and huge", {100, 100}, {kNaN, kMax}, 1, 1, {140, kMaxSide}, {20, (kMaxSide - 100) / 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewRequest q;
        q.image = c.image;
        q.viewport = c.viewport;
        q.backing = c.backing;
        // "actual" sets zoom 1, so the scale shows the backing as normalised: 1 / backing.
        q.action = "actual";
        const ViewGeometry g = geometry(q);
        EXPECT_EQ(g.scale, c.want_scale);
        EXPECT_EQ(g.document, c.want_document);
        EXPECT_EQ(g.image_origin, c.want_origin);
    }
}

// Scale is checked as zoom / 2 for each case since frame uses backing 2.
TEST(View, ActionsSetTheScale) {
    // frame(): fit scale 2 * min(960 / 4000, 760 / 3000) = 0.48.
    struct Case {
        const char* name;
        bool fit;
        double zoom;
        const char* action;
        double amount;
        bool want_fit;
        double want_zoom;
    };
    // A zoom factor is clamped to [0.1, 10] before multiplying and the product to [1e-4, 64]; zoom
    // from a fitted view starts at 0.48, giving 0.96. Empty, miscased or unknown actions leave the
    // state as it was, but a fitted view still recomputes its fit zoom.
    const Case cases[] = {
        {"fit", false, 3, "fit", 0, true, 0.48},
        {"zoom from fitted uses the fit scale", true, 3, "zoom", 2, false, 0.96},
        {"zoom factor at most 10", false, 1, "zoom", 100, false, 10},
        {"zoom factor at least 0.1", false, 1, "zoom", 0, false, 0.1},
        {"infinite factor", false, 1, "zoom", kInf, false, 10},
        {"negative infinite factor", false, 1, "zoom", -kInf, false, 0.1},
        {"zoom at most 64", false, 20, "zoom", 10, false, 64},
        {"zoom at least 1e-4", false, 5e-4, "zoom", 0.1, false, 1e-4},
        {"actual", true, 3, "actual", 0, false, 1},
        {"toggle from fitted", true, 3, "toggle", 0, false, 1},
        {"toggle from unfitted", false, 3, "toggle", 0, true, 0.48},
        {"no action keeps the zoom", false, 3, "", 0, false, 3},
        {"no action keeps fitted", true, 3, "", 0, true, 0.48},
        {"actions are case-sensitive", false, 3, "Fit", 0, false, 3},
        {"unknown action", false, 3, "zoom ", 5, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewRequest q = frame(c.zoom, c.action);
        q.state.fit = c.fit;
        q.amount = c.amount;
        const ViewGeometry g = geometry(q);
        EXPECT_EQ(g.state.fit, c.want_fit);
        EXPECT_DOUBLE_EQ(g.state.zoom, c.want_zoom);
        EXPECT_DOUBLE_EQ(g.scale, c.want_zoom / 2);
        expect_finite(g);
    }
}

// At zoom 1 the level is 0 even though the scale is 0.5, so the level follows zoom, not scale.
TEST(View, ActualSizeDrawsLevelZero) {
    const ViewGeometry g = geometry(frame(0.2, "actual"));
    EXPECT_FALSE(g.state.fit);
    EXPECT_EQ(g.state.zoom, 1.0);
    EXPECT_EQ(g.scale, 0.5);
    EXPECT_EQ(g.level, 0u);
}

// Toggling off a fit goes to actual size and keeps the sent centre; toggling back refits and
// recentres at 0.5.
TEST(View, ToggleTwiceReturnsToAFittedCentredView) {
    ViewRequest q = frame(1.0, "toggle");
    q.state.fit = true;
    q.state.center_x = 0.3;
    q.state.center_y = 0.7;
    const ViewGeometry once = geometry(q);
    EXPECT_FALSE(once.state.fit);
    EXPECT_NEAR(once.state.center_x, 0.3, 1e-12);  // actual size keeps the sent centre
    EXPECT_NEAR(once.state.center_y, 0.7, 1e-12);
    q.state = once.state;
    const ViewGeometry twice = geometry(q);
    EXPECT_TRUE(twice.state.fit);
    EXPECT_EQ(twice.state.center_x, 0.5);
    EXPECT_EQ(twice.state.center_y, 0.5);
    EXPECT_DOUBLE_EQ(twice.state.zoom, 0.48);
}

// The centre is derived from scroll: (half viewport + scroll - origin) / image size, e.g. (500 +
// 1500 - 20) / 4000 = 0.495.
TEST(View, ScrollPositionDecidesTheCentre) {
    // Actual size at backing 1: the image is 4000 x 3000 view units in a
    // 4040 x 3040 document with the image at (20, 20).
    ViewRequest q = frame(1.0);
    q.backing = 1;
    q.scroll = std::array<double, 2>{1500, 700};
    ViewGeometry g = geometry(q);
    EXPECT_EQ(g.scroll, (std::array<double, 2>{1500, 700}));
    EXPECT_DOUBLE_EQ(g.state.center_x, (500 + 1500 - 20) / 4000.0);
    EXPECT_DOUBLE_EQ(g.state.center_y, (400 + 700 - 20) / 3000.0);

    // Scroll clamps to [0, document - viewport]: 4040 - 1000 = 3040 on x.
    q.scroll = std::array<double, 2>{kInf, -kMax};  // beyond either end of the document
    g = geometry(q);
    EXPECT_EQ(g.scroll, (std::array<double, 2>{3040, 0}));

    // "fit" centres first, then the scroll moves it: visible only when the
    // viewport is narrower than the margin, so the fitted document outgrows it.
    ViewRequest tiny;
    tiny.image = {100, 100};
    tiny.viewport = {10, 10};
    tiny.action = "fit";
    // With a 10 x 10 viewport the fitted document is wider, and scroll ranges only over [15, 16],
    // whose ends give centres 0 and 1; the fitted centre 0.5 sits at 15.5.
    EXPECT_EQ(geometry(tiny).scroll, (std::array<double, 2>{15.5, 15.5}));
    tiny.scroll = std::array<double, 2>{0, 31};
    g = geometry(tiny);
    EXPECT_EQ(g.scroll, (std::array<double, 2>{15, 16}));
    EXPECT_EQ(g.state.center_x, 0.0);
    EXPECT_EQ(g.state.center_y, 1.0);
}

// A zoom with an anchor must leave the same image pixel under that viewport point.
TEST(View, AnchoredZoomKeepsTheImagePointUnderTheAnchor) {
    struct Case {
        const char* name;
        bool fit;
        double amount;
        std::array<double, 2> anchor;
    };
    const Case cases[] = {
        {"in near the top left", false, 1.5, {100, 150}},
        {"out near the bottom right", false, 0.8, {900, 700}},
        {"a small step", false, 1.1, {640, 90}},
        {"from fitted", true, 3, {300, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewRequest q = frame(1.0);
        q.state.fit = c.fit;
        q.state.center_x = 0.4;
        q.state.center_y = 0.6;
        const ViewGeometry before = geometry(q);
        // Starting from the normalised state makes before and after differ only by the zoom
        // action.
        q.state = before.state;
        q.action = "zoom";
        q.amount = c.amount;
        q.anchor = c.anchor;
        const ViewGeometry after = geometry(q);
        // Clamped scroll would shift the image and void the comparison, so each case must stay off
        // the edge.
        ASSERT_GT(after.scroll[0], 0.0) << "the case must not hit the document's edge";
        ASSERT_GT(after.scroll[1], 0.0);
        const auto was = image_point(before, c.anchor[0], c.anchor[1]);
        const auto is = image_point(after, c.anchor[0], c.anchor[1]);
        EXPECT_NEAR(is[0], was[0], 1e-6);
        EXPECT_NEAR(is[1], was[1], 1e-6);
        // From fitted, before.state.zoom is the fit zoom 0.48, so the expected result is 0.48 * 3.
        EXPECT_DOUBLE_EQ(after.state.zoom, before.state.zoom * c.amount);
    }
}

// An anchor on a non-zoom action changes neither scroll nor state.
TEST(View, AnchorOnlyMovesZoom) {
    ViewRequest q = frame(2.0, "actual");
    q.state.center_x = 0.4;
    const ViewGeometry plain = geometry(q);
    q.anchor = std::array<double, 2>{10, 10};
    const ViewGeometry anchored = geometry(q);
    EXPECT_EQ(anchored.scroll, plain.scroll);
    EXPECT_EQ(anchored.state, plain.state);
}

TEST(View, LevelFollowsTheZoom) {
    struct Case {
        double zoom;
        std::uint32_t level;
    };
    // Each pair matches floor(-log2(zoom)), with zoom 1 and above at 0: 0.3 gives 1, 0.1 gives 3,
    // 1e-4 gives 13.
    const Case cases[] = {{64, 0}, {1, 0}, {0.9, 0}, {0.5, 1}, {0.3, 1}, {0.25, 2},
                          {0.1, 3}, {0.001, 9}, {1e-4, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoom);
        EXPECT_EQ(geometry(frame(c.zoom)).level, c.level);
    }
    ViewRequest huge;
    huge.image = {kMaxSide, kMaxSide};
    huge.viewport = {1000, 800};
    // An image of kMaxSide on each side fits at a zoom so small the level clamps to kMaxLevel.
    const ViewGeometry g = geometry(huge);  // fitted at about 2e-7
    EXPECT_LT(g.state.zoom, 1e-6);
    EXPECT_EQ(g.level, kMaxLevel);
}

TEST(View, SmallImageSitsInTheMiddleOfTheViewport) {
    ViewRequest q;
    q.state.fit = false;
    q.state.center_x = 0.9;
    q.state.center_y = 0.1;
    q.image = {100, 50};
    q.viewport = {1000, 800};
    q.scroll = std::array<double, 2>{300, 200};
    // The image, 100 x 50 at scale 1, is smaller than the viewport, so the document equals the
    // viewport, the origin is ((1000 - 100) / 2, (800 - 50) / 2) = (450, 375), and the sent scroll
    // and centre are replaced by 0 and 0.5.
    const ViewGeometry g = geometry(q);
    EXPECT_EQ(g.document, (std::array<double, 2>{1000, 800}));
    EXPECT_EQ(g.image_origin, (std::array<double, 2>{450, 375}));
    EXPECT_EQ(g.scroll, (std::array<double, 2>{0, 0}));
    EXPECT_EQ(g.state.center_x, 0.5);
    EXPECT_EQ(g.state.center_y, 0.5);
}

// stretch, linked and analysis come back as sent, set or unset, even through a toggle.
TEST(View, ClientSettingsPassThrough) {
    for (auto [stretch, linked, analysis] : {std::tuple{std::optional<bool>(true), true, std::optional<bool>(false)},
                                             std::tuple{std::optional<bool>(), false, std::optional<bool>()}}) {
        ViewRequest q = frame(1.0, "toggle");
        q.state.stretch = stretch;
        q.state.linked = linked;
        q.state.analysis = analysis;
        const ViewGeometry g = geometry(q);
        EXPECT_EQ(g.state.stretch, stretch);
        EXPECT_EQ(g.state.linked, linked);
        EXPECT_EQ(g.state.analysis, analysis);
    }
}

// Every action and fit flag is tried with each field set to each hostile value alone, then with
// all fields at once; every result must pass expect_finite.
TEST(View, HostileNumbersStillGiveAFiniteLayout) {
    const double hostile[] = {kNaN, kInf, -kInf, kMax, -kMax, 5e-324, 0.0, -0.0, 1e-300};
    const char* actions[] = {"", "fit", "zoom", "actual", "toggle"};
    // Returns pointers into the given request, so it must be called on the copy being changed; it
    // dereferences scroll and anchor, which base sets before any call.
    auto fields = [](ViewRequest& q) {
        return std::vector<double*>{&q.state.zoom, &q.state.center_x, &q.state.center_y, &q.image[0],
                                    &q.image[1],   &q.viewport[0],    &q.viewport[1],    &q.backing,
                                    &q.amount,     &(*q.scroll)[0],   &(*q.scroll)[1],   &(*q.anchor)[0],
                                    &(*q.anchor)[1]};
    };
    for (const char* action : actions) {
        for (bool fit : {true, false}) {
            ViewRequest base = frame(1.0, action);
            base.state.fit = fit;
            base.amount = 2;
            base.scroll = std::array<double, 2>{100, 100};
            base.anchor = std::array<double, 2>{200, 300};
            for (std::size_t f = 0; f < fields(base).size(); ++f) {
                for (double v : hostile) {
                    ViewRequest q = base;
                    *fields(q)[f] = v;
                    SCOPED_TRACE(::testing::Message() << action << " fit " << fit << " field " << f << " = " << v);
                    expect_finite(geometry(q));
                }
            }
            for (double v : hostile) {  // everything at once
                ViewRequest q = base;
                for (double* p : fields(q)) *p = v;
                SCOPED_TRACE(::testing::Message() << action << " fit " << fit << " all = " << v);
                expect_finite(geometry(q));
            }
        }
    }
}

TEST(View, ReadsStatesWithDefaultsAndWritesThemInFieldOrder) {
    // Missing keys take defaults, a null stretch stays unset and the unknown key "other" is
    // ignored.
    auto s = read_state(nlohmann::json::parse(R"({"zoom":2,"stretch":null,"analysis":true,"other":[1]})"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ViewState want;
    want.zoom = 2;
    want.analysis = true;
    EXPECT_EQ(*s, want);

    // The store keeps field order; replies sort.
    EXPECT_EQ(nlohmann::ordered_json(want).dump(),
              R"({"fit":true,"zoom":2.0,"center_x":0.5,"center_y":0.5,"stretch":null,"linked":false,"analysis":true})");
    EXPECT_EQ(nlohmann::json(want).dump(),
              R"({"analysis":true,"center_x":0.5,"center_y":0.5,"fit":true,"linked":false,"stretch":null,"zoom":2.0})");

    // Inside a larger text, the problem is named and placed there.
    const std::string text = "{\"root\":\"/tmp\",\n \"state\":{\"linked\":1}}";
    auto bad = read_state(nlohmann::json::parse(text)["state"], text, "/state");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "invalid type: integer `1`, expected a boolean for `state.linked` at line 2, column 20");
}

// ---- sorvel_view: the request as JSON text ----------------------------------

const char kValid[] = R"({"state":{},"image":[4000,3000],"viewport":[1000,800],"backing":2})";

// kValid with `key` set to `value` (raw JSON).
std::string with(const std::string& key, const std::string& value) {
    // kValid dumps compactly to 66 characters, and the message columns below depend on that
    // layout: an appended key such as "action" puts its value at column 66 + 10 = 76, and
    // backing's value sits at column 65.
    auto j = nlohmann::ordered_json::parse(kValid);
    std::string text = j.dump();
    const std::string field = "\"" + key + "\":";
    if (auto at = text.find(field); at != std::string::npos) {
        auto end = text.find_first_of(",}", at + field.size());
        // Array and object values are skipped to their first closing bracket, which holds only
        // because kValid's values are not nested.
        if (text[at + field.size()] == '[') end = text.find(']', at) + 1;
        if (text[at + field.size()] == '{') end = text.find('}', at) + 1;
        return text.substr(0, at + field.size()) + value + text.substr(end);
    }
    // A missing key is appended before the final brace.
    return text.substr(0, text.size() - 1) + "," + field + value + "}";
}

TEST(ViewExport, RefusesRequestsThatAreNotViewRequests) {
    // A lone two-byte lead C3 followed by a quote, so the check fails at byte 2.
    const char bad_utf8[] = {'{', '"', static_cast<char>(0xC3), '"', '}', 0};
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // Missing fields are placed at the end of their object; type errors at the offending value,
    // with a path such as state.zoom or image[1].
    const Case cases[] = {
        {"not UTF-8", bad_utf8, "Invalid UTF-8 string: Bad sequence of 1 byte at byte 2"},
        {"not an object", "[1,2]", "invalid type: array, expected a view request object at line 1, column 1"},
        {"missing state", R"({"image":[1,1]})", "missing field `state` at line 1, column 15"},
        {"missing viewport", "{\"state\":{},\n \"image\":[4000,3000],\n \"backing\":2\n}",
         "missing field `viewport` at line 4, column 1"},
        {"missing backing", R"({"state":{},"image":[1,1],"viewport":[1,1]})",
         "missing field `backing` at line 1, column 43"},
        {"state not an object", with("state", "null"),
         "invalid type: null, expected a view state object for `state` at line 1, column 10"},
        {"zoom as text", with("state", R"({"zoom":"NaN"})"),
         "invalid type: string \"NaN\", expected a number for `state.zoom` at line 1, column 18"},
        {"fit null", with("state", R"({"fit":null})"),
         "invalid type: null, expected a boolean for `state.fit` at line 1, column 17"},
        {"stretch a number", with("state", R"({"fit":true,"stretch":0})"),
         "invalid type: integer `0`, expected a boolean or null for `state.stretch` at line 1, column 32"},
        {"image too long", with("image", "[1,2,3]"),
         "invalid length 3, expected an array of 2 numbers for `image` at line 1, column 21"},
        {"image element", with("image", "[1, true]"),
         "invalid type: boolean `true`, expected a number for `image[1]` at line 1, column 25"},
        {"viewport an object", with("viewport", R"({"w":1})"),
         "invalid type: object, expected an array of 2 numbers for `viewport` at line 1, column 44"},
        {"backing as text", with("backing", "\"2\""),
         "invalid type: string \"2\", expected a number for `backing` at line 1, column 65"},
        {"action a number", with("action", "-1.5"),
         "invalid type: floating point `-1.5`, expected a string for `action` at line 1, column 76"},
        {"amount a bool", with("amount", "false"),
         "invalid type: boolean `false`, expected a number for `amount` at line 1, column 76"},
        {"scroll too short", with("scroll", "[1]"),
         "invalid length 1, expected an array of 2 numbers or null for `scroll` at line 1, column 76"},
        {"anchor element", with("anchor", "[0, \"x\"]"),
         "invalid type: string \"x\", expected a number for `anchor[1]` at line 1, column 80"},
        {"beyond a double", with("state", R"({"zoom":1e999})"), "number overflow parsing '1e999' at line 1, column 22"},
        {"beyond a double on line 2", with("anchor", "[0,\n-1e400]"),
         "number overflow parsing '-1e400' at line 2, column 6"},
        {"a long integer beyond a double", with("amount", std::string(400, '9')),
         "number overflow parsing '99999999999999999999999999999999…' at line 1, column 475"},
        {"escaped keys are found", R"({"\u0073tate":{"fit":1},"image":[1,1],"viewport":[1,1],"backing":1})",
         "invalid type: integer `1`, expected a boolean for `state.fit` at line 1, column 22"},
        {"duplicate key", with("backing", "2,\"backing\":3"), "duplicate field `backing` at line 1, column 67"},
        {"trailing characters", std::string(kValid) + " x", "parse error at line 1, column 68"},
        {"empty", "", "parse error at line 1, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = call_view(c.text.c_str());
        const auto j = nlohmann::json::parse(reply);
        ASSERT_TRUE(j.contains("error")) << reply;
        const std::string message = j["error"];
        // Only the message's start is compared, so trailing detail after the expected text is
        // allowed.
        EXPECT_EQ(message.substr(0, std::string(c.error).size()), c.error) << message;
    }
    // A null request pointer yields a fixed error reply instead of a parse.
    EXPECT_EQ(call_view(nullptr), R"({"error":"Missing string argument"})");
}

TEST(ViewExport, ClampsExtremeNumbers) {
    // The largest doubles and over-long integers (read as reals) are bounded,
    // never refused; every reply number stays finite (a non-finite one would
    // come out as null).
    const std::string text =
        R"({"state":{"zoom":1e308,"center_x":-1.7976931348623157e308,"center_y":123456789012345678901234567890,)"
        R"("fit":false},"image":[1e308,-1e308],"viewport":[-1e308,1.7976931348623157e308],"backing":1e308,)"
        R"("action":"zoom","amount":1e308,"scroll":[1e308,-1e308],"anchor":[-1e308,1e308]})";
    const std::string reply = call_view(text.c_str());
    const auto g = nlohmann::json::parse(reply)["ok"];
    ASSERT_TRUE(g.is_object()) << reply;
    for (const char* key : {"document", "image_origin", "scroll"}) {
        EXPECT_TRUE(g[key][0].is_number()) << reply;
        EXPECT_TRUE(g[key][1].is_number()) << reply;
    }
    for (const char* key : {"center_x", "center_y"}) EXPECT_TRUE(g["state"][key].is_number()) << reply;
    // zoom 1e308 clamps to 64; the factor 1e308 clamps to 10, giving 640, which clamps back to 64.
    EXPECT_EQ(g["state"]["zoom"], 64.0);  // 64 times a factor of at most 10, then at most 64
    // Backing 1e308 clamps to 4, so scale is 64 / 4 = 16.
    EXPECT_EQ(g["scale"], 16.0);          // backing at most 4
    EXPECT_EQ(g["document"][1], kMaxSide);
    EXPECT_EQ(g["state"]["fit"], false);
}

TEST(ViewExport, LargeInputsGiveShortMessagesOrAreIgnored) {
    // Messages quote at most the start of a string, however long; one case
    // at the full 20 MB, the others at 1 MB (the reader is slow in debug).
    const std::string huge(20 << 20, 'a');
    const std::string big(1 << 20, 'a');
    struct Case {
        const char* name;
        std::string text;
        const char* want;  // reply start
    };
    // An over-long action matches no action and succeeds; the open string fails at column 11 +
    // 1048576 + 1 = 1048588; deep nesting under an unknown key is still accepted.
    const Case cases[] = {
        {"20 MB where a number belongs", with("backing", "\"" + huge + "\""),
         R"({"error":"invalid type: string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…\" (20971520 bytes), expected a number for `backing` at line 1, column 65"})"},
        {"long action is just no action", with("action", "\"" + big + "\""), R"({"ok":{"document":[1000.0,800.0])"},
        {"long string left open", "{\"action\":\"" + big, R"({"error":"parse error at line 1, column 1048588: )"},
        {"long number beyond a double", with("amount", "1" + std::string(1 << 20, '0')), R"({"error":"number overflow )"},
        {"deep unknown value", with("extra", std::string(100000, '[') + std::string(100000, ']')), R"({"ok":)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = call_view(c.text.c_str());
        EXPECT_EQ(reply.substr(0, std::string(c.want).size()), c.want) << reply.substr(0, 300);
        // Every reply stays under 1000 bytes, however large the input.
        EXPECT_LT(reply.size(), 1000u);
    }
}

}  // namespace
}  // namespace sorvel::view
