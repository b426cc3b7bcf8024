// The export flow of a window: the accessory's rules (a table over format,
// depth and appearance), the proposed names, the range dialog's choices,
// and whole runs through the window: the save dialog, success, the range
// dialog, a cancel half-way and failures, each leaving nothing behind.
#include "viewer/export_panel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <thread>

#include "export_window_fixture.h"
#include "viewer/notice_bar.h"

namespace fs = std::filesystem;
using namespace sorvel::viewer;
using sorvel::kit::ExportDepth;
using sorvel::kit::ExportFormat;
using sorvel::kit::ExportOptions;
using sorvel::kit::ExportRangePolicy;

namespace {

const QString kTiffOriginal =
    QStringLiteral("Original image data · Lossless LZW · Original dimensions");
const QString kTiffAppearance =
    QStringLiteral("Current display range and stretch · Lossless LZW · Original dimensions");

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

QPushButton* rangeButton(QMessageBox* box, const QString& title) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) return qobject_cast<QPushButton*>(b);
    return nullptr;
}

}  // namespace

TEST(ExportAccessory, FormatDepthAndAppearanceDecideControlsExtensionAndNote) {
    struct Case {
        ExportFormat format;
        std::optional<bool> appearance;  // toggled after the format, TIFF only
        std::optional<ExportDepth> depth;
        ExportDepth wantDepth;
        bool wantAppearance, depthRow, checkBox;
        const char* extension;
        QString note;
    };
    const Case cases[] = {
        {ExportFormat::tiff, {}, {}, ExportDepth::uint16, false, true, true, "tif", kTiffOriginal},
        {ExportFormat::tiff,
         true,
         {},
         ExportDepth::uint16,
         true,
         true,
         true,
         "tif",
         kTiffAppearance},
        {ExportFormat::tiff,
         {},
         ExportDepth::float32,
         ExportDepth::float32,
         false,
         true,
         true,
         "tif",
         kTiffOriginal},
        {ExportFormat::fits,
         {},
         {},
         ExportDepth::float32,
         false,
         false,
         false,
         "fits",
         QStringLiteral("Original image data · 32-bit floating point · Original dimensions")},
        {ExportFormat::png,
         {},
         {},
         ExportDepth::uint16,
         true,
         true,
         false,
         "png",
         QStringLiteral("Current appearance · Lossless · Original dimensions")},
        {ExportFormat::png,
         {},
         ExportDepth::uint8,
         ExportDepth::uint8,
         true,
         true,
         false,
         "png",
         QStringLiteral("Current appearance · Lossless · Original dimensions")},
        {ExportFormat::jpeg,
         {},
         {},
         ExportDepth::uint8,
         true,
         false,
         false,
         "jpg",
         QStringLiteral("Current appearance · Quality 90 · Original dimensions")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sorvel::kit::rawValue(c.format));
        ExportOptions start;
        start.stretch = true;
        start.linked = true;
        start.rangePolicy = ExportRangePolicy::clip();
        ExportAccessoryState state(start);
        state.setFormat(c.format);
        EXPECT_EQ(state.options().rangePolicy, ExportRangePolicy::reject());
        if (c.appearance) state.setAppearance(*c.appearance);
        if (c.depth) state.setDepth(*c.depth);
        EXPECT_EQ(state.options().depth, c.wantDepth);
        EXPECT_EQ(state.options().appearance, c.wantAppearance);
        EXPECT_TRUE(state.options().stretch && state.options().linked);  // kept
        EXPECT_EQ(state.depthVisible(), c.depthRow);
        EXPECT_EQ(state.appearanceVisible(), c.checkBox);
        EXPECT_EQ(state.appearanceEnabled(), c.checkBox);
        EXPECT_EQ(state.extension(), QString::fromLatin1(c.extension));
        EXPECT_EQ(state.note(), c.note);

        // The widget shows the same.
        ExportAccessory view(state.options());
        EXPECT_EQ(view.depth()->isVisibleTo(&view), c.depthRow);
        EXPECT_EQ(view.appearanceButton()->isVisibleTo(&view), c.checkBox);
        EXPECT_EQ(view.appearanceButton()->isChecked(), c.wantAppearance);
        EXPECT_EQ(view.note()->text(), c.note);
        EXPECT_EQ(view.format()->currentText(),
                  QString::fromStdString(sorvel::kit::rawValue(c.format)));
    }
}

