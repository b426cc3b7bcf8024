#include "tile_renderer.h"

#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <cmath>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <exception>

#include "kit/stretch.h"

namespace sorvel::kit {

namespace {

constexpr float kClearRed = 0.16f, kClearGreen = 0.16f, kClearBlue = 0.17f;
constexpr const char* kTileAllocation = "The GPU could not allocate an image tile.";
constexpr const char* kCanvasAllocation = "The GPU could not allocate the display canvas.";

FloatTexture loadWithImage(const AstroImage& image, uint32_t x, uint32_t y, uint32_t edge,
                           uint32_t level) {
    return image.tile(x, y, edge, level);
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Could not read this image tile.";
    }
}

}  // namespace

TileRenderer::TileRenderer(QWidget* parent, const std::string& workerLabel)
    : QOpenGLWidget(parent),
      m_loader(loadWithImage),
      m_worker(std::make_unique<SerialQueue>(workerLabel)) {
    // The widget paints only on request; the persistent frame holds the
    // picture between requests.
    setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);
}

TileRenderer::~TileRenderer() {
    m_generation->deactivate();
    // Queued jobs now return at once; a load already inside the core is
    // waited for. Results travelling to this object are dropped with it.
    m_worker.reset();
    releaseGl();
    // The base class destroys the context after this body: its signal must
    // not reach a renderer that is gone.
    disconnect(m_contextGone);
}

void TileRenderer::report(const std::string& message) {
    if (onError) onError(message);
}

void TileRenderer::setImage(AstroImagePtr image, ImagePreviewPtr preview) {
    std::optional<std::string> sourceId;
    if (preview)
        sourceId = preview->id();
    else if (image)
        sourceId = image->id();
    if (sourceId == m_sourceId) {
        m_image = std::move(image);
        m_sharpReported = false;
        QWidget::update();
        return;
    }
    m_generation->deactivate();
    m_generation = std::make_shared<RenderGeneration>();
    m_sourceId = sourceId;
    m_image = std::move(image);
    m_info.reset();
    if (preview)
        m_info = preview->info();
    else if (m_image)
        m_info = m_image->info();
    m_book.reset();
    for (auto& [key, texture] : m_textures) dropTexture(texture);
    m_textures.clear();
    dropTexture(m_overview);
    m_frameDirty = true;
    m_sharpReported = false;
    m_requests = 0;
    if (!m_info) {
        QWidget::update();
        return;
    }
    m_overviewLevel = preview ? preview->level() : overviewLevel(m_info->width, m_info->height);
    startOverview(std::move(preview), m_overviewLevel);
}

void TileRenderer::setOverview(std::shared_ptr<const FloatTexture> texture, bool fromPreview) {
    dropTexture(m_overview);
    m_overview.width = texture->width;
    m_overview.height = texture->height;
    m_overview.upload = std::move(texture);
    m_overviewKeepsHost = fromPreview;
    m_readyPending = true;
    m_frameDirty = true;
    QWidget::update();
}

void TileRenderer::startOverview(ImagePreviewPtr preview, uint32_t level) {
    if (preview) {
        // The preview's pixels are at hand: shown with the next frame, not
        // behind a tile load of the previous image still on the worker. The
        // texture shares them (no copy) for as long as the preview lives.
        setOverview(std::shared_ptr<const FloatTexture>(preview, &preview->texture()), true);
        return;
    }
    if (!m_image) return;
    auto generation = m_generation;
    AstroImagePtr image = m_image;
    TileLoader loader = m_loader;
    m_worker->post([this, generation, image, level, loader] {
        if (!generation->isActive()) return;
        std::shared_ptr<const FloatTexture> texture;
        std::string failure;
        try {
            texture =
                std::make_shared<const FloatTexture>(loader(*image, 0, 0, kOverviewEdge, level));
        } catch (...) {
            failure = describe(std::current_exception());
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation, texture, failure] {
                if (!generation->isActive()) return;
                if (texture)
                    setOverview(texture, false);
                else
                    report(failure);
            },
            Qt::QueuedConnection);
    });
}

void TileRenderer::startTile(const TileKey& key) {
    ++m_requests;
    auto generation = m_generation;
    AstroImagePtr image = m_image;
    TileLoader loader = m_loader;
    m_worker->post([this, generation, image, key, loader] {
        if (!generation->isActive()) return;
        std::shared_ptr<const FloatTexture> texture;
        std::string failure;
        try {
            texture = std::make_shared<const FloatTexture>(
                loader(*image, key.x, key.y, kTileEdge, key.level));
        } catch (...) {
            failure = describe(std::current_exception());
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation, key, texture, failure] {
                if (texture)
                    tileArrived(generation, key, texture);
                else
                    tileFailed(generation, key, failure);
            },
            Qt::QueuedConnection);
    });
}

