#include "thumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace sorvel::kit {
namespace {

constexpr uint32_t kMaximumLevel = 16;

// The decoder scratch of a process that has no folder of its own.
std::filesystem::path temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                          : std::filesystem::path("/tmp");
}

// floor(a * b / c) for a finite a > 0 and whole b, c > 0, never negative.
// With a whole (the usual case) the product is exact and the quotient is
// correctly rounded: a true quotient at least 1/c away from the next whole
// number cannot round up to it, so the floor is exact too.
double floorScaled(double a, uint32_t b, uint32_t c) {
    return std::floor(a * static_cast<double>(b) / static_cast<double>(c));
}

uint32_t atLeastOne(double v) { return v < 1.0 ? 1u : static_cast<uint32_t>(v); }

}  // namespace

void checkThumbnailDimensions(double maximumWidth, double maximumHeight, double scale) {
    const auto good = [](double v) { return std::isfinite(v) && v > 0.0; };
    if (!good(maximumWidth) || !good(maximumHeight) || !good(scale))
        throw CoreError("Invalid thumbnail dimensions.");
}

ThumbnailLayout thumbnailLayout(uint32_t imageWidth, uint32_t imageHeight, double maximumWidth,
                                double maximumHeight, double scale) {
    checkThumbnailDimensions(maximumWidth, maximumHeight, scale);
    if (imageWidth == 0 || imageHeight == 0)
        throw CoreError("Could not create the thumbnail image.");
    const double cap = ThumbnailRenderer::maximumDimension;
    // A product of two finite doubles may overflow to infinity; the cap
    // takes care of it.
    const double availableWidth = std::min(maximumWidth * scale, cap);
    const double availableHeight = std::min(maximumHeight * scale, cap);
    const double w = imageWidth, h = imageHeight;

    // s = min(aw / W, ah / H, 1) and size = floor(s x W), floor(s x H) -
    // evaluated through whichever side limits s so that the limiting side
    // comes out whole (2048 / 6000 x 6000 is not 2048 in doubles).
    ThumbnailLayout layout;
    if (availableWidth >= w && availableHeight >= h) {
        layout.width = imageWidth;
        layout.height = imageHeight;
    } else if (availableWidth * h <= availableHeight * w) {
        layout.width = atLeastOne(std::floor(availableWidth));
        layout.height = atLeastOne(floorScaled(availableWidth, imageHeight, imageWidth));
    } else {
        layout.width = atLeastOne(floorScaled(availableHeight, imageWidth, imageHeight));
        layout.height = atLeastOne(std::floor(availableHeight));
    }
    layout.width = std::min(layout.width, imageWidth);
    layout.height = std::min(layout.height, imageHeight);

    // The coarsest level that still has at least as many pixels as the
    // output on both sides, so the picture is reduced, never enlarged from
    // a smaller tile; then coarser still if needed until that level fits in
    // one tile request. Whole numbers, no logarithm rounding: for 6000 x 4000
    // at 2048 x 1365 the first rule gives level 1 (3000 x 2000), the second
    // level 2 (1500 x 1000).
    const auto side = [](uint32_t size, uint32_t level) {
        return (uint64_t{size} + (uint64_t{1} << level) - 1) >> level;
    };
    while (layout.level < kMaximumLevel && side(imageWidth, layout.level + 1) >= layout.width &&
           side(imageHeight, layout.level + 1) >= layout.height)
        ++layout.level;
    while (layout.level < kMaximumLevel &&
           (side(imageWidth, layout.level) > ThumbnailRenderer::maximumDimension ||
            side(imageHeight, layout.level) > ThumbnailRenderer::maximumDimension))
        ++layout.level;

    // The core's level size is ceil(size / 2^L), cut to the requested edge.
    const auto levelSize = [&](uint32_t size) {
        const uint64_t reduced =
            (uint64_t{size} + (uint64_t{1} << layout.level) - 1) >> layout.level;
        return static_cast<uint32_t>(
            std::min<uint64_t>(reduced, ThumbnailRenderer::maximumDimension));
    };
    layout.tileWidth = levelSize(imageWidth);
    layout.tileHeight = levelSize(imageHeight);
    return layout;
}

std::array<float, 2> thumbnailExtent(uint32_t imageWidth, uint32_t imageHeight, uint32_t level,
                                     uint32_t tileWidth, uint32_t tileHeight) {
    const double reduction = std::ldexp(1.0, static_cast<int>(level));
    return {static_cast<float>(imageWidth / (reduction * tileWidth)),
            static_cast<float>(imageHeight / (reduction * tileHeight))};
}

ThumbnailRenderer::ThumbnailRenderer() : ThumbnailRenderer(std::make_unique<CpuImagePipeline>()) {}

ThumbnailRenderer::ThumbnailRenderer(std::unique_ptr<ImagePipeline> pipeline)
    : m_pipeline(std::move(pipeline)) {
    if (!m_pipeline) throw CoreError("Could not create the thumbnail image.");
}

BgraImage ThumbnailRenderer::render(const std::filesystem::path& file, double maximumWidth,
                                    double maximumHeight, double scale,
                                    const Cancellation& cancellation) {
    checkThumbnailDimensions(maximumWidth, maximumHeight, scale);
    const AstroImage image = [&] {
        try {
            return AstroImage(file, temporaryDirectory(), cancellation);
        } catch (const CoreError&) {
            cancellation.check();  // the core reports cancellation as a message
            throw;
        }
    }();
    const ImageInfo& info = image.info();
    const ThumbnailLayout layout =
        thumbnailLayout(info.width, info.height, maximumWidth, maximumHeight, scale);
    cancellation.check();

    const FloatTexture texture = image.tile(0, 0, maximumDimension, layout.level);

    const std::array<float, 2> uvMax =
        thumbnailExtent(info.width, info.height, layout.level, texture.width, texture.height);
    BgraImage picture = m_pipeline->render(texture, info, info.display.likelyLinear,
                                           /*linked=*/false, layout.width, layout.height, uvMax);
    cancellation.check();
    if (picture.width != layout.width || picture.height != layout.height ||
        picture.bgra.size() != size_t{layout.width} * layout.height * 4)
        throw CoreError("Could not create the thumbnail image.");
    return picture;
}

ThumbnailService::ThumbnailService(std::string label, RendererFactory factory)
    : m_factory(factory ? std::move(factory)
                        : RendererFactory([] { return std::make_unique<ThumbnailRenderer>(); })),
      m_worker(std::move(label)) {}

ThumbnailService::~ThumbnailService() = default;

void ThumbnailService::render(std::filesystem::path file, double maximumWidth, double maximumHeight,
                              double scale, Completion completion) {
    m_worker.post([this, file = std::move(file), maximumWidth, maximumHeight, scale,
                   completion = std::move(completion)] {
        BgraImage picture;
        std::exception_ptr error;
        try {
            if (!m_renderer) m_renderer = m_factory();
            if (!m_renderer) throw CoreError("Could not create the thumbnail image.");
            const Cancellation cancellation;
            picture = m_renderer->render(file, maximumWidth, maximumHeight, scale, cancellation);
        } catch (...) {
            error = std::current_exception();
        }
        completion(std::move(picture), error);
    });
}

ThumbnailService& ThumbnailService::shared() {
    static ThumbnailService service;
    return service;
}

}  // namespace sorvel::kit