TEST(ExportAccessory, ControlActionsResetTheRangePolicyAndPngThenTiffTurnsAppearanceOff) {
    ExportOptions start;
    start.rangePolicy = ExportRangePolicy::clip();
    ExportAccessory view(start);
    int formats = 0;
    view.onFormat = [&] { ++formats; };
    view.depth()->setCurrentIndex(2);
    view.depthChanged();
    EXPECT_EQ(view.options().depth, ExportDepth::float32);
    EXPECT_EQ(view.options().rangePolicy, ExportRangePolicy::reject());

    view.format()->setCurrentText(QStringLiteral("PNG"));
    view.formatChanged();
    EXPECT_TRUE(view.options().appearance);
    EXPECT_EQ(view.note()->text(),
              QStringLiteral("Current appearance · Lossless · Original dimensions"));
    view.format()->setCurrentText(QStringLiteral("TIFF"));
    view.formatChanged();
    EXPECT_FALSE(view.options().appearance);
    EXPECT_EQ(formats, 2);

    view.appearanceButton()->setChecked(true);
    view.appearanceChanged();
    EXPECT_TRUE(view.options().appearance);
    EXPECT_EQ(view.note()->text(), kTiffAppearance);
}

TEST(ExportNames, ProposedNameAndExtensionReplacement) {
    EXPECT_EQ(proposedExportName("/data/M31.fits", false, ExportFormat::tiff),
              QStringLiteral("M31-export.tif"));
    EXPECT_EQ(proposedExportName("/data/M31-export.tif", true, ExportFormat::tiff),
              QStringLiteral("M31-export.tif"));
    EXPECT_EQ(proposedExportName("/data/M31.fits.gz", false, ExportFormat::png),
              QStringLiteral("M31.fits-export.png"));
    EXPECT_EQ(replaceExtension(QStringLiteral("M31-export.tif"), ExportFormat::jpeg),
              QStringLiteral("M31-export.jpg"));
    EXPECT_EQ(replaceExtension(QStringLiteral("frame"), ExportFormat::fits),
              QStringLiteral("frame.fits"));
    EXPECT_EQ(replaceExtension(QStringLiteral(".hidden"), ExportFormat::png),
              QStringLiteral(".hidden.png"));
}

TEST(ExportRange, ChoicesLeadToTheRightRun) {
    const sorvel::kit::ExportRangeError remappable(-0.5f, 3.f, 0, 0);
    const sorvel::kit::ExportRangeError undefined(-0.5f, 3.f, 5, 0);
    EXPECT_TRUE(remappable.canRemap());
    EXPECT_FALSE(undefined.canRemap());
    ExportOptions jpeg;
    jpeg.format = ExportFormat::jpeg;
    jpeg.depth = ExportDepth::uint8;
    jpeg.appearance = true;
    jpeg.stretch = true;
    jpeg.linked = true;
    ExportOptions tiff;
    tiff.appearance = true;

    using A = RangeOutcome::Action;
    struct Case {
        RangeChoice choice;
        const sorvel::kit::ExportRangeError* error;
        ExportOptions options;
        A action;
        const char* destination;
    };
    const Case cases[] = {
        {RangeChoice::useFloatTiff, &remappable, jpeg, A::presentExport, "/out/M31-export.tif"},
        {RangeChoice::useFloatTiff, &remappable, tiff, A::startExport, "/out/M31-export.jpg"},
        {RangeChoice::mapRange, &remappable, jpeg, A::startExport, "/out/M31-export.jpg"},
        {RangeChoice::mapRange, &undefined, jpeg, A::none, "/out/M31-export.jpg"},
        {RangeChoice::clip, &undefined, jpeg, A::startExport, "/out/M31-export.jpg"},
        {RangeChoice::cancel, &remappable, jpeg, A::none, "/out/M31-export.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.choice));
        const RangeOutcome out =
            resolveRangeChoice(c.choice, *c.error, "/out/M31-export.jpg", c.options);
        EXPECT_EQ(out.action, c.action);
        if (out.action == A::none) continue;
        EXPECT_EQ(out.destination, fs::path(c.destination));
        EXPECT_TRUE(out.options.stretch == c.options.stretch &&
                    out.options.linked == c.options.linked);
        switch (c.choice) {
            case RangeChoice::useFloatTiff:
                EXPECT_EQ(out.options.format, ExportFormat::tiff);
                EXPECT_EQ(out.options.depth, ExportDepth::float32);
                EXPECT_FALSE(out.options.appearance);
                EXPECT_EQ(out.options.rangePolicy, ExportRangePolicy::reject());
                break;
            case RangeChoice::mapRange:
                EXPECT_EQ(out.options.rangePolicy, ExportRangePolicy::remap(-0.5f, 3.f));
                EXPECT_EQ(out.options.format, c.options.format);
                break;
            default:
                EXPECT_EQ(out.options.rangePolicy, ExportRangePolicy::clip());
                EXPECT_EQ(out.options.format, c.options.format);
        }
    }
    EXPECT_TRUE(rangeInformativeText(undefined).endsWith(
        QStringLiteral("\n\nA 32-bit floating-point TIFF retains the original decoded values. "
                       "Mapping changes the brightness scale. Clipping replaces values below 0 "
                       "with 0 and above 1 with 1, and replaces undefined samples.")));
}

TEST(ExportFlow, SaveDialogProposesANameFollowingTheFormatAndExports) {
    sorvel::test::WindowFixture f("export-dialog");
    const fs::path source = f.night() / "M31.fits";
    sorvel::test::writeFrame(source);
    ExportFlow& flow = *f.window->exportFlow();
    flow.exportPanel();
    EXPECT_EQ(flow.panel(), nullptr) << "no image yet";

    ASSERT_TRUE(f.openAndWait({source}));
    flow.exportPanel();
    QFileDialog* panel = flow.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Export Image"));
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(fs::path(panel->directory().absolutePath().toStdString()), f.night());
    auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("M31-export.tif"));
    ExportAccessory* accessory = flow.accessory();
    ASSERT_NE(accessory, nullptr);
    EXPECT_EQ(accessory->options().stretch, f.model().stretchEnabled());
    EXPECT_EQ(accessory->options().linked, f.model().viewState().linked);

    accessory->format()->setCurrentText(QStringLiteral("JPEG"));
    accessory->formatChanged();
    EXPECT_EQ(name->text(), QStringLiteral("M31-export.jpg"));
    EXPECT_FALSE(accessory->depth()->isVisibleTo(panel));
    EXPECT_FALSE(accessory->appearanceButton()->isVisibleTo(panel));

    static_cast<QDialog*>(panel)->accept();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model().notice().has_value(); }, 20000));
    EXPECT_EQ(*f.model().notice(), "Exported M31-export.jpg.");
    EXPECT_FALSE(f.model().exporting());
    EXPECT_GT(fs::file_size(f.night() / "M31-export.jpg"), 0u);
}

