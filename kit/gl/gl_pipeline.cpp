/*
 * Builds and runs the OpenGL 3.3 display pipeline. The constructor finds the shader file, compiles
 * its one source twice (as vertex and as fragment stage, chosen by a define), links it, checks the
 * uniform block's size and creates the vertex array and two streaming buffers. drawQuad is the
 * single drawing step: draw uses it to render a source texture into a throwaway framebuffer and
 * read the result back as top-first BGRA rows, and callers use it directly into their own bound
 * framebuffer. The GL names live in the pipeline's members until release() or the context's
 * aboutToBeDestroyed signal zeroes them. A context must be current before the pipeline is built;
 * GlOffscreenContext supplies one for headless use.
 */
#include "gl_pipeline.h"

#include "kit/core.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#ifndef SORVEL_INSTALLED_SHADER_DIR
// Last folder displayShaderFile tries, after the executable-relative one; a build may predefine
// it.
#define SORVEL_INSTALLED_SHADER_DIR "/usr/local/share/sorvel/shaders"
#endif

namespace sorvel::kit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoGpu = "An OpenGL 3.3 capable GPU is required to display images.";
constexpr const char* kNoShader = "The image shader is missing from the application bundle.";
constexpr const char* kNoTarget = "Could not create an offscreen GPU image.";
constexpr const char* kNoRender = "Could not render an offscreen image.";
constexpr const char* kShaderName = "display.glsl";

// The block's binding point and the source texture's unit, fixed by the
// shader's contract.
constexpr GLuint kUniformBinding = 0;
constexpr GLint kSourceUnit = 0;

// Accepts desktop GL only: an ES context fails whatever its version, 4.1 passes on major > 3, and
// 3.2 fails on the minor check.
bool isUsable(const QOpenGLContext* context) {
    if (context == nullptr || context->isOpenGLES()) return false;
    const QSurfaceFormat format = context->format();
    return format.majorVersion() > 3 || (format.majorVersion() == 3 && format.minorVersion() >= 3);
}

// The error_code overload makes a missing or unreadable path count as absent instead of throwing
// filesystem_error.
bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Binary mode passes the file's bytes, line endings included, to the compiler unchanged.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw CoreError(std::string("Could not read the image shader: ") + std::strerror(errno));
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw CoreError("Could not read the image shader: read error");
    return text;
}

// Info logs count a terminating NUL in their length and often end in a newline; stripping trailing
// NUL, newline, CR and space keeps the thrown messages tidy.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

std::string shaderLog(QOpenGLFunctions_3_3_Core* gl, GLuint shader) {
    GLint length = 0;
    gl->glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // At least one byte, so data() is writable even when the driver reports length 0; such a log
    // trims to an empty string.
    std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
    gl->glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
    return trimmed(log);
}

std::string programLog(QOpenGLFunctions_3_3_Core* gl, GLuint program) {
    GLint length = 0;
    gl->glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
    gl->glGetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
    return trimmed(log);
}

// One stage: the file is shared by both, the stage is chosen by a define.
// "#line 1 1" numbers the file's own lines from 1 in the compiler's log
// (string 1 = the resource; the two-line preamble is string 0).
GLuint compileStage(QOpenGLFunctions_3_3_Core* gl, GLenum type, const char* define, const std::string& text) {
    // #version must be the first directive the compiler sees, so it leads the preamble, ahead of
    // the stage define.
    const std::string preamble = std::string("#version 330 core\n#define ") + define + "\n#line 1 1\n";
    const char* strings[] = {preamble.c_str(), text.c_str()};
    const GLint lengths[] = {static_cast<GLint>(preamble.size()), static_cast<GLint>(text.size())};
    const GLuint shader = gl->glCreateShader(type);
    // glCreateShader returns 0 when it fails, reported as the missing-GPU error.
    if (shader == 0) throw CoreError(kNoGpu);
    gl->glShaderSource(shader, 2, strings, lengths);
    gl->glCompileShader(shader);
    GLint ok = GL_FALSE;
    gl->glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // A failing shader is deleted before the throw, so the caller holds a shader name only on
    // success.
    if (ok != GL_TRUE) {
        const std::string log = shaderLog(gl, shader);
        gl->glDeleteShader(shader);
        throw CoreError(std::string("Could not compile the image shader (") +
                        (type == GL_VERTEX_SHADER ? "vertex" : "fragment") + " stage): " + log);
    }
    return shader;
}

