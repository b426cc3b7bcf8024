// Draws the canvas's image with OpenGL: a low-resolution overview at once,
// then the visible 256-pixel tiles of the geometry's pyramid level, loaded
// on a serial worker and kept within a texture budget (least recently used
// leave first). Tiles are painted once into a persistent frame (a
// framebuffer object) that is cleared and repainted only when the view
// changed; every frame ends with one copy of it to the widget. The display
// stretch is applied by the pipeline's shader while drawing, never baked
// into tiles.
// Thread-safety: a QWidget: main thread only. Background loads only read
// the image and hand FloatTextures back; GL calls happen with the widget's
// context current, and the GL objects die with that context.
#pragma once

#include <QOpenGLWidget>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/canvas/preview_cache.h"
#include "kit/canvas/tile_plan.h"
#include "kit/core.h"
#include "kit/gl/gl_pipeline.h"
#include "kit/serial_queue.h"

namespace sorvel::kit {

// Background jobs capture the generation current when they start; their
// results are applied only while it is still active. Replacing the image or
// destroying the renderer deactivates it.
class RenderGeneration {
public:
    bool isActive() const {
        std::scoped_lock lock(m_lock);
        return m_active;
    }
    void deactivate() {
        std::scoped_lock lock(m_lock);
        m_active = false;
    }

private:
    mutable std::mutex m_lock;
    bool m_active = true;
};

class TileRenderer : public QOpenGLWidget {
    Q_OBJECT
public:
    // Reads a region of a pyramid level; the default is AstroImage::tile.
    // Runs on the worker. Throws CoreError.
    using TileLoader = std::function<FloatTexture(const AstroImage&, uint32_t x, uint32_t y,
                                                  uint32_t edge, uint32_t level)>;

    // `workerLabel` names the loading thread (the application identifier
    // followed by ".tiles").
    explicit TileRenderer(QWidget* parent = nullptr,
                          const std::string& workerLabel = "sorvel.tiles");
    ~TileRenderer() override;

    // A new source (the preview's id, else the image's) resets everything
    // and loads its overview; the same source only takes the image (the
    // full image joining the preview already on screen).
    void setImage(AstroImagePtr image, ImagePreviewPtr preview);
    // The view to draw. The frame is repainted from scratch unless scale,
    // level and the stretch choice are unchanged; a pure scroll by whole
    // device pixels moves the frame and paints only the uncovered strips.
    using QWidget::update;
    void update(const ViewGeometry& geometry, bool stretch, bool linked);

    size_t memoryLimit() const { return m_book.memoryLimit(); }
    // Takes effect when the next tile arrives.
    void setMemoryLimit(size_t bytes) { m_book.setMemoryLimit(bytes); }
    // Drops every tile texture; painted tiles stay on the frame.
    void releaseTiles();

    // Reads one tile and renders it at its own size with the display
    // shader: what the canvas shows for it at zoom 1. Synchronous; throws
    // CoreError.
    BgraImage renderTileSnapshot(const AstroImage& image, uint32_t x, uint32_t y, uint32_t edge,
                                 uint32_t level, bool stretch, bool linked);

    // Failures for the user (tiles, overview, GL); always on the main thread.
    std::function<void(const std::string&)> onError;
    // The overview of a new image is on screen.
    std::function<void()> onReady;
    // Every visible tile of the current view is painted (or failed) and
    // nothing is loading: the picture is sharp. Called after such a frame.
    std::function<void()> onSharp;

    void setTileLoader(TileLoader loader) { m_loader = std::move(loader); }
    const TileBook& book() const { return m_book; }
    bool hasOverview() const { return m_overview.texture != 0 || m_overview.upload != nullptr; }
    // Tile loads started for the current image (test and benchmark figure).
    uint64_t requestsStarted() const { return m_requests; }
    // Paints that moved the frame instead of repainting it (test and
    // benchmark figure).
    uint64_t framesShifted() const { return m_shifts; }

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    // A texture as uploaded to GL, or still waiting in host memory for the
    // next paint (uploads happen only while the context is current).
    struct Texture {
        GLuint texture = 0;
        uint32_t width = 0, height = 0;
        std::shared_ptr<const FloatTexture> upload;
    };

    void startOverview(ImagePreviewPtr preview, uint32_t level);
    void setOverview(std::shared_ptr<const FloatTexture> texture, bool fromPreview);
    void startTile(const TileKey& key);
    void tileArrived(const std::shared_ptr<RenderGeneration>& generation, const TileKey& key,
                     std::shared_ptr<const FloatTexture> texture);
    void tileFailed(const std::shared_ptr<RenderGeneration>& generation, const TileKey& key,
                    const std::string& message);
    void report(const std::string& message);
    bool ensureTexture(Texture& t);
    void dropTexture(Texture& t);
    void flushDeletions();
    void releaseFreedMemory();
    void releaseGl();
    bool ensureFrame(int width, int height);
    void deleteFrames();
    bool makeTarget(int width, int height, GLuint& buffer, GLuint& texture);
    bool shiftFrame(int dx, int dy, int width, int height, double dpr);
    void paintStrip(int x, int y, int width, int height, double dpr, bool overview);
    bool rangeCovered(const TileRange& range) const;
    void encodeImage(double viewportWidth, double viewportHeight, bool redraw);
    std::optional<TileRange> currentRange(double viewportWidth, double viewportHeight) const;

    std::unique_ptr<GlImagePipeline> m_pipeline;
    QMetaObject::Connection m_contextGone;
    bool m_glFailed = false;
    TileLoader m_loader;
    std::shared_ptr<RenderGeneration> m_generation = std::make_shared<RenderGeneration>();
    AstroImagePtr m_image;
    std::optional<ImageInfo> m_info;
    std::optional<std::string> m_sourceId;
    TileBook m_book;
    std::unordered_map<TileKey, Texture, TileKeyHash> m_textures;
    Texture m_overview;
    uint32_t m_overviewLevel = 0;
    std::optional<ViewGeometry> m_geometry;
    bool m_stretch = false, m_linked = false;
    bool m_frameDirty = true;
    GLuint m_frameBuffer = 0, m_frameTexture = 0;
    int m_frameWidth = 0, m_frameHeight = 0;
    // A second frame of the same size: a scroll copies the picture into it
    // and the two swap (a copy within one framebuffer may not overlap).
    GLuint m_spareBuffer = 0, m_spareTexture = 0;
    // The image's top-left (viewport units) and the pixel ratio the frame
    // was painted with: the reference for the next scroll.
    std::optional<std::array<double, 2>> m_frameOrigin;
    double m_frameRatio = 0;
    double m_viewWidth = 0, m_viewHeight = 0;  // viewport units of this paint
    std::vector<GLuint> m_deadTextures;        // freed at the next paint
    bool m_overviewKeepsHost = false;          // the overview's pixels are the preview's
    bool m_readyPending = false;               // onReady after the overview's first frame
    bool m_sharpReported = false;
    bool m_freedSinceTrim = false;  // host tile buffers freed since the last trim
    uint64_t m_requests = 0;
    uint64_t m_shifts = 0;
    // Last: its destructor joins the thread while the fields above still exist.
    std::unique_ptr<SerialQueue> m_worker;
};

}  // namespace sorvel::kit
