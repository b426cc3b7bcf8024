/*
 * Shows a window's files in a searchable list pane. FileListModel holds the entries and exposes
 * each field through its roles. FileFilterModel narrows the rows to those whose name or filter
 * label contains the search text, ignoring case. FileRowDelegate paints each row as a coloured
 * bar, the name, and a label-and-detail line, and adds a warning icon with its own tooltip for
 * entries that carry an error. FileListPane wires these to a search field and a footer, and keeps
 * the list's current row on the selected path; its m_syncing flag marks the row changes it makes
 * itself, so only a person's choice of a different path emits pathChosen.
 */
#include "viewer/file_list.h"

#include <QAbstractItemView>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QVBoxLayout>

#include "viewer/icons/icons.h"
#include "viewer/inspector.h"

namespace sorvel::viewer {

namespace {

// Row geometry in pixels: padding above and below the content, the colour bar's size, the gap
// between bar, text and warning icon, the icon's side, and the left and right inset.
constexpr int kRowPadding = 4;
constexpr int kBarWidth = 3;
constexpr int kBarHeight = 29;
constexpr int kSpacing = 9;
constexpr int kWarningSize = 13;
constexpr int kSideMargin = 10;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Takes the font by value, so the caller's font keeps its size and weight.
QFont sized(QFont font, int points, QFont::Weight weight = QFont::Normal) {
    font.setPointSize(points);
    font.setWeight(weight);
    return font;
}

}  // namespace

// Codes without a special label pass through unchanged, so a code such as "L" is shown as "L".
QString filterLabel(const QString& code) {
    if (code == QLatin1String("Ha")) return QStringLiteral("Hα");
    if (code == QLatin1String("Sii")) return QStringLiteral("S II");
    if (code == QLatin1String("Oiii")) return QStringLiteral("O III");
    if (code == QLatin1String("Rgb")) return QStringLiteral("RGB");
    if (code == QLatin1String("Unknown")) return QStringLiteral("—");
    return code;
}

// Any other code, "Unknown" included, falls back to grey.
QColor filterColor(const QString& code) {
    if (code == QLatin1String("R")) return QColor(255, 59, 48);
    if (code == QLatin1String("G")) return QColor(52, 199, 89);
    if (code == QLatin1String("B")) return QColor(0, 122, 255);
    if (code == QLatin1String("Ha")) return QColor::fromRgbF(0.8f, 0.08f, 0.17f, 1.f);
    if (code == QLatin1String("Sii")) return QColor(255, 149, 0);
    if (code == QLatin1String("Oiii")) return QColor(50, 173, 230);
    if (code == QLatin1String("Rgb")) return QColor(175, 82, 222);
    return QColor(142, 142, 147);
}

QString formatBytes(uint64_t bytes) { return fileSizeText(bytes); }

QString imageCountText(qsizetype count) {
    return QString::number(static_cast<long long>(count)) + QStringLiteral(" images");
}

// --- FileListModel ---

FileListModel::FileListModel(QObject* parent) : QAbstractListModel(parent) {}

// Comparing with the current list first avoids a model reset when nothing changed, so the view
// keeps its current row and scroll position.
void FileListModel::setFiles(const std::vector<kit::FileEntry>& files) {
    if (files == m_files) return;
    beginResetModel();
    m_files = files;
    endResetModel();
}

// Linear scan that returns the first entry whose path equals `path` after conversion to
// std::string, or -1 when none matches.
int FileListModel::rowOf(const QString& path) const {
    const std::string wanted = path.toStdString();
    for (size_t i = 0; i < m_files.size(); ++i)
        if (m_files[i].path == wanted) return static_cast<int>(i);
    return -1;
}

// Sums every entry, not only the rows the search filter shows.
uint64_t FileListModel::totalBytes() const {
    uint64_t total = 0;
    for (const auto& entry : m_files) total += entry.bytes;
    return total;
}

// A flat list: any valid parent has no children.
int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_files.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    // Indexes whose row is out of range give an empty variant instead of reading past m_files.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const kit::FileEntry& entry = m_files[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case NameRole:
            return qs(entry.name);
        case Qt::ToolTipRole:
        case PathRole:
            return qs(entry.path);
        // Joins name, filter label, format and size with ", ", and adds the error text last only
        // when the entry has one.
        case Qt::AccessibleTextRole:
            return qs(entry.name) + QStringLiteral(", ") + filterLabel(qs(entry.filter)) +
                   QStringLiteral(", ") + qs(entry.format) + QStringLiteral(", ") +
                   formatBytes(entry.bytes) +
                   (entry.error ? QStringLiteral(", ") + qs(*entry.error) : QString());
        case FilterLabelRole:
            return filterLabel(qs(entry.filter));
        case FilterColorRole:
            return filterColor(qs(entry.filter));
        case FormatRole:
            return qs(entry.format);
        case BytesRole:
            return QVariant::fromValue<qulonglong>(entry.bytes);
        // An invalid variant means no error; the delegate's paint and helpEvent test isValid() to
        // decide whether the warning icon and its tooltip exist.
        case ErrorRole:
            return entry.error ? QVariant(qs(*entry.error)) : QVariant();
        // The secondary line: format and size separated by a middle dot.
        case DetailRole:
            return qs(entry.format) + QStringLiteral(" · ") + formatBytes(entry.bytes);
        default:
            return {};
    }
}

