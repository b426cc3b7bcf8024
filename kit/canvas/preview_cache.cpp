#include "preview_cache.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

namespace sorvel::kit {

namespace fs = std::filesystem;

// --- File identity -----------------------------------------------------------

ImageFileIdentity ImageFileIdentity::of(const fs::path& file) {
    struct stat s {};
    if (::stat(file.c_str(), &s) != 0)
        throw CoreError("Could not check whether this image has changed.");
    ImageFileIdentity id;
    // The record keeps 32 bits of the device number, as the platform's own
    // status record does; equality is what matters, not the value.
    id.device = static_cast<int32_t>(s.st_dev);
    id.inode = s.st_ino;
    id.bytes = s.st_size;
    id.modifiedSeconds = s.st_mtim.tv_sec;
    id.modifiedNanos = s.st_mtim.tv_nsec;
    id.changedSeconds = s.st_ctim.tv_sec;
    id.changedNanos = s.st_ctim.tv_nsec;
    return id;
}

// --- Previews ------------------------------------------------------------------

namespace {

std::size_t infoBytes(const ImageInfo& info) {
    nlohmann::json j = info;
    // A non-finite statistic becomes null rather than refusing the preview:
    // the figure only charges the cache for what the preview holds.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

}  // namespace

uint32_t ImagePreview::levelFor(uint32_t width, uint32_t height) {
    uint64_t side = std::max(width, height);
    uint32_t level = 0;
    while (side > maximumSide) {
        side = (side + 1) / 2;
        ++level;
    }
    return level;
}

ImagePreview::ImagePreview(const AstroImage& image)
    : m_id(newUuid()),
      m_info(image.info()),
      m_level(levelFor(m_info.width, m_info.height)),
      m_pixels(image.tile(0, 0, maximumSide, m_level)),
      m_byteCount(m_pixels.rgba.size() * sizeof(float) + infoBytes(m_info)) {}

ImagePreview::ImagePreview(ImageInfo info, uint32_t level, FloatTexture pixels)
    : m_id(newUuid()), m_info(std::move(info)), m_level(level), m_pixels(std::move(pixels)) {
    if (m_pixels.rgba.size() != size_t{m_pixels.width} * m_pixels.height * 4)
        throw CoreError("Could not read this image tile.");
    m_byteCount = m_pixels.rgba.size() * sizeof(float) + infoBytes(m_info);
}

// --- Memory pressure ------------------------------------------------------------

namespace {

// A stall of 150 ms within a second counts as pressure. Without privileges
// the kernel only accepts windows of whole multiples of two seconds, so the
// same share over two seconds is the second choice.
constexpr std::array<const char*, 2> kTriggers = {"some 150000 1000000", "some 300000 2000000"};

// The memory.pressure file of this process's unified control group.
fs::path cgroupPressureFile() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0) return fs::path("/sys/fs/cgroup" + line.substr(3)) / "memory.pressure";
    return {};
}

class PsiPressureSource final : public MemoryPressureSource {
public:
    PsiPressureSource() {
        for (const fs::path& file : {fs::path("/proc/pressure/memory"), cgroupPressureFile()}) {
            if (file.empty()) continue;
            for (const char* trigger : kTriggers) {
                const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) break;  // missing or refused: the next file
                // The trigger must go in one write, terminator included.
                if (::write(fd, trigger, std::strlen(trigger) + 1) < 0) {
                    ::close(fd);
                    continue;
                }
                m_fd = fd;
                // The kernel reports an event as urgent data (POLLPRI) once
                // per window and clears it when polled, so a level-triggered
                // notifier does not spin.
                m_notifier = new QSocketNotifier(fd, QSocketNotifier::Exception, this);
                connect(m_notifier, &QSocketNotifier::activated, this,
                        &MemoryPressureSource::pressure);
                return;
            }
        }
    }
    ~PsiPressureSource() override {
        delete m_notifier;
        if (m_fd >= 0) ::close(m_fd);
    }
    bool isWatching() const override { return m_notifier != nullptr; }

private:
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace

std::unique_ptr<MemoryPressureSource> systemMemoryPressureSource() {
    if (!onMainThread()) return std::make_unique<MemoryPressureSource>();
    return std::make_unique<PsiPressureSource>();
}

// --- The cache --------------------------------------------------------------------

namespace {
std::size_t limit(int64_t value) { return value < 0 ? 0 : static_cast<std::size_t>(value); }
}  // namespace

ImagePreviewCache::ImagePreviewCache(int64_t byteLimit, int64_t entryLimit,
                                     std::unique_ptr<MemoryPressureSource> pressure)
    : m_byteLimit(limit(byteLimit)), m_entryLimit(limit(entryLimit)) {
    if (!pressure) pressure = systemMemoryPressureSource();
    m_pressure = pressure.release();
    // A child so that it ends with the cache. The handler only takes the
    // lock, so it may run directly on whichever thread the source fires.
    if (m_pressure->thread() == thread()) m_pressure->setParent(this);
    connect(m_pressure, &MemoryPressureSource::pressure, this, [this] { removeAll(); },
            Qt::DirectConnection);
}

ImagePreviewCache::~ImagePreviewCache() {
    if (m_pressure->parent() != this) delete m_pressure;
}

ImagePreviewCache& ImagePreviewCache::shared() {
    // Never destroyed: it may outlive the application object, and its
    // socket notifier must not be torn down after the event loop.
    static ImagePreviewCache* const instance = new ImagePreviewCache(268435456, 256);
    return *instance;
}

std::string ImagePreviewCache::key(const fs::path& file) {
    std::error_code error;
    fs::path absolute = fs::absolute(file, error);
    if (error) absolute = file;
    return absolute.lexically_normal().native();
}

void ImagePreviewCache::eraseEntry(std::map<std::string, Entry>::iterator entry) {
    m_bytes -= entry->second.preview->byteCount();
    m_entries.erase(entry);
}

ImagePreviewPtr ImagePreviewCache::preview(const fs::path& file) {
    std::optional<ImageFileIdentity> identity;
    try {
        identity = ImageFileIdentity::of(file);
    } catch (const CoreError&) {
        // An unreadable file is a miss, and drops what was cached for it.
    }
    const std::string k = key(file);
    ImagePreviewPtr dropped;  // released outside the lock
    std::scoped_lock guard(m_lock);
    auto entry = m_entries.find(k);
    if (entry == m_entries.end()) return nullptr;
    if (identity && *identity == entry->second.identity) {
        entry->second.used = ++m_clock;
        return entry->second.preview;
    }
    dropped = entry->second.preview;
    eraseEntry(entry);
    return nullptr;
}

void ImagePreviewCache::store(ImagePreviewPtr preview, const fs::path& file,
                              const ImageFileIdentity& identity) {
    if (!preview) return;
    try {
        if (ImageFileIdentity::of(file) != identity) return;  // changed meanwhile
    } catch (const CoreError&) {
        return;
    }
    const std::string k = key(file);
    std::vector<ImagePreviewPtr> dropped;  // released outside the lock
    std::scoped_lock guard(m_lock);
    if (auto old = m_entries.find(k); old != m_entries.end()) {
        dropped.push_back(old->second.preview);
        eraseEntry(old);
    }
    const std::size_t bytes = preview->byteCount();
    if (bytes > m_byteLimit || m_entryLimit < 1) return;
    while (!m_entries.empty() && (m_bytes + bytes > m_byteLimit || m_entries.size() >= m_entryLimit)) {
        auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        dropped.push_back(oldest->second.preview);
        eraseEntry(oldest);
    }
    m_entries.emplace(k, Entry{identity, std::move(preview), ++m_clock});
    m_bytes += bytes;
}

void ImagePreviewCache::removeAll() {
    std::map<std::string, Entry> dropped;  // released outside the lock
    std::scoped_lock guard(m_lock);
    dropped.swap(m_entries);
    m_bytes = 0;
}

std::size_t ImagePreviewCache::byteCount() const {
    std::scoped_lock guard(m_lock);
    return m_bytes;
}

std::size_t ImagePreviewCache::count() const {
    std::scoped_lock guard(m_lock);
    return m_entries.size();
}

}  // namespace sorvel::kit