void TileRenderer::tileArrived(const std::shared_ptr<RenderGeneration>& generation,
                               const TileKey& key, std::shared_ptr<const FloatTexture> texture) {
    if (!generation->isActive()) return;
    if (texture->width == 0 || texture->height == 0 ||
        texture->rgba.size() < size_t(texture->width) * texture->height * 4) {
        tileFailed(generation, key, "Could not read this image tile.");
        return;
    }
    Texture& slot = m_textures[key];
    dropTexture(slot);
    slot.upload = std::move(texture);
    slot.width = slot.upload->width;
    slot.height = slot.upload->height;
    for (const TileKey& gone : m_book.arrived(key, size_t(slot.width) * slot.height * 16)) {
        auto it = m_textures.find(gone);
        if (it == m_textures.end()) continue;
        dropTexture(it->second);
        m_textures.erase(it);
    }
    QWidget::update();
}

void TileRenderer::tileFailed(const std::shared_ptr<RenderGeneration>& generation,
                              const TileKey& key, const std::string& message) {
    if (!generation->isActive()) return;
    m_book.failedLoad(key);
    QWidget::update();  // the picture may now count as complete
    report(message);
}

void TileRenderer::update(const ViewGeometry& geometry, bool stretch, bool linked) {
    const bool same = m_geometry && m_geometry->scale == geometry.scale &&
                      m_geometry->scroll == geometry.scroll &&
                      m_geometry->imageOrigin == geometry.imageOrigin && m_stretch == stretch &&
                      m_linked == linked;
    if (!same) {
        m_frameDirty = true;
        m_sharpReported = false;
    }
    m_geometry = geometry;
    m_stretch = stretch;
    m_linked = linked;
    QWidget::update();
}

void TileRenderer::releaseTiles() {
    for (const TileKey& key : m_book.releaseLoaded()) {
        auto it = m_textures.find(key);
        if (it == m_textures.end()) continue;
        dropTexture(it->second);
        m_textures.erase(it);
    }
    QWidget::update();
}

void TileRenderer::releaseFreedMemory() {
#ifdef __GLIBC__
    // Tile pixels pass through 1 MiB buffers allocated on the worker and
    // freed here after upload; glibc keeps such freed blocks in its arenas
    // (its mmap threshold rises past them), which held about 150 MiB of a
    // 61-megapixel frame panned corner to corner. Handing them back once the
    // picture is sharp costs one arena walk.
    if (m_freedSinceTrim) malloc_trim(0);
#endif
    m_freedSinceTrim = false;
}

void TileRenderer::dropTexture(Texture& t) {
    if (t.texture) m_deadTextures.push_back(t.texture);
    t = Texture{};
}

void TileRenderer::flushDeletions() {
    if (m_deadTextures.empty() || !m_pipeline) return;
    m_pipeline->functions()->glDeleteTextures(static_cast<GLsizei>(m_deadTextures.size()),
                                              m_deadTextures.data());
    m_deadTextures.clear();
}

bool TileRenderer::ensureTexture(Texture& t) {
    if (t.texture) return true;
    if (!t.upload || !m_pipeline) return false;
    QOpenGLFunctions_3_3_Core* gl = m_pipeline->functions();
    while (gl->glGetError() != GL_NO_ERROR) {
    }
    GLuint id = 0;
    gl->glGenTextures(1, &id);
    gl->glActiveTexture(GL_TEXTURE0);
    gl->glBindTexture(GL_TEXTURE_2D, id);
    gl->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl->glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    gl->glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    // Row 0 of the texture is the tile's top row, as texture coordinates
    // with their origin at the top-left expect.
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, static_cast<GLsizei>(t.width),
                     static_cast<GLsizei>(t.height), 0, GL_RGBA, GL_FLOAT, t.upload->rgba.data());
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (gl->glGetError() != GL_NO_ERROR) {
        gl->glDeleteTextures(1, &id);
        return false;
    }
    t.texture = id;
    return true;
}