// --- FileFilterModel ---

FileFilterModel::FileFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {}

void FileFilterModel::setSearch(const QString& text) {
    // The same text again does not re-run the filter.
    if (text == m_search) return;
    m_search = text;
    invalidateFilter();
}

bool FileFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    // An empty search accepts every row. Matching the display label as well lets a search for "O
    // III" find rows whose filter code is "Oiii".
    if (m_search.isEmpty()) return true;
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    const QString name = index.data(FileListModel::NameRole).toString();
    const QString label = index.data(FileListModel::FilterLabelRole).toString();
    return name.contains(m_search, Qt::CaseInsensitive) ||
           label.contains(m_search, Qt::CaseInsensitive);
}

// --- FileRowDelegate ---

QRect FileRowDelegate::warningRect(const QRect& rowRect) {
    // A kWarningSize square inset kSideMargin from the right edge and centred vertically. The +1
    // is needed because QRect::right() is left + width − 1: for a row spanning x 0–199, left is
    // 199 − 10 − 13 + 1 = 177, so the icon covers 177–189 and leaves 10 pixels to the edge.
    return QRect(rowRect.right() - kSideMargin - kWarningSize + 1,
                 rowRect.center().y() - kWarningSize / 2, kWarningSize, kWarningSize);
}

// The height is the taller of the colour bar and the two text lines (12-point name, 4-pixel gap,
// 10-point detail), plus padding above and below; with uniform item sizes, one hint serves every
// row.
QSize FileRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics name(sized(option.font, 12));
    const QFontMetrics detail(sized(option.font, 10));
    const int text = name.height() + 4 + detail.height();
    return QSize(200, std::max(kBarHeight, text) + 2 * kRowPadding);
}

void FileRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    // The style call below uses a filled-in copy of the option, so the caller's option is left as
    // it is.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The style draws the selection and hover background only.
    opt.text.clear();
    opt.icon = QIcon();
    opt.widget->style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect row = option.rect;
    // When selected, the text uses the highlighted-text colour. The colour group follows whether
    // the window is active, and the secondary colour is the same colour at 60% opacity.
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    const QColor primary =
        option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = primary;
    secondary.setAlphaF(0.6f);
    const QColor colour = index.data(FileListModel::FilterColorRole).value<QColor>();

    int x = row.left() + kSideMargin;
    QPainterPath bar;
    // The bar is centred on the row's middle, with corners of radius 2.
    bar.addRoundedRect(QRectF(x, row.center().y() - kBarHeight / 2.0, kBarWidth, kBarHeight), 2, 2);
    painter->fillPath(bar, colour);
    x += kBarWidth + kSpacing;

    const bool hasError = index.data(FileListModel::ErrorRole).isValid();
    // With an error, the text stops kSpacing short of the warning icon; otherwise it stops at the
    // side margin. The width is clamped at zero so very narrow rows draw nothing instead of a
    // negative rectangle.
    const int right = hasError ? warningRect(row).left() - kSpacing : row.right() - kSideMargin;
    const int width = std::max(0, right - x);

    const QFont nameFont = sized(option.font, 12);
    const QFont labelFont = sized(option.font, 9, QFont::DemiBold);
    const QFont detailFont = sized(option.font, 10);
    const QFontMetrics nameMetrics(nameFont), labelMetrics(labelFont), detailMetrics(detailFont);
    const int textHeight = nameMetrics.height() + 4 + detailMetrics.height();
    // Centres the two text lines as a block within the row.
    int y = row.top() + (row.height() - textHeight) / 2;

    painter->setFont(nameFont);
    painter->setPen(primary);
    const QString name = index.data(FileListModel::NameRole).toString();
    // Middle elision keeps both the start and the end of a long name, the extension included.
    painter->drawText(QRect(x, y, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(name, Qt::ElideMiddle, width));
    y += nameMetrics.height() + 4;

    const QString label = index.data(FileListModel::FilterLabelRole).toString();
    const QRect detailLine(x, y, width, detailMetrics.height());
    painter->setFont(labelFont);
    // The label is drawn in the filter's colour, except on a selected row, where it takes the
    // primary text colour.
    painter->setPen(selected ? primary : colour);
    painter->drawText(detailLine, Qt::AlignLeft | Qt::AlignVCenter, label);
    // The detail text starts after the label's width plus a 6-pixel gap, and is elided at the
    // right to the width that remains.
    const int labelWidth = labelMetrics.horizontalAdvance(label) + 6;
    painter->setFont(detailFont);
    painter->setPen(secondary);
    const QString detail = index.data(FileListModel::DetailRole).toString();
    painter->drawText(
        detailLine.adjusted(labelWidth, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
        detailMetrics.elidedText(detail, Qt::ElideRight, std::max(0, width - labelWidth)));

    if (hasError) symbolIcon(Symbol::Warning).paint(painter, warningRect(row));
    painter->restore();
}

bool FileRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Only a pointer over the warning icon of an error row shows the error. The early return
    // consumes the event; anywhere else, the base class shows the path from ToolTipRole.
    if (event && event->type() == QEvent::ToolTip && index.isValid()) {
        const QVariant error = index.data(FileListModel::ErrorRole);
        if (error.isValid() && warningRect(option.rect).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), error.toString(), view);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// --- FileListPane ---

FileListPane::FileListPane(QWidget* parent)
    : QWidget(parent),
      m_model(new FileListModel(this)),
      m_filter(new FileFilterModel(this)),
      m_search(new QLineEdit(this)),
      m_list(new QListView(this)),
      m_count(new QLabel(this)),
      m_size(new QLabel(this)) {
    // The view shows the proxy, so its indexes are proxy indexes; syncSelection maps the model's
    // row through the proxy before using it.
    m_filter->setSourceModel(m_model);

    m_search->setPlaceholderText(QStringLiteral("Search files"));
    m_search->setAccessibleName(QStringLiteral("Search files"));
    m_search->setClearButtonEnabled(true);
    m_search->setFixedHeight(24);
    m_search->setFont(sized(font(), 11));

    m_list->setModel(m_filter);
    m_list->setItemDelegate(new FileRowDelegate(m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setMouseTracking(true);
    m_list->setAccessibleName(QStringLiteral("Files"));

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    for (QLabel* label : {m_count, m_size}) {
        label->setFont(sized(font(), 9));
        label->setForegroundRole(QPalette::PlaceholderText);
    }
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(10, 10, 10, 10);
    footer->addWidget(m_count);
    footer->addStretch(1);
    footer->addWidget(m_size);

    auto* searchRow = new QVBoxLayout;
    searchRow->setContentsMargins(14, 14, 14, 10);
    searchRow->addWidget(m_search);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(searchRow);
    layout->addWidget(m_list, 1);
    layout->addWidget(divider);
    layout->addLayout(footer);

    // After filtering, syncSelection reselects the selected path if it is still visible, or clears
    // the selection if it was filtered out.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Rows leaving the filter move Qt's current row; that is no choice
        // of the person's.
        m_syncing = true;
        m_filter->setSearch(text);
        m_syncing = false;
        syncSelection();
    });
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // Ignores current-row changes the pane causes itself and the loss of a current
                // row.
                if (m_syncing || !current.isValid()) return;
                const QString path = current.data(FileListModel::PathRole).toString();
                // Choosing the row that is already the selected path emits nothing.
                if (m_selected && *m_selected == path) return;
                emit pathChosen(path);
            });
    // Starts with an empty list, so the footer shows a zero count and size from the start.
    setFiles({});
}

void FileListPane::setFiles(const std::vector<kit::FileEntry>& files) {
    // A model reset drops the view's current row; the flag keeps that from counting as a choice.
    m_syncing = true;
    m_model->setFiles(files);
    m_syncing = false;
    m_count->setText(countText());
    m_size->setText(sizeText());
    syncSelection();
}

// Counts every file in the model, whatever the search filter hides.
QString FileListPane::countText() const { return imageCountText(m_model->rowCount()); }
QString FileListPane::sizeText() const { return formatBytes(m_model->totalBytes()); }

void FileListPane::setSelectedPath(const std::optional<std::string>& path) {
    // No path clears the list's selection at the next sync.
    m_selected = path ? std::optional<QString>(QString::fromStdString(*path)) : std::nullopt;
    syncSelection();
}

// Finds the selected path's row in the model and maps it to the proxy. A path that is absent or
// filtered out gives an invalid index, and the selection is cleared.
void FileListPane::syncSelection() {
    m_syncing = true;
    const int row = m_selected ? m_model->rowOf(*m_selected) : -1;
    const QModelIndex index =
        row < 0 ? QModelIndex() : m_filter->mapFromSource(m_model->index(row));
    if (index.isValid()) {
        // The current row is set only when it differs, so an unchanged selection sets nothing;
        // scrollTo keeps the selected row in view.
        if (m_list->currentIndex() != index)
            m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        m_list->scrollTo(index);
    } else {
        m_list->selectionModel()->clear();
    }
    m_syncing = false;
}

}  // namespace sorvel::viewer
