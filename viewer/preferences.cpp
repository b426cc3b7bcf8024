/*
 * Stores the viewer's settings in QSettings and keeps its recent documents in the desktop's shared
 * XBEL recently-used file. Getters fall back to defaults when a key is missing or cannot be
 * converted. Every setter goes through setValue, which writes the value and emits changed with the
 * key. The recent list is read again and rewritten on every call. addRecentDocument refreshes or
 * appends a bookmark. recentDocuments returns only bookmarks that name this viewer, newest first.
 * clearRecentDocuments removes only this viewer's part of each bookmark.
 */
#include "viewer/preferences.h"

#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
#include <QSettings>
#include <QUrl>

#include <algorithm>

namespace fs = std::filesystem;

namespace sorvel::viewer {

namespace {

// XDG_DATA_HOME is used only when it is set to an absolute path. Otherwise the file is
// $HOME/.local/share/recently-used.xbel.
fs::path standardRecentFile() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/share";
    return fs::path(base.toStdString()) / "recently-used.xbel";
}

}  // namespace

// A null settings object is replaced by QSettings for the fixed organisation and application
// names, and an empty path by the desktop's standard file. A caller can pass both to use separate
// storage.
Preferences::Preferences(std::unique_ptr<QSettings> settings, fs::path recentFile, QObject* parent)
    : QObject(parent),
      m_settings(settings ? std::move(settings)
                          : std::make_unique<QSettings>("Sorvel", "SorvelViewer")),
      m_recentFile(recentFile.empty() ? standardRecentFile() : std::move(recentFile)) {}

Preferences::~Preferences() = default;

Preferences& Preferences::standard() {
    // Created on the first call and never deleted, so no destructor runs for it at exit.
    static Preferences* preferences = new Preferences();  // lives until the process ends
    return *preferences;
}

// A missing key gives the fallback. So does a stored value that cannot be converted to a bool.
bool Preferences::boolValue(const char* key, bool fallback) const {
    const QVariant value = m_settings->value(key);
    if (!value.isValid()) return fallback;
    // An INI file hands back text; "true"/"false" and numbers convert.
    if (value.canConvert<bool>()) return value.toBool();
    return fallback;
}

void Preferences::setValue(const char* key, const QVariant& value) {
    m_settings->setValue(key, value);
    emit changed(QString::fromLatin1(key));
}

bool Preferences::automaticStretch() const {
    return boolValue(kAutomaticStretch, kDefaultAutomaticStretch);
}
bool Preferences::automaticAnalysis() const {
    return boolValue(kAutomaticAnalysis, kDefaultAutomaticAnalysis);
}
bool Preferences::keepCollectionView() const {
    return boolValue(kKeepCollectionView, kDefaultKeepCollectionView);
}
bool Preferences::restoreSession() const {
    return boolValue(kRestoreSession, kDefaultRestoreSession);
}

int Preferences::cacheEntries() const {
    const QVariant value = m_settings->value(kCacheEntries);
    if (!value.isValid()) return kDefaultCacheEntries;
    bool ok = false;
    const qlonglong entries = value.toLongLong(&ok);
    // Text that is not an integer gives the default.
    if (!ok) return kDefaultCacheEntries;
    // Saturate rather than wrap: a huge stored number still means "many".
    if (entries > INT32_MAX) return INT32_MAX;
    if (entries < INT32_MIN) return INT32_MIN;
    return static_cast<int>(entries);
}

// Clamps into the range from kMinimumCacheEntries to kMaximumCacheEntries, so a negative or huge
// stored value still gives a usable count.
uint32_t Preferences::cacheEntryCount() const {
    const int entries = cacheEntries();
    if (entries < static_cast<int>(kMinimumCacheEntries)) return kMinimumCacheEntries;
    if (entries > static_cast<int>(kMaximumCacheEntries)) return kMaximumCacheEntries;
    return static_cast<uint32_t>(entries);
}

// nullopt means the key was never saved. A saved empty list comes back as an empty list.
std::optional<QStringList> Preferences::sessionRoots() const {
    const QVariant value = m_settings->value(kSessionRoots);
    if (!value.isValid()) return std::nullopt;
    return value.toStringList();
}

