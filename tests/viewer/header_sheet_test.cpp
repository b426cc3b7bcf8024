// The header sheet: cards sorted by key, the search over keys and values,
// long values cut in the list but copied whole.
#include "viewer/inspector_header_sheet.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace sorvel::viewer {
namespace {

// Six cards, not in key order: "gain" turns up in a key, in a value and inside "Gainsborough", and
// HISTORY holds 5000 characters, more than the list shows.
kit::ImageInfo sample() {
    kit::ImageInfo info;
    info.metadata.fields = {{"GAIN", "139"},
                            {"OBJECT", "M 31"},
                            {"NOTE", "high Gain mode"},
                            {"EXPTIME", "300."},
                            {"HISTORY", std::string(5000, 'h')},
                            {"Instrument:Camera:Name", "Gainsborough cam"}};
    return info;
}

TEST(HeaderSheet, SearchMatchesKeysAndValuesIgnoringCase) {
    struct Case {
        QString search;
        QStringList keys;
    };
    // Each list is in key order; "gain" finds GAIN by its key and NOTE and the instrument card by
    // their values, whatever the case.
    const Case cases[] = {
        {"", {"EXPTIME", "GAIN", "HISTORY", "Instrument:Camera:Name", "NOTE", "OBJECT"}},
        {"gain", {"GAIN", "Instrument:Camera:Name", "NOTE"}},
        {"M 3", {"OBJECT"}},
        {"instrument", {"Instrument:Camera:Name"}},
        {"nothing like it", {}},
    };
    InspectorHeaderSheet sheet;
    sheet.setInfo(sample());
    // Both headerCards and the sheet's shown keys must give the same list, so the sheet filters
    // exactly as the free function does.
    for (const auto& c : cases) {
        QStringList keys;
        for (const auto& [key, value] : headerCards(sample(), c.search)) keys << key;
        EXPECT_EQ(keys, c.keys) << c.search.toStdString();
        sheet.setSearch(c.search);
        EXPECT_EQ(sheet.shownKeys(), c.keys) << c.search.toStdString();
    }
}

TEST(HeaderSheet, CopyAllTakesEveryCardWholeRegardlessOfTheSearch) {
    // One "KEY = value" line per card in key order, joined by newlines with none at the end, with
    // HISTORY kept whole.
    const QString want = "EXPTIME = 300.\nGAIN = 139\nHISTORY = " + QString(5000, 'h') +
                         "\nInstrument:Camera:Name = Gainsborough cam\nNOTE = high Gain mode"
                         "\nOBJECT = M 31";
    EXPECT_EQ(headerCopyText(sample()), want);
    // Info with no cards copies as an empty string.
    EXPECT_EQ(headerCopyText(kit::ImageInfo{}), "");

    InspectorHeaderSheet sheet;
    sheet.setInfo(sample());
    // The search narrows the list to three cards, but the copy still holds all six.
    sheet.setSearch("gain");
    QApplication::clipboard()->clear();
    sheet.findChild<QPushButton*>("copyAll")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), want);
}

TEST(HeaderSheet, LongValuesAreCutInTheList) {
    InspectorHeaderSheet sheet;
    sheet.setInfo(sample());
    sheet.setSearch("HISTORY");
    const auto values = sheet.findChildren<QLabel*>("value");
    ASSERT_EQ(values.size(), 1);
    // Only kHeaderValueShownChars of the 5000 characters reach the label.
    EXPECT_EQ(values.front()->text(), QString(int(kHeaderValueShownChars), 'h'));
    // The sheet opens at 680 × 520, and Done is the default button.
    EXPECT_EQ(sheet.size(), QSize(680, 520));
    EXPECT_TRUE(sheet.findChild<QPushButton*>("done")->isDefault());
}

}  // namespace
}  // namespace sorvel::viewer
