// The display shader: draws one textured quad and applies the screen stretch
// per colour channel. Both stages live in this one file; the loader puts
// "#version 330 core" and "#define SORVEL_VERTEX_STAGE" or
// "#define SORVEL_FRAGMENT_STAGE" in front of it, so no #version line here.
//
// The CPU back end (kit/pipeline.cpp with kit/stretch.cpp) evaluates the
// same float arithmetic in the same order; the two pictures must agree
// within one 8-bit step, so every formula below is written out rather than
// left to a built-in whose rounding is the driver's choice (mix, smoothstep)
// and nothing relies on filtering hardware.

// The 64-byte parameter block, byte for byte as the host's DisplayUniforms:
// three vec4 at offsets 0, 16 and 32 (red, green, blue, and a fourth lane
// that is always 0), two uints at 48 and 52, and eight bytes of padding so
// that std140 gives a block of exactly 64 bytes.
layout(std140) uniform DisplayUniforms {
    vec4 black;
    vec4 mid;
    vec4 white;
    uint stretch;  // 1 = apply the stretch
    uint exact;    // 1 = each source texel covers at least one output pixel
    uvec2 padding;
} u;

#ifdef SORVEL_VERTEX_STAGE

// Interleaved, 16 bytes per vertex: clip-space position (y up), then
// texture coordinates with the origin at the texture's top-left.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;

out vec2 v_uv;

void sorvel_vertex() {
    gl_Position = vec4(position, 0.0, 1.0);
    v_uv = uv;
}

void main() { sorvel_vertex(); }

#endif

#ifdef SORVEL_FRAGMENT_STAGE

in vec2 v_uv;

// Texture unit 0: a float tile (RGBA32F, values may lie outside [0, 1]) or
// an 8-bit frame. Read with texelFetch only, so the sampler's filter and
// wrap settings never matter and every texel is read unfiltered, as the CPU
// back end reads it.
uniform sampler2D source;

layout(location = 0) out vec4 color;

// A texel index from a float coordinate, limited to [0, size - 1]. Clamped
// while still a float: converting an out-of-range float to int is undefined.
int clampIndex(float p, int size) {
    if (isnan(p) || p < 0.0) return 0;
    if (p > float(size - 1)) return size - 1;
    return int(p);
}

vec4 fetch(int x, int y) { return texelFetch(source, ivec2(x, y), 0); }

vec4 lerp(vec4 a, vec4 b, float t) { return a * (1.0 - t) + b * t; }

// Sampling rule shared with the CPU back end. Exact: the texel under the
// pixel centre (a pixel-for-pixel copy must not blur). Otherwise bilinear
// between the four nearest texel centres, edges clamped, done by hand
// because RGBA32F filtering is optional on some GPUs and its weights have
// only a few bits of precision.
vec4 sampleSource(vec2 coord) {
    ivec2 size = textureSize(source, 0);
    vec2 p = coord * vec2(size);
    if (u.exact != 0u)
        return fetch(clampIndex(floor(p.x), size.x), clampIndex(floor(p.y), size.y));
    vec2 q = p - 0.5;
    vec2 i0 = floor(q);
    vec2 f = q - i0;
    int x0 = clampIndex(i0.x, size.x), x1 = clampIndex(i0.x + 1.0, size.x);
    int y0 = clampIndex(i0.y, size.y), y1 = clampIndex(i0.y + 1.0, size.y);
    vec4 top = lerp(fetch(x0, y0), fetch(x1, y0), f.x);
    vec4 bottom = lerp(fetch(x0, y1), fetch(x1, y1), f.x);
    return lerp(top, bottom, f.y);
}

// One channel of the display transfer. NaN (missing data) shows black,
// before and after the midtones transfer function (a degenerate balance can
// make it 0 / 0). With the stretch, the value is placed between the black
// and white points and limited to [0, 1] before MTF, so that values outside
// the data range saturate instead of folding back through the rational
// curve; the result is limited to the displayable range either way.
float transfer(float x, int c) {
    if (isnan(x)) return 0.0;
    if (u.stretch != 0u) {
        float span = max(u.white[c] - u.black[c], 1.1754944e-38);
        float t = clamp((x - u.black[c]) / span, 0.0, 1.0);
        float m = u.mid[c];
        x = ((m - 1.0) * t) / ((2.0 * m - 1.0) * t - m);
        if (isnan(x)) return 0.0;
    }
    return clamp(x, 0.0, 1.0);
}

// Round to the nearest 8-bit step here, as the CPU back end does, so that
// the framebuffer's own float-to-unorm conversion (whose rounding GL leaves
// partly to the implementation) only ever sees exact steps.
float quantise(float x) { return floor(x * 255.0 + 0.5) / 255.0; }

void sorvel_fragment() {
    vec4 texel = sampleSource(v_uv);
    // Alpha is carried through unstretched, only limited to [0, 1].
    float alpha = isnan(texel.a) ? 0.0 : clamp(texel.a, 0.0, 1.0);
    color = vec4(quantise(transfer(texel.r, 0)), quantise(transfer(texel.g, 1)),
                 quantise(transfer(texel.b, 2)), quantise(alpha));
}

void main() { sorvel_fragment(); }

#endif
