// The OpenGL back end draws what the CPU reference draws (within one 8-bit
// step per channel), upright, into its own or the caller's framebuffer, and
// reports a missing or broken shader resource.
#include "kit/core.h"
#include "kit/gl/gl_pipeline.h"
#include "kit/pipeline.h"

#include "starfield.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::kit {
namespace {

namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Grey or colour star fields normalised to the unit range like the core's
// 16-bit tiles, alpha 1.
FloatTexture starTile(uint32_t width, uint32_t height, bool colour) {
    test::ColourOptions options;
    options.field.width = width;
    options.field.height = height;
    options.field.seed = 7;
    options.field.stars = width * height / 400 + 5;
    options.field.background = 1200.0;
    options.field.gradient = 300.0;
    options.field.noise_sigma = 25.0;
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<float> planes;
    if (colour) {
        planes = test::colour_starfield(options);
    } else {
        const std::vector<float> grey = test::starfield(options.field);
        planes.reserve(3 * n);
        for (int c = 0; c < 3; ++c) planes.insert(planes.end(), grey.begin(), grey.end());
    }
    FloatTexture t{width, height, std::vector<float>(n * 4)};
    for (size_t i = 0; i < n; ++i) {
        for (size_t c = 0; c < 3; ++c) t.rgba[i * 4 + c] = planes[c * n + i] / 65535.f;
        t.rgba[i * 4 + 3] = 1.f;
    }
    return t;
}

// Values well outside [0, 1], NaN and infinities in every channel, and an
// alpha that leaves the unit range too. Seeded, so the same every run.
FloatTexture wildTile(uint32_t width, uint32_t height) {
    test::GaussianSource random(42);
    FloatTexture t{width, height, std::vector<float>(static_cast<size_t>(width) * height * 4)};
    for (size_t i = 0; i < t.rgba.size(); ++i) {
        const uint64_t pick = random.bits() % 32;
        float v = static_cast<float>(random.uniform() * 2.0 - 0.5);
        if (pick == 0) v = kNaN;
        if (pick == 1) v = kInf;
        if (pick == 2) v = -kInf;
        t.rgba[i] = v;
    }
    return t;
}

// The automatic stretch as the core derives it from a channel's median and
// sigma, so the cases draw with realistic black and mid points.
ImageInfo autoStretch(const FloatTexture& t) {
    ImageInfo info;
    StretchParameters& un = info.display.unlinked;
    for (size_t c = 0; c < 3; ++c) {
        std::vector<float> v;
        for (size_t i = c; i < t.rgba.size(); i += 4)
            if (std::isfinite(t.rgba[i])) v.push_back(t.rgba[i]);
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        const float median = v[v.size() / 2];
        for (float& x : v) x = std::fabs(x - median);
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        const float sigma = v[v.size() / 2] * 1.4826f;
        const float black = std::clamp(median - 2.8f * sigma, 0.f, 0.99f);
        const float x = std::clamp((median - black) / (1.f - black), 1e-6f, 0.99999f);
        un.black.push_back(black);
        un.white.push_back(1.f);
        un.mid.push_back(std::clamp((-0.75f * x) / (-0.5f * x - 0.25f), 1e-5f, 0.99999f));
    }
    StretchParameters& li = info.display.linked;
    const float black = (un.black[0] + un.black[1] + un.black[2]) / 3.f;
    const float mid = (un.mid[0] + un.mid[1] + un.mid[2]) / 3.f;
    li.black.assign(3, black);
    li.white.assign(3, 1.f);
    li.mid.assign(3, mid);
    return info;
}

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (m_old) setenv(m_name, m_old->c_str(), 1);
        else unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class GlPipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_context = std::make_unique<GlOffscreenContext>();
        s_pipeline = std::make_unique<GlImagePipeline>();
    }
    static void TearDownTestSuite() {
        s_context->makeCurrent();
        s_pipeline.reset();
        s_context.reset();
    }
    void SetUp() override { s_context->makeCurrent(); }

    static std::unique_ptr<GlOffscreenContext> s_context;
    static std::unique_ptr<GlImagePipeline> s_pipeline;
};
std::unique_ptr<GlOffscreenContext> GlPipelineTest::s_context;
std::unique_ptr<GlImagePipeline> GlPipelineTest::s_pipeline;

struct Difference {
    int largest = 0;
    size_t bytes = 0;  // bytes that differ at all
};

Difference compare(const BgraImage& a, const BgraImage& b) {
    Difference d;
    for (size_t i = 0; i < std::min(a.bgra.size(), b.bgra.size()); ++i) {
        const int diff = std::abs(int(a.bgra[i]) - int(b.bgra[i]));
        d.largest = std::max(d.largest, diff);
        d.bytes += diff != 0;
    }
    return d;
}

