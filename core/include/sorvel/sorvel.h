/*
 * sorvel.h - the C interface of the Sorvel core library.
 *
 * Structured replies are UTF-8 JSON texts in an envelope: {"ok":VALUE} on
 * success, {"error":"message"} on failure. Object keys come out in ascending
 * byte order, compact, 32-bit floats widened to double, non-finite numbers
 * as null. There are no error codes: every failure is a message meant for
 * the user, a chain of causes joined with ": ", outermost first.
 *
 * Ownership: everything the library hands out is released by its matching
 * sorvel_*_free function and never by the caller's allocator.
 *
 * Thread-safety: every function may be called from any thread. Calls on one
 * image may run concurrently; do not free an image while a call on it runs,
 * nor a cancellation flag that an operation still holds.
 *
 * An internal fault never crosses this interface as a crash: it becomes an
 * ordinary failure with the function's fixed message ("The decoder failed
 * unexpectedly" for sorvel_open, "The image operation failed unexpectedly"
 * for the replies). Exhaustion of memory ends the process.
 */
#ifndef SORVEL_SORVEL_H
#define SORVEL_SORVEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SORVEL_EXPORT __attribute__((visibility("default")))
#else
#define SORVEL_EXPORT
#endif

/* An opened image. Immutable after sorvel_open; share it between threads. */
typedef struct SorvelImage SorvelImage;

/* A one-byte cancellation flag: 0 carry on, 1 cancelled. Once set it stays
 * set. Operations read it at their checkpoints and then fail with
 * "Cancelled". */
typedef struct SorvelCancel SorvelCancel;

/* Result of sorvel_open. Exactly one of the two fields is non-null. */
typedef struct SorvelOpenResult {
    SorvelImage *image; /* free with sorvel_image_free */
    char *error;        /* free with sorvel_string_free */
} SorvelOpenResult;

/* A block of pixels: len = width * height * 4 floats, rows top to bottom.
 * On failure width, height and len are 0, data is null and error holds the
 * outermost message. Release the whole record with sorvel_tile_free. */
typedef struct SorvelTileResult {
    uint32_t width;
    uint32_t height;
    size_t len;
    float *data;
    char *error;
} SorvelTileResult;

/* Opens and decodes an image file: FITS (plain, gzip or tile-compressed),
 * XISF or TIFF, told apart by their first bytes, never by the name.
 *   path     UTF-8 path of the file.
 *   scratch  UTF-8 path of the folder for scratch data; created if missing.
 *            Scratch rasters have no name on disk and vanish with the image.
 *   cancel   cancellation flag (required).
 * Checks in order: path null "Missing string argument"; path not UTF-8
 * "Invalid UTF-8 string: ..."; the same for scratch; cancel null "Missing
 * cancellation token". A file changed while it was read fails with "The file
 * changed while it was being read; open it again". */
SORVEL_EXPORT SorvelOpenResult sorvel_open(const char *path, const char *scratch,
                                           const SorvelCancel *cancel);

/* Reply {"ok":ImageInfo}: size, channels, format, sample type, compression,
 * file size, hash (empty until analysis), metadata, display statistics,
 * warnings, ICC profile (base64), alpha flag. image null: "No image". */
SORVEL_EXPORT char *sorvel_info(const SorvelImage *image);

/* Releases an image with its scratch storage. Null does nothing. */
SORVEL_EXPORT void sorvel_image_free(SorvelImage *image);

/* Reply {"ok":[r,g,b]}: the normalised samples at (x, y); grey repeats its
 * value, colour-filter data are interpolated; NaN comes out as null.
 * image null: "No image"; x >= width or y >= height: "Outside image". */
SORVEL_EXPORT char *sorvel_pixel(const SorvelImage *image, uint32_t x, uint32_t y);

/* Releases a text returned by any function. Null does nothing. */
SORVEL_EXPORT void sorvel_string_free(char *text);

/* A new cancellation flag, initially 0. Free with sorvel_cancel_free. */
SORVEL_EXPORT SorvelCancel *sorvel_cancel_new(void);

