// Preview levels from the core's pyramid, file identity, and the cache's
// rules: identity on lookup and store, least-recently-used eviction, byte
// and entry limits, one entry per file however its path is spelt, memory
// pressure.
#include "kit/canvas/preview_cache.h"

#include "fits_writer.h"
#include "temp_folder.h"

#include <gtest/gtest.h>


#include <chrono>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace sorvel::kit;

namespace {

using Folder = sorvel::test::TempFolder;

// The file is opened in binary mode and truncated, so its size is exactly the text's length (three
// bytes for "one"). The temporary stream closes at the end of the statement, so the contents are
// on disk before the next line runs.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Gives the file a modification time `seconds` later than it has.
void touchLater(const fs::path& file, int seconds) {
    // Moving only the modification time changes the file's identity while its contents and size
    // stay the same, which stands in for an edit.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds));
}

// A preview of w x h grey pixels; its bytes are 16 per pixel plus the
// description's JSON.
ImagePreviewPtr fakePreview(uint32_t w, uint32_t h) {
    // Only width and height are set; the other description fields keep their defaults. Four floats
    // per pixel at four bytes each gives 16 bytes per pixel, so 64 x 64 gives 65,536 bytes of
    // pixels.
    ImageInfo info;
    info.width = w;
    info.height = h;
    return std::make_shared<const ImagePreview>(info, 0, FloatTexture{w, h, std::vector<float>(size_t{w} * h * 4, 0.5f)});
}

// A cache whose pressure events only the test fires.
struct TestCache {
    // The raw pointer lets a test emit pressure by hand, while the cache owns the source through
    // the unique_ptr. It is declared before `cache` so it exists when the cache is built, and it
    // is valid only while the cache lives.
    MemoryPressureSource* source = new MemoryPressureSource;
    ImagePreviewCache cache;
    TestCache(int64_t bytes, int64_t entries)
        : cache(bytes, entries, std::unique_ptr<MemoryPressureSource>(source)) {}
};

// Stores a fresh preview for `file` with its identity of now.
ImagePreviewPtr storeNow(ImagePreviewCache& cache, const fs::path& file, uint32_t side = 4) {
    // The identity is read from the file as it is now, so the cache accepts the store unless the
    // file changes in between.
    auto p = fakePreview(side, side);
    cache.store(p, file, ImageFileIdentity::of(file));
    return p;
}

}  // namespace

// Each level halves both sides, rounding up, until the longer side is at most 1024. For example,
// 4000 becomes 2000 and then 1000, so its level is 2, and 2049 becomes 1025 and then 513, also
// level 2. For 4294967295, level 21 still leaves 2048, and level 22 gives 1024.
TEST(ImagePreview, LevelIsTheSmallestWithTheLongerSideAtMost1024) {
    struct Case {
        uint32_t width, height, level;
    };
    const Case kCases[] = {{4000, 3000, 2}, {3000, 4000, 2}, {1024, 1024, 0}, {1025, 10, 1},
                           {2048, 1, 1},    {2049, 1, 2},    {1, 1, 0},       {0, 0, 0},
                           {4294967295u, 1, 22}};
    for (const Case& c : kCases)
        EXPECT_EQ(ImagePreview::levelFor(c.width, c.height), c.level) << c.width << "x" << c.height;
}

