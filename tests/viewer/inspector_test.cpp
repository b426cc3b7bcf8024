// The inspector's rows and lines: what a FITS frame with full headers and a
// frame without metadata show when opened through the kit, the lookup and
// number rules on small hand-made infos, and the analysis panel's states.
#include "viewer/inspector.h"
#include "viewer/inspector_header_sheet.h"

#include "fits_writer.h"
#include "kit/canvas/preview_cache.h"
#include "kit/core.h"
#include "viewer/preferences.h"
#include "viewer/viewer_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace sorvel::viewer {
namespace {

using Rows = std::vector<InspectorRow>;

// The rows shown under `container` (by the widgets' names), in order.
Rows shownRows(const QWidget& root, const char* container) {
    // A missing container fails the expectation but still returns an empty list, so the calling
    // test goes on.
    const auto* box = root.findChild<QWidget*>(QString::fromUtf8(container));
    EXPECT_NE(box, nullptr) << container;
    Rows rows;
    // A hidden container yields no rows, so a hidden section compares equal to an empty one.
    if (!box || !box->isVisibleTo(&root)) return rows;
    // Rows are found recursively by the "row:" name prefix; isVisibleTo checks the chain up to
    // `root`, so this works while `root` is not on screen.
    for (const auto* row : box->findChildren<QWidget*>()) {
        if (!row->objectName().startsWith("row:") || !row->isVisibleTo(&root)) continue;
        // Each row is read as the texts of its "label" and "value" children.
        rows.emplace_back(row->findChild<QLabel*>("label")->text(),
                          row->findChild<QLabel*>("value")->text());
    }
    return rows;
}

QString labelText(const QWidget& root, const char* name) {
    const auto* label = root.findChild<QLabel*>(QString::fromUtf8(name));
    // The "<hidden>" marker keeps a hidden label apart from a shown label with empty text, as the
    // empty-format check relies on.
    return label && label->isVisibleTo(&root) ? label->text() : QStringLiteral("<hidden>");
}

bool shown(const QWidget& root, const char* name) {
    const auto* w = root.findChild<QWidget*>(QString::fromUtf8(name));
    // False both for a hidden widget and for one that does not exist.
    return w && w->isVisibleTo(&root);
}

// Holds the temporary folder, the written file and the opened image together; members are
// destroyed in reverse order, so the image goes before the folder is deleted.
class Opened {
public:
    // Writes a 16-bit 24×16 frame with `cards` and opens it through the kit.
    explicit Opened(std::vector<test::Card> cards) {
        test::ImageSpec spec;
        spec.bitpix = 16;
        // BZERO 32768 with BITPIX 16 is the FITS convention for unsigned 16-bit samples.
        spec.bzero = 32768.0;
        spec.width = 24;
        spec.height = 16;
        spec.cards = std::move(cards);
        std::vector<uint16_t> pixels(24 * 16);
        // Values run from 1000 to 1499 so the frame is not flat; for example i = 20 gives 1000 +
        // 740 % 500 = 1240.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint16_t(1000 + (i * 37) % 500);
        path = std::filesystem::path(dir.path().toStdString()) / "frame.fits";
        test::write_fits(path, spec, pixels);
        kit::Cancellation cancel;
        image = std::make_shared<kit::AstroImage>(path, dir.path().toStdString(), cancel);
    }
    // Builds the content the viewer would pass for this file, with a fixed format "FITS" and no
    // extra entry data.
    InspectorContent content() const {
        InspectorContent c;
        c.info = image->info();
        c.selected = kit::FileEntry{path.string(),           "frame.fits", "FITS",
                                    image->info().fileBytes, "",           std::nullopt};
        // With the full image present the measure button is offered.
        c.hasFullImage = true;
        return c;
    }
    QTemporaryDir dir;
    std::filesystem::path path;
    std::shared_ptr<kit::AstroImage> image;
};

// Doubles such as 300.0 and 7.0 come back as "300." and "7.", integers as written, while the focal
// length 714.0 is shown rounded as "714".
TEST(Inspector, FullHeadersShowEveryRowOfBothSectionsAndTheSite) {
    Opened frame({{"OBJECT", "M 31"},
                  {"DATE-OBS", "2024-10-05T20:41:12.345"},
                  {"EXPTIME", 300.0},
                  {"FILTER", "Ha"},
                  {"OBJCTRA", "00 42 44.3"},
                  {"OBJCTDEC", "+41 16 09"},
                  {"OBSERVER", "A. Observer"},
                  {"TELESCOP", "Refractor 102/714"},
                  {"INSTRUME", "Mono CMOS 6200"},
                  {"FOCALLEN", 714.0},
                  {"FOCRATIO", 7.0},
                  {"XPIXSZ", 3.76},
                  {"GAIN", 100},
                  {"CCD-TEMP", -10.1},
                  {"XBINNING", 2},
                  {"SITELAT", 46.86678},
                  {"SITELONG", 7.4653}});
    Inspector inspector;
    inspector.resize(320, 900);
    inspector.show(frame.content());

    EXPECT_EQ(labelText(inspector, "title"), "M 31");
    // The facts line is width × height, sample type and colour kind.
    EXPECT_EQ(labelText(inspector, "facts"), "24 × 16 · Int16 · Monochrome");
    EXPECT_EQ(labelText(inspector, "format"), "FITS");
    // The stretch label is only shown for colour images.
    EXPECT_EQ(labelText(inspector, "stretchMode"), "<hidden>");  // monochrome
    EXPECT_FALSE(shown(inspector, "emptyText"));

    const Rows observation{{"Captured (UTC)", "2024-10-05T20:41:12.345"},
                           {"Exposure (s)", "300."},
                           {"Filter", "Ha"},
                           {"Right ascension", "00 42 44.3"},
                           {"Declination", "+41 16 09"},
                           {"Observer", "A. Observer"}};
    EXPECT_EQ(shownRows(inspector, "section:Observation"), observation);
    const Rows equipment{{"Telescope", "Refractor 102/714"}, {"Camera", "Mono CMOS 6200"},
                         {"Focal length (mm)", "714"},       {"Focal ratio", "7."},
                         {"Pixel size (µm)", "3.76"},        {"Gain", "100"},
                         {"Temperature (°C)", "-10.1"},      {"Binning", "2"}};
    EXPECT_EQ(shownRows(inspector, "section:Equipment"), equipment);

    EXPECT_TRUE(shown(inspector, "site"));
    // Coordinates are shown with five decimals, so 7.4653 becomes 7.46530.
    EXPECT_EQ(labelText(inspector, "siteCoordinates"), "46.86678°, 7.46530°");
    // The expected file rows are derived from the info, since the size and compression depend on
    // the writer and the kit.
    const Rows file{{"File size", fileSizeText(frame.image->info().fileBytes)},
                    {"Compression", QString::fromStdString(frame.image->info().compression)}};
    EXPECT_EQ(shownRows(inspector, "fileBlock"), file);
    EXPECT_TRUE(shown(inspector, "allHeaders"));
}

// Without OBJECT the title falls back to the entry's file name, and to "Image" once there is no
// entry.
TEST(Inspector, FrameWithoutMetadataHidesTheSectionsAndTheSite) {
    Opened frame({});
    Inspector inspector;
    inspector.show(frame.content());

    EXPECT_EQ(labelText(inspector, "title"), "frame.fits");  // the entry's name
    EXPECT_FALSE(shown(inspector, "section:Observation"));
    EXPECT_FALSE(shown(inspector, "section:Equipment"));
    EXPECT_FALSE(shown(inspector, "site"));
    // Only File size and Compression remain when there is no Bayer pattern.
    EXPECT_EQ(shownRows(inspector, "fileBlock").size(), 2u);  // no Bayer pattern
    EXPECT_EQ(labelText(inspector, "analysisText"), "Analysis is available on demand.");
    EXPECT_TRUE(shown(inspector, "measure"));

    auto content = frame.content();
    content.selected.reset();
    inspector.show(content);
    EXPECT_EQ(labelText(inspector, "title"), "Image");
}

// With no image, only the two invitation texts are shown and the format label is empty.
TEST(Inspector, NoImageShowsOnlyTheInvitations) {
    Inspector inspector;
    inspector.show(InspectorContent{});
    EXPECT_EQ(labelText(inspector, "emptyText"),
              "Observation and equipment details appear here when an image is open.");
    for (const char* part : {"identity", "section:Observation", "section:Equipment", "site",
                             "fileBlock", "warnings", "analysisRows", "measure"})
        EXPECT_FALSE(shown(inspector, part)) << part;
    EXPECT_EQ(labelText(inspector, "analysisText"),
              "Open an image to inspect its stars and background.");
    EXPECT_EQ(labelText(inspector, "format"), "");
    // Asking for the header sheet without an image has no effect.
    inspector.setShowHeaders(true);
    EXPECT_FALSE(inspector.showHeaders());
}

// A small 4×3 monochrome Float32 XISF info whose only headers are `fields`.
kit::ImageInfo infoWith(std::map<std::string, std::string> fields) {
    kit::ImageInfo info;
    info.width = 4;
    info.height = 3;
    info.channels = 1;
    info.format = "XISF";
    info.sampleType = "Float32";
    info.metadata.fields = std::move(fields);
    return info;
}

TEST(Inspector, HeaderLookupRules) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> fields;
        std::vector<std::string> keys;
        QString want;
    };
    // An empty value counts as absent and "—" marks no value; only the focal length is rounded
    // (714.6 gives 715), text or a non-finite value stays as written, and other numbers such as
    // GAIN are left unchanged.
    const Case cases[] = {
        {"first key wins", {{"EXPTIME", "60"}, {"EXPOSURE", "30"}}, {"EXPTIME", "EXPOSURE"}, "60"},
        {"empty value skipped",
         {{"EXPTIME", ""}, {"EXPOSURE", "30"}},
         {"EXPTIME", "EXPOSURE"},
         "30"},
        {"XISF property",
         {{"Instrument:ExposureTime", "120"}},
         {"EXPTIME", "Instrument:ExposureTime"},
         "120"},
        {"absent", {{"EXPTIME", ""}}, {"EXPTIME"}, "—"},
        {"focal length without decimals", {{"FOCALLEN", "1000.0"}}, {"FOCALLEN"}, "1000"},
        {"focal length rounded", {{"FOCALLEN", "714.6"}}, {"FOCALLEN"}, "715"},
        {"focal length not a number", {{"FOCALLEN", "about 1 m"}}, {"FOCALLEN"}, "about 1 m"},
        {"focal length not finite", {{"FOCALLEN", "inf"}}, {"FOCALLEN"}, "inf"},
        {"other numbers unchanged", {{"GAIN", "100.0"}}, {"GAIN"}, "100.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(displayHeaderField(infoWith(c.fields), c.keys), c.want) << c.name;

    // A row whose keys are all empty is left out; the others keep their order.
    const auto rows = headerSection(infoWith({{"TELESCOP", ""},
                                              {"Instrument:Telescope:Name", ""},
                                              {"GAIN", "139"},
                                              {"INSTRUME", "Cam"}}),
                                    equipmentLookups());
    // The Telescope row is dropped because both its keys are empty; Camera stays ahead of Gain, as
    // in the equipment order of the full-header test.
    EXPECT_EQ(rows, (Rows{{"Camera", "Cam"}, {"Gain", "139"}}));
}

// The title is taken from the XISF object name when OBJECT is empty, and the site block needs both
// latitude and longitude.
TEST(Inspector, SiteNeedsBothCoordinatesAndXisfTitleIsUsed) {
    Inspector inspector;
    InspectorContent content;
    content.info = infoWith({{"Observation:Object:Name", "NGC 7023"}, {"OBJECT", ""}});
    content.info->metadata.latitude = -33.5;
    inspector.show(content);
    EXPECT_FALSE(shown(inspector, "site"));
    EXPECT_EQ(labelText(inspector, "title"), "NGC 7023");

    content.info->metadata.longitude = -70.25;
    inspector.show(content);
    EXPECT_TRUE(shown(inspector, "site"));
    EXPECT_EQ(labelText(inspector, "siteCoordinates"), "-33.50000°, -70.25000°");
}

TEST(Inspector, LinearityStretchBayerAndWarnings) {
    struct Case {
        bool likelyLinear;
        std::optional<bool> hint;
        QString want;
    };
    // The kit's guess and the header hint combine: linear with a hint of false gives "Likely
    // linear", nonlinear with a hint of false gives "Nonlinear", and nonlinear with a hint of true
    // or no hint gives "Likely nonlinear".
    const Case cases[] = {{true, false, "Likely linear"},
                          {false, false, "Nonlinear"},
                          {false, true, "Likely nonlinear"},
                          {false, std::nullopt, "Likely nonlinear"}};
    // One inspector is reused across cases, so each show must replace the previous label and
    // tooltip.
    Inspector inspector;
    for (const auto& c : cases) {
        InspectorContent content;
        content.info = infoWith({});
        content.info->display.likelyLinear = c.likelyLinear;
        content.info->display.detection = "median 0.02";
        content.info->metadata.linearHint = c.hint;
        inspector.show(content);
        EXPECT_EQ(labelText(inspector, "linearity"), c.want);
        // The tooltip carries the kit's detection text unchanged.
        EXPECT_EQ(inspector.findChild<QLabel*>("linearity")->toolTip(), "median 0.02");
    }

    InspectorContent content;
    content.info = infoWith({});
    // Three channels make the facts read RGB, the distribution use the green channel, and the
    // Bayer pattern appear as the last file row.
    content.info->channels = 3;
    content.info->metadata.bayer = "RGGB";
    content.info->warnings = {"First warning.", "Second warning."};
    content.viewState.linked = true;
    inspector.show(content);
    EXPECT_EQ(labelText(inspector, "facts"), "4 × 3 · Float32 · RGB");
    EXPECT_EQ(labelText(inspector, "stretchMode"), "Stretch: linked RGB");
    EXPECT_EQ(labelText(inspector, "distribution"), "Green channel distribution");
    EXPECT_EQ(shownRows(inspector, "fileBlock").back(), InspectorRow("Bayer pattern", "RGGB"));
    QStringList warnings;
    for (const auto* w : inspector.findChildren<QLabel*>("warning")) warnings << w->text();
    EXPECT_EQ(warnings, QStringList({"First warning.", "Second warning."}));

    // Unlinking switches the stretch label, and with no warnings left the warnings block is
    // hidden.
    content.viewState.linked = false;
    content.info->warnings.clear();
    inspector.show(content);
    EXPECT_EQ(labelText(inspector, "stretchMode"), "Stretch: unlinked RGB");
    EXPECT_FALSE(shown(inspector, "warnings"));
}

TEST(Inspector, NumberFormats) {
    struct Case {
        QString got, want;
    };
    // Traced through the rows: 500 capped stars give "500+", the unset FWHM gives "—", 3.14159
    // gives "3.14 px", 0.4567 gives "0.457", 0.0123456789 gives "0.012346" and 0.000123456 gives
    // "0.0001235".
    kit::ImageAnalysis a;
    a.stars = 500;
    a.capped = true;
    a.hfd = 3.14159f;
    a.eccentricity = 0.4567f;
    a.background = 0.0123456789f;
    a.noise = 0.000123456f;
    const Rows rows = analysisRows(a);
    const Case cases[] = {
        {rows[0].second, "500+"},
        {rows[1].second, "—"},  // no FWHM
        {rows[2].second, "3.14 px"},
        {rows[3].second, "0.457"},
        {rows[4].second, "0.012346"},
        {rows[5].second, "0.0001235"},
        {metricText(2.0, 2, " px"), "2.00 px"},
        {metricText(std::nullopt, 3, ""), "—"},
        {fileSizeText(0), "Zero KB"},
        {fileSizeText(1), "1 byte"},
        {fileSizeText(999), "999 bytes"},
        {fileSizeText(18'432), "18 KB"},
        {fileSizeText(999'700), "1 MB"},
        {fileSizeText(4'152'960), "4.2 MB"},
        {fileSizeText(1'250'000'000), "1.25 GB"},
        {siteText(46.866781234, -7.4653), "46.86678°, -7.46530°"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(rows[0].first, "Stars");
    EXPECT_EQ(rows[5].first, "Noise σ");

    a.capped = false;
    EXPECT_EQ(analysisRows(a)[0].second, "500");
}

// The panel goes through three states: measuring, which disables the button; preview only, which
// also disables it; and full image with results, which enables it and replaces the text with rows.
TEST(Inspector, AnalysisPanelStatesAndMeasure) {
    Inspector inspector;
    int measured = 0;
    QObject::connect(&inspector, &Inspector::measureRequested, [&] { ++measured; });
    InspectorContent content;
    content.info = infoWith({});
    content.info->display.histogram = {0, 3, 10, 2};

    content.analyzing = true;
    content.hasFullImage = true;
    inspector.show(content);
    EXPECT_EQ(labelText(inspector, "analysisText"), "Measuring stars…");
    EXPECT_TRUE(shown(inspector, "analyzing"));
    auto* button = inspector.findChild<QPushButton*>("measure");
    EXPECT_FALSE(button->isEnabled());

    content.analyzing = false;
    // With one channel the distribution label reads "Pixel distribution".
    content.hasFullImage = false;  // only the preview is there
    inspector.show(content);
    EXPECT_FALSE(shown(inspector, "analyzing"));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(labelText(inspector, "distribution"), "Pixel distribution");

    content.hasFullImage = true;
    content.analysis = kit::ImageAnalysis{};
    content.analysis->stars = 42;
    content.analysis->fwhm = 2.5f;
    inspector.show(content);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(shown(inspector, "analysisText"));
    const Rows rows = shownRows(inspector, "analysisRows");
    // Six rows are shown even though only the stars and FWHM are set.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], InspectorRow("Stars", "42"));
    EXPECT_EQ(rows[1], InspectorRow("FWHM", "2.50 px"));
    // The click only emits measureRequested; nothing here measures.
    button->click();
    EXPECT_EQ(measured, 1);
}

// The sheet lists keys in the map's sorted order, follows each new content, and closes when the
// content has no image.
TEST(Inspector, AllHeadersOpensTheSheetUntilTheImageGoes) {
    QWidget window;
    auto* inspector = new Inspector(&window);
    InspectorContent content;
    content.info = infoWith({{"GAIN", "100"}, {"OBJECT", "M 31"}});
    inspector->show(content);
    inspector->findChild<QPushButton*>("allHeaders")->click();
    ASSERT_TRUE(inspector->showHeaders());
    ASSERT_NE(inspector->headerSheet(), nullptr);
    EXPECT_EQ(inspector->headerSheet()->shownKeys(), QStringList({"GAIN", "OBJECT"}));

    // The sheet follows the shown image and closes when none is left.
    content.info->metadata.fields.erase("GAIN");
    inspector->show(content);
    EXPECT_EQ(inspector->headerSheet()->shownKeys(), QStringList({"OBJECT"}));
    // Empty content closes the sheet, but the sheet object stays in place.
    inspector->show(InspectorContent{});
    EXPECT_FALSE(inspector->showHeaders());
    EXPECT_FALSE(inspector->headerSheet()->isVisible());
}

// Runs the event loop until `done` holds or 20 s have passed.
template <class F>
bool waitFor(F done) {
    // Events are processed in 20 ms slices so that queued signals from the model reach the
    // inspector; the final done() turns a timeout into false.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// With automatic analysis off the stub runs only when measure is clicked, so exactly one call is
// expected.
TEST(Inspector, FollowsTheModelAndMeasuresThroughIt) {
    Opened frame({{"OBJECT", "M 42"}, {"GAIN", 120}});
    QTemporaryDir store;
    auto settings = std::make_unique<QSettings>(store.filePath("prefs.ini"), QSettings::IniFormat);
    Preferences prefs(std::move(settings), store.filePath("recent.xbel").toStdString());
    prefs.setAutomaticAnalysis(false);
    // The preview cache is given 64 << 20 bytes, that is 64 MiB.
    kit::ImagePreviewCache previews(64 << 20, 16);
    ViewerModel model(previews, store.filePath("db").toStdString(),
                      store.filePath("scratch").toStdString(), prefs, 0.0);
    int analyses = 0;
    // The stub replaces the real analysis, counts its calls and returns fixed results.
    model.setAnalyzeFunction([&](const kit::AstroImage&, const std::filesystem::path&, uint32_t,
                                 const kit::Cancellation&) {
        ++analyses;
        kit::ImageAnalysis a;
        a.stars = 7;
        a.fwhm = 2.25f;
        return a;
    });

    Inspector inspector;
    inspector.bind(&model);
    // Binding alone shows nothing until the model opens an image.
    EXPECT_FALSE(inspector.content().info.has_value());
    model.open({frame.path});
    ASSERT_TRUE(waitFor([&] { return model.image() != nullptr; }));
    // The inspector is awaited on its own, since it learns of the image through the model's
    // signals on the event loop.
    ASSERT_TRUE(waitFor([&] { return inspector.content().hasFullImage; }));
    EXPECT_EQ(labelText(inspector, "title"), "M 42");
    EXPECT_EQ(shownRows(inspector, "section:Equipment"), (Rows{{"Gain", "120"}}));
    EXPECT_EQ(labelText(inspector, "analysisText"), "Analysis is available on demand.");

    // The click goes through the model, which runs the stub and hands the result back to the
    // inspector.
    inspector.findChild<QPushButton*>("measure")->click();
    ASSERT_TRUE(waitFor([&] { return inspector.content().analysis.has_value(); }));
    EXPECT_EQ(analyses, 1);
    EXPECT_EQ(shownRows(inspector, "analysisRows")[1], InspectorRow("FWHM", "2.25 px"));

    // Unbinding clears the shown content.
    inspector.bind(nullptr);
    EXPECT_FALSE(inspector.content().info.has_value());
}

}  // namespace
}  // namespace sorvel::viewer
