// The tile renderer's arithmetic and bookkeeping, free of GL and Qt: which
// pyramid tiles a view needs, where each one lands on screen, which loads to
// start (row by row, at most kMaxPendingTiles outstanding) and which loaded
// tiles to evict when the texture budget is exceeded (least recently used).
// Thread-safety: plain values; a TileBook belongs to one thread (the main one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvel::kit {

inline constexpr uint32_t kTileEdge = 256;
inline constexpr uint32_t kOverviewEdge = 1024;
inline constexpr size_t kMaxPendingTiles = 48;
inline constexpr size_t kDefaultTileMemoryLimit = 128ull << 20;  // 128 MiB

// x and y: the tile's top-left corner in pixels of its level (multiples of
// kTileEdge).
struct TileKey {
    uint32_t x = 0, y = 0, level = 0;
    bool operator==(const TileKey&) const = default;
};

struct TileKeyHash {
    size_t operator()(const TileKey& k) const noexcept {
        return std::hash<uint64_t>{}((uint64_t(k.x) << 32) ^ (uint64_t(k.y) << 5) ^ k.level);
    }
};

// The smallest level whose longer side is at most kOverviewEdge pixels.
uint32_t overviewLevel(uint32_t width, uint32_t height);

// Tile corners at `level` covering the viewport: x0 <= x < x1 and y0 <= y <
// y1, stepping kTileEdge. `originX/Y` is the image's top-left in viewport
// units (image origin minus scroll), `scale` view units per image pixel.
struct TileRange {
    uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};
TileRange visibleTiles(double originX, double originY, double scale, uint32_t level,
                       double viewportWidth, double viewportHeight, uint32_t imageWidth,
                       uint32_t imageHeight);

// Where a texture of textureWidth x textureHeight is drawn (viewport units)
// and the texture extent that maps exactly the image pixels it covers.
struct TileQuad {
    double x = 0, y = 0, width = 0, height = 0;
    float u = 1, v = 1;
};
TileQuad tileQuad(const TileKey& key, uint32_t textureWidth, uint32_t textureHeight, double originX,
                  double originY, double scale, uint32_t imageWidth, uint32_t imageHeight);
// The overview covers the whole image.
TileQuad overviewQuad(uint32_t level, uint32_t textureWidth, uint32_t textureHeight, double originX,
                      double originY, double scale, uint32_t imageWidth, uint32_t imageHeight);

// The renderer's per-image tile state: loaded tiles with their last use,
// loads in flight, failed loads (never retried for this image) and the
// tiles already painted into the current frame.
class TileBook {
public:
    struct Pass {
        std::vector<TileKey> draw;     // loaded, not yet painted: paint now, in order
        std::vector<TileKey> request;  // start loading these, in order
    };

    // Walks the range row by row from the top-left: loaded tiles not yet
    // painted are marked used and painted; missing ones (neither pending nor
    // failed) are requested while fewer than kMaxPendingTiles are pending.
    Pass plan(const TileRange& range, uint32_t level);
    // A load finished: the tile joins the loaded set as the newest use.
    // Returns the tiles evicted to get back within the limit (their
    // textures are to be freed); the arriving tile itself may be among them
    // only when it alone exceeds the limit.
    std::vector<TileKey> arrived(const TileKey& key, size_t bytes);
    // A load (or its upload) failed: never requested again for this image.
    void failedLoad(const TileKey& key);
    // Evicts least recently used tiles while over the limit.
    std::vector<TileKey> evict();
    // The frame is repainted from scratch: nothing painted yet.
    void clearPainted() { m_painted.clear(); }
    // The frame was shifted: tiles outside `range` (or of another level)
    // left it.
    void keepPainted(const TileRange& range, uint32_t level);
    // The tile must be painted again in full.
    void forgetPainted(const TileKey& key) { m_painted.erase(key); }
    // Drops every loaded tile (painted tiles stay on the frame).
    std::vector<TileKey> releaseLoaded();
    // A new image: everything forgotten.
    void reset();

    size_t memoryLimit() const { return m_memoryLimit; }
    void setMemoryLimit(size_t bytes) { m_memoryLimit = bytes; }

    bool isLoaded(const TileKey& k) const { return m_tiles.count(k) != 0; }
    bool isPending(const TileKey& k) const { return m_pending.count(k) != 0; }
    bool isFailed(const TileKey& k) const { return m_failed.count(k) != 0; }
    bool isPainted(const TileKey& k) const { return m_painted.count(k) != 0; }
    size_t loadedCount() const { return m_tiles.size(); }
    size_t pendingCount() const { return m_pending.size(); }
    size_t failedCount() const { return m_failed.size(); }
    size_t bytes() const { return m_bytes; }
    // Every tile of the range is painted or failed and nothing is pending.
    bool complete(const TileRange& range, uint32_t level) const;

private:
    struct Entry {
        size_t bytes = 0;
        uint64_t used = 0;
    };
    std::unordered_map<TileKey, Entry, TileKeyHash> m_tiles;
    std::unordered_set<TileKey, TileKeyHash> m_pending, m_failed, m_painted;
    uint64_t m_clock = 0;
    size_t m_bytes = 0;
    size_t m_memoryLimit = kDefaultTileMemoryLimit;
};

}  // namespace sorvel::kit