/* Sets the flag to 1 (relaxed store). Null does nothing. */
SORVEL_EXPORT void sorvel_cancel(SorvelCancel *cancel);

/* Releases a flag. Null does nothing. */
SORVEL_EXPORT void sorvel_cancel_free(SorvelCancel *cancel);

/* Releases the data and error text of a tile record (record not null). The
 * record itself is not cleared; do not use or release it again. */
SORVEL_EXPORT void sorvel_tile_free(SorvelTileResult *tile);

/* One display tile of the resolution pyramid: level 0 is the full image,
 * level L the image reduced by 2^L in each direction (its size is
 * ceil(width / 2^L) x ceil(height / 2^L)).
 *   x, y   top-left corner in pixels of that level.
 *   edge   requested edge length, 1..2048; tiles at the right and bottom
 *          border come back narrower or shorter.
 *   level  0..16.
 * data holds linear RGBA floats, rows top to bottom: each colour the mean of
 * at most 8 x 8 source samples (NaN and infinities skipped), mapped through
 * the display range (low -> 0, high -> 1) but neither clipped nor stretched;
 * alpha is 1. Reduced tiles are cached per image (32 MiB), so repeated or
 * contained requests are cheap.
 * Failures (in error, outermost message only): image null "No image"; edge or
 * level out of range "Invalid display tile request"; x or y at or beyond the
 * level's size "Display tile lies outside the image"; an internal fault "Tile
 * generation failed". Release the record with sorvel_tile_free. */
SORVEL_EXPORT SorvelTileResult sorvel_tile(const SorvelImage *image, uint32_t x, uint32_t y,
                                           uint32_t edge, uint32_t level);

/* Catalogues opened files and folders without decoding pixels.
 *   paths  UTF-8 JSON array of path texts, e.g. ["/night", "/x/a.fits"].
 * Folders are listed one level deep: their regular files named *.fits,
 * *.fit, *.fts, *.fits.fz, *.fit.fz, *.fts.fz, *.fits.gz, *.fit.gz,
 * *.fts.gz, *.tif, *.tiff or *.xisf (any letter case); symbolic links and subfolders in them are
 * skipped. Named files are taken whatever their name, links resolved.
 * Reply {"ok":{"collection":bool,"files":[FileEntry...],"warnings":[...]}}
 * with each FileEntry {"bytes","error","filter","format","name","path"}:
 * canonical paths, sorted component by component, each file once. A file
 * that cannot be probed gets format "Unknown", the filter of its name and
 * its message in "error" (else null). "collection" is true for several
 * inputs or any folder. An input that is neither file nor folder adds the
 * warning "Cannot find PATH".
 * Failures: paths null "Missing string argument"; not UTF-8 "Invalid UTF-8
 * string: ..."; not a JSON array of texts: the reader's message with line
 * and column; more than 100,000 files "A collection can contain at most
 * 100,000 files"; a folder that cannot be listed or a path that cannot be
 * resolved: the system's message. Free the reply with sorvel_string_free. */
SORVEL_EXPORT char *sorvel_catalog(const char *paths);

/* The saved-state store: per-file view states with a history of eight, and
 * star analyses by image content, in CACHE_ROOT/viewer.sqlite3, pruned least
 * recently used first. Each call opens and closes its own connection;
 * threads and processes may share a root.
 *   request  UTF-8 JSON: {"root": folder (created if missing), "op": one of
 *            "get", "save", "history", "stats", "clear", "path": file path
 *            (text or null), "state": ViewState (or null), "limits":
 *            {"entries": 16..100000, "bytes": 1048576..1073741824,
 *            "max_age_seconds": n} or null (defaults 2048, 33554432,
 *            15552000)}.
 * Reply values: "get" the saved ViewState or null; "save" null; "history"
 * an array of ViewState, oldest first; "stats" {"analyses", "content_bytes",
 * "disk_bytes", "views"}; "clear" null.
 * Failures: request null "Missing string argument"; not UTF-8 "Invalid
 * UTF-8 string: ..."; not JSON or not a request (wrong type, missing key,
 * duplicate key, trailing characters): the reader's message; "Invalid cache
 * limits"; "Unknown cache operation"; "Missing view state" (save);
 * "File path is too long" (save, over 16384 bytes); directory and database
 * errors with their messages. Free the reply with sorvel_string_free. */
