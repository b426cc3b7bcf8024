/*
 * Fills the shader's parameter block from a record's linked or unlinked stretch parameters and
 * repeats the shader's per-channel arithmetic on the CPU, so one block drives both.
 */
#include "stretch.h"

#include <algorithm>
#include <cmath>

namespace sorvel::kit {
namespace {

// A missing entry takes the fallback: a one-entry black list gives 0 for green and blue.
float lane(const std::vector<float>& v, int i, float fallback) {
    return i < static_cast<int>(v.size()) ? v[static_cast<size_t>(i)] : fallback;
}

}  // namespace

DisplayUniforms makeUniforms(const DisplayInfo& display, bool stretch, bool linked, bool exact) {
    const StretchParameters& p = linked ? display.linked : display.unlinked;
    DisplayUniforms u;
    for (int c = 0; c < 3; ++c) {
        u.black[c] = lane(p.black, c, 0.f);
        u.mid[c] = lane(p.mid, c, 0.5f);
        u.white[c] = lane(p.white, c, 1.f);
    }
    u.black[3] = u.mid[3] = u.white[3] = 0.f;
    u.stretch = stretch ? 1u : 0u;
    u.exact = exact ? 1u : 0u;
    return u;
}

DisplayUniforms identityUniforms() { return DisplayUniforms{}; }

float displayTransfer(float x, const DisplayUniforms& u, int c) {
    if (std::isnan(x)) return 0.f;
    if (u.stretch != 0) {
        // The span is floored at the smallest normal float, so white at or below black cannot
        // divide by zero. Example: black 0.1, white 0.5, mid 0.25 and x 0.3 give t 0.5 and an
        // output of 0.75.
        const float span = std::max(u.white[c] - u.black[c], 1.1754944e-38f);
        float t = (x - u.black[c]) / span;
        t = std::clamp(t, 0.f, 1.f);
        x = mtf(u.mid[c], t);
        // mtf(0, 0) is 0/0, so a zero mid can still yield NaN here.
        if (std::isnan(x)) return 0.f;
    }
    return std::clamp(x, 0.f, 1.f);
}

}  // namespace sorvel::kit
