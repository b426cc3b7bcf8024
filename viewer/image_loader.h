// Decodes the selected file of one window in the background and hands back
// the full image with its preview. At most one request is in flight: a new
// file supersedes (cancels) the old one, the same file keeps the running
// decode, and a start may be delayed so that quick browsing decodes only
// where it stops. Keeps the preview cache up to date with what it decoded.
// Thread-safety: a main-thread object. Decoding runs on the loader's own
// serial queue; results come back as queued calls and are dropped when their
// request is no longer the current one.
#pragma once

#include "kit/canvas/preview_cache.h"
#include "kit/core.h"
#include "kit/serial_queue.h"

#include <QObject>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sorvel::viewer {

struct LoadedImage {
    kit::AstroImagePtr image;
    kit::ImagePreviewPtr preview;
};

// What a load ends with: an image and its preview, or an error (a
// kit::CoreError for decode and preview failures).
struct LoadResult {
    LoadedImage loaded;
    std::exception_ptr error;
    bool ok() const { return error == nullptr; }
    // The error's text; empty on success.
    std::string errorMessage() const;
};

class ImageLoader : public QObject {
public:
    using Completion = std::function<void(LoadResult)>;
    // Opens `file` using `scratch` for decoder data; may throw. Called on the
    // loader's queue.
    using DecodeFunction = std::function<kit::AstroImagePtr(
        const std::filesystem::path& file, const std::filesystem::path& scratch,
        const kit::Cancellation& cancellation)>;

    // The label of every loader's queue.
    static constexpr const char* queueLabel = "org.sorvel.viewer.load";

    // `previews` must outlive the loader. A null `decode` opens through the
    // kit (AstroImage).
    ImageLoader(kit::ImagePreviewCache& previews, std::filesystem::path scratch,
                DecodeFunction decode = {}, QObject* parent = nullptr);
    // Cancels the request in flight and waits for a running decode to end.
    ~ImageLoader() override;
    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    // Loads `file`, starting after `delay` (0 or less: at once), and calls
    // `completion` on the main thread with the result. When the same file
    // (after "." and ".." are resolved) is already in flight, its decode
    // carries on and only this completion will be called.
    void load(const std::filesystem::path& file, std::chrono::milliseconds delay,
              Completion completion);
    // The same without a completion, to fill the preview cache ahead of
    // use; only when idle: a prefetch never displaces or silences a request
    // in flight.
    void prefetch(const std::filesystem::path& file,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Abandons the request in flight; its completion is never called.
    void cancel();

    // True while a request is scheduled, running or waiting for delivery.
    bool isLoading() const { return m_request.has_value(); }
    // The file of the request in flight, in the cache's key form.
    std::optional<std::filesystem::path> currentFile() const;

private:
    struct Request {
        std::string id;
        std::filesystem::path file;
        std::shared_ptr<kit::Cancellation> cancellation;
        kit::SerialQueue::ItemId work = 0;
        Completion completion;  // may be empty (prefetch)
    };
    void start(std::filesystem::path file, std::chrono::milliseconds delay,
               Completion completion);
    void deliver(const std::string& id, LoadResult result);

    kit::ImagePreviewCache& m_previews;
    const std::filesystem::path m_scratch;
    const DecodeFunction m_decode;
    std::optional<Request> m_request;
    // Last: destroyed first, so that no work runs once the fields above go.
    kit::SerialQueue m_queue;
};

}  // namespace sorvel::viewer
