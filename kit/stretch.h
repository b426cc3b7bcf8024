// The display transfer shared by every back end of the image pipeline and by
// the exporter: what one sampled texel becomes on screen.
// Thread-safety: pure functions.
#pragma once

#include "records.h"

#include <array>
#include <cstdint>

namespace sorvel::kit {

// The fragment parameter block, byte for byte as the shader receives it.
struct DisplayUniforms {
    float black[4] = {0, 0, 0, 0};
    float mid[4] = {0.5f, 0.5f, 0.5f, 0};
    float white[4] = {1, 1, 1, 0};
    uint32_t stretch = 0;  // 1 = apply the stretch
    uint32_t exact = 1;    // 1 = each source texel covers at least one output pixel
    uint32_t padding[2] = {0, 0};
};
static_assert(sizeof(DisplayUniforms) == 64);

// Entries 0-2 of the linked or unlinked set; fourth lanes 0. Lists shorter
// than three entries are read as the identity for the missing channels.
DisplayUniforms makeUniforms(const DisplayInfo& display, bool stretch, bool linked, bool exact);
// The identity block of the screen copy.
DisplayUniforms identityUniforms();

// One channel of the display transfer, the same arithmetic as the shader:
// NaN reads as 0; with stretch, (x - black) / (white - black) is limited to
// [0, 1] and passed through MTF(mid, x); the result is limited to [0, 1].
float displayTransfer(float x, const DisplayUniforms& u, int channel);

// Midtones transfer function of the screen stretch.
inline float mtf(float m, float x) { return ((m - 1.f) * x) / ((2.f * m - 1.f) * x - m); }

}  // namespace sorvel::kit
