// The CPU back end of the image pipeline: quad geometry, the parameter
// block handed to draw, the sampling rule and the 8-bit picture it yields.
#include "kit/core.h"
#include "kit/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace sorvel::kit {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A texture whose texels are all grey `values[i]` with alpha 1, one row.
FloatTexture greyRow(const std::vector<float>& values) {
    // Four floats per value and a height of 1 give exactly the 4 x width x height floats that draw
    // checks the texture against.
    FloatTexture t{static_cast<uint32_t>(values.size()), 1, {}};
    for (float v : values) t.rgba.insert(t.rgba.end(), {v, v, v, 1.f});
    return t;
}

// Red bytes (offset 2 of each BGRA pixel) of a picture.
std::vector<int> reds(const BgraImage& image) {
    std::vector<int> out;
    // Index 2 of each B, G, R, A pixel; greyRow texels have equal colour channels, so red stands
    // for all three.
    for (size_t i = 2; i < image.bgra.size(); i += 4) out.push_back(image.bgra[i]);
    return out;
}

// Sets the same black, mid and white in the three colour channels and switches stretch on.
DisplayUniforms stretched(float black, float mid, float white) {
    DisplayUniforms u;
    for (int c = 0; c < 3; ++c) {
        u.black[c] = black;
        u.mid[c] = mid;
        u.white[c] = white;
    }
    u.stretch = 1;
    return u;
}

// Positions follow left = 2x / vw - 1 and top = 1 - 2y / vh, so y grows downwards. For the inner
// rectangle, left = 0.2 - 1 = -0.8, right = 0.8 - 1 = -0.2, top = 1 - 0.5 = 0.5 and bottom = 1 -
// 1.5 = -0.5.
TEST(Quad, SixVerticesInDrawingOrderWithClipCoordinates) {
    struct Case {
        const char* name;
        double x, y, w, h, vw, vh;
        float u, v;
        float left, top, right, bottom;
    };
    // In double, 2 x 16777217 / 33554432 - 1 is about 5.96e-8; with the float 16777216 it would be
    // 0.
    const Case kCases[] = {
        {"whole viewport", 0, 0, 640, 480, 640, 480, 1.f, 1.f, -1.f, 1.f, 1.f, -1.f},
        {"inner rectangle, y downwards", 10, 20, 30, 40, 100, 80, 0.5f, 0.25f, -0.8f, 0.5f, -0.2f, -0.5f},
        {"partly outside", -50, -40, 200, 160, 100, 80, 1.f, 1.f, -2.f, 2.f, 2.f, -2.f},
        // 2^24 + 1 is not a float: the division must happen in double.
        {"double precision", 16777217.0, 0, 0, 1, 33554432.0, 2, 1.f, 1.f, 5.9604645e-8f, 1.f, 5.9604645e-8f, 0.f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto q = quad(c.x, c.y, c.w, c.h, c.vw, c.vh, c.u, c.v);
        // The order is top-left, top-right, bottom-left, then bottom-left, top-right,
        // bottom-right, with texture v = 0 on the top edge.
        const float want[6][4] = {
            {c.left, c.top, 0.f, 0.f},      {c.right, c.top, c.u, 0.f},   {c.left, c.bottom, 0.f, c.v},
            {c.left, c.bottom, 0.f, c.v},   {c.right, c.top, c.u, 0.f},   {c.right, c.bottom, c.u, c.v},
        };
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            EXPECT_FLOAT_EQ(q[i].position[0], want[i][0]);
            EXPECT_FLOAT_EQ(q[i].position[1], want[i][1]);
            EXPECT_EQ(q[i].uv[0], want[i][2]);
            EXPECT_EQ(q[i].uv[1], want[i][3]);
        }
    }
    // Pins a Vertex at 16 bytes, so six fill exactly 96.
    static_assert(sizeof(std::array<Vertex, 6>) == 96);
}

// black, mid and white take four floats each, though only three carry colour; stretch and exact
// take one word each, and two padding words fill the block to 64.
TEST(DisplayUniformsBlock, LayoutIsTheSixtyFourByteBlockOfTheShader) {
    EXPECT_EQ(offsetof(DisplayUniforms, black), 0u);
    EXPECT_EQ(offsetof(DisplayUniforms, mid), 16u);
    EXPECT_EQ(offsetof(DisplayUniforms, white), 32u);
    EXPECT_EQ(offsetof(DisplayUniforms, stretch), 48u);
    EXPECT_EQ(offsetof(DisplayUniforms, exact), 52u);
    EXPECT_EQ(offsetof(DisplayUniforms, padding), 56u);
    EXPECT_EQ(sizeof(DisplayUniforms), 64u);
}

