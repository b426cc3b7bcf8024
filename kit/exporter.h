// The image exporter: writes an opened image to a new TIFF, FITS, PNG or
// JPEG file, as its original data or with the display's appearance, at 8,
// 16 or 32-bit float depth. Streams in chunks of at most 1024 x 256 pixels
// through a memory-mapped scratch raster (at most 12 GB), and replaces the
// destination only once the output is complete.
// Thread-safety: an ImageExporter holds no mutable state; each export runs
// on its caller's thread (its kernels use the oneTBB workers). Value types
// are plain values.
#pragma once

#include "core.h"
#include "export_kernels.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvel::kit {

enum class ExportFormat { tiff, fits, png, jpeg };

inline constexpr ExportFormat kAllExportFormats[] = {ExportFormat::tiff, ExportFormat::fits,
                                                     ExportFormat::png, ExportFormat::jpeg};

// "TIFF", "FITS", "PNG", "JPEG".
std::string rawValue(ExportFormat format);
std::optional<ExportFormat> exportFormatFromRaw(std::string_view raw);
// "tif", "fits", "png", "jpg".
std::string fileExtension(ExportFormat format);

// How an integer export treats colour values outside [0, 1]: refuse
// (reject), limit them (clip), or map [low, high] onto [0, 1] (remap).
struct ExportRangePolicy {
    enum class Kind { remap, reject, clip };
    Kind kind = Kind::reject;
    float low = 0.f, high = 1.f;  // remap only

    static ExportRangePolicy remap(float low, float high) { return {Kind::remap, low, high}; }
    static ExportRangePolicy reject() { return {Kind::reject, 0.f, 1.f}; }
    static ExportRangePolicy clip() { return {Kind::clip, 0.f, 1.f}; }
    bool operator==(const ExportRangePolicy&) const = default;
};

struct ExportOptions {
    ExportFormat format = ExportFormat::tiff;
    ExportDepth depth = ExportDepth::uint16;
    bool appearance = false;  // false: the original data
    bool stretch = false;     // with appearance, also apply the stretch
    bool linked = false;      // use the linked stretch set
    ExportRangePolicy rangePolicy = ExportRangePolicy::reject();

    // FITS always writes float32, JPEG always uint8; TIFF and PNG `depth`.
    ExportDepth effectiveDepth() const;
    bool operator==(const ExportOptions&) const = default;
};

// The refusal of an integer export of data outside [0, 1], with the
// numbers that let the user choose a range. what() is the description.
class ExportRangeError : public std::runtime_error {
public:
    ExportRangeError(float low, float high, uint64_t nonfinite, uint64_t invalidAlpha);

    float low() const { return m_low; }    // smallest finite colour value
    float high() const { return m_high; }  // largest finite colour value
    uint64_t nonfinite() const { return m_nonfinite; }
    uint64_t invalidAlpha() const { return m_invalidAlpha; }
    // Whether remap(low, high) would be accepted.
    bool canRemap() const;
    std::string description() const { return what(); }

private:
    float m_low, m_high;
    uint64_t m_nonfinite, m_invalidAlpha;
};

// A float in its shortest round-trip decimal form; whole numbers keep one
// decimal zero ("2.0"), infinities read inf and -inf.
std::string exportNumberText(float value);

// The scratch raster: a file of `count` bytes mapped shared, readable and
// writable, unmapped and closed on destruction. The file itself is the
// caller's to remove.
class ExportRaster {
public:
    // Throws CoreError "Export exceeds the 12 GB scratch-file limit." unless
    // 1 <= count <= 12,000,000,000 (decimal gigabytes), "Could not create
    // export scratch storage." when the file cannot be created,
    // std::system_error when it cannot be sized, and std::system_error
    // with ENOMEM when it cannot be mapped.
    ExportRaster(const std::filesystem::path& path, uint64_t count);
    ~ExportRaster();
    ExportRaster(const ExportRaster&) = delete;
    ExportRaster& operator=(const ExportRaster&) = delete;

    unsigned char* pointer() const { return m_pointer; }
    uint64_t count() const { return m_count; }
    int file() const { return m_file; }
    // See releaseMappedPages.
    void release(uint64_t offset, uint64_t length) const;

    static constexpr uint64_t kLimit = 12'000'000'000;

private:
    unsigned char* m_pointer = nullptr;
    uint64_t m_count = 0;
    int m_file = -1;
};

// The kernels' parameter block for an image's display and the options
// (pixels 0). Throws CoreError "Invalid export range." for a remap whose
// bounds are not finite, not increasing, or span a non-finite width.
ExportParameters makeExportParameters(const DisplayInfo& display, const ExportOptions& options);

class ImageExporter {
public:
    // Looks up the kernel of each depth; throws CoreError "Missing export
    // kernel." when one is absent.
    ImageExporter();

    // The checks made before any work, in this order: destination is the
    // source (symbolic links resolved, or the same device and inode), PNG
    // at float depth, FITS with appearance, FITS of grey with alpha, PNG or
    // JPEG of original data. Throws CoreError.
    static void validate(const AstroImage& image, const std::filesystem::path& destination,
                         const ExportOptions& options);

    // Runs the whole export on the calling thread. `progress` (may be
    // empty) is called on this thread with increasing values up to 1:
    // 0.85 x rows sampled / height after each band of 256 rows, then 1.
    // Throws CoreError, ExportRangeError, Cancelled, std::system_error
    // (file system), std::filesystem::filesystem_error (scratch folder)
    // and the core writers' errors. On any failure the destination is
    // untouched and no temporary file or scratch folder is left behind.
    void exportImage(const AstroImage& image, const std::filesystem::path& destination,
                     const ExportOptions& options, const Cancellation& cancellation,
                     const std::function<void(double)>& progress) const;

private:
    std::map<ExportDepth, ExportKernel> m_pipelines;
};

}  // namespace sorvel::kit
