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
    // A move alone is settled by the next paint: it shifts the frame when
    // it can, else repaints it.
    const bool sameView = m_geometry && m_geometry->scale == geometry.scale &&
                          m_geometry->level == geometry.level && m_stretch == stretch &&
                          m_linked == linked;
    const bool same = sameView && m_geometry->scroll == geometry.scroll &&
                      m_geometry->imageOrigin == geometry.imageOrigin;
    if (!sameView) m_frameDirty = true;
    if (!same) m_sharpReported = false;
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
    deleteFrames();
    m_pipeline.reset();
    m_frameDirty = true;
    doneCurrent();
}

void TileRenderer::resizeGL(int, int) { m_frameDirty = true; }

void TileRenderer::deleteFrames() {
    QOpenGLFunctions_3_3_Core* gl = m_pipeline->functions();
    for (GLuint* buffer : {&m_frameBuffer, &m_spareBuffer})
        if (*buffer) gl->glDeleteFramebuffers(1, buffer);
    for (GLuint* texture : {&m_frameTexture, &m_spareTexture})
        if (*texture) gl->glDeleteTextures(1, texture);
    m_frameBuffer = m_frameTexture = m_spareBuffer = m_spareTexture = 0;
    m_frameWidth = m_frameHeight = 0;
}

bool TileRenderer::makeTarget(int width, int height, GLuint& buffer, GLuint& texture) {
    QOpenGLFunctions_3_3_Core* gl = m_pipeline->functions();
    while (gl->glGetError() != GL_NO_ERROR) {
    }
    gl->glGenTextures(1, &texture);
    gl->glBindTexture(GL_TEXTURE_2D, texture);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    gl->glGenFramebuffers(1, &buffer);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, buffer);
    gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const bool ok = gl->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
                    gl->glGetError() == GL_NO_ERROR;
    gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    if (!ok) {
        gl->glDeleteFramebuffers(1, &buffer);
        gl->glDeleteTextures(1, &texture);
        buffer = texture = 0;
    }
    return ok;
}

bool TileRenderer::ensureFrame(int width, int height) {
    if (m_frameBuffer && width == m_frameWidth && height == m_frameHeight) return true;
    deleteFrames();
    m_frameDirty = true;
    if (!makeTarget(width, height, m_frameBuffer, m_frameTexture)) return false;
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

bool TileRenderer::rangeCovered(const TileRange& range) const {
    if (range.empty() || !m_image) return false;
    for (uint64_t y = range.y0; y < range.y1; y += kTileEdge)
        for (uint64_t x = range.x0; x < range.x1; x += kTileEdge)
            if (!m_book.isLoaded({uint32_t(x), uint32_t(y), m_geometry->level})) return false;
    return true;
}

bool TileRenderer::shiftFrame(int dx, int dy, int fw, int fh, double dpr) {
    if (!m_spareBuffer && !makeTarget(fw, fh, m_spareBuffer, m_spareTexture)) return false;
    QOpenGLFunctions_3_3_Core* gl = m_pipeline->functions();
    // dx, dy: how far the picture moves in the frame's own (GL) pixels.
    const int x0 = std::max(0, -dx), x1 = std::min(fw, fw - dx);
    const int y0 = std::max(0, -dy), y1 = std::min(fh, fh - dy);
    gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, m_frameBuffer);
    gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_spareBuffer);
    gl->glBlitFramebuffer(x0, y0, x1, y1, x0 + dx, y0 + dy, x1 + dx, y1 + dy, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
    ++m_shifts;
    std::swap(m_frameBuffer, m_spareBuffer);
    std::swap(m_frameTexture, m_spareTexture);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_frameBuffer);

    const std::optional<TileRange> range = currentRange(m_viewWidth, m_viewHeight);
    if (range) m_book.keepPainted(*range, m_geometry->level);
    const bool overview = range && !rangeCovered(*range);
    // The uncovered column spans the frame's height; the uncovered row
    // leaves that column out, so no pixel is painted twice.
    const int cx = dx > 0 ? 0 : fw + dx, cw = std::abs(dx);
    const int rx = dx > 0 ? dx : 0, rw = fw - std::abs(dx);
    const int ry = dy > 0 ? 0 : fh + dy, rh = std::abs(dy);
    gl->glEnable(GL_SCISSOR_TEST);
    if (cw > 0) paintStrip(cx, 0, cw, fh, dpr, overview);
    if (rh > 0 && rw > 0) paintStrip(rx, ry, rw, rh, dpr, overview);
    gl->glDisable(GL_SCISSOR_TEST);
    return true;
}