TEST(ImagePreview, IsOneTileOfTheWholePictureFromTheCore) {
    Folder folder("preview-levels");
    struct Case {
        long width, height;
        uint32_t level, previewWidth, previewHeight;
    };
    // Each case lists the size written, the expected level and the preview size. With rounding up,
    // 1025 x 10 at level 1 gives 513 x 5.
    const Case kCases[] = {{4000, 3000, 2, 1000, 750}, {1025, 10, 1, 513, 5}, {1024, 1024, 0, 1024, 1024}};
    const Cancellation cancellation;
    for (const Case& c : kCases) {
        const fs::path file = folder.path() / ("frame-" + std::to_string(c.width) + ".fits");
        sorvel::test::ImageSpec spec;
        spec.bitpix = 8;
        spec.width = c.width;
        spec.height = c.height;
        // One byte per sample (bitpix 8). Cycling through 251 values keeps the picture from being
        // uniform.
        std::vector<uint8_t> samples(static_cast<size_t>(c.width * c.height));
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i % 251);
        sorvel::test::write_fits(file, spec, samples);

        // The cancellation is never triggered, so the core loads the whole image.
        const AstroImage image(file, folder.path(), cancellation);
        const ImagePreview preview(image);
        EXPECT_EQ(preview.level(), c.level);
        EXPECT_EQ(preview.width(), c.previewWidth);
        EXPECT_EQ(preview.height(), c.previewHeight);
        const size_t pixelBytes = size_t{c.previewWidth} * c.previewHeight * 16;
        ASSERT_EQ(preview.texture().rgba.size() * sizeof(float), pixelBytes);
        EXPECT_GT(preview.byteCount(), pixelBytes) << "the description is charged too";
        EXPECT_EQ(preview.info(), image.info());
        // The id has 36 characters and is new for every preview built, even from the same image.
        EXPECT_EQ(preview.id().size(), 36u);
        EXPECT_NE(preview.id(), ImagePreview(image).id());
    }
    // This checks the first case's arithmetic: 1000 x 750 pixels at 16 bytes each is 12,000,000
    // bytes.
    EXPECT_EQ(size_t{1000} * 750 * 16, 12000000u);
}

TEST(ImagePreview, RefusesPixelsThatDoNotMatchItsSize) {
    // A 2 x 2 texture needs 16 floats. Giving 15 makes the constructor throw.
    EXPECT_THROW(ImagePreview(ImageInfo{}, 0, FloatTexture{2, 2, std::vector<float>(15)}), CoreError);
}

TEST(ImageFileIdentity, FollowsLinksAndFailsWithASentence) {
    Folder folder("preview-identity");
    const fs::path file = folder.path() / "a.fits";
    writeText(file, "one");
    // The identity follows the link to its target, so the link and the file compare equal.
    fs::create_symlink(file, folder.path() / "link.fits");
    const ImageFileIdentity id = ImageFileIdentity::of(file);
    EXPECT_EQ(ImageFileIdentity::of(folder.path() / "link.fits"), id);
    EXPECT_EQ(id.bytes, 3);
    EXPECT_NE(id.inode, 0u);
    touchLater(file, 5);
    EXPECT_NE(ImageFileIdentity::of(file), id);
    try {
        (void)ImageFileIdentity::of(folder.path() / "missing.fits");
        FAIL() << "no error";
    } catch (const CoreError& e) {
        EXPECT_STREQ(e.what(), "Could not check whether this image has changed.");
    }
}

TEST(ImagePreviewCache, AChangedOrReplacedFileIsNeverServedFromItsPreview) {
    Folder folder("preview-changed");
    TestCache t(1 << 20, 8);
    const fs::path file = folder.path() / "a.fits";
    writeText(file, "version one");

    const auto stored = storeNow(t.cache, file);
    EXPECT_EQ(t.cache.preview(file), stored);

    // Touched: the next lookup misses and drops the entry.
    touchLater(file, 3);
    // A lookup compares the stored identity with the file on disk. On a mismatch it returns null
    // and drops the entry, so both the count and the bytes fall to zero.
    EXPECT_EQ(t.cache.preview(file), nullptr);
    EXPECT_EQ(t.cache.count(), 0u);
    EXPECT_EQ(t.cache.byteCount(), 0u);

    // Replaced by another file under the same name (same size and times
    // would not help: the file number differs).
    storeNow(t.cache, file);
    const fs::path replacement = folder.path() / "a.fits.new";
    writeText(replacement, "version two");
    // "version two" has the same eleven bytes as "version one", and copying the modification time
    // leaves only the file number to tell the two files apart after the rename.
    fs::last_write_time(replacement, fs::last_write_time(file));
    fs::rename(replacement, file);
    EXPECT_EQ(t.cache.preview(file), nullptr);

    // Deleted: a miss, and the entry goes.
    storeNow(t.cache, file);
    // A file that is gone gives a miss rather than an error from the lookup, and its entry is
    // removed.
    fs::remove(file);
    EXPECT_EQ(t.cache.preview(file), nullptr);
    EXPECT_EQ(t.cache.count(), 0u);
}

