/*
 * Decides which pyramid tiles a view needs, where each lands on screen, and what load state each
 * tile is in. The free functions turn viewport geometry into a TileRange of level-pixel corners,
 * and tile keys into screen quads. TileBook::plan walks that range and splits its tiles into ones
 * to draw now and ones to request. arrived, failedLoad and evict keep the loaded, pending and
 * failed sets and the byte total consistent, evicting by a logical use clock. plan skips painted
 * tiles, so keepPainted or clearPainted must be called whenever the frame shifts or is repainted.
 */
#include "tile_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvel::kit {

namespace {

// Pixels of a level: 2^level image pixels per level pixel.
double levelFactor(uint32_t level) {
    // 2^level as a double; the level is capped at 31 so the int exponent stays in range.
    return std::ldexp(1.0, static_cast<int>(std::min(level, 31u)));
}

uint32_t levelSize(uint32_t imageSize, uint32_t level) {
    const uint64_t c = uint64_t{1} << std::min(level, 31u);
    // Ceiling division in 64 bits, so a partial block still counts as one level pixel: 1000 image
    // pixels at level 2 give (1000+3)/4 = 250.
    return static_cast<uint32_t>((uint64_t{imageSize} + c - 1) / c);
}

// A non-negative double limited to [0, cap] as an integer; NaN reads as 0.
uint32_t toCoordinate(double value, uint32_t cap) {
    // Written as a negated comparison so that NaN, like zero and negatives, returns 0.
    if (!(value > 0)) return 0;
    if (value >= cap) return cap;
    return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t overviewLevel(uint32_t width, uint32_t height) {
    const uint32_t longer = std::max(width, height);
    uint32_t level = 0;
    while (level < 16 && levelSize(longer, level) > kOverviewEdge) ++level;
    return level;
}

TileRange visibleTiles(double originX, double originY, double scale, uint32_t level,
                       double viewportWidth, double viewportHeight, uint32_t imageWidth,
                       uint32_t imageHeight) {
    TileRange r;
    // A zero, negative, NaN or infinite scale yields the default, empty range.
    if (!(scale > 0) || !std::isfinite(scale)) return r;
    const double c = levelFactor(level);
    const uint32_t w = levelSize(imageWidth, level), h = levelSize(imageHeight, level);
    const auto first = [&](double origin, uint32_t size) {
        // -origin/scale is the image pixel at the viewport's left edge, and dividing by c gives a
        // level pixel, floored to a tile corner. For origin -600, scale 1, level 1: 300 level
        // pixels, so the first corner is 256.
        const double p = std::floor((-origin / scale / c) / kTileEdge) * kTileEdge;
        return toCoordinate(p, size);
    };
    const auto end = [&](double extent, double origin, uint32_t size) {
        // The end is not rounded to a tile edge; loops stepping kTileEdge from x0 while below x1
        // still include the partial last tile.
        return toCoordinate(std::ceil((extent - origin) / scale / c), size);
    };
    r.x0 = first(originX, w);
    r.y0 = first(originY, h);
    r.x1 = end(viewportWidth, originX, w);
    r.y1 = end(viewportHeight, originY, h);
    return r;
}

TileQuad tileQuad(const TileKey& key, uint32_t textureWidth, uint32_t textureHeight, double originX,
                  double originY, double scale, uint32_t imageWidth, uint32_t imageHeight) {
    const double c = levelFactor(key.level);
    const double tw = std::max(textureWidth, 1u) * c, th = std::max(textureHeight, 1u) * c;
    // Image pixels the texture stands for: a border tile's last level pixel
    // may cover fewer than 2^level image pixels.
    const double w = std::min(imageWidth - c * key.x, tw);
    const double h = std::min(imageHeight - c * key.y, th);
    TileQuad q;
    q.x = originX + scale * c * key.x;
    q.y = originY + scale * c * key.y;
    q.width = scale * w;
    q.height = scale * h;
    // The fraction of the texture that maps real image pixels; it is below 1 only when the level's
    // last pixel is partial.
    q.u = static_cast<float>(w / tw);
    q.v = static_cast<float>(h / th);
    return q;
}

TileQuad overviewQuad(uint32_t level, uint32_t textureWidth, uint32_t textureHeight, double originX,
                      double originY, double scale, uint32_t imageWidth, uint32_t imageHeight) {
    const double c = levelFactor(level);
    TileQuad q;
    q.x = originX;
    q.y = originY;
    q.width = scale * imageWidth;
    q.height = scale * imageHeight;
    q.u = static_cast<float>(imageWidth / (c * std::max(textureWidth, 1u)));
    q.v = static_cast<float>(imageHeight / (c * std::max(textureHeight, 1u)));
    return q;
}

TileBook::Pass TileBook::plan(const TileRange& range, uint32_t level) {
    Pass pass;
    if (range.empty()) return pass;
    // The 64-bit counter keeps x += kTileEdge from wrapping near the 32-bit limit.
    for (uint64_t y = range.y0; y < range.y1; y += kTileEdge) {
        for (uint64_t x = range.x0; x < range.x1; x += kTileEdge) {
            const TileKey key{static_cast<uint32_t>(x), static_cast<uint32_t>(y), level};
            if (m_painted.count(key)) continue;
            if (auto it = m_tiles.find(key); it != m_tiles.end()) {
                // Each use takes a larger clock value; evict removes the smallest.
                it->second.used = ++m_clock;
                m_painted.insert(key);
                pass.draw.push_back(key);
            } else if (!m_pending.count(key) && !m_failed.count(key) &&
                       m_pending.size() < kMaxPendingTiles) {
                m_pending.insert(key);
                pass.request.push_back(key);
            }
        }
    }
    return pass;
}

std::vector<TileKey> TileBook::arrived(const TileKey& key, size_t bytes) {
    m_pending.erase(key);
    // A replaced entry's old size is subtracted first, so m_bytes stays the sum over m_tiles.
    if (auto old = m_tiles.find(key); old != m_tiles.end()) m_bytes -= old->second.bytes;
    m_tiles[key] = Entry{bytes, ++m_clock};
    m_bytes += bytes;
    return evict();
}

void TileBook::failedLoad(const TileKey& key) {
    m_pending.erase(key);
    // Failed tiles leave every other set; complete counts them as done.
    m_painted.erase(key);
    if (auto it = m_tiles.find(key); it != m_tiles.end()) {
        m_bytes -= it->second.bytes;
        m_tiles.erase(it);
    }
    m_failed.insert(key);
}

std::vector<TileKey> TileBook::evict() {
    std::vector<TileKey> gone;
    while (m_bytes > m_memoryLimit && !m_tiles.empty()) {
        auto oldest = m_tiles.begin();
        // Linear scan per evicted tile.
        for (auto it = m_tiles.begin(); it != m_tiles.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        m_bytes -= oldest->second.bytes;
        gone.push_back(oldest->first);
        m_tiles.erase(oldest);
    }
    return gone;
}

std::vector<TileKey> TileBook::releaseLoaded() {
    std::vector<TileKey> gone;
    gone.reserve(m_tiles.size());
    for (const auto& [key, entry] : m_tiles) gone.push_back(key);
    m_tiles.clear();
    // The painted set is kept, as those pixels remain on the frame.
    m_bytes = 0;
    return gone;
}

void TileBook::reset() {
    m_tiles.clear();
    m_pending.clear();
    m_failed.clear();
    m_painted.clear();
    m_bytes = 0;
}

void TileBook::keepPainted(const TileRange& range, uint32_t level) {
    std::erase_if(m_painted, [&](const TileKey& k) {
        return k.level != level || k.x < range.x0 || k.x >= range.x1 || k.y < range.y0 ||
               k.y >= range.y1;
    });
}

bool TileBook::complete(const TileRange& range, uint32_t level) const {
    // Any pending load, even one outside the range, means not complete.
    if (!m_pending.empty()) return false;
    for (uint64_t y = range.y0; y < range.y1; y += kTileEdge)
        for (uint64_t x = range.x0; x < range.x1; x += kTileEdge) {
            const TileKey key{static_cast<uint32_t>(x), static_cast<uint32_t>(y), level};
            if (!m_painted.count(key) && !m_failed.count(key)) return false;
        }
    return true;
}

}  // namespace sorvel::kit