SORVEL_EXPORT char *sorvel_cache(const char *request);

/* Zoom, fit and scroll arithmetic of the canvas. Pure: needs no image.
 *   request  UTF-8 JSON ViewRequest: {"state": ViewState (required; its keys
 *            "fit", "zoom", "center_x", "center_y", "stretch" (bool or null),
 *            "linked", "analysis" (bool or null) optional), "image": [w, h]
 *            pixels, "viewport": [w, h] view units, "backing": device pixels
 *            per view unit (these three required), "action": "fit", "zoom",
 *            "actual", "toggle" or anything else for none, "amount": factor
 *            of "zoom" (default 0), "scroll": [x, y] or null, "anchor":
 *            [x, y] or null (viewport point held fixed by "zoom")}.
 *            Unknown keys are ignored.
 * Numbers beyond the range of a double (1e999) are refused by the reader;
 * every other value is accepted and bounded: zoom to [1e-4, 64], centre to
 * [0, 1], backing to [1, 4], sizes to at least 1.
 * Reply {"ok":{"document":[w,h],"image_origin":[x,y],"level":n,"scale":s,
 * "scroll":[x,y],"state":ViewState}}: every number finite; level 0..16 is the
 * pyramid level for sorvel_tile; a fitted state records its fit scale as
 * "zoom"; "stretch" and "analysis" come back as sent (null when unset).
 * Failures: request null "Missing string argument"; not UTF-8 "Invalid UTF-8
 * string: ..."; not JSON, duplicate key or trailing characters: the reader's
 * message with line and column (also "number overflow parsing '1e999' at
 * line 1, column 22"); not a ViewRequest, e.g. "missing field `viewport` at
 * line 1, column 52" or "invalid type: string \"2\", expected a number for
 * `backing` at line 1, column 60"; an internal fault "The image
 * operation failed unexpectedly". Free the reply with sorvel_string_free. */
SORVEL_EXPORT char *sorvel_view(const char *request);

/* Star analysis: background, noise and the median FWHM, half-flux diameter
 * and eccentricity of the image's isolated, unsaturated stars (at most
 * 20,000), sizes in full-resolution pixels. The result is kept in the
 * saved-state store under the BLAKE3 hash of the file's bytes, so the same
 * content is measured once.
 *   image       the opened image.
 *   cache_root  UTF-8 path of the store folder (created if missing).
 *   entries     row limit of the store's tables, 16..100000 (the store's
 *               size limit is 32 MiB and its age limit 180 days).
 *   cancel      cancellation flag (required); read while hashing, measuring
 *               and before storing.
 * Reply {"ok":{"cached":bool,"result":{"background","capped",
 * "eccentricity","fwhm","hfd","method","noise","rejected","stars",
 * "version"}}}: "cached" true when the store answered; "fwhm", "hfd" and
 * "eccentricity" null when no star was accepted; "rejected" counts the
 * saturated peaks and those that failed a measurement test; "capped" is true
 * when the 20,000-star limit stopped the search.
 * Checks in order: image null "No image"; cancel null "Missing cancellation
 * token"; cache_root null "Missing string argument"; not UTF-8 "Invalid
 * UTF-8 string: ...". Failures: "Cancelled" (nothing is stored); "Invalid
 * cache limits"; "The file changed while it was being read; open it again";
 * store and file-system errors with their messages; an internal fault "The
 * image operation failed unexpectedly". Free the reply with
 * sorvel_string_free. */
SORVEL_EXPORT char *sorvel_analyze(const SorvelImage *image, const char *cache_root,
                                   uint32_t entries, const SorvelCancel *cancel);

#include <stdbool.h> /* the export functions' flags; C++ ignores it */

