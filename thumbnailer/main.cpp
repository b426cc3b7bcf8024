// sorvel-thumbnailer -s SIZE INPUT OUTPUT: the file manager's preview of a
// FITS, TIFF or XISF file, as a freedesktop thumbnailer. INPUT is a path or
// a file:// URI, SIZE the longest edge wanted in pixels, OUTPUT an 8-bit
// RGBA PNG carrying Thumb::URI, Thumb::MTime and Thumb::Size. On failure the
// message goes to stderr, the exit status is 1 and OUTPUT is not created.
#include <kit/png_thumbnail.h>
#include <kit/thumbnail.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace sorvel::kit;

constexpr const char* kUsage = "usage: sorvel-thumbnailer -s SIZE INPUT OUTPUT.png\n";

int usageError(const std::string& problem) {
    std::cerr << "sorvel-thumbnailer: " << problem << "\n" << kUsage;
    return 2;
}

// A whole or decimal number; the renderer refuses what is not positive.
bool parseSize(const std::string& text, double& size) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    size = std::strtod(text.c_str(), &end);
    return errno == 0 && end != nullptr && *end == '\0';
}

int run(const std::string& sizeText, const std::string& input, const std::string& output) {
    double size = 0;
    if (!parseSize(sizeText, size)) return usageError("SIZE must be a number of pixels");

    std::filesystem::path file;
    std::string uri;
    if (input.find("://") != std::string::npos) {
        const auto local = pathFromFileUri(input);
        if (!local) throw CoreError("Only local files can be previewed.");
        file = *local;
        uri = input;
    } else {
        file = std::filesystem::absolute(input).lexically_normal();
        uri = fileUri(file);
    }

    // The service is what a long-lived preview host would use; here it
    // serves exactly one request.
    std::promise<BgraImage> done;
    ThumbnailService::shared().render(file, size, size, 1.0,
                                      [&done](BgraImage picture, std::exception_ptr error) {
                                          if (error)
                                              done.set_exception(error);
                                          else
                                              done.set_value(std::move(picture));
                                      });
    const BgraImage picture = done.get_future().get();
    writePng(picture, output, thumbnailTexts(file, uri));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string sizeText;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "-s" || a == "--size") {
            if (i + 1 >= args.size()) return usageError(a + " needs a value");
            sizeText = args[++i];
        } else if (a.rfind("-s", 0) == 0 && a.size() > 2) {
            sizeText = a.substr(2);
        } else if (a.rfind("--size=", 0) == 0) {
            sizeText = a.substr(7);
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (sizeText.empty()) return usageError("missing -s SIZE");
    if (positional.size() != 2) return usageError("expected INPUT and OUTPUT");
    try {
        return run(sizeText, positional[0], positional[1]);
    } catch (const std::exception& e) {
        std::cerr << "sorvel-thumbnailer: " << e.what() << "\n";
        return 1;
    }
}
