/*
 * Maps each Symbol to an icon-theme name and a file in the bundled resource set, and builds icons
 * from that pair. symbolIcon asks the desktop theme first and falls back to the bundled SVG, while
 * tintedSymbol always paints the bundled drawing in a single colour. Both register the library's
 * resources before they read any resource path.
 */
#include "viewer/icons/icons.h"

#include <QPainter>

// Resources of a static library are registered by name; outside any
// namespace, as the macro requires.
static void initSorvelIcons() {
    // A function-local static runs its initialiser only once, so however often the icon functions
    // are called, the resources are registered a single time.
    static const bool done = [] {
        Q_INIT_RESOURCE(sorvel_icons);
        return true;
    }();
    (void)done;
}

namespace sorvel::viewer {

namespace {

struct SymbolNames {
    const char* theme;
    const char* file;
};

// The switch names every enumerator; the return after it only serves a value outside the
// enumeration, such as a cast integer, and gives it the info drawing with no theme name.
SymbolNames names(Symbol symbol) {
    switch (symbol) {
        case Symbol::Files:
            return {"view-sidebar-start-symbolic", "sidebar.svg"};
        case Symbol::Open:
            return {"document-open", "folder.svg"};
        case Symbol::ZoomOut:
            return {"zoom-out", "zoom-out.svg"};
        case Symbol::ActualSize:
            return {"zoom-original", "zoom-original.svg"};
        case Symbol::FitWindow:
            return {"zoom-fit-best", "zoom-fit.svg"};
        case Symbol::ZoomIn:
            return {"zoom-in", "zoom-in.svg"};
        case Symbol::StretchOn:
            return {"display-brightness-high-symbolic", "sun-filled.svg"};
        case Symbol::StretchOff:
            return {"display-brightness-symbolic", "sun.svg"};
        case Symbol::Options:
            return {"preferences-other", "sliders.svg"};
        case Symbol::Analyze:
            return {"utilities-system-monitor", "waveform.svg"};
        case Symbol::InspectorShown:
            return {"", "info-filled.svg"};
        case Symbol::InspectorHidden:
            return {"", "info.svg"};
        case Symbol::Info:
            return {"dialog-information", "info.svg"};
        case Symbol::Close:
            return {"window-close", "close.svg"};
        case Symbol::Warning:
            return {"dialog-warning", "warning.svg"};
        case Symbol::Photo:
            return {"", "photo.svg"};
        case Symbol::Application:
            return {"org.sorvel.viewer", "sorvel-viewer.svg"};
    }
    return {"", "info.svg"};
}

}  // namespace

const char* themeName(Symbol symbol) { return names(symbol).theme; }

QString fallbackPath(Symbol symbol) {
    return QStringLiteral(":/sorvel/icons/") + QString::fromLatin1(names(symbol).file);
}

QIcon symbolIcon(Symbol symbol) {
    initSorvelIcons();
    // The bundled icon is built in every case; it is either the result or the fallback that
    // fromTheme returns when the theme lacks the name.
    QIcon own(fallbackPath(symbol));
    const QString theme = QString::fromLatin1(themeName(symbol));
    // The filled and outlined inspector symbols tell its state apart; a
    // theme has no such pair, so they are always the application's own.
    if (theme.isEmpty()) return own;
    return QIcon::fromTheme(theme, own);
}

QPixmap tintedSymbol(Symbol symbol, QSize size, const QColor& colour) {
    initSorvelIcons();
    QPixmap pixmap = QIcon(fallbackPath(symbol)).pixmap(size);
    QPainter painter(&pixmap);
    // SourceIn keeps the drawing's alpha and replaces its colour with the fill, so the shape and
    // its antialiased edges stay and only the colour changes.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

}  // namespace sorvel::viewer
