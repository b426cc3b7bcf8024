/*
 * Implements the kit's calls into the core's C interface. Requests become JSON through Core::json,
 * which refuses non-finite numbers, and go to a sorvel_* call. Each reply is taken at once by a
 * Text owner and unwrapped by envelope and decode. Each tile record is copied into a heap owner by
 * own and checked by checkRecord before its pixels are copied out or handed over. AstroImage keeps
 * the handle its constructor opened for its whole life, and long operations receive the
 * Cancellation's core handle so that cancel() reaches them.
 */
#include "core.h"

#include <sorvel/sorvel.h>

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

using Text = std::unique_ptr<char, TextFree>;
using TileOwner = std::unique_ptr<SorvelTileResult, TileFree>;

// Moves a record the core returned by value into its owner at once, so
// that no path between the call and the owner can lose it.
TileOwner own(SorvelTileResult record) { return TileOwner(new SorvelTileResult(record)); }

// The record's pixels, or CoreError with the core's text or `noData`.
void checkRecord(const SorvelTileResult& r, const char* noData) {
    // The core's error text wins over any pixels the record may also carry.
    if (r.error != nullptr) throw CoreError(r.error);
    // Expects four floats per pixel, with width widened to size_t before multiplying; a 256×100
    // border tile must have len 102,400.
    if (r.data == nullptr || r.len != size_t{r.width} * r.height * 4) throw CoreError(noData);
}

// The reply text as a string; released here.
std::string replyText(char* reply) {
    // Ownership is taken before the null check, so the text is released on every path, including
    // the throw.
    Text owned(reply);
    if (!owned) throw CoreError("The image operation returned no result.");
    // The returned string is a copy made before the owner frees the core's buffer.
    return owned.get();
}

// A file location crosses the interface as its file-system path, never as
// a percent-encoded URL.
std::string pathText(const std::filesystem::path& p) { return p.string(); }

// The reader accepts null for non-finite numbers, so a NaN or infinity in a
// request would silently become "missing"; refuse it before the core is
// called, as an encoder would.
void requireFinite(const json& j) {
    // Only floating numbers can be non-finite; integers, strings and booleans pass untouched,
    // while objects and arrays are searched through all their values.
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
        // A short read counts as failure, and then all sixteen bytes come from the engine.
        filled = ::read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
        ::close(fd);
    }
    if (!filled) {
        // Each thread has its own engine, seeded once, so no lock is needed.
        static thread_local std::mt19937_64 engine{std::random_device{}()};
        for (auto& c : b) c = static_cast<unsigned char>(engine());
    }
    // Keeps the low nibble and forces the high nibble to 4; 0xAB becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10, so 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Thirty-two hex digits, four hyphens and the terminator; the digits are uppercase.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                  b[13], b[14], b[15]);
    return out;
}

// --- Cancellation ---------------------------------------------------------

void ImageFree::operator()(SorvelImage* image) const { sorvel_image_free(image); }
void CancelFree::operator()(SorvelCancel* cancel) const { sorvel_cancel_free(cancel); }
void TextFree::operator()(char* text) const { sorvel_string_free(text); }
void TileFree::operator()(SorvelTileResult* record) const {
    // The pointer from own is never null, but a null passed here does nothing.
    if (record == nullptr) return;
    sorvel_tile_free(record);
    // The core frees only what the record points to; the record itself came from new in own.
    delete record;
}

Cancellation::Cancellation() : m_handle(sorvel_cancel_new()) {
    if (m_handle == nullptr) {
        std::fputs("sorvel: cannot allocate a cancellation flag\n", stderr);
        // Aborts rather than returning an object without a handle, which every long operation
        // dereferences.
        std::abort();
    }
}

bool Cancellation::isCancelled() const {
    std::scoped_lock lock(m_lock);
    return m_cancelled;
}

void Cancellation::cancel() {
    std::scoped_lock lock(m_lock);
    // The local flag and the core flag are set under one lock, so isCancelled never reports true
    // before the core has been told.
    m_cancelled = true;
    sorvel_cancel(m_handle.get());
}

void Cancellation::check() const {
    if (isCancelled()) throw Cancelled();
}

// --- Tile records -----------------------------------------------------------

TilePixels::TilePixels(std::unique_ptr<SorvelTileResult, TileFree> record)
    : m_record(std::move(record)) {}

uint32_t TilePixels::width() const { return m_record->width; }
uint32_t TilePixels::height() const { return m_record->height; }
// The span points into the record's buffer and is valid only while this TilePixels lives.
std::span<const float> TilePixels::rgba() const { return {m_record->data, m_record->len}; }

// --- Core -------------------------------------------------------------------

