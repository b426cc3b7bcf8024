// The settings dialog: the four toggles and the picker write the
// preferences, the store's statistics follow the picker, clearing flushes
// the windows first and says so, and store failures become the message.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <fstream>

#include "export_window_fixture.h"
#include "model_fixture.h"
#include "viewer/router.h"
#include "viewer/settings_dialog.h"

namespace fs = std::filesystem;
using namespace sorvel::viewer;

// Each of the four check boxes must mirror its preference in both directions, checked again after
// every click.
TEST(Settings, TogglesAndPickerWriteThePreferences) {
    sorvel::test::WindowFixture f("settings-toggles");
    SettingsDialog dialog(f.preferences, f.folder.path() / "store");
    struct Case {
        const char* title;
        // A pointer to a member getter lets one loop check all four toggles.
        bool (Preferences::*read)() const;
    };
    const Case cases[] = {
        {"Automatically stretch linear images", &Preferences::automaticStretch},
        {"Automatically analyze images", &Preferences::automaticAnalysis},
        {"Keep zoom, pan and display choices when switching files",
         &Preferences::keepCollectionView},
        {"Reopen the last collection at launch", &Preferences::restoreSession},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].title);
        QCheckBox* box = dialog.toggle(i);
        EXPECT_EQ(box->text(), QString::fromUtf8(cases[i].title));
        EXPECT_EQ(box->isChecked(), (f.preferences.*cases[i].read)());
        // Two clicks return each preference to its starting value, so later rows and the picker
        // check start from the defaults.
        box->click();
        EXPECT_EQ(box->isChecked(), (f.preferences.*cases[i].read)());
        box->click();
        EXPECT_EQ(box->isChecked(), (f.preferences.*cases[i].read)());
    }
    // Written elsewhere, shown here.
    f.preferences.setAutomaticStretch(false);
    // The dialog follows preference changes made elsewhere without needing a refresh.
    EXPECT_FALSE(dialog.toggle(0)->isChecked());

    QComboBox* picker = dialog.entriesPicker();
    // Picker titles use a thousands separator, and the default of 2048 is preselected.
    const QStringList titles = {"128", "512", "2,048", "8,192"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(picker->itemText(i), titles[i]);
    EXPECT_EQ(picker->currentText(), QStringLiteral("2,048"));
}

TEST(Settings, StatisticsFollowThePickerAndClearFlushesFirst) {
    sorvel::test::WindowFixture f("settings-store");
    AppRouter::resetForTesting();
    // The window's model is registered so that clearing the store can reach it through the router
    // and flush it.
    AppRouter::addModel(&f.model());
    const fs::path a = f.night() / "a.fits";
    sorvel::test::writeFrame(a);
    ASSERT_TRUE(f.openAndWait({a}));
    // Flushing writes the opened file's view, so the store has at least one view to count.
    f.model().flush();
    f.model().toggleStretch();  // a debounced save, still pending

    SettingsDialog* dialog = f.window->showSettings();
    ASSERT_TRUE(dialog->stats().has_value());
    EXPECT_FALSE(dialog->message().has_value());
    EXPECT_GE(dialog->stats()->views, 1u);
    // The stored-label text runs "… views · … analyses".
    EXPECT_TRUE(dialog->storedLabel()->text().endsWith(QStringLiteral(" analyses")));
    EXPECT_TRUE(dialog->storedLabel()->text().contains(QStringLiteral(" views · ")));
    EXPECT_FALSE(dialog->diskLabel()->text().isEmpty());

    // The picker refreshes at once (a store error there would show).
    dialog->entriesPicker()->setCurrentIndex(0);
    // Setting the index by code does not emit activated, so the signal is emitted by hand. Index 0
    // maps to 128 entries.
    emit dialog->entriesPicker()->activated(0);
    EXPECT_EQ(f.preferences.cacheEntries(), 128);
    EXPECT_TRUE(dialog->stats().has_value());

    // Clearing flushes every registered window first, so the pending stretch save is written and
    // then wiped rather than landing after the clear.
    dialog->clearButton()->click();
    EXPECT_EQ(dialog->message(), QString::fromUtf8(SettingsDialog::kClearedMessage));
    EXPECT_TRUE(dialog->messageLabel()->isVisibleTo(dialog));
    ASSERT_TRUE(dialog->stats().has_value());
    EXPECT_EQ(dialog->stats()->views, 0u);
    // The pending save was flushed before the clear, so nothing arrives after.
    sorvel::test::spin(600);
    dialog->refresh();
    EXPECT_EQ(dialog->stats()->views, 0u);
    AppRouter::resetForTesting();
}

// The store folder sits under a plain file and so cannot be created, which makes both refresh and
// clear fail. The store's error then becomes the message and the statistics are absent.
TEST(Settings, StoreFailuresBecomeTheMessage) {
    sorvel::test::WindowFixture f("settings-fail");
    const fs::path notAFolder = f.folder.path() / "plain";
    std::ofstream(notAFolder) << "x";
    SettingsDialog dialog(f.preferences, notAFolder / "store");
    dialog.refresh();
    ASSERT_TRUE(dialog.message().has_value());
    EXPECT_FALSE(dialog.message()->isEmpty());
    EXPECT_FALSE(dialog.stats().has_value());
    dialog.clear();
    ASSERT_TRUE(dialog.message().has_value());
    // A failed clear shows the store's error rather than the success text.
    EXPECT_NE(*dialog.message(), QString::fromUtf8(SettingsDialog::kClearedMessage));
}
