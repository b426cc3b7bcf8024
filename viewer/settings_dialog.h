// The settings window: the four viewing preferences with their captions,
// the size of the saved-state store, its statistics, and the button that
// clears it. Every control writes the preference at once; the store is the
// application's (or a given folder, for tests) and is asked synchronously.
// Thread-safety: main thread only.
#pragma once

#include <QDialog>
#include <filesystem>
#include <optional>

#include "kit/records.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace sorvel::viewer {

class Preferences;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kClearedMessage = "Saved views and measurements cleared.";
    // The picker's values, in order.
    static constexpr int kEntryChoices[4] = {128, 512, 2048, 8192};

    SettingsDialog(Preferences& preferences, std::filesystem::path storeRoot,
                   QWidget* parent = nullptr);

    // Reads the store's statistics; a failure goes to the message.
    void refresh();
    // Flushes every window's model, then clears the store.
    void clear();

    const std::optional<kit::CacheStats>& stats() const { return m_stats; }
    const std::optional<QString>& message() const { return m_message; }

    QCheckBox* toggle(int index) const { return m_toggles[index]; }
    QComboBox* entriesPicker() const { return m_entries; }
    QLabel* storedLabel() const { return m_stored; }
    QLabel* diskLabel() const { return m_disk; }
    QLabel* messageLabel() const { return m_messageLabel; }
    QPushButton* clearButton() const { return m_clear; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void display(const std::optional<kit::CacheStats>& stats,
                 const std::optional<QString>& message);
    void readPreferences();

    Preferences& m_preferences;
    std::filesystem::path m_root;
    std::optional<kit::CacheStats> m_stats;
    std::optional<QString> m_message;
    QCheckBox* m_toggles[4] = {};
    QComboBox* m_entries = nullptr;
    QWidget* m_statsBox = nullptr;
    QLabel* m_stored = nullptr;
    QLabel* m_disk = nullptr;
    QLabel* m_messageLabel = nullptr;
    QPushButton* m_clear = nullptr;
};

}  // namespace sorvel::viewer
