// Turns the files and folders a user opened into the sorted, de-duplicated
// list of images to show, each described from its header alone. Folders are
// listed one level deep, never walked; at most 100,000 files per request.
// Thread-safety: free functions with no shared state; each call opens its
// own directory and file handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace sorvel::catalog {

inline constexpr std::size_t kMaxFiles = 100'000;

struct FileEntry {
    std::string path;  // canonical; invalid UTF-8 replaced by U+FFFD
    std::string name;  // last component of path
    std::string format = "Unknown";
    std::uint64_t bytes = 0;  // 0 when the size cannot be read
    std::string filter = "Unknown";
    std::optional<std::string> error;  // the probe's message when it failed
};

struct Catalog {
    std::vector<FileEntry> files;
    bool collection = false;  // several inputs, or any folder
    std::vector<std::string> warnings;
};

// True for the folder members worth probing: ".fits", ".fit", ".fts",
// ".fits.fz", ".fit.fz", ".fts.fz", ".fits.gz", ".fit.gz", ".fts.gz", ".tif",
// ".tiff", ".xisf", in any letter case.
bool is_accepted_name(std::string_view name);

// Orders paths component by component, each component byte by byte, so a
// folder's members stay together: "/a/b/c" < "/a/b c" although ' ' < '/'.
bool path_less(std::string_view a, std::string_view b);

// Lists folders (regular files with an accepted name; symbolic links and
// subfolders skipped) and takes named files whatever their name (symbolic
// links followed), then probes each file once, in path order. A missing
// input is a warning; a folder that cannot be listed, an entry whose type
// cannot be read or a path that cannot be canonicalised fails the request,
// as do more than `max_files` files. A file that cannot be probed only
// carries its error.
Result<Catalog> collect(const std::vector<std::string>& paths, std::size_t max_files = kMaxFiles);

// {"bytes","error","filter","format","name","path"}; error null when none.
void to_json(nlohmann::json& out, const FileEntry& entry);
// {"collection","files","warnings"}.
void to_json(nlohmann::json& out, const Catalog& catalog);

}  // namespace sorvel::catalog
