// The loader's request rules with a recording decode function over small
// FITS files: supersede cancels, the same file swaps the completion, a
// delayed start that is superseded never decodes, a preview is reused only
// for an unchanged file, a prefetch fills the cache.
#include "viewer/image_loader.h"

#include "event_wait.h"
#include "fits_writer.h"
#include "temp_folder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>


#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sorvel::kit;
using sorvel::viewer::ImageLoader;
using sorvel::viewer::LoadResult;

namespace {

using Folder = sorvel::test::TempFolder;

// A 6 x 4 frame whose samples start at `base`; written beside and renamed
// over, as an application saving a file does.
void writeFrame(const fs::path& file, float base) {
    sorvel::test::ImageSpec spec;
    spec.bitpix = -32;
    spec.width = 6;
    spec.height = 4;
    std::vector<float> v(24);
    for (size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i);
    const fs::path scratch = file.string() + ".part";
    sorvel::test::write_fits(scratch, spec, v);
    fs::rename(scratch, file);
}

using sorvel::test::spin;
using sorvel::test::waitFor;

// The real decode, recording each call; it can hold a decode until released
// and run a hook before opening.
class Decoder {
public:
    ImageLoader::DecodeFunction function() {
        return [this](const fs::path& file, const fs::path& scratch, const Cancellation& cancellation) {
            std::function<void()> hook;
            {
                std::unique_lock guard(m_lock);
                m_calls.push_back(file);
                hook = m_hook;
                m_changed.notify_all();
                m_changed.wait(guard, [this] { return !m_holding; });
            }
            if (hook) hook();
            if (cancellation.isCancelled()) {
                std::scoped_lock guard(m_lock);
                ++m_cancelled;
            }
            return std::make_shared<const AstroImage>(file, scratch, cancellation);
        };
    }
    void hold() {
        std::scoped_lock guard(m_lock);
        m_holding = true;
    }
    void release() {
        {
            std::scoped_lock guard(m_lock);
            m_holding = false;
        }
        m_changed.notify_all();
    }
    void waitForCalls(size_t n) {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_calls.size() >= n; });
    }
    void setHook(std::function<void()> hook) {
        std::scoped_lock guard(m_lock);
        m_hook = std::move(hook);
    }
    std::vector<fs::path> calls() {
        std::scoped_lock guard(m_lock);
        return m_calls;
    }
    int cancelledCalls() {
        std::scoped_lock guard(m_lock);
        return m_cancelled;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<fs::path> m_calls;
    std::function<void()> m_hook;
    bool m_holding = false;
    int m_cancelled = 0;
};

struct Fixture {
    Folder folder;
    ImagePreviewCache previews{256 << 20, 16, std::make_unique<MemoryPressureSource>()};
    Decoder decoder;
    ImageLoader loader{previews, folder.path() / "scratch", decoder.function()};
    fs::path a = folder.path() / "a.fits", b = folder.path() / "b.fits";
    explicit Fixture(const std::string& name) : folder("loader-" + name) {
        writeFrame(a, 0.f);
        writeFrame(b, 100.f);
    }
};

}  // namespace

TEST(ImageLoader, ASupersededRequestIsCancelledAndItsResultDropped) {
    Fixture f("supersede");
    f.decoder.hold();
    int firstCalls = 0;
    std::optional<LoadResult> second;
    f.loader.load(f.a, 0ms, [&](LoadResult) { ++firstCalls; });
    f.decoder.waitForCalls(1);  // a's decode is running
    f.loader.load(f.b, 0ms, [&](LoadResult r) { second = std::move(r); });
    f.decoder.release();
    ASSERT_TRUE(waitFor([&] { return second.has_value(); }));
    ASSERT_TRUE(second->ok()) << second->errorMessage();
    EXPECT_EQ(second->loaded.image->sourceUrl(), f.b);
    EXPECT_EQ(second->loaded.preview->info(), second->loaded.image->info());
    spin(50);
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(f.decoder.cancelledCalls(), 1) << "a's token was cancelled";
    EXPECT_FALSE(f.loader.isLoading());
}

TEST(ImageLoader, TheSameFileKeepsItsDecodeAndCallsOnlyTheNewestCompletion) {
    Fixture f("same");
    f.decoder.hold();
    int firstCalls = 0;
    std::optional<LoadResult> second;
    f.loader.load(f.a, 0ms, [&](LoadResult) { ++firstCalls; });
    f.decoder.waitForCalls(1);
    f.loader.load(f.folder.path() / "." / "a.fits", 0ms, [&](LoadResult r) { second = std::move(r); });
    f.decoder.release();
    ASSERT_TRUE(waitFor([&] { return second.has_value(); }));
    EXPECT_TRUE(second->ok()) << second->errorMessage();
    spin(50);
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(f.decoder.calls().size(), 1u);
    EXPECT_EQ(f.decoder.cancelledCalls(), 0);
}

