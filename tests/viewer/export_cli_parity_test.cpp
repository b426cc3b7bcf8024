// The window's export and the command-line tool's export are two doors to
// the same exporter: the same choices must give the same bytes. The window
// side turns the save dialog's choices into options exactly as the dialog
// does (ExportAccessoryState) and runs the kit's exporter as the export
// flow does; the other side runs the `sorvel` program as a user would.
#include "fits_writer.h"
#include "kit/core.h"
#include "kit/exporter.h"
#include "temp_folder.h"
#include "viewer/export_panel.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using kit::ExportDepth;
using kit::ExportFormat;

std::vector<char> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small unsigned 16-bit frame: a sky gradient with a few bright stars, so
// the stretch and the linked/unlinked choice change the picture.
void writeFrame(const fs::path& file) {
    test::ImageSpec spec;
    spec.bitpix = 16;
    spec.bzero = 32768;
    spec.width = 64;
    spec.height = 48;
    std::vector<float> v(64 * 48);
    for (long y = 0; y < 48; ++y)
        for (long x = 0; x < 64; ++x)
            v[static_cast<size_t>(y * 64 + x)] = static_cast<float>(1000 + 20 * x + 7 * y);
    for (long star : {5L * 64 + 9, 20L * 64 + 40, 37L * 64 + 22}) v[static_cast<size_t>(star)] = 60000.f;
    test::write_fits(file, spec, v);
}

const char* formatName(ExportFormat f) {
    switch (f) {
    case ExportFormat::tiff: return "tiff";
    case ExportFormat::fits: return "fits";
    case ExportFormat::png: return "png";
    case ExportFormat::jpeg: return "jpeg";
    }
    return "";
}

struct Case {
    const char* name;
    ExportFormat format;
    ExportDepth depth;
    bool appearance;  // the dialog's check box (TIFF only)
    bool stretch;     // the window's display: stretched or not
    bool linked;
};

const Case kCases[] = {
    {"tiff 16 original", ExportFormat::tiff, ExportDepth::uint16, false, true, false},
    {"tiff 8 appearance stretched", ExportFormat::tiff, ExportDepth::uint8, true, true, false},
    {"tiff 32 appearance linked", ExportFormat::tiff, ExportDepth::float32, true, true, true},
    {"tiff 16 appearance unstretched", ExportFormat::tiff, ExportDepth::uint16, true, false, false},
    {"fits original", ExportFormat::fits, ExportDepth::float32, false, false, false},
    {"png 16 stretched", ExportFormat::png, ExportDepth::uint16, true, true, false},
    {"png 8 linked", ExportFormat::png, ExportDepth::uint8, true, true, true},
    {"jpeg stretched", ExportFormat::jpeg, ExportDepth::uint8, true, true, false},
};

TEST(ExportParity, TheWindowAndTheCommandLineWriteTheSameBytes) {
    test::TempFolder folder("export-parity");
    const fs::path source = folder.path() / "frame.fits";
    writeFrame(source);
    kit::Cancellation never;
    const kit::AstroImage image(source, folder.path(), never);

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The dialog: a new export starts from the window's defaults, then
        // the user picks the format, the depth and the check box.
        kit::ExportOptions defaults;
        defaults.stretch = c.stretch;
        defaults.linked = c.linked;
        viewer::ExportAccessoryState dialog(defaults);
        dialog.setFormat(c.format);
        if (dialog.depthVisible()) dialog.setDepth(c.depth);
        if (dialog.appearanceVisible()) dialog.setAppearance(c.appearance);
        const std::string extension = dialog.extension().toStdString();
        const fs::path fromWindow = folder.path() / ("window." + extension);
        kit::ImageExporter().exportImage(image, fromWindow, dialog.options(), never, [](double) {});

        // The command line, with the options that say the same.
        const fs::path fromCli = folder.path() / ("cli." + extension);
        QStringList args = {"export", "--format", formatName(c.format)};
        if (dialog.depthVisible())
            args << "--depth" << QString::number(static_cast<uint32_t>(c.depth));
        if (dialog.options().appearance) {
            args << "--appearance";
            if (c.stretch) args << "--stretch";
            if (c.linked) args << "--linked";
        }
        args << QString::fromStdString(source.string()) << QString::fromStdString(fromCli.string());
        QProcess cli;
        cli.start(SORVEL_CLI, args);
        ASSERT_TRUE(cli.waitForFinished(60000));
        ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();

        const auto a = bytesOf(fromWindow), b = bytesOf(fromCli);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << "window " << a.size() << " bytes, command line " << b.size() << " bytes";
    }
}

}  // namespace
}  // namespace sorvel
