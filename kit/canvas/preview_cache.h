// Previews of whole images (at most 1024 pixels on the longer side, from the
// core's pyramid) kept in memory by file location, so that browsing back to
// an image shows it at once. Bounded by bytes and by entries (a linear
// eviction scan: meant for a few hundred entries), checked against the
// file's identity on every lookup and store, emptied under memory pressure.
// Thread-safety: ImagePreview is immutable; share it. Every member of
// ImagePreviewCache may be called from any thread; its lock is never held
// while the file system is asked. Pressure events arrive on the main thread.
#pragma once

#include "kit/core.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sorvel::kit {

// One version of a file on disk, from its status (links followed). Two
// versions are the same only when all seven fields are.
struct ImageFileIdentity {
    int32_t device = 0;
    uint64_t inode = 0;
    int64_t bytes = 0;
    int64_t modifiedSeconds = 0, modifiedNanos = 0, changedSeconds = 0, changedNanos = 0;
    bool operator==(const ImageFileIdentity&) const = default;
    // Throws CoreError "Could not check whether this image has changed."
    static ImageFileIdentity of(const std::filesystem::path& file);
};

class ImagePreview {
public:
    // The pyramid level whose raster has at most `maximumSide` pixels on
    // the longer side of a width x height image (each level halves the
    // sides, rounding up).
    static constexpr uint32_t maximumSide = 1024;
    static uint32_t levelFor(uint32_t width, uint32_t height);

    // One tile request of the whole picture at levelFor(). Throws CoreError
    // with the core's message, or "Could not read this image tile.".
    explicit ImagePreview(const AstroImage& image);
    // A preview of given pixels (width x height x 4 floats), for tests and
    // fakes. Throws CoreError when the pixel count does not match.
    ImagePreview(ImageInfo info, uint32_t level, FloatTexture pixels);

    const std::string& id() const { return m_id; }  // a fresh random UUID
    const ImageInfo& info() const { return m_info; }
    uint32_t level() const { return m_level; }
    uint32_t width() const { return m_pixels.width; }
    uint32_t height() const { return m_pixels.height; }
    // Linear RGBA as the core's tiles give it: normalised, unstretched.
    const FloatTexture& texture() const { return m_pixels; }
    // What the preview is charged in a cache: its pixels plus its
    // description encoded as compact JSON.
    std::size_t byteCount() const { return m_byteCount; }

private:
    std::string m_id;
    ImageInfo m_info;
    uint32_t m_level = 0;
    FloatTexture m_pixels;
    std::size_t m_byteCount = 0;
};

using ImagePreviewPtr = std::shared_ptr<const ImagePreview>;

// Announces that the system is short of memory (warning and critical
// alike), on the main thread. This base never fires by itself: tests emit
// pressure() to simulate an event.
class MemoryPressureSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // True when events can arrive at all.
    virtual bool isWatching() const { return false; }

signals:
    void pressure();
};

// The system's source: a Linux pressure-stall trigger on the memory
// pressure of the system (/proc/pressure/memory) or, failing that, of this
// process's control group, watched on the main thread. Where none can be
// set up (no such file, refused, or not created on the main thread of a
// running Qt application) it never fires.
std::unique_ptr<MemoryPressureSource> systemMemoryPressureSource();

class ImagePreviewCache : public QObject {
public:
    // Negative limits count as 0. The cache watches `pressure` (the
    // system's source when null) and empties itself on each event.
    ImagePreviewCache(int64_t byteLimit, int64_t entryLimit,
                      std::unique_ptr<MemoryPressureSource> pressure = nullptr);
    ~ImagePreviewCache() override;

    // The process-wide cache: 256 MiB, 256 entries. Made on first use, which
    // should be on the main thread for pressure events to be watched; it
    // lives until the process ends.
    static ImagePreviewCache& shared();

    // The cached preview of `file` when the file is unchanged since it was
    // stored; a changed or unreadable file drops the entry. Never throws.
    ImagePreviewPtr preview(const std::filesystem::path& file);
    // Keeps `preview` for `file` when the file still has `identity` (it was
    // taken before the image was opened); otherwise does nothing. A preview
    // larger than the whole budget is not kept, but still replaces (drops)
    // an older entry for the same file. Never throws.
    void store(ImagePreviewPtr preview, const std::filesystem::path& file,
               const ImageFileIdentity& identity);
    void removeAll();

    std::size_t byteCount() const;
    std::size_t count() const;
    const MemoryPressureSource& pressureSource() const { return *m_pressure; }

    // The key of a file: its absolute path with "." and ".." resolved
    // lexically (links are not followed).
    static std::string key(const std::filesystem::path& file);

private:
    struct Entry {
        ImageFileIdentity identity;
        ImagePreviewPtr preview;
        uint64_t used = 0;
    };
    // Called with m_lock held.
    void eraseEntry(std::map<std::string, Entry>::iterator entry);

    const std::size_t m_byteLimit, m_entryLimit;
    mutable std::mutex m_lock;
    std::map<std::string, Entry> m_entries;
    std::size_t m_bytes = 0;
    uint64_t m_clock = 0;
    // A child of the cache: its events stop when the cache goes.
    MemoryPressureSource* m_pressure = nullptr;
};

}  // namespace sorvel::kit
