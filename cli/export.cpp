// sorvel export: writes an image as TIFF, FITS, PNG or JPEG through the
// kit's exporter, the same code the viewer's export runs. Ctrl-C cancels
// the export cleanly: no partial file, no scratch data left behind.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <kit/exporter.h>

#include "common.h"

namespace sorvel::cli {
namespace {

using kit::ExportDepth;
using kit::ExportFormat;
using kit::ExportOptions;
using kit::ExportRangePolicy;

const char* kExportUsage =
    "usage: sorvel export [OPTIONS] FILE OUT\n"
    "  Writes the image FILE to OUT, which is replaced only once the new file\n"
    "  is complete.\n"
    "  --format tiff|fits|png|jpeg  default: from OUT's extension (.tif .tiff\n"
    "                    .fits .fit .fts .png .jpg .jpeg), else tiff\n"
    "  --depth 8|16|32   bits per sample, 32 = floating point (default 16);\n"
    "                    FITS is always 32, JPEG always 8, PNG takes 8 or 16\n"
    "  --appearance      the displayed colours (display range, demosaiced)\n"
    "                    instead of the original data; implied by PNG, JPEG\n"
    "                    and --stretch\n"
    "  --stretch         also apply the automatic screen stretch\n"
    "  --linked          the stretch shared by all channels (default: per channel)\n"
    "  --range reject|clip|LOW:HIGH\n"
    "                    integer depths only: what to do with values outside\n"
    "                    0-1 or undefined samples: refuse (default), limit\n"
    "                    them to 0-1, or map LOW..HIGH onto 0-1\n";

std::optional<ExportFormat> formatFromName(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "tif" || name == "tiff") return ExportFormat::tiff;
    if (name == "fits" || name == "fit" || name == "fts") return ExportFormat::fits;
    if (name == "png") return ExportFormat::png;
    if (name == "jpg" || name == "jpeg") return ExportFormat::jpeg;
    return std::nullopt;
}

std::optional<float> parseFloat(const std::string& text) {
    float value = 0.f;
    const char* end = text.data() + text.size();
    const char* begin = text.data();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return value;
}

std::optional<ExportRangePolicy> parseRange(const std::string& text) {
    if (text == "reject") return ExportRangePolicy::reject();
    if (text == "clip") return ExportRangePolicy::clip();
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto low = parseFloat(text.substr(0, colon));
    auto high = parseFloat(text.substr(colon + 1));
    if (!low || !high) return std::nullopt;
    return ExportRangePolicy::remap(*low, *high);
}

// Draws "Exporting [#####     ]  42%" on stderr when it is a terminal.
class Bar {
public:
    Bar() : m_active(::isatty(STDERR_FILENO) != 0) {}
    ~Bar() {
        if (m_active && m_shown) std::cerr << "\r\033[K" << std::flush;
    }
    void show(double fraction) {
        if (!m_active) return;
        const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
        if (m_shown && percent == m_percent) return;
        m_shown = true;
        m_percent = percent;
        constexpr int kWidth = 30;
        std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
        bar.resize(kWidth, ' ');
        std::cerr << "\r\033[KExporting [" << bar << "] " << (percent < 10 ? "  " : percent < 100 ? " " : "")
                  << percent << "%" << std::flush;
    }

private:
    bool m_active;
    bool m_shown = false;
    int m_percent = -1;
};

// Turns SIGINT, SIGTERM and SIGHUP into a cancellation, so that the
// exporter removes its temporary files. The signals are blocked before any
// worker thread exists (threads inherit the mask) and taken by one waiting
// thread.
class SignalCancel {
public:
    explicit SignalCancel(kit::Cancellation& cancellation) {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        sigaddset(&m_set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
        m_thread = std::thread([this, &cancellation] {
            const timespec wait{0, 100'000'000};
            while (!m_done.load()) {
                const int sig = sigtimedwait(&m_set, nullptr, &wait);
                if (sig > 0) {
                    m_signal.store(sig);
                    cancellation.cancel();
                    return;
                }
            }
        });
    }
    ~SignalCancel() {
        m_done.store(true);
        m_thread.join();
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    int signal() const { return m_signal.load(); }

private:
    sigset_t m_set{}, m_previous{};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_signal{0};
    std::thread m_thread;
};

void printRangeChoices(const kit::ExportRangeError& e, const ExportOptions& options,
                       const kit::ImageInfo& info) {
    auto choice = [](const std::string& option, const char* effect) {
        std::string line = "  " + option;
        line.resize(std::max<size_t>(line.size() + 2, 24), ' ');
        std::cerr << line << effect << "\n";
    };
    std::cerr << "sorvel: " << e.description() << "\n";
    std::cerr << "Export again with one of:\n";
    choice("--range clip", "limit the values to 0-1 (undefined samples become 0)");
    // Printed in shortest round-trip form, so that they read back as the
    // very same bounds.
    if (e.canRemap())
        choice("--range " + kit::exportNumberText(e.low()) + ":" + kit::exportNumberText(e.high()),
               "map the image's range onto 0-1");
    if (options.format == ExportFormat::tiff)
        choice("--depth 32", "keep the values as 32-bit floating point");
    if (!options.appearance && info.sourceChannels != 2)
        choice("--format fits", "keep the values as 32-bit floating point FITS");
}

}  // namespace

int run_export(const std::vector<std::string>& args) {
    ExportOptions options;
    std::optional<ExportFormat> format;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::cout << kExportUsage;
            return 0;
        } else if (a == "--appearance") {
            options.appearance = true;
        } else if (a == "--stretch") {
            options.stretch = true;
        } else if (a == "--linked") {
            options.linked = true;
        } else if (a == "--format") {
            auto v = value();
            format = v ? formatFromName(*v) : std::nullopt;
            if (!format) {
                std::cerr << "sorvel export: --format takes tiff, fits, png or jpeg\n";
                return 2;
            }
        } else if (a == "--depth") {
            auto v = value();
            std::optional<ExportDepth> depth;
            if (v == "8" || v == "16" || v == "32") depth = kit::exportDepthFromRaw(static_cast<uint32_t>(std::stoul(*v)));
            if (!depth) {
                std::cerr << "sorvel export: --depth takes 8, 16 or 32\n";
                return 2;
            }
            options.depth = *depth;
        } else if (a == "--range") {
            auto v = value();
            auto policy = v ? parseRange(*v) : std::nullopt;
            if (!policy) {
                std::cerr << "sorvel export: --range takes reject, clip or LOW:HIGH (two numbers)\n";
                return 2;
            }
            options.rangePolicy = *policy;
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "sorvel export: unknown option " << a << "\n" << kExportUsage;
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        std::cerr << kExportUsage;
        return 2;
    }
    const std::filesystem::path source = files[0], destination = files[1];
    if (!format) {
        std::string extension = destination.extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        format = formatFromName(extension).value_or(ExportFormat::tiff);
    }
    options.format = *format;
    // PNG and JPEG hold only the displayed picture, and a stretch only
    // exists on it.
    if (options.format == ExportFormat::png || options.format == ExportFormat::jpeg || options.stretch)
        options.appearance = true;

    kit::Cancellation cancellation;
    SignalCancel signals(cancellation);
    try {
        kit::AstroImage image(source, scratch_dir(), cancellation);
        kit::ImageExporter exporter;
        std::optional<kit::ExportRangeError> refusal;
        {
            Bar bar;  // cleared when it goes, before anything else is printed
            try {
                exporter.exportImage(image, destination, options, cancellation,
                                     [&](double fraction) { bar.show(fraction); });
            } catch (const kit::ExportRangeError& e) {
                refusal = e;
            }
        }
        if (refusal) {
            printRangeChoices(*refusal, options, image.info());
            return 1;
        }
    } catch (const kit::Cancelled&) {
        std::cerr << "sorvel: export cancelled; " << destination.string() << " was not changed\n";
        return signals.signal() != 0 ? 128 + signals.signal() : 1;
    }
    return 0;
}

}  // namespace sorvel::cli
