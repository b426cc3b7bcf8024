// The image pipeline: draws a float RGBA texture once into an 8-bit BGRA
// picture while applying the display transfer of stretch.h. Two back ends
// compute the same picture: OpenGL 3.3 (gl/gl_pipeline.h, needs a GL
// context) and the CPU (here), which serves where no context exists and is
// the reference in tests.
// Thread-safety: a pipeline holds no mutable state after creation.
#pragma once

#include "records.h"
#include "stretch.h"
#include "texture.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvel::kit {

// One vertex of a quad: clip-space position (y up), then texture
// coordinates with the origin at the texture's top-left.
struct Vertex {
    float position[2];
    float uv[2];
};
static_assert(sizeof(Vertex) == 16);

// The six vertices of a rectangle given in view units (y downwards) inside
// a viewport of size viewportWidth x viewportHeight, texture extent (u, v).
std::array<Vertex, 6> quad(double x, double y, double width, double height,
                           double viewportWidth, double viewportHeight, float u, float v);

// Rows top to bottom, 4 x width bytes per row: blue, green, red, alpha.
struct BgraImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

class ImagePipeline {
public:
    virtual ~ImagePipeline() = default;
    // Draws `source` into a new width x height target with the quad covering
    // the whole target and texture extent uvMax. `exact` is set when the
    // target has the source's size. Throws CoreError.
    BgraImage render(const FloatTexture& source, const ImageInfo& info, bool stretch,
                     bool linked, uint32_t width, uint32_t height, std::array<float, 2> uvMax);
    // The same with an explicit parameter block.
    virtual BgraImage draw(const FloatTexture& source, const DisplayUniforms& uniforms,
                           uint32_t width, uint32_t height, std::array<float, 2> uvMax) = 0;
};

// The argument checks every back end makes before drawing: target and
// texture sides 1..65536, rgba holding width x height x 4 floats, a finite
// texture extent. Throws CoreError.
void checkDrawArguments(const FloatTexture& source, uint32_t width, uint32_t height,
                        std::array<float, 2> uvMax);

// Evaluates, per output pixel, exactly what the display shader does.
class CpuImagePipeline final : public ImagePipeline {
public:
    BgraImage draw(const FloatTexture& source, const DisplayUniforms& uniforms, uint32_t width,
                   uint32_t height, std::array<float, 2> uvMax) override;
};

}  // namespace sorvel::kit