/* The image's own samples for an export, one chunk at a time.
 *   x, y           top-left corner of the chunk in image pixels.
 *   width, height  1..1024 and 1..256 pixels, inside the image.
 *   appearance     false: red, green, blue are channels 0-2 of an RGB image,
 *                  or channel 0 three times (a colour-filter image gives its
 *                  raw mosaic); true: the colour read-out of sorvel_pixel.
 * data holds RGBA floats, rows top to bottom, as decoded: neither mapped
 * through the display range nor stretched. Alpha is the image's last channel
 * for grey+alpha and RGBA images, else 1.
 * Failures (in error, outermost message only): image null "No image";
 * "Invalid export chunk size"; "Export chunk lies outside the image"; an
 * internal fault "Export sample generation failed". Release the record with
 * sorvel_tile_free. */
SORVEL_EXPORT SorvelTileResult sorvel_export_samples(const SorvelImage *image, uint32_t x,
                                                     uint32_t y, uint32_t width,
                                                     uint32_t height, bool appearance);

/* Writes a single-precision FITS file from an export raster.
 *   raster       UTF-8 path of a file of exactly width * height * 16 bytes:
 *                four host-order floats (RGBA) per pixel, rows top to bottom.
 *   destination  UTF-8 path of the new file, taken literally (no CFITSIO
 *                extended syntax); an existing file is refused.
 *   cancel       cancellation flag (required); read before every row.
 * One plane per source channel (grey, RGB or RGBA), rows bottom to top;
 * cards EXTNAME, SOFTWARE, the image's OBJECT, FILTER, DATE-OBS, INSTRUME,
 * TELESCOP and OBSERVER, BAYERPAT (rows exchanged for an even height, true
 * of the stored rows) and LINEAR when known.
 * Checks in order: image null "No image"; raster null "Missing string
 * argument"; not UTF-8 "Invalid UTF-8 string: ..."; the same for
 * destination; cancel null "No cancellation token". Failures: "FITS export
 * does not support grayscale with alpha; choose TIFF."; "Invalid FITS
 * scratch raster"; "File DESTINATION already exists"; "Cancelled"; CFITSIO
 * and system errors with their text; an internal fault "The image operation
 * failed unexpectedly". A failed or cancelled write removes the file it
 * created. Reply {"ok":true}; free it with sorvel_string_free. */
SORVEL_EXPORT char *sorvel_write_fits(const SorvelImage *image, const char *raster,
                                      const char *destination, const SorvelCancel *cancel);

/* Writes a classic little-endian TIFF (LZW strips of 32 rows) from an
 * export raster.
 *   raster       UTF-8 path of a file of exactly width * height * 4 * bits/8
 *                bytes: four little-endian samples (RGBA) per pixel, rows top
 *                to bottom, already in their final encoding.
 *   destination  UTF-8 path of the file, created or truncated.
 *   bits         8 or 16 (unsigned integers) or 32 (floats).
 *   appearance   the raster is the displayed colour image: a colour-filter
 *                image is written as RGB without BAYERPAT.
 *   stretched    a stretch was applied (the description says LINEAR=F).
 *   cancel       cancellation flag (required); read before every strip.
 * Samples per pixel: 3 for a colour-filter image with appearance, else the
 * image's source channels (alpha as ExtraSamples). Tags: Software, the ICC
 * profile, and a description of KEY=VALUE lines (the copied header cards,
 * BAYERPAT, LINEAR).
 * Checks in order as for sorvel_write_fits. Failures: "Unsupported TIFF
 * export depth"; "Invalid TIFF scratch raster"; "This image is too large for
 * a Photoshop-compatible TIFF. Choose FITS." (raster above 3,999,999,998
 * bytes); "The TIFF destination is the export raster"; "Cancelled"; libtiff
 * and system errors with their text; an internal fault "The image operation
 * failed unexpectedly". A failed or cancelled write removes the file. Reply
 * {"ok":true}; free it with sorvel_string_free. */
SORVEL_EXPORT char *sorvel_write_tiff(const SorvelImage *image, const char *raster,
                                      const char *destination, uint32_t bits, bool appearance,
                                      bool stretched, const SorvelCancel *cancel);

#ifdef __cplusplus
}
#endif

#endif /* SORVEL_SORVEL_H */
