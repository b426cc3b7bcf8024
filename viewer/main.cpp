// sorvel-viewer [FILE | FOLDER]...: the viewer. With a viewer already
// running, the files go to it and this process ends.
#include <QCommandLineParser>
#include <QFileInfo>
#include <QSurfaceFormat>
#include <cstdio>

#include "kit/gl/gl_pipeline.h"
#include "viewer/application.h"

int main(int argc, char** argv) {
    // The canvas needs OpenGL 3.3 core; the format must be set before the
    // application object exists.
    QSurfaceFormat::setDefaultFormat(sorvel::kit::glSurfaceFormat());

    sorvel::viewer::ViewerApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Viewer of FITS, XISF and TIFF images."));
    parser.addHelpOption();
    QCommandLineOption separate(QStringLiteral("separate"),
                                QStringLiteral("Run on its own, not in a running viewer."));
    parser.addOption(separate);
    parser.addPositionalArgument(QStringLiteral("paths"), QStringLiteral("Files or folders."),
                                 QStringLiteral("[FILE | FOLDER]..."));
    parser.process(app);

    const QStringList paths =
        sorvel::viewer::ViewerApplication::existingPaths(parser.positionalArguments());
    for (const QString& argument : parser.positionalArguments())
        if (!paths.contains(QFileInfo(argument).absoluteFilePath()))
            std::fprintf(stderr, "sorvel-viewer: no such file or folder: %s\n",
                         argument.toLocal8Bit().constData());

    if (!parser.isSet(separate)) {
        if (sorvel::viewer::ViewerApplication::sendToRunningInstance(paths)) return 0;
        app.listen();
    }
    app.quitOnSignals();
    if (!paths.isEmpty())
        app.openFromOutside(paths);
    else
        app.newWindow();
    const int status = app.exec();
    app.shutdown();
    return status;
}
