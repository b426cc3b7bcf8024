// The OpenGL 3.3 back end of the image pipeline: compiles the display shader
// (a text resource read at run time) and draws quads with it, either into a
// new offscreen target (draw/render) or into whatever framebuffer the caller
// has bound (drawQuad, for a QOpenGLWidget's paintGL).
// Thread-safety: tied to the GL context current at creation; use and destroy
// it only where that context is current, one thread at a time.
#pragma once

#include "kit/pipeline.h"

#include <QMetaObject>
#include <QSurfaceFormat>
#include <QtGui/qopengl.h>

#include <filesystem>
#include <memory>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFunctions_3_3_Core;

namespace sorvel::kit {

// OpenGL 3.3 core profile. Applications hand it to
// QSurfaceFormat::setDefaultFormat before constructing their QGuiApplication,
// so that every QOpenGLWidget gets a context the pipeline can use.
QSurfaceFormat glSurfaceFormat();

// The display shader file. Looked for, in order: in $SORVEL_SHADER_DIR when
// that is set (then nowhere else, so a test or a developer can point at a
// working copy), in <folder of the executable>/../share/sorvel/shaders (the
// build tree and relocated installs), in the installed data folder. Throws
// CoreError "The image shader is missing from the application bundle.".
std::filesystem::path displayShaderFile();

class GlImagePipeline final : public ImagePipeline {
public:
    // Needs a current context of OpenGL 3.3 or later (desktop GL). Throws
    // CoreError: no such context; shader missing, unreadable, not compiling
    // or not linking (with the compiler's log).
    GlImagePipeline();
    // Frees the GL objects when the creating context is current; otherwise
    // they go with the context. A pipeline whose context was destroyed first
    // refuses to draw.
    ~GlImagePipeline() override;
    GlImagePipeline(const GlImagePipeline&) = delete;
    GlImagePipeline& operator=(const GlImagePipeline&) = delete;

    // Uploads `source` as an RGBA32F texture, draws it into a new RGBA8
    // framebuffer object of width x height and reads it back as BGRA, rows
    // top to bottom. The caller's framebuffer bindings and viewport are
    // restored. Throws CoreError.
    BgraImage draw(const FloatTexture& source, const DisplayUniforms& uniforms, uint32_t width,
                   uint32_t height, std::array<float, 2> uvMax) override;

    // Draws one quad with the display shader into the bound draw framebuffer:
    // the rectangle (x, y, width, height) in view units (y downwards) of a
    // viewport of viewportWidth x viewportHeight, whose glViewport the caller
    // has set; texture extent (u, v). `texture` is a 2-D texture (RGBA32F
    // tile or 8-bit frame), bound to unit 0 here; it must be complete for
    // texelFetch (no mipmaps expected: GL_NEAREST or GL_LINEAR min filter, or
    // GL_TEXTURE_MAX_LEVEL 0). Blending, depth test and face culling are
    // switched off. No error check: the caller checks glGetError as it likes.
    void drawQuad(GLuint texture, const DisplayUniforms& uniforms, double x, double y, double width,
                  double height, double viewportWidth, double viewportHeight, float u, float v);

    QOpenGLContext* context() const { return m_context; }
    QOpenGLFunctions_3_3_Core* functions() const { return m_gl; }

private:
    void release();

    QOpenGLContext* m_context = nullptr;        // null once the context is gone
    QOpenGLFunctions_3_3_Core* m_gl = nullptr;  // owned by the context
    QMetaObject::Connection m_contextGone;
    GLuint m_program = 0;
    GLuint m_vertexArray = 0;
    GLuint m_vertexBuffer = 0;   // 96 bytes, refilled for every quad
    GLuint m_uniformBuffer = 0;  // 64 bytes, refilled for every quad
};

// A context of its own for headless renders and tests: an OpenGL 3.3 core
// context on an offscreen surface, current after construction. Needs a
// QGuiApplication and must live on its thread; under X11 that means the xcb
// platform (Qt's "offscreen" platform has no OpenGL without a display).
class GlOffscreenContext {
public:
    // Throws CoreError "An OpenGL 3.3 capable GPU is required to display images.".
    GlOffscreenContext();
    ~GlOffscreenContext();
    GlOffscreenContext(const GlOffscreenContext&) = delete;
    GlOffscreenContext& operator=(const GlOffscreenContext&) = delete;

    // Throws CoreError like the constructor.
    void makeCurrent();
    void doneCurrent();
    QOpenGLContext* context() const { return m_context.get(); }

private:
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<QOpenGLContext> m_context;
};

}  // namespace sorvel::kit
