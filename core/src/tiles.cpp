#include "tiles.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "image.h"
#include "parallel.h"

namespace sorvel::tiles {
namespace {

// Smallest normal float: keeps the normalisation finite for a zero-width range.
constexpr float kMinRangeWidth = 1.1754944e-38f;
// A reduced output pixel averages at most this many samples per direction.
constexpr std::uint32_t kGrid = 8;

std::uint64_t range_bits(const std::array<float, 2>& range) {
    return (std::uint64_t{std::bit_cast<std::uint32_t>(range[0])} << 32) |
           std::bit_cast<std::uint32_t>(range[1]);
}

// Offsets from the start of a source block of `extent` pixels of its at most
// eight samples, each at the centre of an equal cell (the last pixel at most).
std::uint32_t sample_offsets(std::uint32_t extent, std::array<std::uint32_t, kGrid>& out) {
    const std::uint32_t n = std::min(extent, kGrid);
    for (std::uint32_t j = 0; j < n; ++j) out[j] = std::min(extent - 1, ((2 * j + 1) * extent) / (2 * n));
    return n;
}

// The requested rectangle out of a cached tile that contains it.
Tile copy_out(const TileCache::Entry& hit, const TileCache::Key& want) {
    const TileCache::Key& have = hit.key;
    const std::vector<float>& src = hit.tile->pixels;
    Tile out;
    out.width = want.width;
    out.height = want.height;
    out.pixels.resize(std::size_t{want.width} * want.height * 4);
    const std::size_t row_floats = std::size_t{want.width} * 4;
    for (std::uint32_t k = 0; k < want.height; ++k) {
        const std::size_t from =
            ((want.x - have.x) + std::size_t{have.width} * (want.y - have.y + k)) * 4;
        SORVEL_CHECK(from + row_floats <= src.size());
        std::memcpy(out.pixels.data() + k * row_floats, src.data() + from, row_floats * sizeof(float));
    }
    return out;
}

bool contains(const TileCache::Key& outer, const TileCache::Key& inner) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           std::uint64_t{inner.x} + inner.width <= std::uint64_t{outer.x} + outer.width &&
           std::uint64_t{inner.y} + inner.height <= std::uint64_t{outer.y} + outer.height;
}

}  // namespace

LevelSize level_size(std::uint32_t width, std::uint32_t height, std::uint32_t level) {
    // Shift right, plus one when any shifted-out bit was set. Levels beyond
    // 31 leave nothing of a 32-bit size but that one pixel.
    auto reduce = [level](std::uint32_t n) -> std::uint32_t {
        if (level >= 32) return n > 0 ? 1 : 0;
        const std::uint32_t mask = (1u << level) - 1;
        return (n >> level) + ((n & mask) != 0 ? 1 : 0);
    };
    return {reduce(width), reduce(height)};
}

namespace {

// Fills one tile row from `read(x, y)`, the colour of a source pixel.
template <class Read>
void fill_pixels(const ImageInfo& info, const Request& request, std::uint32_t row,
                 std::uint32_t tw, std::span<float> out, const Read& read) {
    const float low = info.display.range[0];
    const float scale = std::max(info.display.range[1] - low, kMinRangeWidth);
    const std::uint32_t level = request.level;
    const std::uint32_t block = 1u << level;

    // Every block of the row shares its sample rows; all but the last block
    // of the image's right edge share their sample columns too.
    const std::uint32_t v = (request.y + row) << level;
    std::array<std::uint32_t, kGrid> rows{};
    const std::uint32_t sr = sample_offsets(std::min(info.height - v, block), rows);
    std::array<std::uint32_t, kGrid> full_cols{};
    const std::uint32_t full_sc = sample_offsets(block, full_cols);

    for (std::uint32_t i = 0; i < tw; ++i) {
        const std::uint32_t u = (request.x + i) << level;
        const std::uint32_t bw = std::min(info.width - u, block);
        std::array<std::uint32_t, kGrid> partial_cols{};
        const bool full = bw == block;
        const std::uint32_t sc = full ? full_sc : sample_offsets(bw, partial_cols);
        const auto& cols = full ? full_cols : partial_cols;

        std::array<float, 3> sum{0.f, 0.f, 0.f};
        std::array<std::uint32_t, 3> count{0, 0, 0};
        for (std::uint32_t j = 0; j < sr; ++j) {
            for (std::uint32_t k = 0; k < sc; ++k) {
                const std::array<float, 3> rgb = read(u + cols[k], v + rows[j]);
                for (int c = 0; c < 3; ++c) {
                    if (std::isfinite(rgb[c])) {
                        sum[c] += rgb[c];
                        ++count[c];
                    }
                }
            }
        }
        float* px = out.data() + std::size_t{i} * 4;
        for (int c = 0; c < 3; ++c)
            px[c] = count[c] > 0 ? (sum[c] / static_cast<float>(count[c]) - low) / scale : 0.f;
        px[3] = 1.f;
    }
}

}  // namespace

