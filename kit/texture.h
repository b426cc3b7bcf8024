// Pixel blocks as the kit hands them around: a float texture from the core's
// pyramid or export samples, ready to upload or to draw on the CPU.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <vector>

namespace sorvel::kit {

// Four floats per texel (red, green, blue, alpha), rows top to bottom.
struct FloatTexture {
    uint32_t width = 0, height = 0;
    std::vector<float> rgba;
};

}  // namespace sorvel::kit
