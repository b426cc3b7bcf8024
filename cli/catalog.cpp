// sorvel catalog: the images of folders and files, as the viewer's file list
// would show them.
#include <algorithm>
#include <cstddef>
#include <iostream>
#include <string>

#include "common.h"

namespace sorvel::cli {
namespace {

using nlohmann::json;

const char* kCatalogUsage =
    "usage: sorvel catalog [--json] PATH...\n"
    "  Lists the images of folders (one level deep) and of the files given,\n"
    "  sorted by path, each described from its header: name, format, size,\n"
    "  filter, and why it cannot be read. --json prints the core's reply.\n";

// Columns line up on terminals: count code points, not bytes.
std::size_t columns(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(const std::string& s, std::size_t width) {
    const std::size_t w = columns(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

void print_table(const json& catalog) {
    struct Row {
        std::string name, format, size, filter, error;
    };
    std::vector<Row> rows = {{"NAME", "FORMAT", "SIZE", "FILTER", "ERROR"}};
    double total = 0;
    for (const auto& f : catalog["files"]) {
        const double bytes = f["bytes"].get<double>();
        total += bytes;
        rows.push_back({f["name"].get<std::string>(), f["format"].get<std::string>(), human_bytes(bytes),
                        f["filter"].get<std::string>(),
                        f["error"].is_string() ? f["error"].get<std::string>() : std::string()});
    }
    std::size_t wn = 0, wf = 0, ws = 0, wl = 0;
    for (const auto& r : rows) {
        wn = std::max(wn, columns(r.name));
        wf = std::max(wf, columns(r.format));
        ws = std::max(ws, columns(r.size));
        wl = std::max(wl, columns(r.filter));
    }
    if (rows.size() == 1) rows.clear();  // no header over an empty list
    for (const auto& r : rows) {
        std::string line = padded(r.name, wn) + "  " + padded(r.format, wf) + "  " +
                           std::string(ws - columns(r.size), ' ') + r.size + "  " + padded(r.filter, wl) + "  " +
                           r.error;
        line.erase(line.find_last_not_of(' ') + 1);
        std::cout << line << "\n";
    }
    const std::size_t n = catalog["files"].size();
    std::cout << n << (n == 1 ? " file, " : " files, ") << human_bytes(total) << "\n";
}

}  // namespace

int run_catalog(const std::vector<std::string>& args) {
    bool as_json = false;
    std::vector<std::string> paths;
    for (const auto& a : args) {
        if (a == "--json") as_json = true;
        else if (a == "-h" || a == "--help") {
            std::cout << kCatalogUsage;
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::cerr << "sorvel catalog: unknown option " << a << "\n" << kCatalogUsage;
            return 2;
        } else paths.push_back(a);
    }
    if (paths.empty()) {
        std::cerr << kCatalogUsage;
        return 2;
    }
    // An argument that is not UTF-8 comes through with U+FFFD and is
    // reported as not found.
    json catalog;
    std::string text;
    try {
        text = kit::Core::catalogReply({paths.begin(), paths.end()});
        catalog = reply_value(text);
    } catch (const kit::CoreError& f) {
        std::cerr << "sorvel: " << f.what() << "\n";
        return 1;
    }
    if (as_json) std::cout << text << "\n";
    else print_table(catalog);
    for (const auto& w : catalog["warnings"]) std::cerr << "sorvel: warning: " << w.get<std::string>() << "\n";
    return 0;
}

}  // namespace sorvel::cli
