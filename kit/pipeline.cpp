/*
 * Draws a float RGBA texture into an 8-bit BGRA picture on the CPU, and supplies the argument
 * checks and quad geometry that back ends share. ImagePipeline::render builds the display
 * uniforms, setting exact only when the target has the texture's size, and passes them to the
 * virtual draw. CpuImagePipeline::draw validates with checkDrawArguments, then samples each target
 * pixel's centre either from the nearest texel or bilinearly, applies displayTransfer per channel
 * and quantises. Rows are filled in parallel, each writing only its own slice of the output, so
 * the row workers share no writable state.
 */
#include "pipeline.h"

#include "core.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace sorvel::kit {
namespace {

// Largest side accepted for a target or a texture: beyond any GPU's limit and
// any display tile, yet it keeps width x height x 16 bytes far from
// overflowing size_t.
constexpr uint32_t kMaxSide = 1u << 16;

// View x to clip space: 0 gives -1 and viewportWidth gives +1; for example x = 200 in a viewport
// 800 wide gives -0.5.
float clipX(double x, double viewportWidth) { return static_cast<float>(x / viewportWidth * 2.0 - 1.0); }
// View y grows downward and clip y upward, so the sign flips: y = 0 gives +1 and y =
// viewportHeight gives -1.
float clipY(double y, double viewportHeight) { return static_cast<float>(1.0 - y / viewportHeight * 2.0); }

}  // namespace

void checkDrawArguments(const FloatTexture& source, uint32_t width, uint32_t height, std::array<float, 2> uvMax) {
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        throw CoreError("Invalid image dimensions.");
    if (source.width == 0 || source.height == 0 || source.width > kMaxSide || source.height > kMaxSide ||
        source.rgba.size() != static_cast<size_t>(source.width) * source.height * 4)
        throw CoreError("The image texture does not match its dimensions.");
    if (!std::isfinite(uvMax[0]) || !std::isfinite(uvMax[1]))
        throw CoreError("Invalid texture extent.");
}

namespace {

// A texel index from a float coordinate, limited to [0, size - 1]. The
// comparison form also sends NaN to 0 (the shader clamps the same way before
// converting, where an out-of-range float-to-int conversion is undefined).
int clampIndex(float p, uint32_t size) {
    // size is at least 1 once checkDrawArguments has passed, so size - 1 does not wrap.
    const float last = static_cast<float>(size - 1);
    if (!(p >= 0.f)) return 0;
    if (p > last) return static_cast<int>(size - 1);
    return static_cast<int>(p);
}

float mixf(float a, float b, float t) { return a * (1.f - t) + b * t; }

// Rounds half up by adding 0.5 before truncation: 0.5 gives 128.0, so 128.
uint8_t quantise(float x) { return static_cast<uint8_t>(x * 255.f + 0.5f); }

}  // namespace

std::array<Vertex, 6> quad(double x, double y, double width, double height, double viewportWidth,
                           double viewportHeight, float u, float v) {
    const float left = clipX(x, viewportWidth);
    const float right = clipX(x + width, viewportWidth);
    const float top = clipY(y, viewportHeight);
    const float bottom = clipY(y + height, viewportHeight);
    // Two triangles, (top-left, top-right, bottom-left) and (bottom-left, top-right,
    // bottom-right); uv is (0, 0) at the top-left and (u, v) at the bottom-right.
    return {{
        {{left, top}, {0.f, 0.f}},
        {{right, top}, {u, 0.f}},
        {{left, bottom}, {0.f, v}},
        {{left, bottom}, {0.f, v}},
        {{right, top}, {u, 0.f}},
        {{right, bottom}, {u, v}},
    }};
}

BgraImage ImagePipeline::render(const FloatTexture& source, const ImageInfo& info, bool stretch, bool linked,
                                uint32_t width, uint32_t height, std::array<float, 2> uvMax) {
    // uvMax plays no part here: a same-sized target showing only part of the texture is still
    // treated as exact.
    const bool exact = width == source.width && height == source.height;
    return draw(source, makeUniforms(info.display, stretch, linked, exact), width, height, uvMax);
}

BgraImage CpuImagePipeline::draw(const FloatTexture& source, const DisplayUniforms& uniforms, uint32_t width,
                                 uint32_t height, std::array<float, 2> uvMax) {
    checkDrawArguments(source, width, height, uvMax);
    BgraImage out;
    out.width = width;
    out.height = height;
    out.bgra.resize(static_cast<size_t>(width) * height * 4);

    const uint32_t tw = source.width, th = source.height;
    const float* texels = source.rgba.data();
    auto texel = [&](int x, int y) { return texels + (static_cast<size_t>(y) * tw + static_cast<size_t>(x)) * 4; };

    // Same float arithmetic, in the same order, as the fragment stage; only
    // the interpolated uv of the GPU may differ by rounding.
    auto row = [&](uint32_t j) {
        // Samples at the pixel centre: with height 100, uvMax[1] 1 and a texture 50 high, row 0
        // gives v = 0.005 and py = 0.25.
        const float v = (static_cast<float>(j) + 0.5f) / static_cast<float>(height) * uvMax[1];
        const float py = v * static_cast<float>(th);
        uint8_t* dst = out.bgra.data() + static_cast<size_t>(j) * width * 4;
        for (uint32_t i = 0; i < width; ++i) {
            const float u = (static_cast<float>(i) + 0.5f) / static_cast<float>(width) * uvMax[0];
            const float px = u * static_cast<float>(tw);
            float rgba[4];
            if (uniforms.exact != 0) {
                const float* t = texel(clampIndex(std::floor(px), tw), clampIndex(std::floor(py), th));
                std::copy(t, t + 4, rgba);
            } else {
                // The half-texel shift puts texel centres on whole numbers: px 1.25 gives qx 0.75,
                // so texel 0 weighs 0.25 and texel 1 weighs 0.75. At px 0.25, qx is -0.25 and fx0
                // is -1, and both neighbours clamp to texel 0, repeating the edge.
                const float qx = px - 0.5f, qy = py - 0.5f;
                const float fx0 = std::floor(qx), fy0 = std::floor(qy);
                const float fx = qx - fx0, fy = qy - fy0;
                const int x0 = clampIndex(fx0, tw), x1 = clampIndex(fx0 + 1.f, tw);
                const int y0 = clampIndex(fy0, th), y1 = clampIndex(fy0 + 1.f, th);
                const float *t00 = texel(x0, y0), *t10 = texel(x1, y0);
                const float *t01 = texel(x0, y1), *t11 = texel(x1, y1);
                for (int c = 0; c < 4; ++c)
                    rgba[c] = mixf(mixf(t00[c], t10[c], fx), mixf(t01[c], t11[c], fx), fy);
            }
            // NaN alpha becomes fully transparent; other values are held to [0, 1] before
            // quantising.
            const float alpha = std::isnan(rgba[3]) ? 0.f : std::clamp(rgba[3], 0.f, 1.f);
            // Output order is blue, green, red, so rgba is read back to front; the last argument
            // names the source channel.
            dst[0] = quantise(displayTransfer(rgba[2], uniforms, 2));
            dst[1] = quantise(displayTransfer(rgba[1], uniforms, 1));
            dst[2] = quantise(displayTransfer(rgba[0], uniforms, 0));
            dst[3] = quantise(alpha);
            dst += 4;
        }
    };
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, height), [&](const tbb::blocked_range<uint32_t>& r) {
        for (uint32_t j = r.begin(); j != r.end(); ++j) row(j);
    });
    return out;
}

}  // namespace sorvel::kit