void TileRenderer::initializeGL() {
    m_glFailed = false;
    try {
        m_pipeline = std::make_unique<GlImagePipeline>();
    } catch (const std::exception& e) {
        m_glFailed = true;
        // Reported from the event loop, once the owner has set its callbacks.
        const std::string message = e.what();
        QMetaObject::invokeMethod(
            this, [this, message] { report(message); }, Qt::QueuedConnection);
        return;
    }
    // The context goes away when the widget moves to another window (and is
    // made anew, with initializeGL again) or is destroyed.
    disconnect(m_contextGone);
    m_contextGone =
        connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { releaseGl(); });
    m_frameDirty = true;
}

void TileRenderer::releaseGl() {
    if (!m_pipeline) return;
    makeCurrent();
    for (auto& [key, texture] : m_textures) dropTexture(texture);
    // Tiles live only as textures: without them they are loaded again.
    m_textures.clear();
    m_book.releaseLoaded();
    m_book.clearPainted();
    if (m_overview.texture) {
        m_deadTextures.push_back(m_overview.texture);
        m_overview.texture = 0;
        if (!m_overviewKeepsHost) m_overview = Texture{};
    }
    flushDeletions();
    QOpenGLFunctions_3_3_Core* gl = m_pipeline->functions();
    if (m_frameBuffer) gl->glDeleteFramebuffers(1, &m_frameBuffer);
    if (m_frameTexture) gl->glDeleteTextures(1, &m_frameTexture);
    m_frameBuffer = m_frameTexture = 0;
    m_frameWidth = m_frameHeight = 0;
    m_pipeline.reset();
    m_frameDirty = true;
    doneCurrent();
}

void TileRenderer::resizeGL(int, int) { m_frameDirty = true; }

bool TileRenderer::ensureFrame(int width, int height) {
    if (m_frameBuffer && width == m_frameWidth && height == m_frameHeight) return true;
    QOpenGLFunctions_3_3_Core* gl = m_pipeline->functions();
    if (m_frameBuffer) gl->glDeleteFramebuffers(1, &m_frameBuffer);
    if (m_frameTexture) gl->glDeleteTextures(1, &m_frameTexture);
    m_frameBuffer = m_frameTexture = 0;
    m_frameDirty = true;
    while (gl->glGetError() != GL_NO_ERROR) {
    }
    gl->glGenTextures(1, &m_frameTexture);
    gl->glBindTexture(GL_TEXTURE_2D, m_frameTexture);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    gl->glGenFramebuffers(1, &m_frameBuffer);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_frameBuffer);
    gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_frameTexture,
                               0);
    const bool ok = gl->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
                    gl->glGetError() == GL_NO_ERROR;
    gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    if (!ok) {
        gl->glDeleteFramebuffers(1, &m_frameBuffer);
        gl->glDeleteTextures(1, &m_frameTexture);
        m_frameBuffer = m_frameTexture = 0;
        return false;
    }
    m_frameWidth = width;
    m_frameHeight = height;
    return true;
}

std::optional<TileRange> TileRenderer::currentRange(double viewportWidth,
                                                    double viewportHeight) const {
    if (!m_info || !m_geometry || m_geometry->imageOrigin.size() < 2 ||
        m_geometry->scroll.size() < 2)
        return std::nullopt;
    const double ox = m_geometry->imageOrigin[0] - m_geometry->scroll[0];
    const double oy = m_geometry->imageOrigin[1] - m_geometry->scroll[1];
    return visibleTiles(ox, oy, m_geometry->scale, m_geometry->level, viewportWidth, viewportHeight,
                        m_info->width, m_info->height);
}

