// sorvel info: what a file holds, from its description reply.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common.h"

namespace sorvel::cli {
namespace {

using nlohmann::json;

const char* kInfoUsage =
    "usage: sorvel info [--json] FILE...\n"
    "  Describes image files: size, samples, observation metadata, display\n"
    "  statistics. --json prints the core's reply for each file, one per line.\n";

// Returns the header card's text, or an empty string when the key is missing or its value is not a
// string. The `line` helper in print_summary treats empty as "print nothing".
std::string field(const json& fields, const char* key) {
    auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Formats a JSON number with the printf-style fmt into a 48-byte buffer; snprintf cuts off longer
// output. Any non-number, including the null the core sends for non-finite values, prints "n/a".
std::string number(const json& v, const char* fmt = "%.4g") {
    if (!v.is_number()) return "n/a";
    char buf[48];
    std::snprintf(buf, sizeof buf, fmt, v.get<double>());
    return buf;
}

std::string triple(const json& a, const char* fmt = "%.4g") {
    if (!a.is_array() || a.size() != 3) return "n/a";
    return number(a[0], fmt) + " " + number(a[1], fmt) + " " + number(a[2], fmt);
}

// Format, Size, Linear, the statistics and the card count are always printed. Object, date,
// exposure, filter, telescope, camera and row order appear only when their text is non-empty.
void print_summary(const std::string& path, const json& info) {
    const json& md = info["metadata"];
    const json& fields = md["fields"];
    const json& d = info["display"];
    std::cout << path << "\n";
    std::cout << "  Format       " << info["format"].get<std::string>() << ", "
              << info["sample_type"].get<std::string>() << ", compression "
              << info["compression"].get<std::string>() << ", "
              << human_bytes(info["file_bytes"].get<double>()) << "\n";
    std::cout << "  Size         " << info["width"] << " x " << info["height"] << ", "
              << info["channels"] << (info["channels"] == 1 ? " channel" : " channels");
    if (md["bayer"].is_string()) std::cout << " (colour filter " << md["bayer"].get<std::string>() << ")";
    std::cout << "\n";
    auto line = [&](const char* label, const std::string& value) {
        if (!value.empty()) std::cout << "  " << label << value << "\n";
    };
    line("Object       ", field(fields, "OBJECT"));
    line("Date         ", field(fields, "DATE-OBS"));
    std::string exposure = field(fields, "EXPTIME");
    // EXPTIME wins and EXPOSURE is the fallback. The " s" suffix is added only when one of them
    // was found, so an empty value still hides the line.
    if (exposure.empty()) exposure = field(fields, "EXPOSURE");
    line("Exposure     ", exposure.empty() ? "" : exposure + " s");
    line("Filter       ", md["filter"].get<std::string>());
    line("Telescope    ", field(fields, "TELESCOP"));
    line("Camera       ", field(fields, "INSTRUME"));
    // Printed when either coordinate is a number; the other one then shows as "n/a", e.g. "lat
    // 51.47700, lon n/a".
    if (md["latitude"].is_number() || md["longitude"].is_number())
        line("Site         ", "lat " + number(md["latitude"], "%.5f") + ", lon " + number(md["longitude"], "%.5f"));
    line("Row order    ", field(fields, "Display row order"));
    std::cout << "  Linear       " << (d["likely_linear"].get<bool>() ? "yes" : "no") << " ("
              << d["detection"].get<std::string>() << ")\n";
    std::cout << "  Range        " << number(d["range"][0]) << " .. " << number(d["range"][1]) << "\n";
    std::cout << "  Median       " << triple(d["median"]) << "\n";
    std::cout << "  Sigma        " << triple(d["sigma"]) << "\n";
    std::cout << "  Stretch      black " << triple(d["unlinked"]["black"]) << ", mid "
              << triple(d["unlinked"]["mid"]) << "\n";
    for (const auto& w : info["warnings"]) std::cout << "  Warning      " << w.get<std::string>() << "\n";
    std::cout << "  Header cards " << fields.size() << "\n";
}

}  // namespace

// Options may sit anywhere among the files, and a lone "-" counts as a file name. Exit status is 0
// for help or full success, 2 for a usage error and 1 when any file failed.
int run_info(const std::vector<std::string>& args) {
    bool as_json = false;
    std::vector<std::string> files;
    for (const auto& a : args) {
        if (a == "--json") as_json = true;
        else if (a == "-h" || a == "--help") {
            std::cout << kInfoUsage;
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::cerr << "sorvel info: unknown option " << a << "\n" << kInfoUsage;
            return 2;
        } else files.push_back(a);
    }
    if (files.empty()) {
        std::cerr << kInfoUsage;
        return 2;
    }
    int failures = 0;
    bool first = true;
    // Files are handled one by one. A CoreError is reported under the file's path and counted, and
    // the loop moves on. Other exceptions reach main's handler and end the run.
    for (const auto& path : files) {
        try {
            // Each file gets a new flag that nothing here ever sets.
            const kit::Cancellation flag;
            const kit::AstroImage image(path, scratch_dir(), flag);
            const std::string text = image.infoReply();
            json info = reply_value(text);
            if (as_json) {
                std::cout << text << "\n";
            } else {
                // `first` becomes false only after a success, so a failed first file adds no
                // leading blank line between summaries.
                if (!first) std::cout << "\n";
                print_summary(path, info);
            }
            first = false;
        } catch (const kit::CoreError& f) {
            std::cerr << "sorvel: " << path << ": " << f.what() << "\n";
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

}  // namespace sorvel::cli
