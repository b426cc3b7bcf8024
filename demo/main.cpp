// sorvel-canvas FILE: opens one image and shows it on the canvas, at fit and
// stretched as the viewer does by default, with the pixel read-out in the
// status bar. Ctrl+Q quits. Options make screenshots (--grab) and the canvas
// benchmark (--bench) possible without a person at the screen.
#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QScrollBar>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/canvas/canvas_view.h"
#include "kit/canvas/preview_cache.h"
#include "kit/core.h"
#include "kit/gl/gl_pipeline.h"

using namespace sorvel::kit;

namespace {

struct Options {
    QString file;
    int width = 1280, height = 800;
    std::optional<double> zoom;  // device pixels per image pixel; none: fit
    double centerX = 0.5, centerY = 0.5;
    bool linked = false;
    std::optional<bool> stretch;
    QString grab;
    bool quitAfterReady = false;
    bool bench = false;
};

// One "Name: N kB" figure of /proc/self/status in MiB (0 when absent).
double statusMiB(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size())) / 1024.0;
    return 0;
}

// Resident set figures of this process in MiB: current and peak.
std::pair<double, double> residentMiB() { return {statusMiB("VmRSS:"), statusMiB("VmHWM:")}; }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The canvas benchmark: a scripted session whose steps each wait for the
// canvas to report (ready, sharp, frame swapped) before the next starts.
class Bench {
public:
    Bench(QMainWindow& window, AstroCanvasView& canvas, Options options)
        : m_window(window), m_canvas(canvas), m_options(std::move(options)) {}

    void start() {
        TileRenderer* r = m_canvas.renderer();
        r->onSharp = [this] { fire(m_onSharp); };
        m_canvas.onReady = [this] { fire(m_onReady); };
        QObject::connect(r, &QOpenGLWidget::frameSwapped, [this] { fire(m_onFrame); });
        const auto [rss, hwm] = residentMiB();
        m_baseline = rss;
        print("baseline_rss_mib", rss);
        print("baseline_peak_mib", hwm);
        uncached();
    }

private:
    using Step = std::function<void()>;
    static void fire(Step& step) {
        Step s = std::move(step);
        step = nullptr;
        if (s) s();
    }
    void print(const char* name, qint64 value) { print(name, double(value)); }
    void print(const char* name, double value) {
        std::printf("%s\t%.1f\n", name, value);
        std::fflush(stdout);
    }
    ViewState state() const {
        ViewState s;
        s.linked = m_options.linked;
        return s;
    }

    // Decode included: from the file to the overview on screen.
    void uncached() {
        m_clock.start();
        try {
            m_image = std::make_shared<const AstroImage>(
                m_options.file.toStdString(), m_scratch.path().toStdString(), m_cancellation);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sorvel-canvas: %s\n", e.what());
            QApplication::exit(1);
            return;
        }
        print("decode_ms", m_clock.elapsed());
        m_stretch = m_options.stretch.value_or(m_image->info().display.likelyLinear);
        m_onReady = [this] {
            print("first_picture_uncached_ms", m_clock.elapsed());
            m_onSharp = [this] {
                print("sharp_fit_uncached_ms", m_clock.elapsed());
                cached();
            };
        };
        m_canvas.update(m_image, nullptr, state(), m_stretch, m_options.linked);
    }

    // A preview from the cache: a new source whose overview is at hand.
    void cached() {
        auto preview = std::make_shared<const ImagePreview>(*m_image);
        m_canvas.update(nullptr, nullptr, state(), m_stretch, m_options.linked);
        QTimer::singleShot(50, [this, preview] {
            m_clock.start();
            m_onReady = [this] {
                print("first_picture_cached_preview_ms", m_clock.elapsed());
                m_onSharp = [this] {
                    print("sharp_fit_ms", m_clock.elapsed());
                    const auto [rss, hwm] = residentMiB();
                    print("open_rss_mib", rss);
                    print("open_peak_mib", hwm);
                    actualSize();
                };
            };
            m_canvas.update(m_image, preview, state(), m_stretch, m_options.linked);
        });
    }

    void actualSize() {
        m_clock.start();
        m_onSharp = [this] {
            print("sharp_actual_ms", m_clock.elapsed());
            panLoad();
        };
        m_canvas.perform("actual", 0);
    }

    // Panning over tiles already loaded: a first pass loads them, the
    // second is timed frame by frame.
    void panLoad() {
        m_panOffsets.clear();
        QScrollBar* h = m_canvas.horizontalScrollBar();
        const int start = h->value();
        for (int i = 0; i <= 40; ++i)
            m_panOffsets.push_back(start + (i % 20 < 10 ? i % 10 : 10 - i % 10) * 40);
        m_panIndex = 0;
        m_frameTimes.clear();
        panStep(false);
    }

