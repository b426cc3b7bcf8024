#include "core.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace sorvel::kit {

using nlohmann::json;

namespace {

struct TextFree {
    void operator()(char* t) const { sorvel_string_free(t); }
};
using Text = std::unique_ptr<char, TextFree>;

// A file location crosses the interface as its file-system path, never as
// a percent-encoded URL.
std::string pathText(const std::filesystem::path& p) { return p.string(); }

// The reader accepts null for non-finite numbers, so a NaN or infinity in a
// request would silently become "missing"; refuse it before the core is
// called, as an encoder would.
void requireFinite(const json& j) {
    switch (j.type()) {
    case json::value_t::number_float:
        if (!std::isfinite(j.get<double>()))
            throw json::type_error::create(
                316, "cannot encode a non-finite number in a core request", &j);
        break;
    case json::value_t::object:
    case json::value_t::array:
        for (const auto& item : j) requireFinite(item);
        break;
    default:
        break;
    }
}

}  // namespace

std::string newUuid() {
    unsigned char b[16];
    bool filled = false;
    // The kernel's generator is the source; a seeded engine only stands in
    // when it cannot be read (no /dev/urandom in a tight sandbox).
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        filled = ::read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
        ::close(fd);
    }
    if (!filled) {
        static thread_local std::mt19937_64 engine{std::random_device{}()};
        for (auto& c : b) c = static_cast<unsigned char>(engine());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                  b[13], b[14], b[15]);
    return out;
}

// --- Cancellation ---------------------------------------------------------

Cancellation::Cancellation() : m_handle(sorvel_cancel_new()) {
    if (m_handle == nullptr) {
        std::fputs("sorvel: cannot allocate a cancellation flag\n", stderr);
        std::abort();
    }
}

Cancellation::~Cancellation() { sorvel_cancel_free(m_handle); }

bool Cancellation::isCancelled() const {
    std::scoped_lock lock(m_lock);
    return m_cancelled;
}

void Cancellation::cancel() {
    std::scoped_lock lock(m_lock);
    m_cancelled = true;
    sorvel_cancel(m_handle);
}

void Cancellation::check() const {
    if (isCancelled()) throw Cancelled();
}

// --- Tile records -----------------------------------------------------------

void TileRecord::check(const char* noData) const {
    if (m_r.error != nullptr) throw CoreError(m_r.error);
    if (m_r.data == nullptr || m_r.len < size_t{m_r.width} * m_r.height * 4)
        throw CoreError(noData);
}

// --- Core -------------------------------------------------------------------

namespace Core {

nlohmann::json envelope(char* reply) {
    if (reply == nullptr) throw CoreError("The image operation returned no result.");
    Text owned(reply);  // released on every path below
    nlohmann::json top = nlohmann::json::parse(owned.get());
    if (!top.is_object())
        throw nlohmann::json::type_error::create(302,
                                       std::string("type must be object, but is ") +
                                           top.type_name() + " for the reply envelope",
                                       &top);
    if (auto e = top.find("error"); e != top.end() && !e->is_null())
        throw CoreError(e->get<std::string>());
    return top.at("ok");
}

ViewGeometry geometry(const ViewRequest& request) {
    std::string text = json(request);
    return decode<ViewGeometry>(sorvel_view(text.c_str()));
}

FileCatalog catalog(const std::vector<std::filesystem::path>& locations) {
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& p : locations) paths.push_back(pathText(p));
    std::string text = paths.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return decode<FileCatalog>(sorvel_catalog(text.c_str()));
}

nlohmann::json cacheValue(const std::filesystem::path& root, const std::string& op,
                          const std::optional<std::string>& path,
                          const std::optional<ViewState>& state, uint32_t entries) {
    CacheRequest request{pathText(root), op, path, state, CacheLimits::fromEntries(entries)};
    std::string text = json(request);
    return envelope(sorvel_cache(text.c_str()));
}

namespace detail {
void checkEncodable(const nlohmann::json& j) { requireFinite(j); }
}  // namespace detail

}  // namespace Core

// --- AstroImage -------------------------------------------------------------

AstroImage::AstroImage(const std::filesystem::path& file, const std::filesystem::path& scratch,
                       const Cancellation& cancellation)
    : m_id(newUuid()), m_source(file) {
    std::string path = pathText(file), scratchPath = pathText(scratch);
    SorvelOpenResult r = sorvel_open(path.c_str(), scratchPath.c_str(), cancellation.handle());
    if (r.error != nullptr) {
        std::string message = r.error;
        sorvel_string_free(r.error);
        sorvel_image_free(r.image);  // never both, but a stray handle must not leak
        throw CoreError(message);
    }
    if (r.image == nullptr) throw CoreError("Could not decode this image.");
    try {
        m_info = Core::decode<ImageInfo>(sorvel_info(r.image));
    } catch (...) {
        sorvel_image_free(r.image);
        throw;
    }
    m_handle = r.image;
}

AstroImage::~AstroImage() { sorvel_image_free(m_handle); }

std::vector<float> AstroImage::pixel(uint32_t x, uint32_t y) const {
    return Core::decode<std::vector<float>>(sorvel_pixel(m_handle, x, y));
}

AnalysisResponse AstroImage::analyze(const std::filesystem::path& cache, uint32_t entries,
                                     const Cancellation& cancellation) const {
    std::string root = pathText(cache);
    return Core::decode<AnalysisResponse>(
        sorvel_analyze(m_handle, root.c_str(), entries, cancellation.handle()));
}

void AstroImage::writeFits(const std::filesystem::path& raster,
                           const std::filesystem::path& destination,
                           const Cancellation& cancellation) const {
    std::string r = pathText(raster), d = pathText(destination);
    (void)Core::decode<bool>(sorvel_write_fits(m_handle, r.c_str(), d.c_str(), cancellation.handle()));
}

void AstroImage::writeTiff(const std::filesystem::path& raster,
                           const std::filesystem::path& destination, uint32_t bits,
                           bool appearance, bool stretched,
                           const Cancellation& cancellation) const {
    std::string r = pathText(raster), d = pathText(destination);
    (void)Core::decode<bool>(sorvel_write_tiff(m_handle, r.c_str(), d.c_str(), bits, appearance,
                                               stretched, cancellation.handle()));
}

}  // namespace sorvel::kit
