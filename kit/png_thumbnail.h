// Thumbnail files: an 8-bit RGBA PNG written next to its destination and
// renamed into place, so a reader never sees half a file, and the
// freedesktop thumbnail keys (Thumb::URI, Thumb::MTime, Thumb::Size) that
// tie a thumbnail to the file it shows.
// Thread-safety: pure functions apart from the files they touch.
#pragma once

#include "pipeline.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::kit {

// One tEXt chunk: Latin-1 key of 1-79 bytes, text without NUL.
struct PngText {
    std::string key, text;
};

// Writes `image` (BGRA rows) as an 8-bit RGBA PNG with `texts`. The bytes go
// to a hidden temporary file in the destination's folder, which is renamed
// over `destination` when complete and removed on failure. Throws CoreError
// "Could not write the PNG file: <reason>".
void writePng(const BgraImage& image, const std::filesystem::path& destination,
              const std::vector<PngText>& texts = {});

// "file://" and the absolute path with every byte outside the unreserved
// set and "/" percent-encoded, as the thumbnail cache keys files.
std::string fileUri(const std::filesystem::path& absolute);

// The local path of a "file://" URI ("file:///p" or "file://localhost/p"),
// percent-decoded; nullopt for other schemes, other hosts, a relative path
// or a malformed escape.
std::optional<std::filesystem::path> pathFromFileUri(const std::string& uri);

// Thumb::URI = `uri`, Thumb::MTime (whole seconds) and Thumb::Size (bytes)
// of `source`. Throws CoreError when the file cannot be examined.
std::vector<PngText> thumbnailTexts(const std::filesystem::path& source, const std::string& uri);

}  // namespace sorvel::kit