TEST_F(GlPipelineTest, AgreesWithTheCpuReferenceWithinOneStep) {
    const FloatTexture grey = starTile(256, 200, false);
    const FloatTexture colour = starTile(256, 200, true);
    const FloatTexture odd = starTile(257, 129, true);
    const FloatTexture wild = wildTile(64, 48);
    const FloatTexture tiny = wildTile(3, 2);
    const FloatTexture small = starTile(17, 9, true);
    const ImageInfo greyInfo = autoStretch(grey), colourInfo = autoStretch(colour), oddInfo = autoStretch(odd);
    const ImageInfo smallInfo = autoStretch(small);
    ImageInfo wildInfo;  // a stretch whose black and white points the values overshoot
    wildInfo.display.unlinked = {{0.1f, 0.2f, 0.3f}, {0.9f, 0.8f, 1.f}, {0.2f, 0.5f, 0.05f}};
    wildInfo.display.linked = {{0.2f, 0.2f, 0.2f}, {0.9f, 0.9f, 0.9f}, {0.25f, 0.25f, 0.25f}};

    struct Case {
        const char* name;
        const FloatTexture* source;
        const ImageInfo* info;
        bool stretch, linked;
        uint32_t width, height;
        std::array<float, 2> uv;
    };
    const Case kCases[] = {
        {"grey, same size, stretched", &grey, &greyInfo, true, false, 256, 200, {1.f, 1.f}},
        {"grey, half size, stretched", &grey, &greyInfo, true, false, 128, 100, {1.f, 1.f}},
        {"grey, same size, unstretched", &grey, &greyInfo, false, false, 256, 200, {1.f, 1.f}},
        {"colour, same size, unlinked", &colour, &colourInfo, true, false, 256, 200, {1.f, 1.f}},
        {"colour, same size, linked", &colour, &colourInfo, true, true, 256, 200, {1.f, 1.f}},
        {"colour, uneven downscale, linked", &colour, &colourInfo, true, true, 100, 37, {1.f, 1.f}},
        {"odd size, to a quarter, unlinked", &odd, &oddInfo, true, false, 64, 32, {1.f, 1.f}},
        {"partial tile extent, filtered", &colour, &colourInfo, true, false, 50, 30, {100.f / 256.f, 60.f / 200.f}},
        {"small, upscaled", &small, &smallInfo, true, false, 40, 30, {1.f, 1.f}},
        {"out of range and NaN, stretched", &wild, &wildInfo, true, false, 64, 48, {1.f, 1.f}},
        {"out of range and NaN, linked", &wild, &wildInfo, true, true, 64, 48, {1.f, 1.f}},
        {"out of range and NaN, unstretched", &wild, &wildInfo, false, false, 64, 48, {1.f, 1.f}},
        {"out of range and NaN, halved", &wild, &wildInfo, true, false, 32, 24, {1.f, 1.f}},
        {"three by two", &tiny, &wildInfo, true, false, 3, 2, {1.f, 1.f}},
        {"three by two to one pixel", &tiny, &wildInfo, false, false, 1, 1, {1.f, 1.f}},
    };
    CpuImagePipeline cpu;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const BgraImage want = cpu.render(*c.source, *c.info, c.stretch, c.linked, c.width, c.height, c.uv);
        const BgraImage got = s_pipeline->render(*c.source, *c.info, c.stretch, c.linked, c.width, c.height, c.uv);
        ASSERT_EQ(got.width, c.width);
        ASSERT_EQ(got.height, c.height);
        ASSERT_EQ(got.bgra.size(), want.bgra.size());
        const Difference d = compare(got, want);
        EXPECT_LE(d.largest, 1) << d.bytes << " of " << want.bgra.size() << " bytes differ";
    }
}

TEST_F(GlPipelineTest, ExactPartialTileAgreesWithTheCpuReference) {
    // A tile at the image's edge fills only part of its texture; at zoom 1
    // the renderer draws it texel for texel with exact set.
    const FloatTexture source = starTile(256, 256, true);
    DisplayUniforms uniforms = makeUniforms(autoStretch(source).display, true, false, true);
    CpuImagePipeline cpu;
    const std::array<float, 2> uv = {100.f / 256.f, 60.f / 256.f};
    const Difference d = compare(s_pipeline->draw(source, uniforms, 100, 60, uv), cpu.draw(source, uniforms, 100, 60, uv));
    EXPECT_LE(d.largest, 1) << d.bytes << " bytes differ";
}

TEST_F(GlPipelineTest, ThreeByTwoRenderIsUprightBgra) {
    FloatTexture source{3, 2, {}};
    for (int k = 0; k < 6; ++k) {
        const float base = static_cast<float>(k) * 40.f / 255.f;
        source.rgba.insert(source.rgba.end(), {base, base + 1.f / 255.f, base + 2.f / 255.f, 1.f - base});
    }
    const BgraImage out = s_pipeline->render(source, ImageInfo{}, false, false, 3, 2, {1.f, 1.f});
    const std::vector<uint8_t> want = {
        2,   1,   0,   255, 42,  41,  40,  215, 82,  81,  80,  175,  // top row
        122, 121, 120, 135, 162, 161, 160, 95,  202, 201, 200, 55,   // bottom row
    };
    EXPECT_EQ(out.bgra, want);
}