std::optional<QString> Preferences::selectedPath() const {
    const QVariant value = m_settings->value(kSelectedPath);
    if (!value.isValid()) return std::nullopt;
    return value.toString();
}

void Preferences::setAutomaticStretch(bool on) { setValue(kAutomaticStretch, on); }
void Preferences::setAutomaticAnalysis(bool on) { setValue(kAutomaticAnalysis, on); }
void Preferences::setKeepCollectionView(bool on) { setValue(kKeepCollectionView, on); }
void Preferences::setRestoreSession(bool on) { setValue(kRestoreSession, on); }
void Preferences::setCacheEntries(int entries) { setValue(kCacheEntries, entries); }
void Preferences::setSessionRoots(const QStringList& paths) { setValue(kSessionRoots, paths); }
void Preferences::setSelectedPath(const QString& path) { setValue(kSelectedPath, path); }

// Pushes pending writes to storage now. Until then, writes rely on QSettings' own deferred saving.
void Preferences::sync() { m_settings->sync(); }

// --- Recent documents -------------------------------------------------------

namespace {

// A file whose root element has any other name is treated as unreadable.
const char* kXbelHeader = "xbel";

// The list as a document; a missing or unreadable file starts a new one.
QDomDocument readXbel(const fs::path& file) {
    QDomDocument document;
    QFile in(QString::fromStdString(file.string()));
    if (in.open(QIODevice::ReadOnly) && document.setContent(&in) &&
        document.documentElement().tagName() == kXbelHeader)
        return document;
    // The fresh document declares the bookmark and mime namespace prefixes that the elements
    // written later use. A file that exists but does not parse is replaced by this empty list on
    // the next write.
    document = QDomDocument();
    document.appendChild(
        document.createProcessingInstruction("xml", "version=\"1.0\" encoding=\"UTF-8\""));
    QDomElement root = document.createElement(kXbelHeader);
    root.setAttribute("version", "1.0");
    root.setAttribute("xmlns:bookmark", "http://www.freedesktop.org/standards/desktop-bookmarks");
    root.setAttribute("xmlns:mime", "http://www.freedesktop.org/standards/shared-mime-info");
    document.appendChild(root);
    return document;
}

// Directory creation errors are ignored; if the folder is missing, open() fails and the function
// returns false. QSaveFile replaces the old file only on commit. The callers do not check the
// result, so a failed write just leaves the list as it was.
bool writeXbel(const fs::path& file, const QDomDocument& document) {
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(document.toByteArray(2));
    return out.commit();
}

// Decided by the lower-cased extension only: "M31.FITS" and "x.fz" give image/fits, "a.fits.gz"
// gives application/gzip because only the last extension counts, and any other name, folders
// included, gives inode/directory.
QString mimeTypeOf(const fs::path& file) {
    const QString name = QString::fromStdString(file.filename().string()).toLower();
    if (name.endsWith(".tif") || name.endsWith(".tiff")) return "image/tiff";
    if (name.endsWith(".xisf")) return "image/x-xisf";
    if (name.endsWith(".fits") || name.endsWith(".fit") || name.endsWith(".fts") ||
        name.endsWith(".fz"))
        return "image/fits";
    if (name.endsWith(".gz")) return "application/gzip";
    return "inode/directory";
}

}  // namespace

