// A window over a model whose settings, recent-documents list, store and
// scratch folder live in a temporary folder; the window, export, menu and
// settings tests share it.
#pragma once

#include <gtest/gtest.h>

#include <QSettings>
#include <QTest>

#include "fits_writer.h"
#include "kit/canvas/preview_cache.h"
#include "temp_folder.h"
#include "viewer/preferences.h"
#include "viewer/viewer_model.h"
#include "viewer/viewer_window.h"

namespace sorvel::test {

// A 16-bit frame (values inside the display range) or a 32-bit float frame
// whose samples run from -0.5 to 3 with `nans` undefined ones.
inline void writeFrame(const std::filesystem::path& file, bool floats = false, int nans = 0,
                       long width = 64, long height = 48) {
    ImageSpec spec;
    spec.width = width;
    spec.height = height;
    const size_t n = static_cast<size_t>(width * height);
    if (!floats) {
        spec.bitpix = 16;
        std::vector<std::int16_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(100 + (i * 37) % 900);
        write_fits(file, spec, v);
        return;
    }
    spec.bitpix = -32;
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = -0.5f + 3.5f * float((i * 37) % 1000) / 999.f;
    for (int i = 0; i < nans; ++i) v[size_t(i) * 7] = std::numeric_limits<float>::quiet_NaN();
    write_fits(file, spec, v);
}

struct WindowFixture {
    explicit WindowFixture(const char* name)
        : folder(name),
          preferences(std::make_unique<QSettings>(
                          QString::fromStdString((folder.path() / "settings.ini").string()),
                          QSettings::IniFormat),
                      folder.path() / "recent.xbel") {
        preferences.setRestoreSession(false);
        preferences.setAutomaticAnalysis(false);
        std::filesystem::create_directories(night());
        window = makeWindow();
    }
    ~WindowFixture() { delete window; }

    viewer::ViewerWindow* makeWindow() {
        auto model = std::make_unique<viewer::ViewerModel>(
            kit::ImagePreviewCache::shared(), folder.path() / "store", folder.path() / "scratch",
            preferences, viewer::ViewerModel::kWindowReloadDelay);
        model->setLaunchArguments(QStringList{});
        auto* w = new viewer::ViewerWindow(std::move(model));
        w->show();
        return w;
    }

    viewer::ViewerModel& model() { return *window->model(); }
    std::filesystem::path night() const { return folder.path() / "night"; }
    // Waits for the selection's full-resolution image.
    bool waitForImage() {
        return QTest::qWaitFor([&] { return model().image() && !model().loading(); }, 20000);
    }
    // Opens `files` and waits for the first one's full-resolution image.
    bool openAndWait(const std::vector<std::filesystem::path>& files) {
        model().open(files);
        return waitForImage();
    }

    TempFolder folder;
    viewer::Preferences preferences;
    viewer::ViewerWindow* window;
};

}  // namespace sorvel::test