TEST(ImagePreviewCache, StoringWithAnIdentityFromBeforeAReplacementDoesNothing) {
    Folder folder("preview-store-stale");
    TestCache t(1 << 20, 8);
    const fs::path file = folder.path() / "a.fits";
    writeText(file, "old");
    // This identity is taken before the rename puts a different file, with the same three-byte
    // size, under the name.
    const ImageFileIdentity before = ImageFileIdentity::of(file);
    const fs::path replacement = folder.path() / "b.fits";
    writeText(replacement, "new");
    fs::rename(replacement, file);

    // The store compares the identity it is given with the file's identity now; they differ, so
    // nothing is kept.
    t.cache.store(fakePreview(4, 4), file, before);
    EXPECT_EQ(t.cache.count(), 0u);
    // A missing path makes the store do nothing instead of throwing. A null preview is not stored
    // either.
    t.cache.store(fakePreview(4, 4), folder.path() / "missing.fits", before);
    EXPECT_EQ(t.cache.count(), 0u);
    t.cache.store(nullptr, file, ImageFileIdentity::of(file));
    EXPECT_EQ(t.cache.count(), 0u);
}

TEST(ImagePreviewCache, EvictsTheLeastRecentlyUsedEntry) {
    Folder folder("preview-lru");
    // Two entries at most. Looking up `a` makes it the most recent, so `b` is the oldest when `c`
    // arrives.
    TestCache t(1 << 20, 2);
    const fs::path a = folder.path() / "a.fits", b = folder.path() / "b.fits", c = folder.path() / "c.fits";
    for (const auto& f : {a, b, c}) writeText(f, f.filename().string());
    storeNow(t.cache, a);
    storeNow(t.cache, b);
    ASSERT_NE(t.cache.preview(a), nullptr);  // a is now the more recent
    storeNow(t.cache, c);
    EXPECT_EQ(t.cache.count(), 2u);
    EXPECT_EQ(t.cache.preview(b), nullptr);
    EXPECT_NE(t.cache.preview(a), nullptr);
    EXPECT_NE(t.cache.preview(c), nullptr);

    // By bytes: room for two previews of 64 x 64 (65,536 bytes of pixels
    // each), so a third pushes out the oldest.
    const size_t one = fakePreview(64, 64)->byteCount();
    // A budget of two and a half previews cannot hold three, so storing `c` evicts `a` and leaves
    // exactly two previews' bytes.
    TestCache bytes(static_cast<int64_t>(2 * one + one / 2), 10);
    storeNow(bytes.cache, a, 64);
    storeNow(bytes.cache, b, 64);
    storeNow(bytes.cache, c, 64);
    EXPECT_EQ(bytes.cache.count(), 2u);
    EXPECT_EQ(bytes.cache.byteCount(), 2 * one);
    EXPECT_EQ(bytes.cache.preview(a), nullptr);
}

TEST(ImagePreviewCache, APreviewOverTheWholeBudgetIsNotKeptButReplacesTheOldEntry) {
    Folder folder("preview-oversize");
    const fs::path a = folder.path() / "a.fits", b = folder.path() / "b.fits";
    writeText(a, "a");
    writeText(b, "b");
    const size_t small = fakePreview(4, 4)->byteCount();
    // The budget holds three 4 x 4 previews. Storing a 64 x 64 preview for `a` removes `a`'s old
    // entry but keeps neither it nor the new one, and `b` stays.
    TestCache t(static_cast<int64_t>(3 * small), 8);
    storeNow(t.cache, a);
    const auto keptB = storeNow(t.cache, b);
    storeNow(t.cache, a, 64);  // far over the budget
    EXPECT_EQ(t.cache.count(), 1u);
    EXPECT_EQ(t.cache.preview(a), nullptr);
    EXPECT_EQ(t.cache.preview(b), keptB) << "nothing else was evicted";
    EXPECT_EQ(t.cache.byteCount(), small);

    // Limits of zero or below keep nothing.
    for (auto [bytes, entries] : {std::pair<int64_t, int64_t>{-5, 8}, {1 << 20, 0}, {1 << 20, -1}}) {
        TestCache none(bytes, entries);
        storeNow(none.cache, a);
        EXPECT_EQ(none.cache.count(), 0u) << bytes << " " << entries;
    }
}

