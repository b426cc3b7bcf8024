#include "image_loader.h"

#include <QMetaObject>

#include <memory>
#include <utility>

namespace sorvel::viewer {

namespace fs = std::filesystem;
using kit::AstroImage;
using kit::AstroImagePtr;
using kit::Cancellation;
using kit::CoreError;
using kit::ImageFileIdentity;
using kit::ImagePreview;
using kit::ImagePreviewCache;
using kit::ImagePreviewPtr;

std::string LoadResult::errorMessage() const {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Could not open this image.";
    }
}

namespace {

std::optional<ImageFileIdentity> identityOf(const fs::path& file) {
    try {
        return ImageFileIdentity::of(file);
    } catch (const CoreError&) {
        return std::nullopt;  // only prevents reusing and storing the preview
    }
}

// The work of one request, on the loader's queue.
LoadResult performLoad(const fs::path& file, const fs::path& scratch,
                       const ImageLoader::DecodeFunction& decode, ImagePreviewCache& previews,
                       const Cancellation& cancellation) {
    try {
        cancellation.check();
        const std::optional<ImageFileIdentity> before = identityOf(file);
        const ImagePreviewPtr cached = previews.preview(file);
        AstroImagePtr image = decode(file, scratch, cancellation);
        if (!image) throw CoreError("Could not decode this image.");
        cancellation.check();
        // The decode itself is always done; the cached preview is reused only
        // when the file is the same version before and after it, so that a
        // file changed meanwhile is never shown from the older preview.
        ImagePreviewPtr preview;
        if (before && cached) {
            const std::optional<ImageFileIdentity> after = identityOf(file);
            if (after && *after == *before) preview = cached;
        }
        if (!preview) preview = std::make_shared<const ImagePreview>(*image);
        cancellation.check();
        // Stored under the identity taken before opening: the cache declines
        // it when the file has changed since.
        if (before) previews.store(preview, file, *before);
        return LoadResult{LoadedImage{std::move(image), std::move(preview)}, nullptr};
    } catch (...) {
        return LoadResult{{}, std::current_exception()};
    }
}

}  // namespace

ImageLoader::ImageLoader(ImagePreviewCache& previews, fs::path scratch, DecodeFunction decode,
                         QObject* parent)
    : QObject(parent),
      m_previews(previews),
      m_scratch(std::move(scratch)),
      m_decode(decode ? std::move(decode)
                      : DecodeFunction([](const fs::path& file, const fs::path& scratchDir,
                                          const Cancellation& cancellation) {
                            return std::make_shared<const AstroImage>(file, scratchDir,
                                                                      cancellation);
                        })),
      m_queue(queueLabel) {}

ImageLoader::~ImageLoader() { cancel(); }

std::optional<fs::path> ImageLoader::currentFile() const {
    if (!m_request) return std::nullopt;
    return m_request->file;
}

void ImageLoader::prefetch(const fs::path& file, std::chrono::milliseconds delay) {
    if (!m_request) start(ImagePreviewCache::key(file), delay, {});
}

void ImageLoader::load(const fs::path& file, std::chrono::milliseconds delay,
                       Completion completion) {
    fs::path standard = ImagePreviewCache::key(file);
    if (m_request && m_request->file == standard) {
        // The running decode serves the newer caller; the earlier completion
        // is never called.
        m_request->completion = std::move(completion);
        return;
    }
    cancel();
    start(std::move(standard), delay, std::move(completion));
}

void ImageLoader::cancel() {
    if (!m_request) return;
    m_request->cancellation->cancel();
    m_queue.cancel(m_request->work);  // a start still waiting never runs
    m_request.reset();
}

void ImageLoader::start(fs::path file, std::chrono::milliseconds delay, Completion completion) {
    Request r;
    r.id = kit::newUuid();
    r.file = std::move(file);
    r.cancellation = std::make_shared<Cancellation>();
    r.completion = std::move(completion);
    // The queue is a member, so the loader outlives every item that runs;
    // a result posted to it while it is being destroyed is discarded by Qt
    // with the loader.
    auto work = [this, id = r.id, file = r.file, cancellation = r.cancellation] {
        LoadResult result = performLoad(file, m_scratch, m_decode, m_previews, *cancellation);
        QMetaObject::invokeMethod(
            this, [this, id, result = std::move(result)]() mutable { deliver(id, std::move(result)); },
            Qt::QueuedConnection);
    };
    r.work = delay > std::chrono::milliseconds(0) ? m_queue.postAfter(delay, std::move(work))
                                                  : m_queue.post(std::move(work));
    m_request = std::move(r);
}

void ImageLoader::deliver(const std::string& id, LoadResult result) {
    // A replaced or cancelled request's result is dropped.
    if (!m_request || m_request->id != id) return;
    Completion completion = std::move(m_request->completion);
    m_request.reset();
    if (completion) completion(std::move(result));
}

}  // namespace sorvel::viewer