TEST(ExportFlow, RangeDialogClipsOrReopensThePanelForFloatTiff) {
    sorvel::test::WindowFixture f("export-range");
    const fs::path source = f.night() / "M31.fits";
    sorvel::test::writeFrame(source, true, 3);
    ASSERT_TRUE(f.openAndWait({source}));
    ExportFlow& flow = *f.window->exportFlow();
    const fs::path out = f.night() / "M31-export.tif";

    flow.startExport(f.model().image(), out, flow.defaultOptions());
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.rangeDialog() != nullptr; }, 20000));
    QMessageBox* box = flow.rangeDialog();
    EXPECT_FALSE(f.model().notice().has_value());
    EXPECT_EQ(box->text(), QStringLiteral("Choose how to export this image’s range"));
    const QString titles[4] = {QStringLiteral("Use 32-bit TIFF"),
                               QStringLiteral("Map Range to 0–1"), QStringLiteral("Clip to 0–1"),
                               QStringLiteral("Cancel")};
    for (const QString& t : titles) ASSERT_NE(rangeButton(box, t), nullptr) << t.toStdString();
    EXPECT_FALSE(rangeButton(box, titles[1])->isEnabled()) << "undefined samples";
    EXPECT_EQ(box->escapeButton(), rangeButton(box, titles[3]));
    EXPECT_FALSE(fs::exists(out));

    rangeButton(box, titles[2])->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model().notice().has_value(); }, 20000));
    EXPECT_EQ(*f.model().notice(), "Exported M31-export.tif.");
    EXPECT_TRUE(fs::exists(out));

    // A refused JPEG answered with "Use 32-bit TIFF" reopens the panel on
    // a .tif name without a second "-export".
    ExportOptions jpeg = flow.defaultOptions();
    jpeg.format = ExportFormat::jpeg;
    jpeg.depth = ExportDepth::uint8;
    jpeg.appearance = true;
    flow.resolveExportRange(sorvel::kit::ExportRangeError(-0.5f, 3.f, 0, 0), f.model().image(),
                            f.night() / "M31-export.jpg", jpeg);
    ASSERT_NE(flow.rangeDialog(), nullptr);
    EXPECT_TRUE(rangeButton(flow.rangeDialog(), titles[1])->isEnabled());
    rangeButton(flow.rangeDialog(), titles[0])->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.panel() != nullptr; }, 5000));
    auto* name = flow.panel()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    EXPECT_EQ(name->text(), QStringLiteral("M31-export.tif"));
    EXPECT_EQ(flow.accessory()->options().depth, ExportDepth::float32);
    EXPECT_EQ(flow.accessory()->options().format, ExportFormat::tiff);
    flow.panel()->reject();
    EXPECT_FALSE(f.model().exporting());
}

