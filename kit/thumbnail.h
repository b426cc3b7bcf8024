// Thumbnails for file managers and the command line: one file opened, one
// reduced tile of at most 2048 pixels per side read from the core, one pass
// of the image pipeline (stretched when the data looks linear), 8-bit BGRA
// out. Pictures are never enlarged beyond the image's own size.
// Thread-safety: a ThumbnailRenderer is used by one thread at a time; the
// ThumbnailService may be called from any thread and runs its jobs serially.
#pragma once

#include "core.h"
#include "pipeline.h"
#include "serial_queue.h"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace sorvel::kit {

// The size of a thumbnail and where it comes from: `level` is the pyramid
// level whose single tile (tileWidth x tileHeight, as the core will cut it)
// is drawn into width x height pixels.
struct ThumbnailLayout {
    uint32_t width = 0, height = 0;
    uint32_t level = 0;
    uint32_t tileWidth = 0, tileHeight = 0;
    bool operator==(const ThumbnailLayout&) const = default;
};

// Throws CoreError "Invalid thumbnail dimensions." unless all three are
// finite and greater than 0.
void checkThumbnailDimensions(double maximumWidth, double maximumHeight, double scale);

// The layout for an image of imageWidth x imageHeight asked for at most
// maximumWidth x maximumHeight units of `scale` pixels each (both capped at
// ThumbnailRenderer::maximumDimension pixels). Throws like
// checkThumbnailDimensions, and CoreError "Could not create the thumbnail
// image." for an image without pixels.
ThumbnailLayout thumbnailLayout(uint32_t imageWidth, uint32_t imageHeight, double maximumWidth,
                                double maximumHeight, double scale);

// The texture extent (u, v) that draws exactly the image's part of a
// level-`level` tile of tileWidth x tileHeight: the tile's last column and
// row may stand for partial blocks of 2^level source pixels.
std::array<float, 2> thumbnailExtent(uint32_t imageWidth, uint32_t imageHeight, uint32_t level,
                                     uint32_t tileWidth, uint32_t tileHeight);

class ThumbnailRenderer {
public:
    static constexpr uint32_t maximumDimension = 2048;

    // Draws on the CPU: file managers run thumbnailers without a display.
    ThumbnailRenderer();
    // Draws with `pipeline` (the OpenGL one, or a test double).
    explicit ThumbnailRenderer(std::unique_ptr<ImagePipeline> pipeline);

    // Opens `file` (decoder scratch in $TMPDIR, else /tmp) and draws it at
    // most maximumWidth x maximumHeight units of `scale` pixels. Throws
    // CoreError with the core's or the pipeline's message, Cancelled when
    // `cancellation` is cancelled.
    BgraImage render(const std::filesystem::path& file, double maximumWidth, double maximumHeight,
                     double scale, const Cancellation& cancellation);

private:
    std::unique_ptr<ImagePipeline> m_pipeline;
};

// One renderer for the whole process behind a serial worker: requests run
// one at a time in arrival order, each with its own (never cancelled)
// Cancellation, and report to their completion on the worker thread.
class ThumbnailService {
public:
    // Either the picture, or an error (CoreError, Cancelled, ...) with an
    // empty image.
    using Completion = std::function<void(BgraImage image, std::exception_ptr error)>;
    using RendererFactory = std::function<std::unique_ptr<ThumbnailRenderer>()>;

    // The renderer is made by `factory` on first use; when that throws the
    // request fails with its error and the next request tries again.
    explicit ThumbnailService(std::string label = "sorvel.thumbnails",
                              RendererFactory factory = nullptr);
    // Finishes the requests already queued.
    ~ThumbnailService();
    ThumbnailService(const ThumbnailService&) = delete;
    ThumbnailService& operator=(const ThumbnailService&) = delete;

    void render(std::filesystem::path file, double maximumWidth, double maximumHeight, double scale,
                Completion completion);

    // The process-wide instance, created on first use.
    static ThumbnailService& shared();

private:
    RendererFactory m_factory;
    std::unique_ptr<ThumbnailRenderer> m_renderer;  // used on the worker only
    SerialQueue m_worker;                           // last: drained before the rest goes
};

}  // namespace sorvel::kit
