// "All Headers…": a window-modal sheet listing every header card of the
// shown image, sorted by key, with a search over keys and values and a
// "Copy All" that puts every card on the clipboard.
// Thread-safety: a main-thread widget; the card functions are pure.
#pragma once

#include "kit/records.h"

#include <QDialog>
#include <QString>

#include <utility>
#include <vector>

class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace sorvel::viewer {

// A value is cut to this many characters in the list, never in the copy.
constexpr qsizetype kHeaderValueShownChars = 4096;

using HeaderCard = std::pair<QString, QString>;  // key, value

// The cards of `info` sorted by key; with a non-empty `search`, only those
// whose key or value contains it, ignoring case.
std::vector<HeaderCard> headerCards(const kit::ImageInfo& info, const QString& search = {});
// "KEY = value" per card, all cards sorted by key, joined by line feeds,
// with none after the last.
QString headerCopyText(const kit::ImageInfo& info);

class InspectorHeaderSheet : public QDialog {
    Q_OBJECT
public:
    explicit InspectorHeaderSheet(QWidget* parent = nullptr);

    void setInfo(const kit::ImageInfo& info);
    void setSearch(const QString& text);
    QString search() const;
    // The keys of the cards listed now, in order.
    QStringList shownKeys() const;
    void copyAll() const;

private:
    void rebuild();

    kit::ImageInfo m_info;
    QLineEdit* m_search = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_list = nullptr;
    QStringList m_shown;
};

}  // namespace sorvel::viewer
