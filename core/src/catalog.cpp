#include "catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "decode/open.h"
#include "image.h"
#include "metadata.h"
#include "utf8.h"

namespace sorvel::catalog {
namespace {

struct PathLess {
    bool operator()(const std::string& a, const std::string& b) const { return path_less(a, b); }
};
using PathSet = std::set<std::string, PathLess>;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// "100,000": the limit as the user reads it.
std::string grouped(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

Error too_many(std::size_t max_files) {
    return Error("A collection can contain at most " + grouped(max_files) + " files");
}

Result<std::string> canonical(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return last_system_error();
    std::string out = real;
    std::free(real);
    return out;
}

// Adds the folder's regular files with accepted names. A regular member of
// a canonical folder is canonical as folder + "/" + name, which spares a
// path resolution per file and cannot fail for a file removed meanwhile
// (its probe reports that instead).
Status add_folder(const std::string& input, PathSet& set, std::size_t max_files) {
    SORVEL_TRY(std::string folder, canonical(input));
    Dir dir(::opendir(folder.c_str()));
    if (!dir) return last_system_error();
    if (folder.back() != '/') folder += '/';
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return last_system_error();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool regular;
        if (entry->d_type != DT_UNKNOWN) {
            regular = entry->d_type == DT_REG;
        } else {
            // Some file systems leave the type to a status query; links are
            // not followed, so a link to an image is still skipped.
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return last_system_error();
            regular = S_ISREG(st.st_mode);
        }
        if (regular && is_accepted_name(name)) set.insert(folder + std::string(name));
        if (set.size() > max_files) return too_many(max_files);
    }
    return ok();
}

std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

FileEntry describe(const std::string& path) {
    FileEntry entry;
    entry.path = utf8::replace_invalid(path);
    entry.name = utf8::replace_invalid(last_component(path));
    auto info = decode::probe(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) entry.bytes = static_cast<std::uint64_t>(st.st_size);
    if (info) {
        entry.format = info->format;
        entry.filter = info->metadata.filter.name();
    } else {
        entry.format = "Unknown";
        entry.filter = metadata::Filter::from_filename(path).name();
        entry.error = info.error().message();
    }
    return entry;
}

}  // namespace

bool is_accepted_name(std::string_view name) {
    // The compressed forms of all three FITS endings: a ".fts.gz" opens when
    // named, so a folder must not hide it.
    static constexpr std::array<std::string_view, 12> kEndings = {
        ".fits",    ".fit",    ".fts",    ".fits.fz", ".fit.fz", ".fts.fz",
        ".fits.gz", ".fit.gz", ".fts.gz", ".tif",     ".tiff",   ".xisf"};
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view ending : kEndings)
        if (lower.ends_with(ending)) return true;
    return false;
}

bool path_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    for (;;) {
        if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
        const std::size_t ea = std::min(a.find('/', i), a.size());
        const std::size_t eb = std::min(b.find('/', j), b.size());
        // string_view compares as unsigned bytes.
        if (const int c = a.substr(i, ea - i).compare(b.substr(j, eb - j)); c != 0) return c < 0;
        i = ea + 1;
        j = eb + 1;
    }
}

Result<Catalog> collect(const std::vector<std::string>& paths, std::size_t max_files) {
    Catalog catalog;
    catalog.collection = paths.size() > 1;
    PathSet set;
    for (const std::string& input : paths) {
        struct stat st {};
        // A name with a NUL byte names no file: the C calls would see only
        // its beginning.
        const bool found = input.find('\0') == std::string::npos && ::stat(input.c_str(), &st) == 0;
        if (found && S_ISDIR(st.st_mode)) {
            catalog.collection = true;
            SORVEL_TRY_STATUS(add_folder(input, set, max_files));
        } else if (found && S_ISREG(st.st_mode)) {
            SORVEL_TRY(std::string path, canonical(input));
            set.insert(std::move(path));
        } else {
            catalog.warnings.push_back("Cannot find " + input);
        }
    }
    catalog.files.reserve(set.size());
    for (const std::string& path : set) catalog.files.push_back(describe(path));
    return catalog;
}

void to_json(nlohmann::json& out, const FileEntry& entry) {
    out = nlohmann::json::object();
    out["path"] = entry.path;
    out["name"] = entry.name;
    out["format"] = entry.format;
    out["bytes"] = entry.bytes;
    out["filter"] = entry.filter;
    out["error"] = entry.error ? nlohmann::json(*entry.error) : nlohmann::json(nullptr);
}

void to_json(nlohmann::json& out, const Catalog& catalog) {
    out = nlohmann::json::object();
    out["files"] = catalog.files;
    out["collection"] = catalog.collection;
    out["warnings"] = catalog.warnings;
}

}  // namespace sorvel::catalog
