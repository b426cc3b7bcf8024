/*
 * Builds the settings window over a Preferences object and the saved-state store at the given
 * root. Each checkbox and the entries picker write their preference at once. Every
 * Preferences::changed re-reads all the controls with their signals blocked, so a write does not
 * loop back. Store statistics come from kit::Core on each show, after an entry-count change and
 * after a clear. display() keeps the last statistics and message as the dialog's state and hides
 * their widgets when they are absent.
 */
#include "settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/core.h"
#include "viewer/preferences.h"
#include "viewer/router.h"

namespace sorvel::viewer {

namespace {

// Captions wrap, use the placeholder colour and are drawn at 85% of the label's font size; for
// example, a 10 pt font becomes 8.5 pt.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

SettingsDialog::SettingsDialog(Preferences& preferences, std::filesystem::path storeRoot,
                               QWidget* parent)
    : QDialog(parent), m_preferences(preferences), m_root(std::move(storeRoot)) {
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Settings"));
    resize(510, 490);
    auto* column = new QVBoxLayout(this);

    auto* viewing = new QGroupBox(QStringLiteral("Viewing"), this);
    auto* v = new QVBoxLayout(viewing);
    // titles, setters and m_toggles are parallel by index, and readPreferences reads its values in
    // the same order: stretch, analysis, keep view, restore session.
    const char* titles[4] = {"Automatically stretch linear images", "Automatically analyze images",
                             "Keep zoom, pan and display choices when switching files",
                             "Reopen the last collection at launch"};
    void (Preferences::*setters[4])(bool) = {
        &Preferences::setAutomaticStretch, &Preferences::setAutomaticAnalysis,
        &Preferences::setKeepCollectionView, &Preferences::setRestoreSession};
    for (int i = 0; i < 4; ++i) {
        m_toggles[i] = new QCheckBox(QString::fromUtf8(titles[i]), viewing);
        // The member pointer is copied into the lambda, so each checkbox calls its own setter on
        // the dialog's Preferences.
        auto setter = setters[i];
        connect(m_toggles[i], &QCheckBox::toggled, this,
                [this, setter](bool on) { (m_preferences.*setter)(on); });
        v->addWidget(m_toggles[i]);
        // Only the first two toggles get a caption under them.
        if (i == 0)
            v->addWidget(caption(QStringLiteral("Linear detection uses metadata when available, "
                                                "then pixel statistics. Color images use an "
                                                "unlinked RGB stretch by default."),
                                 viewing));
        if (i == 1)
            v->addWidget(caption(
                QStringLiteral("Star measurements can also be run manually from the toolbar."),
                viewing));
    }
    column->addWidget(viewing);

    auto* saved = new QGroupBox(QStringLiteral("Saved Views && Analysis"), this);
    auto* s = new QVBoxLayout(saved);
    auto* pickerRow = new QFormLayout;
    m_entries = new QComboBox(saved);
    // Each item's data holds the integer, and its label is that integer formatted in English; for
    // example, 8192 is shown as "8,192".
    for (int value : kEntryChoices)
        m_entries->addItem(QLocale(QLocale::English).toString(value), value);
    pickerRow->addRow(QStringLiteral("Maximum saved files per cache"), m_entries);
    s->addLayout(pickerRow);
    s->addWidget(caption(QStringLiteral("The least recently used entries are removed first. "
                                        "Entries expire after 180 days; saved records are limited "
                                        "to 32 MB. Each file retains up to eight recent views."),
                         saved));
    m_statsBox = new QWidget(saved);
    auto* stats = new QFormLayout(m_statsBox);
    stats->setContentsMargins(0, 0, 0, 0);
    m_stored = new QLabel(m_statsBox);
    m_disk = new QLabel(m_statsBox);
    stats->addRow(QStringLiteral("Stored"), m_stored);
    stats->addRow(QStringLiteral("Disk use"), m_disk);
    s->addWidget(m_statsBox);
    m_clear = new QPushButton(QStringLiteral("Clear Saved Views && Analysis"), saved);
    connect(m_clear, &QPushButton::clicked, this, &SettingsDialog::clear);
    s->addWidget(m_clear, 0, Qt::AlignLeft);
    m_messageLabel = caption(QString(), saved);
    s->addWidget(m_messageLabel);
    column->addWidget(saved);
    column->addStretch(1);

    // The controls take their stored values before the handlers below are attached.
    readPreferences();
    // activated fires only on a user's pick, so the setCurrentIndex call in readPreferences never
    // writes the preference.
    connect(m_entries, &QComboBox::activated, this, [this](int index) {
        m_preferences.setCacheEntries(m_entries->itemData(index).toInt());
    });
    // Any key re-reads every control. Only a change of the entry count re-reads the statistics,
    // because every store call passes cacheEntryCount().
    connect(&m_preferences, &Preferences::changed, this, [this](const QString& key) {
        readPreferences();
        if (key == QLatin1String(Preferences::kCacheEntries)) refresh();
    });
    // m_stats and m_message are still empty here, so the statistics rows and the message start
    // hidden until the first refresh on show.
    display(m_stats, m_message);
}

void SettingsDialog::readPreferences() {
    const bool values[4] = {m_preferences.automaticStretch(), m_preferences.automaticAnalysis(),
                            m_preferences.keepCollectionView(), m_preferences.restoreSession()};
    for (int i = 0; i < 4; ++i) {
        // Without the blocker, setChecked would emit toggled, write the same value back and emit
        // changed again.
        const QSignalBlocker block(m_toggles[i]);
        m_toggles[i]->setChecked(values[i]);
    }
    const QSignalBlocker block(m_entries);
    // A stored value that is not one of the choices shows no selection.
    m_entries->setCurrentIndex(m_entries->findData(m_preferences.cacheEntries()));
}

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Statistics are read again on every show, so a reopened dialog reflects saves made since it
    // was last shown.
    refresh();
}

void SettingsDialog::refresh() {
    try {
        // A successful read also clears any earlier message. A nullopt result hides the statistics
        // rows.
        auto result = kit::Core::cache<std::optional<kit::CacheStats>>(
            m_root, "stats", std::nullopt, std::nullopt, m_preferences.cacheEntryCount());
        display(result, std::nullopt);
    } catch (const std::exception& e) {
        // On failure, the last known statistics stay shown and the error becomes the message.
        display(m_stats, QString::fromStdString(e.what()));
    }
}

void SettingsDialog::clear() {
    // Nothing pending may be written after the store is emptied.
    AppRouter::flushAll();
    try {
        kit::Core::cacheValue(m_root, "clear", std::nullopt, std::nullopt,
                              m_preferences.cacheEntryCount());
    } catch (const std::exception& e) {
        // If the clear fails, the refresh is skipped and the old statistics stay next to the
        // error.
        display(m_stats, QString::fromStdString(e.what()));
        return;
    }
    // refresh() runs first because its success path clears the message; the confirmation is set
    // after it.
    refresh();
    display(m_stats, QString::fromUtf8(kClearedMessage));
}

void SettingsDialog::display(const std::optional<kit::CacheStats>& stats,
                             const std::optional<QString>& message) {
    // The fields are stored before the widgets change, so stats() and message() always match what
    // is shown.
    m_stats = stats;
    m_message = message;
    m_statsBox->setVisible(stats.has_value());
    if (stats) {
        const QLocale locale(QLocale::English);
        m_stored->setText(locale.toString(qulonglong(stats->views)) + QStringLiteral(" views · ") +
                          locale.toString(qulonglong(stats->analyses)) +
                          QStringLiteral(" analyses"));
        m_disk->setText(
            locale.formattedDataSize(qint64(stats->diskBytes), 1, QLocale::DataSizeSIFormat));
    }
    m_messageLabel->setVisible(message.has_value());
    // value_or leaves the label empty while it is hidden.
    m_messageLabel->setText(message.value_or(QString()));
}

}  // namespace sorvel::viewer