TEST_F(GlPipelineTest, DrawQuadPaintsItsRectangleOfTheCallersFramebuffer) {
    QOpenGLFunctions_3_3_Core* gl = s_pipeline->functions();
    // The caller's target: 4 x 3, cleared to transparent black.
    GLuint texture = 0, renderbuffer = 0, framebuffer = 0;
    gl->glGenRenderbuffers(1, &renderbuffer);
    gl->glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    gl->glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 3);
    gl->glGenFramebuffers(1, &framebuffer);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    ASSERT_EQ(gl->glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    gl->glViewport(0, 0, 4, 3);
    gl->glClearColor(0.f, 0.f, 0.f, 0.f);
    gl->glClear(GL_COLOR_BUFFER_BIT);

    // A 2 x 1 tile (red 100/255, then 200/255) drawn at view x 1..3, y 1..2.
    const float texels[] = {100.f / 255.f, 0.f, 0.f, 1.f, 200.f / 255.f, 0.f, 0.f, 1.f};
    gl->glGenTextures(1, &texture);
    gl->glBindTexture(GL_TEXTURE_2D, texture);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 2, 1, 0, GL_RGBA, GL_FLOAT, texels);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    s_pipeline->drawQuad(texture, identityUniforms(), 1, 1, 2, 1, 4, 3, 1.f, 1.f);
    EXPECT_EQ(gl->glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    uint8_t rgba[3][4][4];
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl->glReadPixels(0, 0, 4, 3, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // GL rows count from the bottom: view row 1 of 3 is GL row 1.
    int reds[3][4];
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) reds[2 - y][x] = rgba[y][x][0];
    const int want[3][4] = {{0, 0, 0, 0}, {0, 100, 200, 0}, {0, 0, 0, 0}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(reds[y][x], want[y][x]) << "view pixel " << x << ", " << y;

    // An offscreen render in between leaves the caller's target bound.
    gl->glViewport(0, 0, 3, 2);
    s_pipeline->render(wildTile(8, 8), ImageInfo{}, false, false, 5, 5, {1.f, 1.f});
    GLint bound = 0, viewport[4] = {};
    gl->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    gl->glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(static_cast<GLuint>(bound), framebuffer);
    EXPECT_EQ(viewport[2], 3);
    EXPECT_EQ(viewport[3], 2);

    gl->glBindFramebuffer(GL_FRAMEBUFFER, s_context->context()->defaultFramebufferObject());
    gl->glDeleteFramebuffers(1, &framebuffer);
    gl->glDeleteRenderbuffers(1, &renderbuffer);
    gl->glDeleteTextures(1, &texture);
}

TEST_F(GlPipelineTest, RefusesInconsistentSizesLikeTheCpuBackEnd) {
    const FloatTexture source{2, 1, std::vector<float>(7, 0.f)};
    try {
        s_pipeline->draw(source, identityUniforms(), 2, 1, {1.f, 1.f});
        ADD_FAILURE() << "no error";
    } catch (const CoreError& e) {
        EXPECT_STREQ(e.what(), "The image texture does not match its dimensions.");
    }
}

class ShaderFolder {
public:
    ShaderFolder() : m_path(fs::temp_directory_path() / ("sorvel-kit-gl-test-" + std::to_string(getpid()))) {
        fs::create_directories(m_path);
    }
    ~ShaderFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string creationError() {
    try {
        GlImagePipeline pipeline;
    } catch (const CoreError& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(GlPipelineTest, ReportsAMissingOrBrokenShader) {
    const ShaderFolder folder;
    const ScopedEnvironment env("SORVEL_SHADER_DIR", folder.path().string());
    EXPECT_EQ(creationError(), "The image shader is missing from the application bundle.");

    std::ofstream(folder.path() / "display.glsl") << "void main() { this is not GLSL; }\n";
    const std::string message = creationError();
    const std::string prefix = "Could not compile the image shader (vertex stage): ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_GT(message.size(), prefix.size()) << "the compiler's log is passed on";
}

TEST_F(GlPipelineTest, NeedsACurrentContext) {
    s_context->doneCurrent();
    EXPECT_EQ(creationError(), "An OpenGL 3.3 capable GPU is required to display images.");
    s_context->makeCurrent();
}

TEST_F(GlPipelineTest, OutlivingItsContextRefusesToDraw) {
    auto context = std::make_unique<GlOffscreenContext>();
    GlImagePipeline pipeline;
    context.reset();
    s_context->makeCurrent();
    try {
        pipeline.draw(wildTile(2, 2), identityUniforms(), 2, 2, {1.f, 1.f});
        ADD_FAILURE() << "no error";
    } catch (const CoreError& e) {
        EXPECT_STREQ(e.what(), "Could not create an offscreen GPU image.");
    }
}

}  // namespace
}  // namespace sorvel::kit
