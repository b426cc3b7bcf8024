// sorvel thumbnail: the picture a file manager would show for a file, as a
// PNG - the same renderer and the same file as sorvel-thumbnailer.
#include <kit/png_thumbnail.h>
#include <kit/thumbnail.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common.h"

namespace sorvel::cli {
namespace {

const char* kThumbnailUsage =
    "usage: sorvel thumbnail FILE OUT.png [--size N]\n"
    "  Draws FILE at most N pixels on its longer side (default 256, at most\n"
    "  2048; never enlarged), stretched when the data looks linear, and writes\n"
    "  an 8-bit RGBA PNG.\n";

}  // namespace

// Accepts "--size N" or "--size=N" anywhere and requires exactly two positional arguments: the
// source and the PNG.
int run_thumbnail(const std::vector<std::string>& args) {
    double size = 256;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            std::cout << kThumbnailUsage;
            return 0;
        }
        if (a == "--size" || a.rfind("--size=", 0) == 0) {
            std::string value;
            if (a == "--size") {
                if (i + 1 >= args.size()) {
                    std::cerr << "sorvel thumbnail: --size needs a value\n" << kThumbnailUsage;
                    return 2;
                }
                value = args[++i];
            } else {
                // Removes the seven-character "--size=" prefix, so "--size=512" yields "512".
                value = a.substr(7);
            }
            // The value is refused when it is empty, out of double range (errno set to ERANGE) or
            // has trailing characters; "300px" stops at 'p'. No range check happens here, so 0 or
            // negative values pass through.
            char* end = nullptr;
            errno = 0;
            size = std::strtod(value.c_str(), &end);
            if (value.empty() || errno != 0 || *end != '\0') {
                std::cerr << "sorvel thumbnail: --size must be a number of pixels\n"
                          << kThumbnailUsage;
                return 2;
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::cerr << "sorvel thumbnail: unknown option " << a << "\n" << kThumbnailUsage;
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        std::cerr << kThumbnailUsage;
        return 2;
    }
    // The source path is made absolute and normalised, so the renderer and the PNG's text entries
    // get the same full path and URI. The output path files[1] is used exactly as typed.
    const std::filesystem::path source = std::filesystem::absolute(files[0]).lexically_normal();
    try {
        kit::ThumbnailRenderer renderer;
        const kit::Cancellation cancellation;
        // The one size value bounds both width and height, which limits the longer side.
        const kit::BgraImage picture = renderer.render(source, size, size, 1.0, cancellation);
        kit::writePng(picture, files[1], kit::thumbnailTexts(source, kit::fileUri(source)));
    } catch (const std::exception& e) {
        // Errors name the source as typed, not the normalised path, and exit with status 1.
        std::cerr << "sorvel: " << files[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace sorvel::cli