TEST(ImagePreviewCache, OneEntryPerFileHoweverItsPathIsSpelt) {
    Folder folder("preview-spelling");
    fs::create_directories(folder.path() / "sub");
    const fs::path file = folder.path() / "a.fits";
    writeText(file, "a");
    TestCache t(1 << 20, 8);
    storeNow(t.cache, file, 4);
    // This is the same file under another spelling, so it replaces the first entry and only the 8
    // x 8 preview's bytes are counted.
    const auto newer = storeNow(t.cache, folder.path() / "." / "a.fits", 8);
    EXPECT_EQ(t.cache.count(), 1u);
    EXPECT_EQ(t.cache.byteCount(), newer->byteCount()) << "only the newer preview's bytes";
    EXPECT_EQ(t.cache.preview(folder.path() / "sub" / ".." / "a.fits"), newer);
    EXPECT_EQ(t.cache.preview(folder.path() / "./a.fits"), newer);

    // A relative path names the same entry as its absolute form.
    const fs::path previous = fs::current_path();
    // From inside `sub`, "../a.fits" names the file. The previous folder is restored afterwards,
    // and because EXPECT does not abort the test, the restore runs even if the check fails.
    fs::current_path(folder.path() / "sub");
    EXPECT_EQ(t.cache.preview("../a.fits"), newer);
    fs::current_path(previous);
}

TEST(ImagePreviewCache, MemoryPressureAndRemoveAllEmptyIt) {
    Folder folder("preview-pressure");
    const fs::path a = folder.path() / "a.fits", b = folder.path() / "b.fits";
    writeText(a, "a");
    writeText(b, "b");
    TestCache t(1 << 20, 8);
    const auto held = storeNow(t.cache, a);
    storeNow(t.cache, b);
    // The cache is already empty when the emit returns, as the next checks show.
    emit t.source->pressure();
    EXPECT_EQ(t.cache.count(), 0u);
    EXPECT_EQ(t.cache.byteCount(), 0u);
    EXPECT_EQ(t.cache.preview(a), nullptr);
    // The shared pointer held by the test keeps the preview alive after the cache lets go of it.
    EXPECT_EQ(held->width(), 4u) << "a preview in use outlives its eviction";

    storeNow(t.cache, a);
    t.cache.removeAll();
    EXPECT_EQ(t.cache.count(), 0u);
    EXPECT_EQ(t.cache.byteCount(), 0u);
}

TEST(ImagePreviewCache, SystemPressureSourceOnlyOnTheMainThread) {
    // Off the main thread nothing is watched; on it a trigger is set up where
    // the kernel allows, and either way creating and dropping it is safe.
    std::unique_ptr<MemoryPressureSource> offMain;
    // The source is created on another thread but destroyed on the main one by the reset. It
    // watches nothing.
    std::thread([&] { offMain = systemMemoryPressureSource(); }).join();
    EXPECT_FALSE(offMain->isWatching());
    offMain.reset();
    auto onMain = systemMemoryPressureSource();
    ASSERT_NE(onMain, nullptr);
    ImagePreviewCache cache(1 << 20, 4);
    EXPECT_EQ(cache.count(), 0u);
    // Every call to `shared` returns the same cache.
    ImagePreviewCache& shared = ImagePreviewCache::shared();
    EXPECT_EQ(&shared, &ImagePreviewCache::shared());
}
