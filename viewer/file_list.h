// The window's file list: the catalog's entries as a Qt list model, a
// search filter on the name or the filter label, the row painter (filter
// colour bar, name, filter label, format and size, warning symbol) and the
// sidebar pane with its search field and its footer (count and total size
// of all entries, whatever the search shows).
// Thread-safety: Qt models and widgets: main thread only.
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/records.h"

class QLabel;
class QLineEdit;
class QListView;

namespace sorvel::viewer {

// The display name of a normalised filter code ("Ha" -> "Hα", "Unknown" ->
// "—", other codes as they are) and its colour.
QString filterLabel(const QString& code);
QColor filterColor(const QString& code);
// A byte count as file sizes are shown everywhere in the window ("1.2 MB";
// decimal units), the inspector's formatter.
QString formatBytes(uint64_t bytes);
// The footer's left text: the count of all entries followed by " images".
QString imageCountText(qsizetype count);

class FileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        PathRole = Qt::UserRole + 1,
        NameRole,
        FilterLabelRole,
        FilterColorRole,
        FormatRole,
        BytesRole,
        ErrorRole,   // the catalog's reason, or an invalid QVariant
        DetailRole,  // "FITS · 12.3 MB"
    };

    explicit FileListModel(QObject* parent = nullptr);

    // Replaces the rows unless the entries are the same as before (a
    // republished list must not drop the view's selection or scroll).
    void setFiles(const std::vector<kit::FileEntry>& files);
    const std::vector<kit::FileEntry>& files() const { return m_files; }
    // The row of a path, or -1.
    int rowOf(const QString& path) const;
    uint64_t totalBytes() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<kit::FileEntry> m_files;
};

// Keeps the entries whose name or filter label contains the search text
// (case-insensitive); all of them for an empty search. Order is kept.
class FileFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit FileFilterModel(QObject* parent = nullptr);
    void setSearch(const QString& text);
    const QString& search() const { return m_search; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString m_search;
};

// Paints one entry: a 3 × 29 colour bar, the name (elided in the middle)
// over the filter label and "format · size", and the orange warning symbol
// of an entry with an error, whose tooltip is the error text.
class FileRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // Where the warning symbol of a row drawn in `rowRect` sits.
    static QRect warningRect(const QRect& rowRect);
};

// The sidebar: search field, list, divider and footer.
class FileListPane : public QWidget {
    Q_OBJECT
public:
    explicit FileListPane(QWidget* parent = nullptr);

    // Shows these entries; the footer counts them all.
    void setFiles(const std::vector<kit::FileEntry>& files);
    // Marks the row of the path (none for an absent or filtered-out path)
    // without reporting it as chosen.
    void setSelectedPath(const std::optional<std::string>& path);

    QLineEdit* searchField() const { return m_search; }
    QListView* listView() const { return m_list; }
    FileListModel* listModel() const { return m_model; }
    FileFilterModel* filterModel() const { return m_filter; }
    QString countText() const;
    QString sizeText() const;

signals:
    // The user chose a row (click or keyboard).
    void pathChosen(const QString& path);

private:
    void syncSelection();

    FileListModel* m_model;
    FileFilterModel* m_filter;
    QLineEdit* m_search;
    QListView* m_list;
    QLabel* m_count;
    QLabel* m_size;
    std::optional<QString> m_selected;
    bool m_syncing = false;
};

}  // namespace sorvel::viewer
