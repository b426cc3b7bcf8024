/*
 * Builds the header sheet's card list from the image's metadata fields, filtered by the search
 * text, and turns the same fields, unfiltered, into clipboard text. headerCards is the one source
 * for both: rebuild passes the line edit's text and headerCopyText passes no search. The
 * constructor connects the search field's textChanged to rebuild, so each edit of the search, and
 * each setInfo that changes the info, replaces the whole list; shownKeys reports the keys of the
 * latest rebuild.
 */
#include "viewer/inspector_header_sheet.h"

#include "viewer/inspector_style.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace sorvel::viewer {

// Keeps the metadata map's key order; an empty search keeps every field, otherwise a field stays
// when its key or its value contains the search ignoring case, so "exp" keeps a key EXPTIME as
// well as any value containing "Exp".
std::vector<HeaderCard> headerCards(const kit::ImageInfo& info, const QString& search) {
    std::vector<HeaderCard> cards;
    cards.reserve(info.metadata.fields.size());
    // std::map keeps the keys in ascending order.
    for (const auto& [key, value] : info.metadata.fields) {
        QString k = QString::fromStdString(key), v = QString::fromStdString(value);
        if (!search.isEmpty() && !k.contains(search, Qt::CaseInsensitive) &&
            !v.contains(search, Qt::CaseInsensitive))
            continue;
        cards.emplace_back(std::move(k), std::move(v));
    }
    return cards;
}

QString headerCopyText(const kit::ImageInfo& info) {
    QStringList lines;
    // Uses headerCards with its default empty search, so the copy holds every field whatever the
    // list is filtered to, and values are never cut to kHeaderValueShownChars; no fields give an
    // empty string.
    for (const auto& [key, value] : headerCards(info)) lines << key + QStringLiteral(" = ") + value;
    return lines.join(QLatin1Char('\n'));
}

InspectorHeaderSheet::InspectorHeaderSheet(QWidget* parent) : QDialog(parent) {
    using namespace inspector_style;
    setWindowTitle(tr("Image Headers"));
    setWindowModality(Qt::WindowModal);
    resize(680, 520);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* top = new QHBoxLayout;
    auto* title = new QLabel(tr("Image Headers"));
    title->setFont(textFont(TextStyle::Title2));
    auto* copy = new QPushButton(tr("Copy All"));
    copy->setObjectName(QStringLiteral("copyAll"));
    // Copy All must not become the default button on focus, so Return keeps triggering Done.
    copy->setAutoDefault(false);
    auto* done = new QPushButton(tr("Done"));
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true);
    top->addWidget(title);
    top->addStretch(1);
    top->addWidget(copy);
    top->addWidget(done);
    layout->addLayout(top);

    m_search = new QLineEdit;
    m_search->setPlaceholderText(tr("Find a keyword or value"));
    m_search->setClearButtonEnabled(true);
    layout->addWidget(m_search);

    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    layout->addWidget(m_scroll, 1);

    connect(copy, &QPushButton::clicked, this, &InspectorHeaderSheet::copyAll);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_search, &QLineEdit::textChanged, this, &InspectorHeaderSheet::rebuild);
    // Builds the initial, empty list so m_list and m_shown are set before the first setInfo.
    rebuild();
}

void InspectorHeaderSheet::setInfo(const kit::ImageInfo& info) {
    // An unchanged info skips the rebuild and keeps the existing card widgets.
    if (info == m_info) return;
    m_info = info;
    rebuild();
}

void InspectorHeaderSheet::setSearch(const QString& text) {
    m_search->setText(text);
}

QString InspectorHeaderSheet::search() const {
    return m_search->text();
}

QStringList InspectorHeaderSheet::shownKeys() const {
    return m_shown;
}

void InspectorHeaderSheet::copyAll() const {
    QGuiApplication::clipboard()->setText(headerCopyText(m_info));
}

void InspectorHeaderSheet::rebuild() {
    using namespace inspector_style;
    // A fresh list widget: the old cards go with it in one deletion.
    m_list = new QWidget;
    auto* cards = new QVBoxLayout(m_list);
    cards->setContentsMargins(4, 0, 4, 0);
    cards->setSpacing(0);

    QFont keyFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Keys use the system fixed-width face at the caption point size, so they line up while
    // matching the size of the value text.
    keyFont.setPointSizeF(textFont(TextStyle::Caption).pointSizeF());
    keyFont.setWeight(QFont::DemiBold);
    const QFont valueFont = textFont(TextStyle::Caption);

    m_shown.clear();
    for (const auto& [key, value] : headerCards(m_info, m_search->text())) {
        auto* card = new QWidget;
        auto* stack = new QVBoxLayout(card);
        stack->setContentsMargins(0, 4, 0, 4);
        stack->setSpacing(4);
        auto* k = new QLabel(key);
        k->setFont(keyFont);
        // Plain text so a header value containing markup characters is shown literally rather than
        // read as rich text.
        k->setTextFormat(Qt::PlainText);
        // Only the list truncates, to the first kHeaderValueShownChars characters; copyAll still
        // copies the full value.
        auto* v = new QLabel(value.left(kHeaderValueShownChars));
        v->setObjectName(QStringLiteral("value"));
        v->setFont(valueFont);
        v->setTextFormat(Qt::PlainText);
        v->setWordWrap(true);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        stack->addWidget(k);
        stack->addWidget(v);
        cards->addWidget(card);
        m_shown << key;
    }
    // The trailing stretch keeps the cards packed at the top when few match.
    cards->addStretch(1);
    m_scroll->setWidget(m_list);  // deletes the previous list
}

}  // namespace sorvel::viewer
