// The preferences' defaults and the store's entry count, and the desktop's
// recent-documents list kept with other programs' entries.
#include "viewer/preferences.h"

#include "temp_folder.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QSettings>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using sorvel::test::TempFolder;
using sorvel::viewer::Preferences;

namespace {

// Builds the preferences over an INI file and a recent-documents XBEL file inside the given
// folder, so two calls on the same folder share one store; this is how later objects read back
// what earlier ones wrote.
std::unique_ptr<Preferences> preferencesIn(const TempFolder& folder) {
    return std::make_unique<Preferences>(
        std::make_unique<QSettings>(QString::fromStdString((folder.path() / "p.ini").string()),
                                    QSettings::IniFormat),
        folder.path() / "recent.xbel");
}

// With nothing stored, each of the four toggles reads true and the entry count reads 2048, while
// the session roots and the selected path read as absent.
TEST(Preferences, UnsetKeysReadAsTheirDefaults) {
    TempFolder folder("preferences-defaults");
    auto p = preferencesIn(folder);
    EXPECT_TRUE(p->automaticStretch());
    EXPECT_TRUE(p->automaticAnalysis());
    EXPECT_TRUE(p->keepCollectionView());
    EXPECT_TRUE(p->restoreSession());
    EXPECT_EQ(p->cacheEntries(), 2048);
    EXPECT_FALSE(p->sessionRoots());
    EXPECT_FALSE(p->selectedPath());

    QString changed;
    // The changed signal carries the key's name, so a listener can tell which setting moved; only
    // the last emission is kept here.
    QObject::connect(p.get(), &Preferences::changed, [&](const QString& key) { changed = key; });
    p->setRestoreSession(false);
    EXPECT_EQ(changed, "restoreSession");
    p->setSessionRoots({"/a", "/b"});
    p->setSelectedPath("/a/x.fits");
    // The values must reach the INI file before the second object is built, because that object
    // reads the file rather than sharing the first object's memory.
    p->sync();
    // Read back by a fresh object from the same file.
    auto again = preferencesIn(folder);
    EXPECT_FALSE(again->restoreSession());
    EXPECT_EQ(again->sessionRoots(), (QStringList{"/a", "/b"}));
    EXPECT_EQ(again->selectedPath(), "/a/x.fits");
}

// The raw cacheEntries value and the count sent to the store differ: values below 16 are raised to
// 16 and values above 100000 are lowered to 100000. Values between pass through, for example 17
// and 128. An unreadable or absent value gives the default 2048, so -3 gives 16, 1000000 gives
// 100000, 2^40 gives 100000, and "garbage" gives 2048.
TEST(Preferences, TheStoreEntryCountIsClamped) {
    struct Case {
        QVariant stored;
        uint32_t sent;
    };
    const Case cases[] = {{0, 16},
                          {5, 16},
                          {16, 16},
                          {17, 17},
                          {128, 128},
                          {1000000, 100000},
                          {-3, 16},
                          {"garbage", 2048},
                          {QVariant(), 2048},
                          {qlonglong(1) << 40, 100000}};
    TempFolder folder("preferences-entries");
    const QString file = QString::fromStdString((folder.path() / "p.ini").string());
    for (const Case& c : cases) {
        // The trace names the stored value so that a failing row can be told apart from the
        // others.
        SCOPED_TRACE(c.stored.toString().toStdString());
        {
            // Written as another process (or a hand edit) would leave it.
            QSettings settings(file, QSettings::IniFormat);
            // An invalid QVariant stands for a missing key, so the key is removed rather than
            // written, which tests the default path. The block's end destroys QSettings, so the
            // file is written before the fresh object opens it.
            if (c.stored.isValid())
                settings.setValue("cacheEntries", c.stored);
            else
                settings.remove("cacheEntries");
        }
        // A new object is made for each row so that it reads the file as it is now.
        auto fresh = preferencesIn(folder);
        EXPECT_EQ(fresh->cacheEntryCount(), c.sent);
    }
}

// Reads the whole list file as one string so the tests can search it for entries.
std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Preferences, RecentDocumentsKeepOtherProgramsEntries) {
    TempFolder folder("preferences-recent");
    const fs::path list = folder.path() / "recent.xbel";
    // Seeds the list with one entry belonging to another application, so the test can check that
    // the preferences edit only their own entries and leave this one alone.
    std::ofstream(list) << R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///home/x/letter.odt" added="2024-01-01T00:00:00Z"
            modified="2024-01-01T00:00:00Z" visited="2024-01-01T00:00:00Z">
    <info><metadata owner="http://freedesktop.org">
      <mime:mime-type type="application/vnd.oasis.opendocument.text"/>
      <bookmark:applications>
        <bookmark:application name="Writer" exec="'writer %u'" modified="2024-01-01T00:00:00Z" count="1"/>
      </bookmark:applications>
    </metadata></info>
  </bookmark>
</xbel>
)";
    auto p = preferencesIn(folder);
    p->addRecentDocument("/data/night one/m31.fits");
    p->addRecentDocument("/data/night two");
    // A path already in the list is moved to the top rather than added twice. That leaves two
    // entries, newest first.
    p->addRecentDocument("/data/night one/m31.fits");  // again: moved to the top
    const auto recent = p->recentDocuments();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0], fs::path("/data/night one/m31.fits"));
    EXPECT_EQ(recent[1], fs::path("/data/night two"));
    std::string text = readAll(list);
    EXPECT_NE(text.find("letter.odt"), std::string::npos);
    // Paths are stored as file URLs with the space percent-encoded.
    EXPECT_NE(text.find("file:///data/night%20one/m31.fits"), std::string::npos);

    // Clearing empties this program's view of the list, but the other application's letter.odt
    // entry stays in the file.
    p->clearRecentDocuments();
    EXPECT_TRUE(p->recentDocuments().empty());
    text = readAll(list);
    EXPECT_NE(text.find("letter.odt"), std::string::npos);
    EXPECT_EQ(text.find("m31.fits"), std::string::npos);

    // A damaged list is started afresh rather than refused.
    std::ofstream(list) << "<not-xml";
    // A malformed file is replaced by a new list holding just the added path.
    p->addRecentDocument("/data/a.xisf");
    EXPECT_EQ(p->recentDocuments(), std::vector<fs::path>{"/data/a.xisf"});
}

}  // namespace
