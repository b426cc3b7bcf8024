// The renderer's tile arithmetic and bookkeeping with the worked numbers of
// its design: visible ranges, border tiles, overview levels, the cap on
// outstanding loads, eviction order and failed tiles.
#include "kit/canvas/tile_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel::kit {
namespace {

std::vector<TileKey> keys(std::initializer_list<std::pair<uint32_t, uint32_t>> xy, uint32_t level) {
    std::vector<TileKey> out;
    for (auto [x, y] : xy) out.push_back({x, y, level});
    return out;
}

TEST(TilePlan, OverviewLevelIsTheSmallestWithinTheOverviewEdge) {
    struct Case {
        uint32_t w, h, level;
    };
    const Case cases[] = {{4000, 3000, 2}, {1024, 768, 0}, {1024, 1024, 0}, {1025, 10, 1},
                          {10, 1025, 1},   {1, 1, 0},      {9576, 6388, 4}, {2048, 2048, 1}};
    for (const Case& c : cases) EXPECT_EQ(overviewLevel(c.w, c.h), c.level) << c.w << "x" << c.h;
}

TEST(TilePlan, ViewportAtOriginNeedsTilesRowByRowFromTheTopLeft) {
    // 800 x 600 viewport, scale 1, level 0, image origin (20, 40).
    const TileRange r = visibleTiles(20, 40, 1.0, 0, 800, 600, 5000, 4000);
    EXPECT_EQ(r.x0, 0u);
    EXPECT_EQ(r.x1, 780u);
    EXPECT_EQ(r.y0, 0u);
    EXPECT_EQ(r.y1, 560u);
    TileBook book;
    const TileBook::Pass pass = book.plan(r, 0);
    EXPECT_TRUE(pass.draw.empty());
    EXPECT_EQ(pass.request, keys({{0, 0},
                                  {256, 0},
                                  {512, 0},
                                  {768, 0},
                                  {0, 256},
                                  {256, 256},
                                  {512, 256},
                                  {768, 256},
                                  {0, 512},
                                  {256, 512},
                                  {512, 512},
                                  {768, 512}},
                                 0));
    // A small image limits the range to its own size.
    const TileRange small = visibleTiles(20, 40, 1.0, 0, 800, 600, 300, 200);
    EXPECT_EQ(small.x1, 300u);
    EXPECT_EQ(small.y1, 200u);
}

TEST(TilePlan, ScrolledViewStartsAtTheTileUnderTheLeftEdge) {
    // Image origin 1000 view units left of and 300 above the viewport.
    const TileRange r = visibleTiles(-1000, -300, 1.0, 0, 800, 600, 5000, 4000);
    EXPECT_EQ(r.x0, 768u);
    EXPECT_EQ(r.x1, 1800u);
    EXPECT_EQ(r.y0, 256u);
    EXPECT_EQ(r.y1, 900u);
    // Entirely left of the viewport: nothing to draw.
    EXPECT_TRUE(visibleTiles(900, 0, 1.0, 0, 800, 600, 5000, 4000).empty());
    EXPECT_TRUE(visibleTiles(-6000, 0, 1.0, 0, 800, 600, 5000, 4000).empty());
}

TEST(TilePlan, BorderTileOfAReducedLevelMapsExactlyItsPixels) {
    // Scale 0.25, level 2 (C = 4), 5000 pixels wide: 1250 level pixels.
    const TileRange r = visibleTiles(0, 0, 0.25, 2, 2000, 2000, 5000, 1000);
    EXPECT_EQ(r.x0, 0u);
    EXPECT_EQ(r.x1, 1250u);
    TileBook book;
    std::vector<uint32_t> columns;
    for (const TileKey& k : book.plan(r, 2).request)
        if (k.y == 0) columns.push_back(k.x);
    EXPECT_EQ(columns, (std::vector<uint32_t>{0, 256, 512, 768, 1024}));
    // The last column covers 5000 - 4096 = 904 image pixels with a texture
    // 226 pixels wide.
    const TileQuad last = tileQuad({1024, 0, 2}, 226, 250, 10, 20, 0.25, 5000, 1000);
    EXPECT_DOUBLE_EQ(last.x, 10 + 1024.0);
    EXPECT_DOUBLE_EQ(last.width, 226.0);
    EXPECT_FLOAT_EQ(last.u, 1.f);
    // An odd image size: the last level pixel stands for fewer image pixels.
    const TileQuad odd = tileQuad({0, 0, 1}, 3, 3, 0, 0, 1.0, 5, 5);
    EXPECT_DOUBLE_EQ(odd.width, 5.0);
    EXPECT_FLOAT_EQ(odd.u, 5.f / 6.f);
    // The overview covers the whole image.
    const TileQuad overview = overviewQuad(1, 513, 5, 20, 40, 0.5, 1025, 10);
    EXPECT_DOUBLE_EQ(overview.width, 512.5);
    EXPECT_FLOAT_EQ(overview.u, 1025.f / 1026.f);
    EXPECT_FLOAT_EQ(overview.v, 1.f);
}

TEST(TileBook, AtMost48LoadsAreOutstanding) {
    const TileRange r{0, 256 * 10, 0, 256 * 10};  // 100 tiles
    TileBook book;
    const TileBook::Pass first = book.plan(r, 0);
    ASSERT_EQ(first.request.size(), kMaxPendingTiles);
    EXPECT_EQ(first.request.back(), (TileKey{256 * 7, 256 * 4, 0}));
    EXPECT_TRUE(book.plan(r, 0).request.empty());
    // One arrives: it is drawn, and one more load starts.
    book.arrived(first.request.front(), 1 << 20);
    const TileBook::Pass next = book.plan(r, 0);
    EXPECT_EQ(next.draw, std::vector<TileKey>{first.request.front()});
    EXPECT_EQ(next.request, std::vector<TileKey>({{256 * 8, 256 * 4, 0}}));
    // Painted tiles are not drawn again until the frame is repainted.
    EXPECT_TRUE(book.plan(r, 0).draw.empty());
    book.clearPainted();
    EXPECT_EQ(book.plan(r, 0).draw.size(), 1u);
}

TEST(TileBook, EvictsTheLeastRecentlyDrawnTilesBeyondTheLimit) {
    const size_t tile = 256 * 256 * 16;  // 1 MiB
    TileBook book;
    book.setMemoryLimit(3 * tile);
    const TileKey a{0, 0, 0}, b{256, 0, 0}, c{512, 0, 0}, d{768, 0, 0};
    for (const TileKey& k : {a, b, c}) EXPECT_TRUE(book.arrived(k, tile).empty());
    // Drawing a makes it the most recently used.
    book.plan(TileRange{0, 256, 0, 256}, 0);
    EXPECT_EQ(book.arrived(d, tile), std::vector<TileKey>{b});
    EXPECT_EQ(book.bytes(), 3 * tile);
    EXPECT_TRUE(book.isLoaded(a));
    // A lower limit takes effect when the next tile arrives.
    book.setMemoryLimit(tile + tile / 2);
    EXPECT_EQ(book.arrived(b, tile), (std::vector<TileKey>{c, a, d}));
    EXPECT_EQ(book.bytes(), tile);
    // Released tiles stay painted on the frame.
    EXPECT_EQ(book.releaseLoaded().size(), 1u);
    EXPECT_EQ(book.bytes(), 0u);
    EXPECT_TRUE(book.isPainted(a));
}

TEST(TileBook, FailedTileIsNotRequestedAgainForTheSameImage) {
    const TileRange r{0, 512, 0, 256};
    TileBook book;
    EXPECT_EQ(book.plan(r, 0).request.size(), 2u);
    book.failedLoad({0, 0, 0});
    book.arrived({256, 0, 0}, 100);
    const TileBook::Pass pass = book.plan(r, 0);
    EXPECT_TRUE(pass.request.empty());
    EXPECT_EQ(pass.draw.size(), 1u);
    EXPECT_TRUE(book.complete(r, 0));
    // Another image (or this one again) starts afresh.
    book.reset();
    EXPECT_EQ(book.plan(r, 0).request.size(), 2u);
    EXPECT_FALSE(book.complete(r, 0));
}

}  // namespace
}  // namespace sorvel::kit