void fill_row(const Image& image, const Request& request, std::uint32_t row, std::span<float> out) {
    const ImageInfo& info = image.info();
    const LevelSize size = level_size(info.width, info.height, request.level);
    SORVEL_CHECK(request.level <= kMaxLevel && request.x < size.width && request.y < size.height);
    const std::uint32_t tw = std::min(size.width - request.x, request.edge);
    const std::uint32_t th = std::min(size.height - request.y, request.edge);
    SORVEL_CHECK(row < th && out.size() == std::size_t{tw} * 4);

    // A float raster without a colour-filter pattern is read in place: rgb()
    // would return the same floats (three planes, or grey repeated), but a
    // call per sample costs more than the averaging itself.
    const auto raster = image.raster();
    const std::uint32_t channels = info.source_channels;
    const bool pattern = channels < 3 && info.metadata.bayer && info.metadata.bayer->size() == 4;
    if (raster.empty() || pattern) {
        fill_pixels(info, request, row, tw, out,
                    [&](std::uint32_t x, std::uint32_t y) { return image.rgb(x, y); });
        return;
    }
    SORVEL_CHECK(raster.size() == std::size_t{info.width} * info.height * channels);
    const float* base = raster.data();
    const std::size_t stride = info.width;
    if (channels >= 3) {
        fill_pixels(info, request, row, tw, out, [&](std::uint32_t x, std::uint32_t y) {
            const float* p = base + (y * stride + x) * channels;
            return std::array<float, 3>{p[0], p[1], p[2]};
        });
    } else {
        fill_pixels(info, request, row, tw, out, [&](std::uint32_t x, std::uint32_t y) {
            const float g = base[(y * stride + x) * channels];
            return std::array<float, 3>{g, g, g};
        });
    }
}

Result<Tile> render(const Image& image, const Request& request) {
    if (request.edge < 1 || request.edge > kMaxEdge || request.level > kMaxLevel)
        return Error("Invalid display tile request");
    const ImageInfo& info = image.info();
    const LevelSize size = level_size(info.width, info.height, request.level);
    if (request.x >= size.width || request.y >= size.height)
        return Error("Display tile lies outside the image");
    const std::uint32_t tw = std::min(size.width - request.x, request.edge);
    const std::uint32_t th = std::min(size.height - request.y, request.edge);

    const bool cached = request.level >= 1;
    const TileCache::Key key{range_bits(info.display.range), request.x, request.y, tw, th,
                             request.level};
    if (cached) {
        if (auto hit = image.tile_cache().find(key)) return copy_out(*hit, key);
    }

    Tile tile;
    tile.width = tw;
    tile.height = th;
    tile.pixels.assign(std::size_t{tw} * th * 4, 0.f);
    const std::size_t row_floats = std::size_t{tw} * 4;
    // A reduced tile reads sparse samples from every page of its source
    // rows; once a row of the tile is done its source rows are let go, so an
    // overview of a huge frame does not leave the whole raster resident.
    const bool release = request.level >= 2;
    auto fill = [&](std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t r = begin; r < end; ++r) {
            fill_row(image, request, r, std::span<float>(tile.pixels).subspan(r * row_floats, row_floats));
            if (release) {
                const std::uint64_t first = std::uint64_t{request.y + r} << request.level;
                const std::uint64_t stop = first + (std::uint64_t{1} << request.level);
                if (first < info.height)
                    image.release_rows(static_cast<std::uint32_t>(first),
                                       static_cast<std::uint32_t>(std::min<std::uint64_t>(stop, info.height)));
            }
        }
    };
    // Source reads per output pixel grow fourfold per level up to the 8 x 8 grid.
    const std::uint64_t weighted_reads = (std::uint64_t{tw} * th) << (2 * std::min(request.level, 3u));
    if (weighted_reads < kParallelReads) fill(0, th);
    else parallel::for_rows(th, 1, fill);

    if (cached) image.tile_cache().insert(key, std::make_shared<const Tile>(tile));
    return tile;
}

std::optional<TileCache::Entry> TileCache::find(const Key& want) {
    std::scoped_lock lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Key& have = entries_[i].key;
        if (have.level != want.level || have.range_bits != want.range_bits || !contains(have, want))
            continue;
        Entry hit = entries_[i];
        if (i + 1 < entries_.size()) {
            // Append the copy before erasing the original, so a failure
            // leaves the entries as they were.
            entries_.push_back(hit);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return hit;
    }
    return std::nullopt;
}

void TileCache::insert(const Key& key, std::shared_ptr<const Tile> tile) {
    SORVEL_CHECK(tile);
    const std::size_t bytes_new = tile->pixels.size() * sizeof(float);
    if (bytes_new > capacity_) return;
    // Evicted tiles are released after the lock: freeing megabytes is work
    // other requests need not wait for.
    std::vector<std::shared_ptr<const Tile>> evicted;
    std::scoped_lock lock(mutex_);
    while (bytes_ + bytes_new > capacity_ && !entries_.empty()) {
        evicted.push_back(entries_.front().tile);
        bytes_ -= entries_.front().tile->pixels.size() * sizeof(float);
        entries_.pop_front();
    }
    entries_.push_back({key, std::move(tile)});
    bytes_ += bytes_new;
}

std::size_t TileCache::bytes() const {
    std::scoped_lock lock(mutex_);
    return bytes_;
}

std::size_t TileCache::size() const {
    std::scoped_lock lock(mutex_);
    return entries_.size();
}

}  // namespace sorvel::tiles