void TileRenderer::paintStrip(int x, int y, int width, int height, double dpr, bool overview) {
    QOpenGLFunctions_3_3_Core* gl = m_pipeline->functions();
    gl->glScissor(x, y, width, height);
    gl->glClearColor(kClearRed, kClearGreen, kClearBlue, 1.f);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    if (!m_info || !m_geometry || m_geometry->imageOrigin.size() < 2 ||
        m_geometry->scroll.size() < 2)
        return;
    const ViewGeometry& g = *m_geometry;
    const ImageInfo& info = *m_info;
    const double ox = g.imageOrigin[0] - g.scroll[0], oy = g.imageOrigin[1] - g.scroll[1];
    const double vw = m_viewWidth, vh = m_viewHeight;
    const double zoom = g.state.zoom;
    // The same quads, in the same order, as a full repaint draws; the
    // scissor keeps them to the strip.
    if (overview && ensureTexture(m_overview)) {
        if (!m_overviewKeepsHost) m_overview.upload.reset();
        const DisplayUniforms u =
            makeUniforms(info.display, m_stretch, m_linked, m_overviewLevel == 0 && zoom >= 1);
        const TileQuad q = overviewQuad(m_overviewLevel, m_overview.width, m_overview.height, ox,
                                        oy, g.scale, info.width, info.height);
        m_pipeline->drawQuad(m_overview.texture, u, q.x, q.y, q.width, q.height, vw, vh, q.u, q.v);
    }
    if (!m_image) return;
    // The strip in viewport units, top-down.
    const double sx = x / dpr, sy = (m_frameHeight - y - height) / dpr;
    const TileRange range = visibleTiles(ox - sx, oy - sy, g.scale, g.level, width / dpr,
                                         height / dpr, info.width, info.height);
    const DisplayUniforms u = makeUniforms(info.display, m_stretch, m_linked, zoom >= 1);
    for (uint64_t ty = range.y0; ty < range.y1; ty += kTileEdge)
        for (uint64_t tx = range.x0; tx < range.x1; tx += kTileEdge) {
            const TileKey key{uint32_t(tx), uint32_t(ty), g.level};
            // Tiles not on the frame yet are painted whole by the pass
            // that follows.
            if (!m_book.isPainted(key)) continue;
            auto it = m_textures.find(key);
            if (it == m_textures.end() || !it->second.texture) {
                m_book.forgetPainted(key);
                continue;
            }
            const Texture& t = it->second;
            const TileQuad q =
                tileQuad(key, t.width, t.height, ox, oy, g.scale, info.width, info.height);
            m_pipeline->drawQuad(t.texture, u, q.x, q.y, q.width, q.height, vw, vh, q.u, q.v);
        }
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
    if (redraw && (m_readyPending || !rangeCovered(*range)) && ensureTexture(m_overview)) {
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
    std::optional<std::array<double, 2>> origin;
    if (m_geometry && m_geometry->imageOrigin.size() >= 2 && m_geometry->scroll.size() >= 2)
        origin = {{m_geometry->imageOrigin[0] - m_geometry->scroll[0],
                   m_geometry->imageOrigin[1] - m_geometry->scroll[1]}};
    m_viewWidth = w;
    m_viewHeight = h;
    bool redraw = m_frameDirty;
    if (!redraw && origin != m_frameOrigin) {
        // A move by whole device pixels within the frame keeps what is
        // still in view; anything else is painted anew.
        redraw = true;
        // Only where every level pixel covers a whole number of device
        // pixels, sampled nearest: there a shifted frame equals a repaint
        // bit for bit. Elsewhere filtering weights depend on the rounding
        // of each quad's position and may differ by a step.
        const double pixels =
            m_geometry
                ? m_geometry->scale * dpr * std::ldexp(1.0, int(std::min(m_geometry->level, 31u)))
                : 0;
        // A pixel centre on a level pixel's edge (an origin half a pixel
        // off) is a tie that the rounding of the quad decides.
        const auto clearOfTies = [&](double o) {
            const double f = o * dpr - std::floor(o * dpr);
            return std::abs(f - 0.5) > 1.0 / 64;
        };
        const bool exact = m_geometry && m_geometry->state.zoom >= 1 && pixels >= 1 &&
                           std::abs(pixels - std::round(pixels)) < 1e-9 && origin &&
                           clearOfTies((*origin)[0]) && clearOfTies((*origin)[1]);
        if (exact && origin && m_frameOrigin && dpr == m_frameRatio) {
            // The origin is an image offset minus a scroll position: a
            // whole-pixel move may carry rounding far below what a
            // rasteriser resolves.
            const double dx = ((*origin)[0] - (*m_frameOrigin)[0]) * dpr;
            const double dy = ((*origin)[1] - (*m_frameOrigin)[1]) * dpr;
            const double rx = std::round(dx), ry = std::round(dy);
            if (std::abs(dx - rx) < 1e-6 && std::abs(dy - ry) < 1e-6 && std::abs(rx) < fw &&
                std::abs(ry) < fh)
                redraw = !shiftFrame(int(rx), -int(ry), fw, fh, dpr);
        }
    }
    m_frameOrigin = origin;
    m_frameRatio = dpr;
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