// Errors left over by earlier GL work must not be blamed on this call.
void clearErrors(QOpenGLFunctions_3_3_Core* gl) {
    // glGetError reports one error per call, so this drains the queue; the 16-read bound ends the
    // loop even if GL_NO_ERROR never comes back.
    for (int i = 0; i < 16 && gl->glGetError() != GL_NO_ERROR; ++i) {
    }
}

// The objects of one offscreen render, deleted on every path.
struct OffscreenObjects {
    // Not owned; the context it belongs to must still be current when the destructor runs.
    QOpenGLFunctions_3_3_Core* gl;
    GLuint texture = 0, renderbuffer = 0, framebuffer = 0;
    // Each name still 0 is skipped, so a failure part-way through draw frees only what was already
    // generated.
    ~OffscreenObjects() {
        if (framebuffer != 0) gl->glDeleteFramebuffers(1, &framebuffer);
        if (renderbuffer != 0) gl->glDeleteRenderbuffers(1, &renderbuffer);
        if (texture != 0) gl->glDeleteTextures(1, &texture);
    }
};

// The caller's framebuffer bindings and viewport, put back on every path so
// that an offscreen render inside a widget's paintGL leaves it intact.
struct SavedTarget {
    QOpenGLFunctions_3_3_Core* gl;
    GLint drawFramebuffer = 0, readFramebuffer = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    // Captures the bindings at construction; the destructor rebinds them even if the offscreen
    // framebuffer was deleted while bound.
    explicit SavedTarget(QOpenGLFunctions_3_3_Core* functions) : gl(functions) {
        gl->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
        gl->glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
        gl->glGetIntegerv(GL_VIEWPORT, viewport);
    }
    ~SavedTarget() {
        gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer));
        gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
        gl->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    }
};

}  // namespace

// Only API, version and profile are requested; depth, stencil and samples keep QSurfaceFormat's
// defaults.
QSurfaceFormat glSurfaceFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    return format;
}

fs::path displayShaderFile() {
    // An empty variable counts as unset; a non-empty one is final, so when the file is absent
    // there no other folder is tried.
    if (const char* dir = std::getenv("SORVEL_SHADER_DIR"); dir != nullptr && *dir != '\0') {
        const fs::path p = fs::path(dir) / kShaderName;
        if (isFile(p)) return p;
        throw CoreError(kNoShader);
    }
    std::error_code ec;
    // On failure ec is set and the search moves on. Example: /opt/sorvel/bin/sorvel gives
    // /opt/sorvel/share/sorvel/shaders/display.glsl.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path p = exe.parent_path().parent_path() / "share" / "sorvel" / "shaders" / kShaderName;
        if (isFile(p)) return p;
    }
    const fs::path installed = fs::path(SORVEL_INSTALLED_SHADER_DIR) / kShaderName;
    if (isFile(installed)) return installed;
    throw CoreError(kNoShader);
}

