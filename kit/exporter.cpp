/*
 * Validates an export request, then converts the image chunk by chunk into a memory-mapped scratch
 * raster with the kernel for the effective depth, folding each chunk's statistics into totals. For
 * integer depths the totals are then checked against the range policy, and a format writer
 * produces a hidden temporary file beside the destination, which rename replaces the destination
 * with. ScratchFolder, ExportRaster and TemporaryOutput own the scratch folder, the mapping and
 * the temporary file, and their destructors clean up on every exit, including exceptions and
 * cancellation. Cancellation is checked before each chunk and around writing.
 */
#include "exporter.h"

#include "picture_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

namespace sorvel::kit {

namespace fs = std::filesystem;

// --- Formats, options, range error ------------------------------------------

std::string rawValue(ExportFormat format) {
    // The jpeg case breaks out to the return after the switch, so every path returns a name.
    switch (format) {
    case ExportFormat::tiff: return "TIFF";
    case ExportFormat::fits: return "FITS";
    case ExportFormat::png: return "PNG";
    case ExportFormat::jpeg: break;
    }
    return "JPEG";
}

// Matching is exact and case-sensitive: "TIFF" finds tiff, "tiff" finds nothing.
std::optional<ExportFormat> exportFormatFromRaw(std::string_view raw) {
    for (ExportFormat f : kAllExportFormats)
        if (rawValue(f) == raw) return f;
    return std::nullopt;
}

std::string fileExtension(ExportFormat format) {
    switch (format) {
    case ExportFormat::tiff: return "tif";
    case ExportFormat::fits: return "fits";
    case ExportFormat::png: return "png";
    case ExportFormat::jpeg: break;
    }
    return "jpg";
}

// FITS is always float32 and JPEG always 8-bit; only TIFF and PNG keep the chosen depth.
ExportDepth ExportOptions::effectiveDepth() const {
    if (format == ExportFormat::fits) return ExportDepth::float32;
    if (format == ExportFormat::jpeg) return ExportDepth::uint8;
    return depth;
}

// to_chars gives the shortest text that reads back to the same float; integral results get ".0",
// so 2 becomes "2.0" and -3 becomes "-3.0", while "1e+20" contains other characters and stays as
// it is.
std::string exportNumberText(float value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::isnan(value)) return "nan";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

namespace {

std::string rangeDescription(float low, float high, uint64_t nonfinite, uint64_t invalidAlpha) {
    return "The image contains values outside 0\u20131 or undefined samples. Integer export needs an "
           "explicit range choice. Finite color range: " +
           exportNumberText(low) + " to " + exportNumberText(high) +
           ". Undefined color samples: " + std::to_string(nonfinite) +
           ". Invalid alpha samples: " + std::to_string(invalidAlpha) + ".";
}

// The width must be finite too: with low -3e38 and high 3e38 both are finite, but high - low
// overflows to infinity and the range is rejected.
bool validRange(float low, float high) {
    return std::isfinite(low) && std::isfinite(high) && low < high && std::isfinite(high - low);
}

}  // namespace

ExportRangeError::ExportRangeError(float low, float high, uint64_t nonfinite, uint64_t invalidAlpha)
    : std::runtime_error(rangeDescription(low, high, nonfinite, invalidAlpha)),
      m_low(low),
      m_high(high),
      m_nonfinite(nonfinite),
      m_invalidAlpha(invalidAlpha) {}

// With no finite colour value at all, the totals keep minimum +inf and maximum -inf, which
// validRange rejects, so remapping is not offered.
bool ExportRangeError::canRemap() const {
    return m_nonfinite == 0 && m_invalidAlpha == 0 && validRange(m_low, m_high);
}

// --- Scratch raster -----------------------------------------------------------

ExportRaster::ExportRaster(const fs::path& path, uint64_t count) {
    // A zero-byte raster, from an empty image, is rejected with the same message as an oversized
    // one.
    if (count < 1 || count > kLimit) throw CoreError("Export exceeds the 12 GB scratch-file limit.");
    // O_EXCL fails if the name already exists; mode 0600 limits the file to its owner, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw CoreError("Could not create export scratch storage.");
    if (::ftruncate(fd, static_cast<off_t>(count)) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category());
    }
    // MAP_SHARED makes the kernels' writes reach the file, which the FITS and TIFF writers read by
    // path.
    void* p = ::mmap(nullptr, static_cast<size_t>(count), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        throw std::system_error(ENOMEM, std::generic_category());
    }
    m_pointer = static_cast<unsigned char*>(p);
    m_count = count;
    m_file = fd;
}

