// sorvel analyze: star measurements of frames, one line each, kept in the
// viewer's store so that the viewer (and the next run) find them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "common.h"

namespace sorvel::cli {
namespace {

using nlohmann::json;

const char* kAnalyzeUsage =
    "usage: sorvel analyze [--csv|--json] [--no-store] PATH...\n"
    "  Measures the stars of image files and of the images in folders (one\n"
    "  level deep): star count, median FWHM and half-flux diameter (pixels),\n"
    "  median eccentricity, sky background and noise (normalised sample\n"
    "  units), and whether the result came from the store. Results are kept\n"
    "  by file content in the viewer's store ($XDG_DATA_HOME/SorvelViewer,\n"
    "  by default ~/.local/share/SorvelViewer); --no-store measures afresh\n"
    "  and keeps nothing. --csv prints comma-separated values with a header,\n"
    "  --json the core's reply for each file, one per line.\n";

// The viewer's own store entry limit, so that both prune alike.
constexpr std::uint32_t kStoreEntries = 2048;

enum class Format { Table, Csv, Json };

std::string store_dir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data) return std::string(data) + "/SorvelViewer";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/SorvelViewer";
}

// A store that lives only for this run, for --no-store: the core always
// looks its results up by content, so an empty store measures every frame.
struct ThrowawayStore {
    std::string path = scratch_dir() + "/store";
    ~ThrowawayStore() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string number(const json& v, const char* fmt) {
    if (!v.is_number()) return "-";
    char buf[48];
    std::snprintf(buf, sizeof buf, fmt, v.get<double>());
    return buf;
}

// CSV: quotes a field holding a comma, quote or line break.
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void print_row(Format format, const std::string& path, const json& response) {
    const json& r = response["result"];
    const bool cached = response["cached"].get<bool>();
    if (format == Format::Csv) {
        std::cout << csv_field(path) << "," << r["stars"] << "," << number(r["fwhm"], "%.4f") << ","
                  << number(r["hfd"], "%.4f") << "," << number(r["eccentricity"], "%.4f") << ","
                  << number(r["background"], "%.8g") << "," << number(r["noise"], "%.8g") << "," << r["rejected"]
                  << "," << (r["capped"].get<bool>() ? "true" : "false") << "," << (cached ? "true" : "false")
                  << "\n";
        return;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%6u  %6s  %6s  %5s  %10s  %10s  %-6s  ", r["stars"].get<unsigned>(),
                  number(r["fwhm"], "%.2f").c_str(), number(r["hfd"], "%.2f").c_str(),
                  number(r["eccentricity"], "%.3f").c_str(), number(r["background"], "%.6g").c_str(),
                  number(r["noise"], "%.4g").c_str(), cached ? "store" : "new");
    std::cout << line << path << (r["capped"].get<bool>() ? " (star limit reached)" : "") << "\n";
}

}  // namespace

int run_analyze(const std::vector<std::string>& args) {
    Format format = Format::Table;
    bool use_store = true;
    std::vector<std::string> paths;
    for (const auto& a : args) {
        if (a == "--csv") format = Format::Csv;
        else if (a == "--json") format = Format::Json;
        else if (a == "--no-store") use_store = false;
        else if (a == "-h" || a == "--help") {
            std::cout << kAnalyzeUsage;
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::cerr << "sorvel analyze: unknown option " << a << "\n" << kAnalyzeUsage;
            return 2;
        } else paths.push_back(a);
    }
    if (paths.empty()) {
        std::cerr << kAnalyzeUsage;
        return 2;
    }

    // Folders and files become one sorted list, as the viewer's file list.
    json catalog;
    try {
        catalog = reply_value(kit::Core::catalogReply({paths.begin(), paths.end()}));
    } catch (const kit::CoreError& f) {
        std::cerr << "sorvel: " << f.what() << "\n";
        return 1;
    }
    int failures = 0;
    for (const auto& w : catalog["warnings"]) {
        std::cerr << "sorvel: " << w.get<std::string>() << "\n";
        ++failures;
    }

    std::optional<ThrowawayStore> throwaway;
    std::string store = store_dir();
    if (!use_store) store = throwaway.emplace().path;

    if (format == Format::Table)
        std::cout << " STARS    FWHM     HFD    ECC  BACKGROUND       NOISE  SOURCE  FILE\n";
    else if (format == Format::Csv)
        std::cout << "path,stars,fwhm,hfd,eccentricity,background,noise,rejected,capped,cached\n";

    const json& files = catalog["files"];
    Progress progress("Analysing", files.size());
    // The bar sits below the rows printed so far and is redrawn after each.
    const bool bar_shown = ::isatty(STDERR_FILENO);
    auto clear_bar = [&] {
        if (bar_shown) std::cerr << "\r\033[K" << std::flush;
    };
    for (const auto& f : files) {
        const std::string path = f["path"].get<std::string>();
        struct Step {
            Progress& progress;
            std::string name;
            ~Step() { progress.step(name); }
        } step{progress, f["name"].get<std::string>()};
        if (f["error"].is_string()) {
            clear_bar();
            std::cerr << "sorvel: " << path << ": " << f["error"].get<std::string>() << "\n";
            ++failures;
            continue;
        }
        try {
            const kit::Cancellation flag;
            const kit::AstroImage image(path, scratch_dir(), flag);
            const json response = image.analyzeValue(store, kStoreEntries, flag);
            clear_bar();
            if (format == Format::Json) {
                json line = json::object();
                line["path"] = path;
                line["cached"] = response["cached"];
                line["result"] = response["result"];
                std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
            } else {
                print_row(format, path, response);
            }
            std::cout.flush();
        } catch (const kit::CoreError& fail) {
            clear_bar();
            std::cerr << "sorvel: " << path << ": " << fail.what() << "\n";
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

}  // namespace sorvel::cli