    void panStep(bool timed) {
        if (m_panIndex >= m_panOffsets.size()) {
            if (!timed) {
                m_panIndex = 0;
                panStep(true);
                return;
            }
            print("pan_frames", double(m_frameTimes.size()));
            print("pan_frame_median_ms", median(m_frameTimes));
            print("pan_frame_worst_ms",
                  *std::max_element(m_frameTimes.begin(), m_frameTimes.end()));
            zoomSteps();
            return;
        }
        const int value = m_panOffsets[m_panIndex++];
        QScrollBar* h = m_canvas.horizontalScrollBar();
        m_clock.start();
        if (timed) {
            m_onFrame = [this] {
                m_frameTimes.push_back(double(m_clock.nsecsElapsed()) / 1e6);
                QTimer::singleShot(0, [this] { panStep(true); });
            };
        } else {
            m_onFrame = nullptr;
            m_onSharp = [this] { QTimer::singleShot(0, [this] { panStep(false); }); };
        }
        if (h->value() == value) {
            // No movement: still wait for one frame so the pacing is equal.
            m_canvas.renderer()->update();
        } else {
            h->setValue(value);
        }
        if (!timed && m_canvas.renderer()->book().pendingCount() == 0) {
            // Already sharp: the renderer reports sharpness once per view.
            QTimer::singleShot(30, [this] {
                if (m_onSharp) fire(m_onSharp);
            });
        }
    }

    // Zoom steps of sqrt 2 from fit to actual size: first frame and sharp.
    void zoomSteps() {
        m_canvas.perform("fit", 0);
        m_zoomLeft = 6;
        m_zoomFirst.clear();
        m_zoomSharp.clear();
        QTimer::singleShot(200, [this] { zoomStep(); });
    }

    void zoomStep() {
        if (m_zoomLeft-- == 0) {
            print("zoom_first_frame_median_ms", median(m_zoomFirst));
            print("zoom_first_frame_worst_ms",
                  *std::max_element(m_zoomFirst.begin(), m_zoomFirst.end()));
            print("zoom_sharp_median_ms", median(m_zoomSharp));
            print("zoom_sharp_worst_ms", *std::max_element(m_zoomSharp.begin(), m_zoomSharp.end()));
            cornerToCorner();
            return;
        }
        m_clock.start();
        m_onFrame = [this] { m_zoomFirst.push_back(double(m_clock.nsecsElapsed()) / 1e6); };
        m_onSharp = [this] {
            m_zoomSharp.push_back(double(m_clock.nsecsElapsed()) / 1e6);
            QTimer::singleShot(0, [this] { zoomStep(); });
        };
        m_canvas.perform("zoom", 1.4142135623730951);
    }

    // Actual size, panned from the top-left to the bottom-right corner in
    // viewport-sized diagonal steps, each waited for until sharp.
    void cornerToCorner() {
        m_canvas.perform("actual", 0);
        QScrollBar* h = m_canvas.horizontalScrollBar();
        QScrollBar* v = m_canvas.verticalScrollBar();
        h->setValue(0);
        v->setValue(0);
        m_cornerStep = 0;
        m_clock.start();
        QTimer::singleShot(100, [this] { cornerStep(); });
    }

    void cornerStep() {
        QScrollBar* h = m_canvas.horizontalScrollBar();
        QScrollBar* v = m_canvas.verticalScrollBar();
        const int steps = 12;
        if (m_cornerStep > steps) {
            print("corner_to_corner_s", double(m_clock.elapsed()) / 1000.0);
            const auto [rss, hwm] = residentMiB();
            print("panned_rss_mib", rss);
            print("panned_peak_mib", hwm);
            print("peak_above_baseline_mib", hwm - m_baseline);
            // Which memory: anonymous (heap, textures of a software GL,
            // scratch rasters) or file-backed (mapped image files).
            print("panned_anon_mib", statusMiB("RssAnon:"));
            print("panned_file_mib", statusMiB("RssFile:"));
            print("panned_shmem_mib", statusMiB("RssShmem:"));
            print("tile_bytes_mib", double(m_canvas.renderer()->book().bytes()) / 1048576.0);
            QApplication::exit(0);
            return;
        }
        const int i = m_cornerStep++;
        m_onSharp = [this] { QTimer::singleShot(0, [this] { cornerStep(); }); };
        h->setValue(h->maximum() * i / steps);
        v->setValue(v->maximum() * i / steps);
        if (m_canvas.renderer()->book().pendingCount() == 0)
            QTimer::singleShot(100, [this] {
                if (m_onSharp) fire(m_onSharp);
            });
    }

    QMainWindow& m_window;
    AstroCanvasView& m_canvas;
    Options m_options;
    QTemporaryDir m_scratch;
    Cancellation m_cancellation;
    AstroImagePtr m_image;
    bool m_stretch = false;
    double m_baseline = 0;
    QElapsedTimer m_clock;
    Step m_onReady, m_onSharp, m_onFrame;
    std::vector<int> m_panOffsets;
    size_t m_panIndex = 0;
    std::vector<double> m_frameTimes, m_zoomFirst, m_zoomSharp;
    int m_zoomLeft = 0, m_cornerStep = 0;
};

