/*
 * Turns a path into a decoded image or a header-only description. open_preview canonicalises the
 * path and records its identity through Source::create, picks a decoder from the file's leading
 * bytes, and for FITS also checks for gzip. It then adds the file size, completes the metadata,
 * computes display statistics, and re-checks the file's identity before attaching the source.
 * probe runs the same format switch with header readers only and makes no identity check.
 * finish_metadata turns a colour-filter pattern into the orientation of the displayed raster.
 */
#include "open.h"

#include <algorithm>

#include "../display.h"
#include "../image.h"
#include "../utf8.h"
#include "fits.h"
#include "source.h"
#include "tiff.h"
#include "xisf.h"

namespace sorvel::decode {
namespace {

// Where a site (sx, sy) of the stored 2x2 cell lands once the raster is
// turned to orientation `code`; W x H are the stored dimensions.
std::pair<std::uint64_t, std::uint64_t> oriented(unsigned code, std::uint64_t sx, std::uint64_t sy,
                                                 std::uint64_t w, std::uint64_t h) {
    // Only the parity of the result matters to the caller, so an odd dimension under a mirror
    // leaves that axis of the cell unchanged. For example, code 2 with W = 5 sends sx = 0 to
    // column 4, which is still even.
    switch (code) {
        case 2: return {w - 1 - sx, sy};
        case 3: return {w - 1 - sx, h - 1 - sy};
        case 4: return {sx, h - 1 - sy};
        case 5: return {sy, sx};
        case 6: return {h - 1 - sy, sx};
        case 7: return {h - 1 - sy, w - 1 - sx};
        case 8: return {sy, w - 1 - sx};
        default: return {sx, sy};
    }
}

}  // namespace

void finish_metadata(ImageInfo& info, std::string_view path) {
    info.metadata.finish(path);
    // Without a colour-filter pattern the channel count stays as the decoder set it.
    if (!info.metadata.bayer) return;
    info.channels = 3;
    std::string pattern = *info.metadata.bayer;
    // The loops below index the four characters as a 2x2 cell in row-major order.
    SORVEL_CHECK(pattern.size() == 4);

    // The pattern is stated for the rows as the file stores them. A decoder
    // that stored them in reverse (FITS bottom-to-top) moves stored row r to
    // H - 1 - r, which swaps the cell's rows when H is even.
    if (info.rows_reversed && info.height % 2 == 0) pattern = pattern.substr(2, 2) + pattern.substr(0, 2);

    const unsigned code = info.orientation;
    const bool swapped = code >= 5 && code <= 8;
    const std::uint64_t w = swapped ? info.height : info.width;
    const std::uint64_t h = swapped ? info.width : info.height;
    std::string turned = pattern;
    // Each stored site is moved to the parity of its displayed place. With code 3, W = 4, H = 6
    // and RGGB: site (0,0) goes to (3,5), giving index 3, and site (1,1) goes to (2,4), giving
    // index 0, so the result is BGGR.
    for (std::uint64_t sy = 0; sy < 2; ++sy) {
        for (std::uint64_t sx = 0; sx < 2; ++sx) {
            auto [dx, dy] = oriented(code, sx, sy, w, h);
            turned[(dy % 2) * 2 + (dx % 2)] = pattern[sy * 2 + sx];
        }
    }
    info.metadata.bayer = std::move(turned);
}

Result<std::unique_ptr<Image>> open_preview(const std::string& path, const std::string& scratch_dir,
                                            const CancelFlag& flag) {
    // Returns before any file is opened if the caller has already cancelled.
    if (is_cancelled(flag)) return cancelled();
    SORVEL_TRY(Source source, Source::create(path));
    SORVEL_TRY(Format fmt, format(source.path));

    std::unique_ptr<Image> image;
    switch (fmt) {
        case Format::Fits: {
            SORVEL_TRY(bool gz, is_gzip(source.path));
            if (gz) {
                SORVEL_TRY(image, fits::decode_gzip(source.path, scratch_dir, flag));
            } else {
                SORVEL_TRY(image, fits::decode_plain(source.path, scratch_dir, flag));
            }
            break;
        }
        case Format::Xisf: {
            SORVEL_TRY(image, xisf::decode(source.path, scratch_dir, flag));
            break;
        }
        case Format::Tiff: {
            SORVEL_TRY(image, tiff::decode(source.path, scratch_dir, flag));
            break;
        }
    }

    // The size comes from the canonical path that was decoded, not from the name the caller gave.
    SORVEL_TRY(struct stat st, stat_path(source.path));
    ImageInfo& info = image->info();
    info.file_bytes = static_cast<std::uint64_t>(st.st_size);
    // This path's invalid UTF-8 is replaced, while probe passes its path unchanged.
    finish_metadata(info, utf8::replace_invalid(path));
    info.display = display::inspect(*image);
    // Runs after decoding, so a file that was modified or replaced on disk during the read yields
    // an error instead of an image.
    SORVEL_TRY_STATUS(source.verify());
    if (is_cancelled(flag)) return cancelled();
    image->set_source(std::move(source));
    return image;
}

// Works on the path as given: there is no Source here, so no canonicalisation and no identity
// check.
Result<ImageInfo> probe(const std::string& path) {
    SORVEL_TRY(Format f, format(path));
    ImageInfo info;
    switch (f) {
        case Format::Xisf: {
            SORVEL_TRY(xisf::Header header, xisf::header(path));
            info = std::move(header.info);
            break;
        }
        case Format::Tiff: {
            SORVEL_TRY(info, tiff::probe(path));
            break;
        }
        case Format::Fits: {
            SORVEL_TRY(bool gz, is_gzip(path));
            if (gz) {
                SORVEL_TRY(info, fits::probe_gzip(path));
            } else {
                SORVEL_TRY(info, fits::probe_plain(path));
            }
            break;
        }
    }
    SORVEL_TRY(struct stat st, stat_path(path));
    info.file_bytes = static_cast<std::uint64_t>(st.st_size);
    finish_metadata(info, path);
    return info;
}

}  // namespace sorvel::decode
