/*
 * Builds the two thin bars shown under the image, which share one background and a caption-sized
 * font through barBackground and kBarPadding. NoticeBar shows an info symbol, a wrapped plain-text
 * message the user can select, and a button that only emits dismissed; the receiver decides what
 * happens next. ExportBar maps a progress value from 0 to 1 onto a bar of 1000 steps, sets its
 * label with textFor, and turns Cancel clicks into cancelRequested.
 */
#include "viewer/notice_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "viewer/icons/icons.h"

namespace sorvel::viewer {

namespace {

constexpr int kBarPadding = 9;

// Fills with the palette's AlternateBase colour to set the bar apart from the image. The font is
// one point smaller but never below 7: 9 becomes 8, 7 stays 7, and a pixel-sized font, which
// reports -1, becomes 7.
void barBackground(QWidget* bar) {
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::AlternateBase);
    QFont caption = bar->font();
    caption.setPointSize(std::max(7, caption.pointSize() - 1));
    bar->setFont(caption);
}

}  // namespace

NoticeBar::NoticeBar(QWidget* parent)
    : QWidget(parent), m_text(new QLabel(this)), m_dismiss(new QToolButton(this)) {
    barBackground(this);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(symbolIcon(Symbol::Info).pixmap(14, 14));
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setWordWrap(true);
    // Plain text keeps characters that look like markup in a message from being interpreted.
    m_text->setTextFormat(Qt::PlainText);
    m_dismiss->setIcon(symbolIcon(Symbol::Close));
    m_dismiss->setAutoRaise(true);
    m_dismiss->setToolTip(QStringLiteral("Dismiss"));
    m_dismiss->setAccessibleName(QStringLiteral("Dismiss"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kBarPadding, kBarPadding, kBarPadding, kBarPadding);
    // Top alignment keeps the symbol and the button level with the first line when the text wraps.
    layout->addWidget(symbol, 0, Qt::AlignTop);
    layout->addWidget(m_text, 1, Qt::AlignTop);
    layout->addWidget(m_dismiss, 0, Qt::AlignTop);
    connect(m_dismiss, &QToolButton::clicked, this, &NoticeBar::dismissed);
}

void NoticeBar::setText(const QString& text) { m_text->setText(text); }
QString NoticeBar::text() const { return m_text->text(); }

ExportBar::ExportBar(QWidget* parent)
    : QWidget(parent),
      m_progress(new QProgressBar(this)),
      m_text(new QLabel(this)),
      m_cancel(new QPushButton(QStringLiteral("Cancel"), this)) {
    barBackground(this);
    // 1000 steps give the bar a resolution of 0.1%; setProgress rounds, so 0.4567 becomes 457.
    m_progress->setRange(0, 1000);
    m_progress->setFixedWidth(120);
    m_progress->setTextVisible(false);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kBarPadding, kBarPadding, kBarPadding, kBarPadding);
    layout->addWidget(m_progress);
    layout->addWidget(m_text, 1);
    layout->addWidget(m_cancel);
    connect(m_cancel, &QPushButton::clicked, this, &ExportBar::cancelRequested);
    // The bar starts empty with the text "Preparing export…".
    setProgress(0);
}

QString ExportBar::textFor(double progress) {
    return progress < 0.85 ? QStringLiteral("Preparing export…")
                           : QStringLiteral("Writing export…");
}

void ExportBar::setProgress(double progress) {
    // Clamping affects only the bar. textFor receives the raw value, so 1.3 shows "Writing
    // export…" and -0.2 shows "Preparing export…".
    const double clamped = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    m_progress->setValue(static_cast<int>(std::lround(clamped * 1000)));
    m_text->setText(textFor(progress));
}

QString ExportBar::text() const { return m_text->text(); }

}  // namespace sorvel::viewer