GlImagePipeline::GlImagePipeline() {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!isUsable(context)) throw CoreError(kNoGpu);
    // The function table is owned by the context and is only borrowed here.
    auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(context);
    if (gl == nullptr || !gl->initializeOpenGLFunctions()) throw CoreError(kNoGpu);
    m_context = context;
    m_gl = gl;

    // Read before the try, so a missing or unreadable file throws before any GL object exists.
    const std::string text = readText(displayShaderFile());
    try {
        clearErrors(gl);
        const GLuint vertex = compileStage(gl, GL_VERTEX_SHADER, "SORVEL_VERTEX_STAGE", text);
        GLuint fragment = 0;
        try {
            fragment = compileStage(gl, GL_FRAGMENT_SHADER, "SORVEL_FRAGMENT_STAGE", text);
        } catch (...) {
            gl->glDeleteShader(vertex);
            throw;
        }
        // Stored in the member before linking, so a link or block-size failure below is cleaned up
        // by release().
        m_program = gl->glCreateProgram();
        gl->glAttachShader(m_program, vertex);
        gl->glAttachShader(m_program, fragment);
        gl->glLinkProgram(m_program);
        // The program keeps what it needs; the stages are flagged for deletion.
        gl->glDetachShader(m_program, vertex);
        gl->glDetachShader(m_program, fragment);
        gl->glDeleteShader(vertex);
        gl->glDeleteShader(fragment);
        GLint linked = GL_FALSE;
        gl->glGetProgramiv(m_program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) throw CoreError("Could not link the image shader: " + programLog(gl, m_program));

        // The host writes the block byte for byte, so its size is part of
        // the contract: a resource declaring anything else is refused.
        const GLuint block = gl->glGetUniformBlockIndex(m_program, "DisplayUniforms");
        GLint blockBytes = 0;
        if (block != GL_INVALID_INDEX)
            gl->glGetActiveUniformBlockiv(m_program, block, GL_UNIFORM_BLOCK_DATA_SIZE, &blockBytes);
        if (block == GL_INVALID_INDEX || blockBytes != static_cast<GLint>(sizeof(DisplayUniforms)))
            throw CoreError("Could not link the image shader: its DisplayUniforms block is not the 64-byte block");
        // Ties the block to the point that drawQuad's glBindBufferBase fills.
        gl->glUniformBlockBinding(m_program, block, kUniformBinding);
        // GLSL 3.30 has no layout(binding = ...): the sampler's unit is set
        // once here and is part of the program's state.
        GLint current = 0;
        // The caller's program is put back, so construction inside a paintGL leaves that state as
        // found.
        gl->glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        gl->glUseProgram(m_program);
        // If "source" is inactive the location is -1, and glUniform1i on -1 is ignored by GL.
        gl->glUniform1i(gl->glGetUniformLocation(m_program, "source"), kSourceUnit);
        gl->glUseProgram(static_cast<GLuint>(current));

        // Core profile draws need a vertex array and a buffer: one small
        // streaming buffer, refilled with each quad's 96 bytes.
        GLint boundArray = 0;
        // The array buffer binding is restored afterwards, while the vertex array is left unbound
        // (0); the attribute layout stays recorded in m_vertexArray.
        gl->glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &boundArray);
        gl->glGenVertexArrays(1, &m_vertexArray);
        gl->glGenBuffers(1, &m_vertexBuffer);
        gl->glBindVertexArray(m_vertexArray);
        gl->glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
        // Attributes 0 and 1 read two floats each from every Vertex, giving the 96-byte buffer for
        // six vertices.
        gl->glBufferData(GL_ARRAY_BUFFER, sizeof(std::array<Vertex, 6>), nullptr, GL_STREAM_DRAW);
        gl->glEnableVertexAttribArray(0);
        gl->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                  reinterpret_cast<const void*>(offsetof(Vertex, position)));
        gl->glEnableVertexAttribArray(1);
        gl->glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                  reinterpret_cast<const void*>(offsetof(Vertex, uv)));
        gl->glBindVertexArray(0);
        gl->glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(boundArray));

        GLint boundUniform = 0;
        gl->glGetIntegerv(GL_UNIFORM_BUFFER_BINDING, &boundUniform);
        gl->glGenBuffers(1, &m_uniformBuffer);
        gl->glBindBuffer(GL_UNIFORM_BUFFER, m_uniformBuffer);
        gl->glBufferData(GL_UNIFORM_BUFFER, sizeof(DisplayUniforms), nullptr, GL_STREAM_DRAW);
        gl->glBindBuffer(GL_UNIFORM_BUFFER, static_cast<GLuint>(boundUniform));

        // One check covers every call since clearErrors at the top; the code is printed as 0x with
        // four hex digits.
        if (const GLenum error = gl->glGetError(); error != GL_NO_ERROR) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(error));
            throw CoreError(std::string("Could not set up the image shader: OpenGL error ") + code);
        }
    } catch (...) {
        release();
        throw;
    }
    // The objects die with the context; forget them so that neither drawing
    // nor the destructor touches a dangling context.
    m_contextGone = QObject::connect(context, &QOpenGLContext::aboutToBeDestroyed, [this] {
        m_context = nullptr;
        m_uniformBuffer = m_vertexBuffer = m_vertexArray = m_program = 0;
    });
}

GlImagePipeline::~GlImagePipeline() {
    QObject::disconnect(m_contextGone);
    // Deleting names while another context, or none, is current would not reach this context's
    // objects, so they are left for the context to free.
    if (m_context != nullptr && QOpenGLContext::currentContext() == m_context) release();
}