TEST(ImageLoader, ADelayedStartSupersededInTimeNeverDecodes) {
    Fixture f("delay");
    int firstCalls = 0;
    std::optional<LoadResult> second;
    f.loader.load(f.a, 150ms, [&](LoadResult) { ++firstCalls; });
    f.loader.load(f.b, 0ms, [&](LoadResult r) { second = std::move(r); });
    ASSERT_TRUE(waitFor([&] { return second.has_value(); }));
    spin(250);  // past a's start time
    EXPECT_EQ(f.decoder.calls(), std::vector<fs::path>{f.b});
    EXPECT_EQ(firstCalls, 0);

    // Cancelling a delayed start: nothing runs, nothing is delivered. (The
    // delay leaves room for a busy machine between the two calls.)
    f.loader.load(f.a, 300ms, [&](LoadResult) { ++firstCalls; });
    EXPECT_TRUE(f.loader.isLoading());
    f.loader.cancel();
    EXPECT_FALSE(f.loader.isLoading());
    spin(450);
    EXPECT_EQ(f.decoder.calls().size(), 1u);
    EXPECT_EQ(firstCalls, 0);
}

TEST(ImageLoader, ACachedPreviewIsReusedOnlyForAnUnchangedFile) {
    Fixture f("identity");
    auto loadA = [&] {
        std::optional<LoadResult> r;
        f.loader.load(f.a, 0ms, [&](LoadResult result) { r = std::move(result); });
        EXPECT_TRUE(waitFor([&] { return r.has_value(); }));
        EXPECT_TRUE(r && r->ok()) << (r ? r->errorMessage() : "no result");
        return r ? r->loaded.preview : nullptr;
    };
    const ImagePreviewPtr first = loadA();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(f.previews.preview(f.a), first);

    // Unchanged: decoded again, but the cached preview is shown.
    EXPECT_EQ(loadA(), first);
    EXPECT_EQ(f.decoder.calls().size(), 2u);

    // Changed while it is being decoded: the identities before and after
    // differ, so a new preview is made, and the cache keeps nothing stale.
    f.decoder.setHook([&] { writeFrame(f.a, 500.f); });
    const ImagePreviewPtr during = loadA();
    ASSERT_NE(during, nullptr);
    EXPECT_NE(during->id(), first->id());
    EXPECT_NE(f.previews.preview(f.a), first);

    // Replaced between loads: the stale entry is never served.
    f.decoder.setHook({});
    const ImagePreviewPtr fresh = loadA();
    writeFrame(f.a, 900.f);
    const ImagePreviewPtr afterReplace = loadA();
    EXPECT_NE(afterReplace->id(), fresh->id());
    EXPECT_EQ(f.previews.preview(f.a), afterReplace);
}

TEST(ImageLoader, APrefetchFillsTheCacheAndEnds) {
    Fixture f("prefetch");
    f.loader.prefetch(f.b);
    EXPECT_TRUE(f.loader.isLoading());
    EXPECT_EQ(f.loader.currentFile(), f.b);
    ASSERT_TRUE(waitFor([&] { return !f.loader.isLoading(); }));
    const ImagePreviewPtr cached = f.previews.preview(f.b);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->width(), 6u);

    // Never while a load is in flight: neither the file nor its completion
    // changes.
    std::optional<LoadResult> loaded;
    f.loader.load(f.a, 100ms, [&](LoadResult r) { loaded = std::move(r); });
    f.loader.prefetch(f.b);
    f.loader.prefetch(f.a);
    EXPECT_EQ(f.loader.currentFile(), f.a);
    ASSERT_TRUE(waitFor([&] { return loaded.has_value(); }));
    EXPECT_TRUE(loaded->ok());
    EXPECT_EQ(f.decoder.calls(), (std::vector<fs::path>{f.b, f.a}));
}

TEST(ImageLoader, FailuresAreDeliveredAsSentences) {
    Fixture f("failure");
    const fs::path missing = f.folder.path() / "missing.fits";
    const fs::path junk = f.folder.path() / "junk.fits";
    std::ofstream(junk) << "not an image";
    for (const fs::path& file : {missing, junk}) {
        std::optional<LoadResult> r;
        f.loader.load(file, 0ms, [&](LoadResult result) { r = std::move(result); });
        ASSERT_TRUE(waitFor([&] { return r.has_value(); }));
        EXPECT_FALSE(r->ok());
        EXPECT_FALSE(r->errorMessage().empty());
        EXPECT_EQ(r->loaded.image, nullptr);
    }
    EXPECT_EQ(f.previews.count(), 0u);
}

TEST(ImageLoader, DestroyingTheLoaderSilencesItsRequest) {
    Folder folder("loader-destroy");
    writeFrame(folder.path() / "a.fits", 0.f);
    ImagePreviewCache previews(1 << 20, 4, std::make_unique<MemoryPressureSource>());
    int calls = 0;
    {
        ImageLoader loader(previews, folder.path() / "scratch");
        loader.load(folder.path() / "a.fits", 0ms, [&](LoadResult) { ++calls; });
        loader.load(folder.path() / "a.fits", 10s, [&](LoadResult) { ++calls; });
    }
    spin(50);
    EXPECT_EQ(calls, 0);
}
