// The viewer's persistent preferences (QSettings, organisation "Sorvel",
// application "SorvelViewer") with their defaults, and the desktop's list
// of recently used documents. The only code that reads QSettings: every
// other part asks a Preferences object, live at each use, never a copy.
// Thread-safety: a main-thread object.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace sorvel::viewer {

class Preferences : public QObject {
    Q_OBJECT
public:
    // Keys, as stored.
    static constexpr const char* kAutomaticStretch = "automaticStretch";
    static constexpr const char* kAutomaticAnalysis = "automaticAnalysis";
    static constexpr const char* kKeepCollectionView = "keepCollectionView";
    static constexpr const char* kRestoreSession = "restoreSession";
    static constexpr const char* kCacheEntries = "cacheEntries";
    static constexpr const char* kSessionRoots = "sessionRoots";
    static constexpr const char* kSelectedPath = "selectedPath";

    // Defaults of the five registered keys; an unset key reads as these.
    static constexpr bool kDefaultAutomaticStretch = true;
    static constexpr bool kDefaultAutomaticAnalysis = true;
    static constexpr bool kDefaultKeepCollectionView = true;
    static constexpr bool kDefaultRestoreSession = true;
    static constexpr int kDefaultCacheEntries = 2048;
    // The store's entry count is kept within these bounds.
    static constexpr uint32_t kMinimumCacheEntries = 16;
    static constexpr uint32_t kMaximumCacheEntries = 100000;

    // `settings` null: the user's store (QSettings "Sorvel" / "SorvelViewer").
    // `recentFile` empty: the desktop's recently-used.xbel in $XDG_DATA_HOME
    // (default ~/.local/share). Tests pass an INI file and a scratch list.
    explicit Preferences(std::unique_ptr<QSettings> settings = nullptr,
                         std::filesystem::path recentFile = {}, QObject* parent = nullptr);
    ~Preferences() override;

    // The application's preferences, made on first use (main thread).
    static Preferences& standard();

    bool automaticStretch() const;
    bool automaticAnalysis() const;
    bool keepCollectionView() const;
    bool restoreSession() const;
    // As stored (may be out of range or garbage: then the default).
    int cacheEntries() const;
    // cacheEntries() clamped to 16..100,000, as every store call passes it.
    uint32_t cacheEntryCount() const;
    // Absent until written.
    std::optional<QStringList> sessionRoots() const;
    std::optional<QString> selectedPath() const;

    void setAutomaticStretch(bool on);
    void setAutomaticAnalysis(bool on);
    void setKeepCollectionView(bool on);
    void setRestoreSession(bool on);
    void setCacheEntries(int entries);
    void setSessionRoots(const QStringList& paths);
    void setSelectedPath(const QString& path);

    // The desktop's recent-documents list (freedesktop bookmark file, written
    // atomically; other programs' entries are kept). Failures are ignored:
    // the list is a convenience. Newest first.
    void addRecentDocument(const std::filesystem::path& file);
    std::vector<std::filesystem::path> recentDocuments() const;
    void clearRecentDocuments();
    const std::filesystem::path& recentFile() const { return m_recentFile; }

    // Writes pending changes to disk.
    void sync();

signals:
    // After a key was written through this object (not by another process).
    void changed(const QString& key);

private:
    bool boolValue(const char* key, bool fallback) const;
    void setValue(const char* key, const QVariant& value);

    std::unique_ptr<QSettings> m_settings;
    std::filesystem::path m_recentFile;
};

}  // namespace sorvel::viewer