// Needs the owning context current. Zeroing every name makes a second call harmless.
void GlImagePipeline::release() {
    if (m_uniformBuffer != 0) m_gl->glDeleteBuffers(1, &m_uniformBuffer);
    if (m_vertexBuffer != 0) m_gl->glDeleteBuffers(1, &m_vertexBuffer);
    if (m_vertexArray != 0) m_gl->glDeleteVertexArrays(1, &m_vertexArray);
    if (m_program != 0) m_gl->glDeleteProgram(m_program);
    m_uniformBuffer = m_vertexBuffer = m_vertexArray = m_program = 0;
}

void GlImagePipeline::drawQuad(GLuint texture, const DisplayUniforms& uniforms, double x, double y, double width,
                               double height, double viewportWidth, double viewportHeight, float u, float v) {
    QOpenGLFunctions_3_3_Core* gl = m_gl;
    // quad returns the six vertices of two triangles for the rectangle and texture extent.
    const std::array<Vertex, 6> vertices = quad(x, y, width, height, viewportWidth, viewportHeight, u, v);

    gl->glUseProgram(m_program);
    gl->glBindVertexArray(m_vertexArray);
    // Orphan, then fill: a quad still being drawn keeps its own bytes and
    // the driver need not wait for it.
    gl->glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    gl->glBufferData(GL_ARRAY_BUFFER, sizeof vertices, nullptr, GL_STREAM_DRAW);
    gl->glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof vertices, vertices.data());
    gl->glBindBuffer(GL_UNIFORM_BUFFER, m_uniformBuffer);
    gl->glBufferData(GL_UNIFORM_BUFFER, sizeof uniforms, nullptr, GL_STREAM_DRAW);
    gl->glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof uniforms, &uniforms);
    // Attaches the freshly filled uniform buffer to the binding point the program's block was tied
    // to.
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, kUniformBinding, m_uniformBuffer);
    // On return the program, array and uniform buffer bindings and unit 0's texture stay as set
    // here; only the vertex array is unbound.
    gl->glActiveTexture(GL_TEXTURE0 + kSourceUnit);
    gl->glBindTexture(GL_TEXTURE_2D, texture);
    // One opaque quad: no blending or depth; its triangles wind clockwise
    // on screen, so culling must be off.
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_DEPTH_TEST);
    gl->glDisable(GL_CULL_FACE);
    gl->glDrawArrays(GL_TRIANGLES, 0, 6);
    gl->glBindVertexArray(0);
}