std::optional<Options> parse(QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription("Shows one astronomical image on the Sorvel canvas.");
    parser.addHelpOption();
    parser.addPositionalArgument("FILE", "FITS, XISF or TIFF image");
    QCommandLineOption size("size", "Window content size.", "WxH", "1280x800");
    QCommandLineOption zoom("zoom", "Device pixels per image pixel (default: fit).", "Z");
    QCommandLineOption center("center", "Centre of the view, 0..1 each.", "X,Y");
    QCommandLineOption linked("linked", "Linked colour stretch.");
    QCommandLineOption stretch("stretch", "Screen stretch on or off (default: automatic).",
                               "on|off");
    QCommandLineOption grab("grab", "Save the canvas as PNG once the picture is sharp.", "OUT.png");
    QCommandLineOption quit("quit-after-ready", "Quit once the picture is sharp.");
    QCommandLineOption bench("bench", "Run the canvas benchmark and print its figures.");
    parser.addOptions({size, zoom, center, linked, stretch, grab, quit, bench});
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "usage: sorvel-canvas [options] FILE (see --help)\n");
        return std::nullopt;
    }
    Options o;
    o.file = parser.positionalArguments().front();
    const QStringList wh = parser.value(size).split('x');
    if (wh.size() != 2 || wh[0].toInt() <= 0 || wh[1].toInt() <= 0) {
        std::fprintf(stderr, "sorvel-canvas: --size takes WIDTHxHEIGHT\n");
        return std::nullopt;
    }
    o.width = wh[0].toInt();
    o.height = wh[1].toInt();
    if (parser.isSet(zoom)) {
        bool ok = false;
        o.zoom = parser.value(zoom).toDouble(&ok);
        if (!ok || !(*o.zoom > 0)) {
            std::fprintf(stderr, "sorvel-canvas: --zoom takes a positive number\n");
            return std::nullopt;
        }
    }
    if (parser.isSet(center)) {
        const QStringList xy = parser.value(center).split(',');
        if (xy.size() != 2) {
            std::fprintf(stderr, "sorvel-canvas: --center takes X,Y\n");
            return std::nullopt;
        }
        o.centerX = xy[0].toDouble();
        o.centerY = xy[1].toDouble();
    }
    o.linked = parser.isSet(linked);
    if (parser.isSet(stretch)) o.stretch = parser.value(stretch) != "off";
    o.grab = parser.value(grab);
    o.quitAfterReady = parser.isSet(quit) || !o.grab.isEmpty();
    o.bench = parser.isSet(bench);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    QSurfaceFormat::setDefaultFormat(glSurfaceFormat());
    QApplication app(argc, argv);
    QApplication::setApplicationName("sorvel-canvas");
    const std::optional<Options> options = parse(app);
    if (!options) return 2;
    const bool unattended = options->quitAfterReady || options->bench;

    QMainWindow window;
    window.setWindowTitle(QFileInfo(options->file).fileName() + " - Sorvel canvas");
    auto* canvas = new AstroCanvasView;
    window.setCentralWidget(canvas);
    auto* readout = new QLabel;
    window.statusBar()->addWidget(readout);
    auto* quit = new QAction("Quit", &window);
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);
    window.addAction(quit);
    canvas->onPixel = [readout](const std::optional<std::string>& text) {
        readout->setText(text ? QString::fromStdString(*text) : QString());
    };
    int status = 0;
    canvas->onError = [&](const std::string& message) {
        std::fprintf(stderr, "sorvel-canvas: %s\n", message.c_str());
        window.statusBar()->showMessage(QString::fromStdString(message), 5000);
    };
    window.resize(options->width, options->height);
    window.show();
    // The canvas gets the requested size; the status bar comes on top.
    window.resize(options->width, options->height + window.statusBar()->sizeHint().height());

    if (options->bench) {
        auto bench = std::make_shared<Bench>(window, *canvas, *options);
        QTimer::singleShot(300, [bench] { bench->start(); });
        return app.exec();
    }

    QTemporaryDir scratch;
    Cancellation cancellation;
    AstroImagePtr image;
    ImagePreviewPtr preview;
    try {
        image = std::make_shared<const AstroImage>(options->file.toStdString(),
                                                   scratch.path().toStdString(), cancellation);
        preview = std::make_shared<const ImagePreview>(*image);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvel-canvas: %s\n", e.what());
        if (!unattended)
            QMessageBox::critical(nullptr, "Sorvel canvas",
                                  QString("The image could not be opened: ") + e.what());
        return 1;
    }
    ViewState state;
    if (options->zoom) {
        state.fit = false;
        state.zoom = *options->zoom;
        state.centerX = options->centerX;
        state.centerY = options->centerY;
    }
    state.linked = options->linked;
    const bool stretch = options->stretch.value_or(image->info().display.likelyLinear);
    canvas->onState = [&](const ViewState& s) { state = s; };
    canvas->renderer()->onSharp = [&] {
        if (!options->grab.isEmpty() &&
            !canvas->renderer()->grabFramebuffer().save(options->grab)) {
            std::fprintf(stderr, "sorvel-canvas: could not write %s\n", qPrintable(options->grab));
            status = 1;
        }
        if (options->quitAfterReady) QApplication::exit(status);
    };
    canvas->update(image, preview, state, stretch, options->linked);
    const int code = app.exec();
    return code ? code : status;
}
