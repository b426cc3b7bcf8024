// The file list without a window: filter labels and colours, the search on
// name or filter label (not the filter code), the footer counting every
// entry whatever the search shows, the warning tooltip of a broken entry,
// and a chosen row reported once while a row set by the model is not.
#include "viewer/file_list.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

using sorvel::kit::FileEntry;
using namespace sorvel::viewer;

namespace {

FileEntry entry(const char* name, const char* filter, uint64_t bytes = 1000,
                std::optional<std::string> error = std::nullopt) {
    FileEntry e;
    e.name = name;
    e.path = std::string("/night/") + name;
    e.format = "FITS";
    e.bytes = bytes;
    e.filter = filter;
    e.error = std::move(error);
    return e;
}

QStringList shownNames(const FileListPane& pane) {
    QStringList names;
    const auto* model = pane.filterModel();
    for (int row = 0; row < model->rowCount(); ++row)
        names << model->index(row, 0).data(FileListModel::NameRole).toString();
    return names;
}

}  // namespace

TEST(FileList, FilterLabelsAndColours) {
    struct Case {
        const char* code;
        const char* label;
        QColor colour;
    };
    const QColor grey = filterColor(QStringLiteral("Unknown"));
    const Case cases[] = {
        {"R", "R", filterColor("R")},
        {"Ha", "Hα", QColor::fromRgbF(0.8f, 0.08f, 0.17f)},
        {"Sii", "S II", filterColor("Sii")},
        {"Oiii", "O III", filterColor("Oiii")},
        {"Rgb", "RGB", filterColor("Rgb")},
        {"Unknown", "—", grey},
        {"L", "L", grey},  // any other code: itself, in grey
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(filterLabel(QString::fromUtf8(c.code)), QString::fromUtf8(c.label));
        EXPECT_EQ(filterColor(QString::fromUtf8(c.code)), c.colour);
    }
    // The colour bar tells the broadband filters apart from each other.
    EXPECT_NE(filterColor("R"), filterColor("G"));
    EXPECT_NE(filterColor("G"), filterColor("B"));
    EXPECT_NE(filterColor("R"), grey);
}

TEST(FileList, SearchMatchesNameOrFilterLabelAndFooterCountsAll) {
    FileListPane pane;
    pane.setFiles({entry("M42_0001.fits", "Ha", 2'000'000),
                   entry("M42_0002.fits", "Oiii", 3'000'000), entry("flat_ha.fits", "L", 500'000),
                   entry("dark.fits", "Unknown", 500'000)});
    struct Case {
        const char* search;
        QStringList names;
    };
    const Case cases[] = {
        {"", {"M42_0001.fits", "M42_0002.fits", "flat_ha.fits", "dark.fits"}},
        // Greek alpha finds the H-alpha frame by its label; Latin "ha"
        // finds only the file whose name holds it, not the code "Ha".
        {"α", {"M42_0001.fits"}},
        {"ha", {"flat_ha.fits"}},
        {"HΑ", {"M42_0001.fits"}},  // upper-case alpha: case-insensitive
        {"o iii", {"M42_0002.fits"}},
        {"m42", {"M42_0001.fits", "M42_0002.fits"}},
        {"—", {"dark.fits"}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        pane.searchField()->setText(QString::fromUtf8(c.search));
        EXPECT_EQ(shownNames(pane), c.names);
        EXPECT_EQ(pane.countText(), QStringLiteral("4 images"));
        EXPECT_EQ(pane.sizeText(), formatBytes(6'000'000));
    }
}

TEST(FileList, RowsCarryTheirTextsAndTheErrorTooltip) {
    FileListPane pane;
    pane.resize(240, 400);
    pane.setFiles({entry("good.fits", "R", 1'234'567),
                   entry("broken.fits", "Unknown", 10, "Truncated FITS header")});
    const auto* model = pane.listModel();
    const QModelIndex good = model->index(0, 0), broken = model->index(1, 0);
    EXPECT_EQ(good.data(Qt::ToolTipRole).toString(), QStringLiteral("/night/good.fits"));
    EXPECT_EQ(good.data(FileListModel::DetailRole).toString(),
              QStringLiteral("FITS · ") + formatBytes(1'234'567));
    EXPECT_FALSE(good.data(FileListModel::ErrorRole).isValid());
    EXPECT_EQ(broken.data(FileListModel::ErrorRole).toString(),
              QStringLiteral("Truncated FITS header"));

    // Hovering the warning symbol shows the error; elsewhere the path.
    pane.show();
    QListView* list = pane.listView();
    const QRect row = list->visualRect(pane.filterModel()->index(1, 0));
    ASSERT_TRUE(row.isValid());
    const QPoint warning = FileRowDelegate::warningRect(row).center();
    QHelpEvent help(QEvent::ToolTip, warning, list->viewport()->mapToGlobal(warning));
    QCoreApplication::sendEvent(list->viewport(), &help);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Truncated FITS header"));
    QToolTip::hideText();
}

TEST(FileList, ChoosingARowReportsItButTheModelsSelectionDoesNot) {
    FileListPane pane;
    pane.setFiles({entry("a.fits", "R"), entry("b.fits", "G"), entry("c.fits", "B")});
    QSignalSpy chosen(&pane, &FileListPane::pathChosen);
    pane.setSelectedPath(std::string("/night/b.fits"));
    EXPECT_EQ(chosen.count(), 0);
    EXPECT_EQ(pane.listView()->currentIndex().row(), 1);

    // Keyboard browsing moves the current row and reports each path.
    pane.show();
    pane.listView()->setFocus();
    QTest::keyClick(pane.listView(), Qt::Key_Down);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toString(), QStringLiteral("/night/c.fits"));

    // A republished identical list keeps the row; a filtered-out selection
    // clears it without a report.
    pane.setSelectedPath(std::string("/night/c.fits"));
    pane.setFiles({entry("a.fits", "R"), entry("b.fits", "G"), entry("c.fits", "B")});
    EXPECT_EQ(pane.listView()->currentIndex().row(), 2);
    pane.searchField()->setText(QStringLiteral("a.fits"));
    EXPECT_FALSE(pane.listView()->selectionModel()->hasSelection());
    EXPECT_EQ(chosen.count(), 1);
}