BgraImage GlImagePipeline::draw(const FloatTexture& source, const DisplayUniforms& uniforms, uint32_t width,
                                uint32_t height, std::array<float, 2> uvMax) {
    checkDrawArguments(source, width, height, uvMax);
    // Refuses once the context has been destroyed (m_context null) or while a different context is
    // current.
    if (m_context == nullptr || QOpenGLContext::currentContext() != m_context) throw CoreError(kNoTarget);
    QOpenGLFunctions_3_3_Core* gl = m_gl;
    clearErrors(gl);

    GLint maxTexture = 0, maxRenderbuffer = 0, maxViewport[2] = {0, 0};
    gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    gl->glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    gl->glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
    // Widening to 64 bits keeps a side above the GLint range from wrapping in the comparison; e.g.
    // 3,000,000,000 against a limit of 16384 fails as it should.
    const auto fits = [](uint32_t side, GLint limit) { return static_cast<int64_t>(side) <= limit; };
    if (!fits(source.width, maxTexture) || !fits(source.height, maxTexture) || !fits(width, maxRenderbuffer) ||
        !fits(height, maxRenderbuffer) || !fits(width, maxViewport[0]) || !fits(height, maxViewport[1]))
        throw CoreError(kNoTarget);

    // Declared before objects, so on return or throw the GL objects are deleted first, then the
    // bindings and viewport restored.
    const SavedTarget saved(gl);
    OffscreenObjects objects{gl};
    const auto w = static_cast<GLsizei>(width), h = static_cast<GLsizei>(height);

    // The source: rows top to bottom in memory become texture rows 0, 1, ...,
    // so texelFetch row 0 is the top, matching uv's top-left origin.
    gl->glGenTextures(1, &objects.texture);
    gl->glActiveTexture(GL_TEXTURE0 + kSourceUnit);
    gl->glBindTexture(GL_TEXTURE_2D, objects.texture);
    // Unpack state is reset so that a caller's pixel unpack buffer or row length cannot
    // reinterpret source.rgba; alignment 4 is met by 16-byte RGBA32F texels.
    gl->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl->glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    gl->glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, static_cast<GLsizei>(source.width),
                     static_cast<GLsizei>(source.height), 0, GL_RGBA, GL_FLOAT, source.rgba.data());
    // One level and nearest filtering make the texture complete, which
    // texelFetch needs; the shader never filters through the sampler.
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);

    // The RGBA8 renderbuffer is where the shader's output is quantised to bytes.
    gl->glGenRenderbuffers(1, &objects.renderbuffer);
    gl->glBindRenderbuffer(GL_RENDERBUFFER, objects.renderbuffer);
    gl->glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    gl->glGenFramebuffers(1, &objects.framebuffer);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, objects.framebuffer);
    gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, objects.renderbuffer);
    // One error check covers texture, renderbuffer and framebuffer creation, so, e.g., failed
    // storage allocation surfaces here.
    if (gl->glGetError() != GL_NO_ERROR ||
        gl->glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        throw CoreError(kNoTarget);

    gl->glViewport(0, 0, w, h);
    // Scissor, sRGB, colour mask and draw buffer are forced so that caller state cannot clip or
    // alter the output; SavedTarget does not restore these.
    gl->glDisable(GL_SCISSOR_TEST);
    gl->glDisable(GL_FRAMEBUFFER_SRGB);  // bytes are written as computed
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glDrawBuffer(GL_COLOR_ATTACHMENT0);
    // Transparent black is what any pixel the quad leaves uncovered reads back as.
    gl->glClearColor(0.f, 0.f, 0.f, 0.f);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    // The rectangle (0, 0, width, height) in a viewport of the same size covers the whole target.
    drawQuad(objects.texture, uniforms, 0, 0, width, height, width, height, uvMax[0], uvMax[1]);

    BgraImage out;
    out.width = width;
    out.height = height;
    out.bgra.resize(static_cast<size_t>(width) * height * 4);
    gl->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Alignment 1 packs rows at exactly width x 4 bytes, matching bgra's size.
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl->glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl->glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    gl->glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    gl->glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl->glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, out.bgra.data());
    if (gl->glGetError() != GL_NO_ERROR) throw CoreError(kNoRender);

    // GL's row 0 is the bottom; the picture's first row is the top.
    const size_t stride = static_cast<size_t>(width) * 4;
    // Swaps row pairs from the outside in; for height 5 it swaps 0 with 4 and 1 with 3, leaving
    // row 2 in place.
    for (uint32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(out.bgra.begin() + static_cast<std::ptrdiff_t>(top * stride),
                         out.bgra.begin() + static_cast<std::ptrdiff_t>((top + 1) * stride),
                         out.bgra.begin() + static_cast<std::ptrdiff_t>(bottom * stride));
    return out;
}

GlOffscreenContext::GlOffscreenContext() {
    // With no QGuiApplication no surface can be made, so this is reported as the missing-GPU
    // error.
    if (QGuiApplication::instance() == nullptr) throw CoreError(kNoGpu);
    const QSurfaceFormat format = glSurfaceFormat();
    m_surface = std::make_unique<QOffscreenSurface>();
    m_surface->setFormat(format);
    m_surface->create();
    if (!m_surface->isValid()) throw CoreError(kNoGpu);
    m_context = std::make_unique<QOpenGLContext>();
    m_context->setFormat(format);
    // isUsable also rejects a context the platform created at a lower version than requested.
    if (!m_context->create() || !isUsable(m_context.get())) throw CoreError(kNoGpu);
    makeCurrent();
}

GlOffscreenContext::~GlOffscreenContext() {
    // Releases only a context that is still current, so a different context made current later on
    // this thread is not detached.
    if (m_context && QOpenGLContext::currentContext() == m_context.get()) m_context->doneCurrent();
}

void GlOffscreenContext::makeCurrent() {
    // Throws the same missing-GPU error as the constructor.
    if (!m_context->makeCurrent(m_surface.get())) throw CoreError(kNoGpu);
}

void GlOffscreenContext::doneCurrent() { m_context->doneCurrent(); }

}  // namespace sorvel::kit
