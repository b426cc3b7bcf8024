/*
 * Writes an 8-bit RGBA PNG from a BgraImage with optional uncompressed text chunks, and converts
 * between filesystem paths and file URIs for thumbnail metadata. writePng checks the picture and
 * destination, encodes into a hidden, uniquely named temporary file beside the destination, and
 * renames it over the destination only after it has been flushed and closed; on any failure the
 * temporary is unlinked and a CoreError is thrown. encode reports libpng errors through a
 * PngFailure given to libpng as its error pointer, and its message becomes the exception text.
 */
#include "png_thumbnail.h"

#include "core.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sorvel::kit {
namespace {

struct PngFailure {
    // The default text stays when libpng fails without calling onPngError, such as when creating
    // the write struct fails.
    char message[256] = "libpng failed";
};

void onPngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    // Longer messages are cut to 255 characters; the jump then lands at encode's setjmp.
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp back here. Only trivially destructible
// objects live in this frame and nothing set after setjmp is read after the
// jump, so the jump skips no destructor and needs no volatile.
bool encode(std::FILE* file, const BgraImage& image, png_text* texts, int textCount,
            PngFailure& failure) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError, onPngWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // After an error jump both structs are destroyed here and encode reports failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (textCount > 0) png_set_text(png, info, texts, textCount);
    png_write_info(png, info);
    // Set after png_write_info; it swaps the first and third bytes of every row passed to
    // png_write_row.
    png_set_bgr(png);  // our rows are blue, green, red, alpha
    const size_t stride = size_t{image.width} * 4;
    for (uint32_t row = 0; row < image.height; ++row)
        png_write_row(png, image.bgra.data() + row * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

[[noreturn]] void fail(const std::string& reason) {
    throw CoreError("Could not write the PNG file: " + reason);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only text is lowered, so prefix must already be lowercase.
bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

void writePng(const BgraImage& image, const std::filesystem::path& destination,
              const std::vector<PngText>& texts) {
    if (image.width == 0 || image.height == 0 ||
        image.bgra.size() != size_t{image.width} * image.height * 4)
        fail("the picture is empty");
    // A path such as "dir/" has an empty filename.
    if (destination.filename().empty()) fail("no file name given");
    // The picture is renamed over the destination, which would replace a
    // device or pipe node itself (/dev/null, as root) instead of writing
    // into it.
    {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(destination, ec);
        // symlink_status does not follow links, so a link itself passes and is replaced by the
        // rename; a directory passes this check, and the rename then fails with its error.
        if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
            !std::filesystem::is_symlink(status) &&
            !std::filesystem::is_directory(status))
            fail("the destination is not a regular file");
    }

    // libpng wants mutable C strings; these outlive the encoding.
    std::vector<std::string> keys, values;
    std::vector<png_text> chunks(texts.size());
    // Reserving keeps the strings from moving, so data() pointers already stored in chunks stay
    // valid as later texts are added.
    keys.reserve(texts.size());
    values.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        keys.push_back(texts[i].key);
        values.push_back(texts[i].text);
        chunks[i] = png_text{};
        chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
        chunks[i].key = keys.back().data();
        chunks[i].text = values.back().data();
        chunks[i].text_length = values.back().size();
    }

    // The temporary name is hidden and unique; O_EXCL never reuses a file
    // someone else owns, and mode 0666 lets the umask decide as for any
    // newly created file.
    const std::filesystem::path folder =
        destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    std::filesystem::path temporary;
    int fd = -1;
    // Only EEXIST leads to another name, up to eight tries; any other error stops, and errno from
    // the last open is reported.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = folder /
                    ("." + destination.filename().string() + "." + newUuid().substr(0, 8) + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail(std::strerror(errno));

    std::string failure;
    {
        std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "wb"));
        // No FILE owns fd when fdopen fails, so it is closed directly.
        if (!file) {
            failure = std::strerror(errno);
            ::close(fd);
        } else {
            PngFailure pngFailure;
            if (!encode(file.get(), image, chunks.data(), static_cast<int>(chunks.size()),
                        pngFailure))
                failure = pngFailure.message;
            else if (std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0)
                failure = std::strerror(errno);
            else if (std::fclose(file.release()) != 0)
                failure = std::strerror(errno);
        }
    }
    if (failure.empty() && std::rename(temporary.c_str(), destination.c_str()) != 0)
        failure = std::strerror(errno);
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
        fail(failure);
    }
}

std::string fileUri(const std::filesystem::path& absolute) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : absolute.native()) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            uri += ch;
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

std::optional<std::filesystem::path> pathFromFileUri(const std::string& uri) {
    // The scheme matches in any case.
    if (!startsWithNoCase(uri, "file://")) return std::nullopt;
    std::string rest = uri.substr(7);
    const size_t slash = rest.find('/');
    // A URI with no slash after the host has no path and is rejected.
    if (slash == std::string::npos) return std::nullopt;
    const std::string host = rest.substr(0, slash);
    // The host must be empty or exactly "localhost" in any case; the size check stops longer hosts
    // that merely begin with it.
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost")))
        return std::nullopt;
    std::string path;
    for (size_t i = slash; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // A '%' needs two more characters: i + 2 must still lie inside rest.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
        // "%2F" yields '/', while "%00" is rejected so the path never holds a NUL byte.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return std::filesystem::path(path);
}

// stat follows symlinks; MTime is whole seconds and Size is bytes, both in decimal.
std::vector<PngText> thumbnailTexts(const std::filesystem::path& source, const std::string& uri) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        throw CoreError("Could not read the file's details: " + std::string(std::strerror(errno)));
    return {{"Thumb::URI", uri},
            {"Thumb::MTime", std::to_string(static_cast<long long>(st.st_mtime))},
            {"Thumb::Size", std::to_string(static_cast<long long>(st.st_size))}};
}

}  // namespace sorvel::kit