void Preferences::addRecentDocument(const fs::path& file) {
    QDomDocument document = readXbel(m_recentFile);
    QDomElement root = document.documentElement();
    // The path is normalised lexically before it becomes a fully encoded file URL, so "a/./b.fits"
    // and "a/b.fits" match the same bookmark.
    const QString href =
        QUrl::fromLocalFile(QString::fromStdString(fs::path(file).lexically_normal().string()))
            .toString(QUrl::FullyEncoded);
    // UTC with milliseconds in ISO form, so comparing the strings in recentDocuments orders them
    // by time.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (QDomElement mark = root.firstChildElement("bookmark"); !mark.isNull();
         mark = mark.nextSiblingElement("bookmark")) {
        // Matched by exact href. The bookmark is updated in place and nothing new is created.
        if (mark.attribute("href") != href) continue;
        mark.setAttribute("modified", now);
        mark.setAttribute("visited", now);
        // Last in the file as well: equal times are ordered by position.
        root.appendChild(root.removeChild(mark));
        writeXbel(m_recentFile, document);
        return;
    }
    QDomElement mark = document.createElement("bookmark");
    mark.setAttribute("href", href);
    mark.setAttribute("added", now);
    mark.setAttribute("modified", now);
    mark.setAttribute("visited", now);
    QDomElement info = document.createElement("info");
    QDomElement metadata = document.createElement("metadata");
    metadata.setAttribute("owner", "http://freedesktop.org");
    QDomElement mime = document.createElement("mime:mime-type");
    mime.setAttribute("type", mimeTypeOf(file));
    metadata.appendChild(mime);
    QDomElement applications = document.createElement("bookmark:applications");
    QDomElement application = document.createElement("bookmark:application");
    application.setAttribute("name", "Sorvel Viewer");
    // %u is the placeholder the desktop replaces with the document's URL when it launches the
    // program.
    application.setAttribute("exec", "'sorvel-viewer %u'");
    application.setAttribute("modified", now);
    application.setAttribute("count", "1");
    applications.appendChild(application);
    metadata.appendChild(applications);
    info.appendChild(metadata);
    mark.appendChild(info);
    root.appendChild(mark);
    writeXbel(m_recentFile, document);
}

std::vector<fs::path> Preferences::recentDocuments() const {
    std::vector<std::pair<QString, fs::path>> marks;
    const QDomDocument document = readXbel(m_recentFile);
    for (QDomElement mark = document.documentElement().firstChildElement("bookmark");
         !mark.isNull(); mark = mark.nextSiblingElement("bookmark")) {
        const QUrl url(mark.attribute("href"));
        // Entries that are not local files are skipped.
        if (!url.isLocalFile()) continue;
        // Ours only: the list is shared with every desktop program.
        bool ours = false;
        const QDomNodeList apps = mark.elementsByTagName("bookmark:application");
        for (int i = 0; i < apps.count(); ++i)
            ours = ours || apps.at(i).toElement().attribute("name") == "Sorvel Viewer";
        if (!ours) continue;
        // A bookmark without a modified time is dated by when it was added.
        QString when = mark.attribute("modified");
        if (when.isEmpty()) when = mark.attribute("added");
        marks.emplace_back(when, fs::path(url.toLocalFile().toStdString()));
    }
    // Newest first; a later bookmark is the newer of two with equal times.
    std::reverse(marks.begin(), marks.end());
    // Sorts with descending time strings first. Reversing beforehand puts later bookmarks first,
    // and the stable sort keeps that order for ties: A then B with equal times becomes B, A.
    std::stable_sort(marks.begin(), marks.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> files;
    for (auto& [when, file] : marks) files.push_back(std::move(file));
    return files;
}

// Bookmarks shared with other programs are kept and only this viewer's application entry is
// removed. Bookmarks that name only this viewer are removed whole.
void Preferences::clearRecentDocuments() {
    QDomDocument document = readXbel(m_recentFile);
    QDomElement root = document.documentElement();
    std::vector<QDomElement> ours;
    for (QDomElement mark = root.firstChildElement("bookmark"); !mark.isNull();
         mark = mark.nextSiblingElement("bookmark")) {
        const QDomNodeList apps = mark.elementsByTagName("bookmark:application");
        for (int i = 0; i < apps.count(); ++i) {
            QDomElement app = apps.at(i).toElement();
            if (app.attribute("name") != "Sorvel Viewer") continue;
            // Another program used the file too: keep its bookmark, drop us.
            if (apps.count() > 1)
                app.parentNode().removeChild(app);
            else
                ours.push_back(mark);
            // Stops at the first entry that names this viewer, so each bookmark is handled once.
            break;
        }
    }
    // Removal waits until the loop ends, because removing the current node would break the
    // nextSiblingElement walk.
    for (QDomElement& mark : ours) root.removeChild(mark);
    writeXbel(m_recentFile, document);
}

}  // namespace sorvel::viewer
