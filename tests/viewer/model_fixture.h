// A window model over a temporary folder of small FITS frames, with its own
// preferences file, store, scratch folder and preview cache, and gates that
// can hold or fail the catalog, the decode and the measurement so that the
// order in which results arrive is the test's to choose.
#pragma once

#include "viewer/preferences.h"
#include "viewer/viewer_model.h"

#include "event_wait.h"
#include "fits_writer.h"
#include "temp_folder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sorvel::test {

namespace fs = std::filesystem;

// A point background work passes: it can be held closed, it counts and
// records who passed, and it can fail chosen callers.
class Gate {
public:
    // Blocks while held; throws kit::CoreError(failure) for a failing name.
    void pass(const std::string& name) {
        std::unique_lock guard(m_lock);
        m_seen.push_back(name);
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return !m_held; });
        if (m_failing.count(name) || m_failing.count("*")) throw kit::CoreError(m_failure);
    }
    void hold() {
        std::scoped_lock guard(m_lock);
        m_held = true;
    }
    void release() {
        std::scoped_lock guard(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    void fail(const std::string& name, std::string message) {
        std::scoped_lock guard(m_lock);
        m_failing.insert(name);
        m_failure = std::move(message);
    }
    std::vector<std::string> seen() const {
        std::scoped_lock guard(m_lock);
        return m_seen;
    }
    // Waits (on the calling thread) until `count` callers have arrived.
    bool waitArrivals(size_t count) {
        return waitFor([&] { return seen().size() >= count; });
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    std::vector<std::string> m_seen;
    std::set<std::string> m_failing;
    std::string m_failure;
};

// Writes an 8 x 6 float frame whose samples start at `base`.
inline void writeFrame(const fs::path& file, float base) {
    ImageSpec spec;
    spec.bitpix = -32;
    spec.width = 8;
    spec.height = 6;
    std::vector<float> v(48);
    for (size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i);
    write_fits(file, spec, v);
}

struct ModelHarness {
    TempFolder folder;
    fs::path images, store, scratch;
    std::unique_ptr<viewer::Preferences> preferences;
    std::unique_ptr<kit::ImagePreviewCache> previews;
    Gate catalogGate, decodeGate, analysisGate;
    std::unique_ptr<viewer::ViewerModel> model;

    // `frames` files frame1.fits .. frameN.fits in images/.
    explicit ModelHarness(const std::string& name, int frames = 3, double reloadDelay = 0.15)
        : folder("model-" + name),
          images(folder.path() / "images"),
          store(folder.path() / "store"),
          scratch(folder.path() / "scratch") {
        fs::create_directories(images);
        fs::create_directories(scratch);
        for (int i = 1; i <= frames; ++i)
            writeFrame(images / ("frame" + std::to_string(i) + ".fits"), static_cast<float>(i));
        preferences = std::make_unique<viewer::Preferences>(
            std::make_unique<QSettings>(
                QString::fromStdString((folder.path() / "settings.ini").string()),
                QSettings::IniFormat),
            folder.path() / "recently-used.xbel");
        previews = std::make_unique<kit::ImagePreviewCache>(
            1 << 28, 256, std::make_unique<kit::MemoryPressureSource>());
        makeModel(reloadDelay);
    }

    void makeModel(double reloadDelay) {
        auto decode = [this](const fs::path& file, const fs::path& scratchDir,
                             const kit::Cancellation& cancellation) {
            decodeGate.pass(file.filename().string());
            return std::make_shared<const kit::AstroImage>(file, scratchDir, cancellation);
        };
        auto loader = std::make_unique<viewer::ImageLoader>(*previews, scratch, decode);
        model = std::make_unique<viewer::ViewerModel>(*previews, store, scratch, *preferences,
                                                      reloadDelay, std::move(loader));
        model->setCatalogFunction([this](const std::vector<fs::path>& roots) {
            catalogGate.pass(roots.empty() ? std::string() : roots.front().filename().string());
            return kit::Core::catalog(roots);
        });
        // A fixed result: the frames are too small for stars.
        model->setAnalyzeFunction([this](const kit::AstroImage& image, const fs::path&, uint32_t,
                                         const kit::Cancellation& cancellation) {
            analysisGate.pass(image.sourceUrl().filename().string());
            cancellation.check();
            kit::ImageAnalysis analysis;
            analysis.version = "test";
            analysis.stars = 7;
            analysis.method = image.sourceUrl().filename().string();
            return analysis;
        });
    }

    ~ModelHarness() {
        catalogGate.release();
        decodeGate.release();
        analysisGate.release();
        model.reset();
    }

    std::string path(int frame) const {
        return (images / ("frame" + std::to_string(frame) + ".fits")).string();
    }

    // The full image of the selection is in.
    bool loaded() const { return model->image() && !model->loading() && !model->reloading(); }
    bool waitLoaded() {
        return waitFor([this] { return loaded(); });
    }

    // The loader has nothing in flight (a prefetch has ended).
    bool waitIdle() {
        return waitFor([this] { return !model->imageLoader().isLoading(); });
    }

    // Opens the folder and waits for the first image and the prefetch of
    // the second.
    bool openFolder() {
        model->open({images});
        return waitLoaded() && waitIdle();
    }

    std::vector<kit::ViewState> history(const std::string& file) const {
        return kit::Core::cache<std::vector<kit::ViewState>>(store, "history", file, std::nullopt,
                                                             preferences->cacheEntryCount());
    }
};

}  // namespace sorvel::test