void TileRenderer::encodeImage(double viewportWidth, double viewportHeight, bool redraw) {
    if (redraw) m_book.clearPainted();
    const std::optional<TileRange> range = currentRange(viewportWidth, viewportHeight);
    if (!range) return;
    const ViewGeometry& g = *m_geometry;
    const ImageInfo& info = *m_info;
    const double ox = g.imageOrigin[0] - g.scroll[0], oy = g.imageOrigin[1] - g.scroll[1];
    const double zoom = g.state.zoom;

    // The overview only fills what tiles do not cover yet: when every
    // visible tile is at hand it would be painted over entirely, and on a
    // software rasteriser a full-window quad is a large part of a frame.
    const auto covered = [&] {
        if (range->empty() || !m_image) return false;
        for (uint64_t y = range->y0; y < range->y1; y += kTileEdge)
            for (uint64_t x = range->x0; x < range->x1; x += kTileEdge)
                if (!m_book.isLoaded({uint32_t(x), uint32_t(y), g.level})) return false;
        return true;
    };
    if (redraw && (m_readyPending || !covered()) && ensureTexture(m_overview)) {
        if (!m_overviewKeepsHost) m_overview.upload.reset();
        const DisplayUniforms u =
            makeUniforms(info.display, m_stretch, m_linked, m_overviewLevel == 0 && zoom >= 1);
        const TileQuad q = overviewQuad(m_overviewLevel, m_overview.width, m_overview.height, ox,
                                        oy, g.scale, info.width, info.height);
        m_pipeline->drawQuad(m_overview.texture, u, q.x, q.y, q.width, q.height, viewportWidth,
                             viewportHeight, q.u, q.v);
        if (m_readyPending) {
            m_readyPending = false;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (onReady) onReady();
                },
                Qt::QueuedConnection);
        }
    }
    if (range->empty() || !m_image) return;

    const DisplayUniforms u = makeUniforms(info.display, m_stretch, m_linked, zoom >= 1);
    const TileBook::Pass pass = m_book.plan(*range, g.level);
    std::vector<TileKey> broken;
    for (const TileKey& key : pass.draw) {
        auto it = m_textures.find(key);
        if (it == m_textures.end()) continue;
        Texture& t = it->second;
        if (!ensureTexture(t)) {
            broken.push_back(key);
            continue;
        }
        t.upload.reset();  // the texture holds the pixels now
        m_freedSinceTrim = true;
        const TileQuad q =
            tileQuad(key, t.width, t.height, ox, oy, g.scale, info.width, info.height);
        m_pipeline->drawQuad(t.texture, u, q.x, q.y, q.width, q.height, viewportWidth,
                             viewportHeight, q.u, q.v);
    }
    for (const TileKey& key : broken) {
        dropTexture(m_textures[key]);
        m_textures.erase(key);
        m_book.failedLoad(key);
    }
    if (!broken.empty()) {
        // The overview may have been left out for them: repaint with it.
        m_frameDirty = true;
        QWidget::update();
        report(kTileAllocation);
    }
    for (const TileKey& key : pass.request) startTile(key);
}

void TileRenderer::paintGL() {
    const int w = width(), h = height();
    if (w <= 0 || h <= 0 || !m_pipeline) return;
    QOpenGLFunctions_3_3_Core* gl = m_pipeline->functions();
    flushDeletions();
    const qreal dpr = devicePixelRatioF();
    const int fw = std::max(1, int(std::lround(w * dpr))),
              fh = std::max(1, int(std::lround(h * dpr)));
    if (!ensureFrame(fw, fh)) {
        report(kCanvasAllocation);
        return;
    }
    // Pass 1: the persistent frame, cleared and repainted only when dirty.
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_frameBuffer);
    gl->glViewport(0, 0, fw, fh);
    const bool redraw = m_frameDirty;
    if (redraw) {
        gl->glClearColor(kClearRed, kClearGreen, kClearBlue, 1.f);
        gl->glClear(GL_COLOR_BUFFER_BIT);
    }
    m_frameDirty = false;
    encodeImage(w, h, redraw);

    // Pass 2: one full-window copy. Both framebuffers keep GL's row order,
    // so a blit copies pixel for pixel; it does what a quad with the identity
    // parameters would, without running the display shader over every pixel.
    gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, m_frameBuffer);
    gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
    gl->glBlitFramebuffer(0, 0, fw, fh, 0, 0, fw, fh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());

    if (!m_sharpReported && m_image) {
        const std::optional<TileRange> range = currentRange(w, h);
        if (range && !range->empty() && m_book.complete(*range, m_geometry->level)) {
            m_sharpReported = true;
            releaseFreedMemory();
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (onSharp) onSharp();
                },
                Qt::QueuedConnection);
        }
    }
}

BgraImage TileRenderer::renderTileSnapshot(const AstroImage& image, uint32_t x, uint32_t y,
                                           uint32_t edge, uint32_t level, bool stretch,
                                           bool linked) {
    const FloatTexture tile = m_loader(image, x, y, edge, level);
    if (tile.width == 0 || tile.height == 0) throw CoreError("Could not read this image tile.");
    const DisplayUniforms u = makeUniforms(image.info().display, stretch, linked, true);
    if (m_pipeline && context()) {
        makeCurrent();
        struct Done {
            TileRenderer* r;
            ~Done() { r->doneCurrent(); }
        } done{this};
        return m_pipeline->draw(tile, u, tile.width, tile.height, {1.f, 1.f});
    }
    // Not shown yet (no context of its own): a context just for this render.
    GlOffscreenContext offscreen;
    GlImagePipeline pipeline;
    return pipeline.draw(tile, u, tile.width, tile.height, {1.f, 1.f});
}

}  // namespace sorvel::kit