ExportRaster::~ExportRaster() {
    ::munmap(m_pointer, static_cast<size_t>(m_count));
    ::close(m_file);  // a close error changes nothing for a scratch file
}

void ExportRaster::release(uint64_t offset, uint64_t length) const {
    // An offset past the end does nothing; a length past the end is cut at the end.
    if (offset >= m_count) return;
    releaseMappedPages(m_pointer, static_cast<size_t>(offset),
                       static_cast<size_t>(std::min(length, m_count - offset)));
}

// --- Parameters ---------------------------------------------------------------

ExportParameters makeExportParameters(const DisplayInfo& display, const ExportOptions& options) {
    ExportParameters p;
    p.display = makeUniforms(display, options.stretch, options.linked, true);
    // A display range with fewer than two entries falls back to 0 for the low end and 1 for the
    // high end.
    const float low = display.range.size() > 0 ? display.range[0] : 0.f;
    const float high = display.range.size() > 1 ? display.range[1] : 1.f;
    p.rangeLow = low;
    // The smallest normal float as a floor keeps the kernels' division finite when high equals or
    // is below low.
    p.rangeWidth = std::max(high - low, 1.1754944e-38f);
    p.appearance = options.appearance ? 1u : 0u;
    const ExportRangePolicy& policy = options.rangePolicy;
    switch (policy.kind) {
    case ExportRangePolicy::Kind::remap:
        // The mapping is checked here, before any pixel is converted.
        if (!validRange(policy.low, policy.high)) throw CoreError("Invalid export range.");
        p.mappingLow = policy.low;
        p.mappingWidth = policy.high - policy.low;
        p.rangeMode = static_cast<uint32_t>(ExportRangeMode::remap);
        break;
    case ExportRangePolicy::Kind::clip:
        p.rangeMode = static_cast<uint32_t>(ExportRangeMode::clip);
        break;
    case ExportRangePolicy::Kind::reject:
        p.rangeMode = static_cast<uint32_t>(ExportRangeMode::reject);
        break;
    }
    return p;
}

// --- Exporter -------------------------------------------------------------------