TEST(ExportFlow, CancelHalfWayThroughTheWindowLeavesNothing) {
    sorvel::test::WindowFixture f("export-cancel");
    const fs::path source = f.night() / "tall.fits";
    sorvel::test::writeFrame(source, false, 0, 300, 800);
    ASSERT_TRUE(f.openAndWait({source}));
    ExportFlow& flow = *f.window->exportFlow();

    // The kit's exporter, held at its first progress report until the
    // window's Cancel has been pressed.
    std::atomic<bool> reached{false};
    flow.setExportFunction([&](const sorvel::kit::AstroImage& image, const fs::path& destination,
                               const ExportOptions& options,
                               const sorvel::kit::Cancellation& cancellation,
                               const std::function<void(double)>& progress) {
        sorvel::kit::ImageExporter().exportImage(
            image, destination, options, cancellation, [&](double p) {
                progress(p);
                if (p >= 1 || reached.exchange(true)) return;
                while (!cancellation.isCancelled())
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            });
    });
    const auto before = listing(f.night());
    flow.startExport(f.model().image(), f.night() / "tall.tif", flow.defaultOptions());
    EXPECT_TRUE(f.model().exporting());
    ASSERT_TRUE(QTest::qWaitFor([&] { return reached.load(); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.window->exportBar()->isVisible(); }, 5000));
    auto* cancel = f.window->exportBar()->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    cancel->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.model().exporting(); }, 20000));
    EXPECT_EQ(f.model().notice(), std::optional<std::string>("Export cancelled."));
    EXPECT_EQ(listing(f.night()), before);
}

TEST(ExportFlow, FailuresShowTheNoticeAndLeaveNothing) {
    sorvel::test::WindowFixture f("export-fail");
    const fs::path source = f.night() / "M31.fits";
    sorvel::test::writeFrame(source);
    ASSERT_TRUE(f.openAndWait({source}));
    ExportFlow& flow = *f.window->exportFlow();
    const auto run = [&](const fs::path& destination) {
        flow.startExport(f.model().image(), destination, flow.defaultOptions());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !f.model().exporting(); }, 20000));
        return f.model().notice().value_or("");
    };
    EXPECT_EQ(run(f.night() / "missing" / "out.tif").rfind("Export failed: ", 0), 0u);
    // Over its own source.
    EXPECT_EQ(run(source).rfind("Export failed: ", 0), 0u);

    // A folder the user cannot write to (meaningless for root, who can).
    if (::geteuid() != 0) {
        const fs::path locked = f.folder.path() / "locked";
        fs::create_directories(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(run(locked / "out.tif").rfind("Export failed: ", 0), 0u);
        fs::permissions(locked, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(locked));
    }
    // A folder nobody can create files in, root included.
    EXPECT_EQ(run("/proc/sorvel-export-test.tif").rfind("Export failed: ", 0), 0u);
    EXPECT_EQ(listing(f.night()), std::vector<std::string>{"M31.fits"});
}

TEST(ExportFlow, ACancelTooLateForTheExporterReportsTheWrittenFile) {
    sorvel::test::WindowFixture f("export-late-cancel");
    const fs::path source = f.night() / "M31.fits";
    sorvel::test::writeFrame(source);
    ASSERT_TRUE(f.openAndWait({source}));
    ExportFlow& flow = *f.window->exportFlow();
    // The cancel arrives after the exporter's last check: the file is
    // complete, so the notice names it.
    std::atomic<bool> started{false};
    flow.setExportFunction([&](const sorvel::kit::AstroImage& image, const fs::path& destination,
                               const ExportOptions& options,
                               const sorvel::kit::Cancellation& cancellation,
                               const std::function<void(double)>& progress) {
        sorvel::kit::Cancellation never;
        sorvel::kit::ImageExporter().exportImage(image, destination, options, never, progress);
        started = true;
        while (!cancellation.isCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    flow.startExport(f.model().image(), f.night() / "late.tif", flow.defaultOptions());
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 20000));
    f.model().exportCancellation()->cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.model().exporting(); }, 20000));
    EXPECT_EQ(f.model().notice(), std::optional<std::string>("Exported late.tif."));
    EXPECT_TRUE(fs::exists(f.night() / "late.tif"));
}
