// PNG and JPEG files written straight from an export raster, row by row,
// through libpng and libjpeg-turbo, with an ICC profile always embedded
// (the image's own RGB profile, else sRGB made by Little CMS).
// Thread-safety: no shared state; one call per output file.
#pragma once

#include "core.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::kit {

enum class PictureFormat { png, jpeg };

// An export raster: width x height pixels of four samples (red, green,
// blue, alpha), 8-bit or 16-bit little-endian, rows back to back.
struct PictureSource {
    const unsigned char* pixels = nullptr;
    // The pixels are a shared file mapping starting at `pixels`: written
    // rows are handed back to the page cache (see releaseMappedPages).
    // Never for other memory, whose pages would be discarded.
    bool mapped = false;
    uint32_t width = 0, height = 0;
    uint32_t bits = 8;             // 8 or 16; JPEG takes 8 only
    bool alpha = false;            // the image has an alpha channel
    bool alphaAssociated = false;  // colour is premultiplied by alpha
    std::optional<std::string> iccProfile;  // base64
};

// Writes `path` (created or truncated).
// PNG: 8 or 16 bits per sample; RGBA when the image has alpha, else RGB
// (the raster's fourth sample is dropped): a grey image is written as RGB
// too, so that it carries the same RGB profile as every other export.
// Premultiplied colour is divided by alpha, as PNG stores straight alpha.
// JPEG: quality 90, transparent pixels flattened over black.
// Throws CoreError "Could not create the exported image." when the file or
// the encoder cannot be set up (also for a picture too large for the
// format), "Could not finish writing the exported image." when writing
// fails, Cancelled when `cancellation` is cancelled (polled every 256 rows).
// The caller removes a partly written file.
void writePicture(PictureFormat format, const PictureSource& source,
                  const std::filesystem::path& path, const Cancellation& cancellation);

// The profile embedded for an image's base64 ICC text: its bytes when it
// decodes and Little CMS reads it as an RGB profile, else an sRGB profile.
std::vector<unsigned char> pictureProfile(const std::optional<std::string>& iccBase64);

// Standard base64 with padding; white space is skipped. Nothing for
// anything else.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text);

}  // namespace sorvel::kit
