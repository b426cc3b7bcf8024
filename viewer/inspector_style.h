// Text styles and label colours of the inspector and its header sheet,
// derived from the widget's palette and the application font so that they
// follow the desktop's theme and size.
// Thread-safety: pure functions of their arguments (main thread, fonts).
#pragma once

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>

namespace sorvel::viewer::inspector_style {

// Secondary text: the window text at reduced opacity.
inline QColor secondary(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.55f);
    return c;
}

// The faintest label colour, optionally at a further `opacity`.
inline QColor quaternary(const QPalette& palette, double opacity = 1.0) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(float(0.25 * opacity));
    return c;
}

inline QColor accent(const QPalette& palette) {
    return palette.color(QPalette::Highlight);
}

// Text styles by their size relative to body text (13 points on the scale
// the sizes are named after), scaled to the application font.
enum class TextStyle { Caption, Subheadline, Row, Callout, Body, Headline, Title3, Title2 };

inline QFont textFont(TextStyle style) {
    QFont f = QApplication::font();
    const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    double size = 13;
    switch (style) {
        case TextStyle::Caption:
            size = 10;
            break;
        case TextStyle::Subheadline:
            size = 11;
            break;
        case TextStyle::Row:
            size = 11;
            break;
        case TextStyle::Callout:
            size = 12;
            break;
        case TextStyle::Body:
            size = 13;
            break;
        case TextStyle::Headline:
            size = 13;
            break;
        case TextStyle::Title3:
            size = 15;
            break;
        case TextStyle::Title2:
            size = 17;
            break;
    }
    f.setPointSizeF(base * size / 13.0);
    if (style == TextStyle::Headline) f.setWeight(QFont::DemiBold);
    return f;
}

}  // namespace sorvel::viewer::inspector_style
