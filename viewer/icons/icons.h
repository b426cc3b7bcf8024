// The window's symbols: a freedesktop icon-theme name first, the
// application's own SVG when the theme has no such icon, so that a control
// never shows an empty or missing-icon square.
// Thread-safety: QIcon and QPixmap: main thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace sorvel::viewer {

enum class Symbol {
    Files,
    Open,
    ZoomOut,
    ActualSize,
    FitWindow,
    ZoomIn,
    StretchOn,
    StretchOff,
    Options,
    Analyze,
    InspectorShown,
    InspectorHidden,
    Info,
    Close,
    Warning,
    Photo,
    Application,
};

// The icon-theme name tried first ("" for symbols without one).
const char* themeName(Symbol symbol);
// The resource path of the application's own drawing.
QString fallbackPath(Symbol symbol);
QIcon symbolIcon(Symbol symbol);
// The symbol drawn in one colour (alpha kept), e.g. white on the dark image
// area.
QPixmap tintedSymbol(Symbol symbol, QSize size, const QColor& colour);

}  // namespace sorvel::viewer