namespace Core {

nlohmann::json envelope(char* reply) {
    if (reply == nullptr) throw CoreError("The image operation returned no result.");
    // Taken before parsing, so a parse or type error still releases the reply.
    Text owned(reply);  // released on every path below
    nlohmann::json top = nlohmann::json::parse(owned.get());
    if (!top.is_object())
        throw nlohmann::json::type_error::create(302,
                                       std::string("type must be object, but is ") +
                                           top.type_name() + " for the reply envelope",
                                       &top);
    // An "error" member that is present but null counts as success.
    if (auto e = top.find("error"); e != top.end() && !e->is_null())
        throw CoreError(e->get<std::string>());
    // A reply with neither a non-null error nor "ok" throws the decoder's out-of-range error.
    return top.at("ok");
}

ViewGeometry geometry(const ViewRequest& request) {
    std::string text = json(request);
    return decode<ViewGeometry>(sorvel_view(text.c_str()));
}

namespace {
char* catalogCall(const std::vector<std::filesystem::path>& locations) {
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& p : locations) paths.push_back(pathText(p));
    // JSON text holds only UTF-8: a path that is not comes through with
    // U+FFFD and is reported as not found.
    std::string text = paths.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return sorvel_catalog(text.c_str());
}
}  // namespace

FileCatalog catalog(const std::vector<std::filesystem::path>& locations) {
    return decode<FileCatalog>(catalogCall(locations));
}

// Unlike catalog, an {"error":...} reply is returned as text rather than thrown; only a null reply
// throws.
std::string catalogReply(const std::vector<std::filesystem::path>& locations) {
    return replyText(catalogCall(locations));
}

nlohmann::json cacheValue(const std::filesystem::path& root, const std::string& op,
                          const std::optional<std::string>& path,
                          const std::optional<ViewState>& state, uint32_t entries) {
    // The entry count is turned into store limits by CacheLimits before encoding.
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
    SorvelOpenResult r =
        sorvel_open(path.c_str(), scratchPath.c_str(), cancellation.m_handle.get());
    // Exactly one is set, but each gets its owner so that neither can leak.
    m_handle.reset(r.image);
    Text error(r.error);
    if (error) throw CoreError(error.get());
    if (!m_handle) throw CoreError("Could not decode this image.");
    // The description is read once here; info() then answers without calling the core.
    m_info = Core::decode<ImageInfo>(sorvel_info(m_handle.get()));
}

std::string AstroImage::infoReply() const { return replyText(sorvel_info(m_handle.get())); }

FloatTexture AstroImage::tile(uint32_t x, uint32_t y, uint32_t edge, uint32_t level) const {
    // The record is owned before checkRecord can throw, so its pixels and error text are always
    // released.
    const TileOwner record = own(sorvel_tile(m_handle.get(), x, y, edge, level));
    checkRecord(*record, "Could not read this image tile.");
    // The floats are copied, and the record is freed when this function returns.
    return FloatTexture{record->width, record->height,
                        std::vector<float>(record->data, record->data + record->len)};
}

TilePixels AstroImage::exportSamples(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                     bool appearance) const {
    TileOwner record = own(sorvel_export_samples(m_handle.get(), x, y, width, height, appearance));
    const char* noData = "Could not read original export samples.";
    checkRecord(*record, noData);
    // A record of the wrong size is refused with the same message as a missing one.
    if (record->width != width || record->height != height) throw CoreError(noData);
    // The record moves into TilePixels without copying its pixels.
    return TilePixels(std::move(record));
}

std::vector<float> AstroImage::pixel(uint32_t x, uint32_t y) const {
    return Core::decode<std::vector<float>>(sorvel_pixel(m_handle.get(), x, y));
}

nlohmann::json AstroImage::analyzeValue(const std::filesystem::path& cache, uint32_t entries,
                                        const Cancellation& cancellation) const {
    std::string root = pathText(cache);
    return Core::envelope(
        sorvel_analyze(m_handle.get(), root.c_str(), entries, cancellation.m_handle.get()));
}

AnalysisResponse AstroImage::analyze(const std::filesystem::path& cache, uint32_t entries,
                                     const Cancellation& cancellation) const {
    return analyzeValue(cache, entries, cancellation).get<AnalysisResponse>();
}

void AstroImage::writeFits(const std::filesystem::path& raster,
                           const std::filesystem::path& destination,
                           const Cancellation& cancellation) const {
    std::string r = pathText(raster), d = pathText(destination);
    (void)Core::decode<bool>(
        sorvel_write_fits(m_handle.get(), r.c_str(), d.c_str(), cancellation.m_handle.get()));
}

void AstroImage::writeTiff(const std::filesystem::path& raster,
                           const std::filesystem::path& destination, uint32_t bits,
                           bool appearance, bool stretched,
                           const Cancellation& cancellation) const {
    std::string r = pathText(raster), d = pathText(destination);
    (void)Core::decode<bool>(sorvel_write_tiff(m_handle.get(), r.c_str(), d.c_str(), bits,
                                               appearance, stretched,
                                               cancellation.m_handle.get()));
}

}  // namespace sorvel::kit