// Records the block render() hands to draw().
class RecordingPipeline final : public ImagePipeline {
public:
    DisplayUniforms seen;
    BgraImage draw(const FloatTexture&, const DisplayUniforms& uniforms, uint32_t width, uint32_t height,
                   std::array<float, 2>) override {
        seen = uniforms;
        // A zero-filled picture of the requested size, so render's result can be checked without
        // sampling.
        return {width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
    }
};

// Render copies the parameter set its linked flag picks into the colour channels, even with
// stretch off. It sets exact only when both sizes equal the 256 x 200 source, so 256 x 100 gives
// 0.
TEST(ImagePipelineRender, FillsTheBlockFromTheChosenSetAndSetsExactOnlyAtSourceSize) {
    ImageInfo info;
    info.display.unlinked = {{0.01f, 0.02f, 0.03f}, {1.f, 1.f, 1.f}, {0.1f, 0.2f, 0.3f}};
    info.display.linked = {{0.02f, 0.02f, 0.02f}, {1.f, 1.f, 1.f}, {0.2f, 0.2f, 0.2f}};
    const FloatTexture source{256, 200, std::vector<float>(256u * 200u * 4u, 0.f)};

    struct Case {
        const char* name;
        bool stretch, linked;
        uint32_t width, height;
        const StretchParameters* want;
        uint32_t exact;
    };
    const Case kCases[] = {
        {"same size, unlinked", true, false, 256, 200, &info.display.unlinked, 1},
        {"half size, linked", true, true, 128, 100, &info.display.linked, 0},
        {"same width only", false, false, 256, 100, &info.display.unlinked, 0},
        {"larger", true, true, 512, 400, &info.display.linked, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingPipeline pipeline;
        const BgraImage out = pipeline.render(source, info, c.stretch, c.linked, c.width, c.height, {1.f, 1.f});
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(pipeline.seen.exact, c.exact);
        EXPECT_EQ(pipeline.seen.stretch, c.stretch ? 1u : 0u);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(pipeline.seen.black[ch], c.want->black[ch]);
            EXPECT_EQ(pipeline.seen.mid[ch], c.want->mid[ch]);
            EXPECT_EQ(pipeline.seen.white[ch], c.want->white[ch]);
        }
        // The unused fourth components and the padding must reach draw as zero.
        EXPECT_EQ(pipeline.seen.black[3], 0.f);
        EXPECT_EQ(pipeline.seen.mid[3], 0.f);
        EXPECT_EQ(pipeline.seen.white[3], 0.f);
        EXPECT_EQ(pipeline.seen.padding[0], 0u);
        EXPECT_EQ(pipeline.seen.padding[1], 0u);
    }
}

// In byte units, texel k has red 40k, green 40k + 1, blue 40k + 2 and alpha 255 - 40k. Drawn at
// its own size each pixel is its texel, so the first pixel is 2, 1, 0, 255 in B, G, R, A order.
TEST(CpuImagePipeline, ThreeByTwoRenderIsBgraRowsTopToBottom) {
    // Each texel distinct per channel so that any swap or flip shows.
    FloatTexture source{3, 2, {}};
    for (int k = 0; k < 6; ++k) {
        const float base = static_cast<float>(k) * 40.f / 255.f;
        source.rgba.insert(source.rgba.end(), {base, base + 1.f / 255.f, base + 2.f / 255.f, 1.f - base});
    }
    CpuImagePipeline pipeline;
    const BgraImage out = pipeline.render(source, ImageInfo{}, false, false, 3, 2, {1.f, 1.f});
    ASSERT_EQ(out.bgra.size(), 24u);
    const std::vector<uint8_t> want = {
        2,   1,   0,   255, 42,  41,  40,  215, 82,  81,  80,  175,  // top row
        122, 121, 120, 135, 162, 161, 160, 95,  202, 201, 200, 55,   // bottom row
    };
    EXPECT_EQ(out.bgra, want);
}

TEST(CpuImagePipeline, IdentityBlockReproducesTexelsQuantised) {
    // Values are scaled by 255 and rounded to nearest: 0.5 gives 127.5 and so 128, 0.25 gives
    // 63.75 and so 64, and 0.999 gives 254.7 and so 255.
    const FloatTexture source = greyRow({0.f, 1.f, 0.5f, 100.f / 255.f, 0.25f, 0.2f, 254.6f / 255.f, 0.999f});
    CpuImagePipeline pipeline;
    const BgraImage out = pipeline.draw(source, identityUniforms(), source.width, 1, {1.f, 1.f});
    EXPECT_EQ(reds(out), (std::vector<int>{0, 255, 128, 100, 64, 51, 255, 255}));
}

TEST(CpuImagePipeline, AutomaticStretchPutsTheMedianAtAQuarter) {
    // median 0.05, sigma 0.01: black = 0.05 - 2.8 * 0.01, x = (0.05 - black) / (1 - black),
    // mid = MTF(0.25, x), so that MTF(mid, x) = 0.25.
    const float black = 0.022f;
    const float x = (0.05f - black) / (1.f - black);
    // With MTF(m, x) = (m - 1) x / ((2m - 1) x - m), MTF(0.25, x) expands to this expression:
    // -0.02147 / -0.26431 is about 0.08124.
    const float mid = (-0.75f * x) / (-0.5f * x - 0.25f);
    EXPECT_NEAR(mid, 0.08124f, 5e-6f);
    // Black maps to 0 and zero is held there, while white maps to 255; the median gives 0.25 x 255
    // = 63.75, shown as 64.
    const FloatTexture source = greyRow({0.05f, black, 0.f, 1.f, 0.5f});
    CpuImagePipeline pipeline;
    const BgraImage out = pipeline.draw(source, stretched(black, mid, 1.f), source.width, 1, {1.f, 1.f});
    // MTF(mid, (0.5 - black) / (1 - black)) = 0.9155...
    EXPECT_EQ(reds(out), (std::vector<int>{64, 0, 0, 255, 233}));
}

// With black 0.25, white 0.75 and mid 0.5, 0.5 stays 0.5. In the degenerate row, values are
// limited to 0 to 1 before the curve: 1.5 and infinity become 1, and MTF(0, 1) = 1 gives 255, as
// 0.5 does, while -0.5 becomes 0 and meets the 0 / 0.
TEST(CpuImagePipeline, LimitsValuesOutsideTheUnitRangeAndNaN) {
    const std::vector<float> values = {-0.5f, 1.5f, kNaN, kInf, -kInf, 0.5f};
    const FloatTexture source = greyRow(values);
    CpuImagePipeline pipeline;
    struct Case {
        const char* name;
        DisplayUniforms uniforms;
        std::vector<int> want;
    };
    const Case kCases[] = {
        {"no stretch", identityUniforms(), {0, 255, 0, 255, 0, 128}},
        {"stretch", stretched(0.25f, 0.5f, 0.75f), {0, 255, 0, 255, 0, 128}},
        // mid 0 makes MTF(0, 0) = 0 / 0: the NaN it yields is shown black.
        {"degenerate balance", stretched(0.f, 0.f, 1.f), {0, 255, 0, 255, 0, 255}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reds(pipeline.draw(source, c.uniforms, source.width, 1, {1.f, 1.f})), c.want);
    }
}

// Alpha skips the curve: 0.5 gives 128 and 0.1 gives 25.5 and so 26, where black 0.4 would have
// sent 0.1 to 0. NaN and -1 give 0, and 2 gives 255.
TEST(CpuImagePipeline, AlphaIsLimitedAndNeverStretched) {
    FloatTexture source{5, 1, {}};
    for (float a : {kNaN, -1.f, 2.f, 0.5f, 0.1f}) source.rgba.insert(source.rgba.end(), {0.5f, 0.5f, 0.5f, a});
    CpuImagePipeline pipeline;
    const BgraImage out = pipeline.draw(source, stretched(0.4f, 0.1f, 1.f), 5, 1, {1.f, 1.f});
    std::vector<int> alphas;
    for (size_t i = 3; i < out.bgra.size(); i += 4) alphas.push_back(out.bgra[i]);
    EXPECT_EQ(alphas, (std::vector<int>{0, 0, 255, 128, 26}));
}

// The filtered results fit bilinear reads at pixel centres, at texel position u x texture width -
// 0.5. Halving lands at 0.5 and 2.5, giving (0 + 100) / 2 = 50 and 210; doubling two texels lands
// at -0.25, 0.25, 0.75 and 1.25, giving 0, 25, 75 and 100.
TEST(CpuImagePipeline, SamplingFollowsExactAndBilinearRules) {
    CpuImagePipeline pipeline;
    DisplayUniforms exact = identityUniforms();
    DisplayUniforms filtered = identityUniforms();
    filtered.exact = 0;
    struct Case {
        const char* name;
        std::vector<float> texels;
        const DisplayUniforms* uniforms;
        uint32_t width;
        float u;
        std::vector<int> want;
    };
    // Bytes 0, 100, 200 and 220, so averages and quarter steps come out as whole bytes.
    const float a = 0.f, b = 100.f / 255.f, c = 200.f / 255.f, d = 220.f / 255.f;
    const Case kCases[] = {
        {"halving averages pairs", {a, b, c, d}, &filtered, 2, 1.f, {50, 210}},
        {"one pixel from two texels", {a, 1.f}, &filtered, 1, 1.f, {128}},
        // Edge pixels read past the border and are clamped to the edge texel.
        {"doubling clamps at the edges", {a, b}, &filtered, 4, 1.f, {0, 25, 75, 100}},
        {"nearest texel when exact", {a, b, c, d}, &exact, 4, 1.f, {0, 100, 200, 220}},
        // A partial tile: only the first half of the texture is drawn.
        {"texture extent", {a, b, c, d}, &exact, 2, 0.5f, {0, 100}},
        {"extent beyond the texture clamps", {a, b}, &exact, 2, 1.5f, {0, 100}},
        // A NaN texel blanks the pixels whose footprint holds it, no others.
        {"NaN stays in its footprint", {kNaN, a, 1.f, 1.f}, &filtered, 2, 1.f, {0, 255}},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        const FloatTexture source = greyRow(k.texels);
        // Only the horizontal extent changes: u 0.5 puts both pixel centres in the first half of
        // four texels, and u 1.5 puts the second one past the last texel, which it then reads.
        EXPECT_EQ(reds(pipeline.draw(source, *k.uniforms, k.width, 1, {k.u, 1.f})), k.want);
    }
}

TEST(CpuImagePipeline, VerticalSamplingUsesTheSameRuleAsHorizontal) {
    // A one-column texture, drawn at half height, must give the same values
    // as the one-row texture drawn at half width.
    FloatTexture column{1, 4, {}};
    for (float v : {0.f, 100.f / 255.f, 200.f / 255.f, 220.f / 255.f}) column.rgba.insert(column.rgba.end(), {v, v, v, 1.f});
    DisplayUniforms filtered = identityUniforms();
    filtered.exact = 0;
    CpuImagePipeline pipeline;
    EXPECT_EQ(reds(pipeline.draw(column, filtered, 1, 2, {1.f, 1.f})), (std::vector<int>{50, 210}));
}

// A 2 x 1 texture needs 8 floats and has 7; a 0 x 0 texture with no floats is refused with the
// same message although its counts agree.
TEST(CpuImagePipeline, RefusesInconsistentSizes) {
    const FloatTexture good = greyRow({0.f, 1.f});
    struct Case {
        const char* name;
        FloatTexture source;
        uint32_t width, height;
        std::array<float, 2> uvMax;
        const char* message;
    };
    const Case kCases[] = {
        {"zero width", good, 0, 1, {1.f, 1.f}, "Invalid image dimensions."},
        {"zero height", good, 1, 0, {1.f, 1.f}, "Invalid image dimensions."},
        {"short texture", {2, 1, std::vector<float>(7, 0.f)}, 1, 1, {1.f, 1.f},
         "The image texture does not match its dimensions."},
        {"empty texture", {0, 0, {}}, 1, 1, {1.f, 1.f}, "The image texture does not match its dimensions."},
        {"non-finite extent", good, 1, 1, {kNaN, 1.f}, "Invalid texture extent."},
    };
    CpuImagePipeline pipeline;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            pipeline.draw(c.source, identityUniforms(), c.width, c.height, c.uvMax);
            // Reached only when draw returns; other exception types are not caught and fail the
            // test by themselves.
            ADD_FAILURE() << "no error";
        } catch (const CoreError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace sorvel::kit