namespace {

// Falls back step by step: the given path if it cannot be made absolute, the lexically normal
// absolute path if canonical resolution fails.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    if (ec) absolute = p;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

// The same path once links are resolved, or one file under two names (a
// hard link, or a path the resolution could not see through).
bool isSameFile(const fs::path& source, const fs::path& destination) {
    // Comparing device and inode catches hard links; if either stat fails, as for a destination
    // not yet created, the files count as different.
    if (resolved(source) == resolved(destination)) return true;
    struct stat a {}, b {};
    return ::stat(source.c_str(), &a) == 0 && ::stat(destination.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void checkNotSource(const AstroImage& image, const fs::path& destination) {
    if (isSameFile(image.sourceUrl(), destination))
        throw CoreError("Choose a different filename. Export keeps the source image unchanged.");
    // The finished file is renamed over the destination, which would replace
    // a device, pipe or socket node itself (/dev/null, as root) rather than
    // write into it. A symbolic link is replaced, never followed.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(destination, ec);
    // A missing destination, a regular file, a symbolic link or a directory passes this check.
    if (!ec && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status) &&
        !fs::is_directory(status))
        throw CoreError("Choose a different filename. The destination is not a regular file.");
}

// Removes the folder and everything in it when the export ends.
class ScratchFolder {
public:
    // create_directories throws on failure, before any raster exists.
    explicit ScratchFolder(fs::path path) : m_path(std::move(path)) { fs::create_directories(m_path); }
    ~ScratchFolder() {
        std::error_code ignored;
        // Errors are ignored because a destructor must not throw.
        fs::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Removes the file when the export ends, unless it was moved into place.
class TemporaryOutput {
public:
    explicit TemporaryOutput(fs::path path) : m_path(std::move(path)) {}
    ~TemporaryOutput() {
        // An empty path means moved() was called after the rename, so the finished file is left in
        // place.
        if (m_path.empty()) return;
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    const fs::path& path() const { return m_path; }
    void moved() { m_path.clear(); }

private:
    fs::path m_path;
};

// The core writers report a cancellation as an ordinary failure.
template <class F>
void runWriter(const Cancellation& cancellation, F&& write) {
    try {
        write();
    } catch (const CoreError&) {
        // If the failure was a cancellation, check reports that; when check returns, the writer's
        // own error is rethrown unchanged.
        cancellation.check();
        throw;
    }
}

}  // namespace

ImageExporter::ImageExporter() {
    // Every depth must resolve to a kernel at construction, so exportImage's at() lookup always
    // finds one.
    for (ExportDepth depth : kAllExportDepths) {
        ExportKernel kernel = findExportKernel(exportKernelName(depth));
        if (kernel == nullptr) throw CoreError("Missing export kernel.");
        m_pipelines[depth] = kernel;
    }
}

void ImageExporter::validate(const AstroImage& image, const fs::path& destination,
                             const ExportOptions& options) {
    checkNotSource(image, destination);
    // PNG and JPEG write only the current appearance; JPEG's depth is forced to 8-bit by
    // effectiveDepth, not checked here.
    const bool picture = options.format == ExportFormat::png || options.format == ExportFormat::jpeg;
    if (options.format == ExportFormat::png && options.depth == ExportDepth::float32)
        throw CoreError("PNG supports 8-bit or 16-bit integer export.");
    if (options.format == ExportFormat::fits && options.appearance)
        throw CoreError(
            "FITS exports original data. Choose TIFF, PNG or JPEG for the current appearance.");
    // Two source channels are grayscale with alpha, which this FITS path cannot keep.
    if (options.format == ExportFormat::fits && image.info().sourceChannels == 2)
        throw CoreError("Choose TIFF to retain grayscale alpha.");
    if (picture && !options.appearance) throw CoreError("PNG and JPEG export the current appearance.");
}

void ImageExporter::exportImage(const AstroImage& image, const fs::path& destination,
                                const ExportOptions& options, const Cancellation& cancellation,
                                const std::function<void(double)>& progress) const {
    validate(image, destination, options);
    cancellation.check();

    const ImageInfo& info = image.info();
    const ExportDepth depth = options.effectiveDepth();
    const ExportKernel kernel = m_pipelines.at(depth);
    ExportParameters parameters = makeExportParameters(info.display, options);

    // Declared in this order so that the raster is unmapped before its
    // folder goes, and the temporary output (declared later) goes first.
    ScratchFolder scratch(fs::temp_directory_path() / ("SorvelExport-" + newUuid()));
    // Four samples per pixel: a 16-bit export of 6000 columns gives 8 bytes per pixel and 48000
    // bytes per row.
    const uint64_t pixelBytes = 4 * bytesPerSample(depth);
    const uint64_t rowBytes = uint64_t{info.width} * pixelBytes;
    // Beyond the limit the product may not even fit in 64 bits.
    const uint64_t rasterBytes = info.height != 0 && rowBytes > ExportRaster::kLimit / info.height
                                     ? ExportRaster::kLimit + 1
                                     : rowBytes * info.height;
    // An oversized product arrives here as kLimit + 1 and is rejected by the constructor before
    // any file is created.
    ExportRaster raster(scratch.path() / "pixels", rasterBytes);

    ExportTotals totals;
    for (const ExportBand& band : exportBands(info.width, info.height)) {
        for (const ExportChunk& chunk : band.chunks) {
            cancellation.check();
            const TilePixels samples = image.exportSamples(chunk.x, chunk.y, chunk.width,
                                                           chunk.height, options.appearance);
            ExportStatistics statistics;
            // Kernels require pixels to equal width * height; edge chunks are narrower or shorter,
            // so it is set for each chunk.
            parameters.pixels = chunk.width * chunk.height;
            // The kernel writes the chunk's rows straight into the raster.
            kernel(samples.rgba().data(), chunk.width, chunk.height,
                   raster.pointer() + chunk.y * rowBytes + chunk.x * pixelBytes,
                   static_cast<size_t>(rowBytes), parameters, statistics);
            totals.fold(statistics);
        }
        // The band's pages are released only after all its chunks are written; bands come top to
        // bottom, as releaseMappedPages requires.
        raster.release(band.y * rowBytes, band.height * rowBytes);
        // Conversion takes 85% of the progress: a band ending at row 512 of 1024 reports 0.425.
        if (progress)
            progress(0.85 * static_cast<double>(band.y + band.height) / static_cast<double>(info.height));
    }

    // Float output keeps every value, so the range policy applies only to integer depths.
    if (depth != ExportDepth::float32) {
        const ExportRangePolicy& policy = options.rangePolicy;
        const bool undefined = totals.nonfinite > 0 || totals.invalidAlpha > 0;
        // Reject refuses undefined samples or any out-of-range value; remap refuses only undefined
        // samples; clip never refuses.
        const bool refuse = policy.kind == ExportRangePolicy::Kind::reject
                                ? undefined || totals.outOfRange > 0
                                : policy.kind == ExportRangePolicy::Kind::remap && undefined;
        if (refuse)
            throw ExportRangeError(totals.minimum, totals.maximum, totals.nonfinite, totals.invalidAlpha);
        // A remap must cover the whole finite range: a minimum of -0.2 with policy.low 0 fails.
        if (policy.kind == ExportRangePolicy::Kind::remap &&
            (totals.minimum < policy.low || totals.maximum > policy.high))
            throw CoreError("The selected mapping does not cover the image\u2019s complete range.");
    }
    cancellation.check();

    // Next to the name the user chose (a link there is replaced, not
    // followed), so that the final rename stays on one file system.
    std::error_code ignored;
    // If the absolute path cannot be formed, the empty result is replaced by the destination as
    // given.
    fs::path target = fs::absolute(destination, ignored);
    if (target.empty()) target = destination;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // A hidden name with a fresh UUID in the destination's folder keeps the final rename on one
    // file system.
    TemporaryOutput output(folder /
                           (".sorvel-export-" + newUuid() + "." + fileExtension(options.format)));
    const fs::path rasterPath = scratch.path() / "pixels";
    switch (options.format) {
    case ExportFormat::fits:
        runWriter(cancellation, [&] { image.writeFits(rasterPath, output.path(), cancellation); });
        break;
    case ExportFormat::tiff:
        runWriter(cancellation, [&] {
            image.writeTiff(rasterPath, output.path(), rawValue(depth), options.appearance,
                            options.appearance && options.stretch, cancellation);
        });
        break;
    case ExportFormat::png:
    case ExportFormat::jpeg: {
        PictureSource source;
        source.pixels = raster.pointer();
        source.mapped = true;
        source.width = info.width;
        source.height = info.height;
        source.bits = rawValue(depth);
        // Two or four source channels carry alpha.
        source.alpha = info.sourceChannels == 2 || info.sourceChannels == 4;
        source.alphaAssociated = info.alphaAssociated.value_or(false);
        source.iccProfile = info.iccProfile;
        writePicture(options.format == ExportFormat::png ? PictureFormat::png : PictureFormat::jpeg,
                     source, output.path(), cancellation);
        break;
    }
    }

    cancellation.check();
    // Checked again because the destination may have changed while the writer ran.
    checkNotSource(image, destination);
    // rename(2) replaces the destination in one step; the temporary file
    // lies in the same folder, so it never crosses file systems.
    if (::rename(output.path().c_str(), target.c_str()) != 0)
        throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
    // Clearing the path stops the destructor from removing the file now at the destination.
    output.moved();
    if (progress) progress(1.0);
}

}  // namespace sorvel::kit
