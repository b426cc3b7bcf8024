#include "export.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "file.h"
#include "fits_file.h"
#include "image.h"
#include "parallel.h"
#include "tiff_file.h"

namespace sorvel::exporter {
namespace {

constexpr const char* kSoftware = "Sorvel Viewer";
// Below this many pixels a chunk is filled on the calling thread: handing
// rows to the pool costs more than it saves.
constexpr std::uint64_t kParallelPixels = 65'536;

// The client's finished raster, mapped read-only.
struct Raster {
    Fd fd;
    Mapping mapping;
};

// Opens `path` and checks its size; the caller maps it once any further
// limits on that size have passed.
Result<Fd> open_raster(const std::string& path, std::uint64_t expected_bytes, const char* invalid) {
    auto fd = open_read(path);
    if (!fd) return std::move(fd).error().wrap("Cannot open the export raster");
    SORVEL_TRY(struct stat st, stat_fd(*fd));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected_bytes) return Error(invalid);
    return std::move(*fd);
}

Result<Raster> map_raster(Fd fd, std::uint64_t bytes) {
    SORVEL_TRY(Mapping m, Mapping::map(fd, static_cast<std::size_t>(bytes), false));
    return Raster{std::move(fd), std::move(m)};
}

// A destination this writer created, removed again unless the write
// completes: a failed or cancelled export leaves nothing behind. Declared
// before the library handle writing the file, so the handle is closed first.
class PartialFile {
public:
    explicit PartialFile(std::string path) : path_(std::move(path)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// The copied cards present in the image's header, in the fixed order.
std::vector<std::pair<const char*, const std::string*>> copied_cards(const ImageInfo& info) {
    std::vector<std::pair<const char*, const std::string*>> out;
    for (const char* key : kCopiedCards)
        if (const std::string* value = info.metadata.find(key)) out.emplace_back(key, value);
    return out;
}

// ---- FITS -----------------------------------------------------------------

// The pattern as the FITS rows store it. The file's first row is the
// raster's last; for an even height that row sits at an odd raster row, so
// the 2x2 cell's rows trade places. An odd height keeps the parity.
std::string stored_pattern(const std::string& raster_pattern, std::uint32_t height) {
    if (height % 2 != 0 || raster_pattern.size() != 4) return raster_pattern;
    return raster_pattern.substr(2, 2) + raster_pattern.substr(0, 2);
}

// ---- TIFF -----------------------------------------------------------------

// Key=value lines that capture programs put in the description, read back
// as header fields by TIFF readers (ours included).
std::string description(const ImageInfo& info, bool appearance, bool stretched) {
    std::string text;
    for (const auto& [key, value] : copied_cards(info)) {
        std::string line = *value;
        std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        text += std::string(key) + "=" + line + "\n";
    }
    // The raster rows run top to bottom like the displayed image, so the
    // displayed pattern is the stored one.
    if (!appearance && info.metadata.bayer)
        text += "BAYERPAT=" + *info.metadata.bayer + "\nXBAYROFF=0\nYBAYROFF=0\n";
    if (stretched) text += "LINEAR=F\n";
    else if (info.metadata.linear_hint) text += *info.metadata.linear_hint ? "LINEAR=T\n" : "LINEAR=F\n";
    return text;
}

}  // namespace

Result<tiles::Tile> samples(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                            std::uint32_t height, bool appearance) {
    if (width < 1 || width > kMaxChunkWidth || height < 1 || height > kMaxChunkHeight)
        return Error("Invalid export chunk size");
    const ImageInfo& info = image.info();
    if (std::uint64_t{x} + width > info.width || std::uint64_t{y} + height > info.height)
        return Error("Export chunk lies outside the image");

    tiles::Tile chunk;
    chunk.width = width;
    chunk.height = height;
    chunk.pixels.resize(std::size_t{width} * height * 4);
    const std::uint32_t channels = info.source_channels;
    const bool has_alpha = channels == 2 || channels == 4;
    auto fill = [&](std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t r = begin; r < end; ++r) {
            float* out = chunk.pixels.data() + std::size_t{r} * width * 4;
            const std::uint32_t py = y + r;
            for (std::uint32_t i = 0; i < width; ++i, out += 4) {
                const std::uint32_t px = x + i;
                if (appearance) {
                    const auto c = image.rgb(px, py);
                    out[0] = c[0], out[1] = c[1], out[2] = c[2];
                } else if (channels >= 3) {
                    out[0] = image.raw(px, py, 0), out[1] = image.raw(px, py, 1), out[2] = image.raw(px, py, 2);
                } else {
                    out[0] = out[1] = out[2] = image.raw(px, py, 0);
                }
                out[3] = has_alpha ? image.raw(px, py, channels - 1) : 1.f;
            }
        }
    };
    if (std::uint64_t{width} * height < kParallelPixels) fill(0, height);
    else parallel::for_rows(height, 16, fill);
    // Exports walk bands of rows left to right; the chunk that ends a band
    // lets that band's pages go, so a whole-image export does not keep the
    // image resident (a left-over page is read back from the file).
    if (std::uint64_t{x} + width == info.width) image.release_rows(y, y + height);
    return chunk;
}

Status write_fits(const Image& image, const std::string& raster, const std::string& destination,
                  const CancelFlag& flag) {
    const ImageInfo& info = image.info();
    if (info.source_channels == 2) return Error("FITS export does not support grayscale with alpha; choose TIFF.");
    const std::uint32_t width = info.width, height = info.height;
    const std::uint64_t bytes = std::uint64_t{width} * height * 4 * sizeof(float);
    SORVEL_TRY(Fd fd, open_raster(raster, bytes, "Invalid FITS scratch raster"));
    SORVEL_TRY(Raster pixels, map_raster(std::move(fd), bytes));

    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) return Error("File " + destination + " already exists");
    // Named literally: CFITSIO's extended file-name syntax ("!name",
    // "name[1]", "mem://") must not apply to a destination the user typed.
    fitsfile* raw = nullptr;
    int status = 0;
    if (fits_create_diskfile(&raw, destination.c_str(), &status)) {
        if (raw) FitsCloser{}(raw);
        return fits_error(status).wrap("Cannot create the FITS file");
    }
    PartialFile partial(destination);
    FitsFile f(raw);

    const std::uint32_t planes = info.source_channels;  // 1, 3 or 4
    long axes[3] = {static_cast<long>(width), static_cast<long>(height), static_cast<long>(planes)};
    if (fits_create_img(f.get(), FLOAT_IMG, planes == 1 ? 2 : 3, axes, &status))
        return fits_error(status).wrap("Cannot create the FITS image");

    // CFITSIO skips every call once status is set; the first failure stands.
    auto card = [&](const char* key, const std::string& value) {
        fits_write_key_str(f.get(), key, value.c_str(), nullptr, &status);
    };
    card("EXTNAME", "_PRIMARY");
    card("SOFTWARE", kSoftware);
    for (const auto& [key, value] : copied_cards(info)) card(key, *value);
    if (info.metadata.bayer) card("BAYERPAT", stored_pattern(*info.metadata.bayer, height));
    if (info.metadata.linear_hint) card("LINEAR", *info.metadata.linear_hint ? "T" : "F");
    if (status) return fits_error(status).wrap("Cannot write the FITS header");

    // FITS row i is the i-th row from the bottom of the picture.
    const auto* source = reinterpret_cast<const float*>(pixels.mapping.data());
    std::vector<float> row(width);
    for (std::uint32_t c = 0; c < planes; ++c) {
        for (std::uint32_t i = 0; i < height; ++i) {
            if (is_cancelled(flag)) return cancelled();
            const float* in = source + std::size_t{height - 1 - i} * width * 4 + c;
            for (std::uint32_t px = 0; px < width; ++px) row[px] = in[std::size_t{px} * 4];
            const LONGLONG first = (static_cast<LONGLONG>(c) * height + i) * width + 1;
            if (fits_write_img(f.get(), TFLOAT, first, static_cast<LONGLONG>(width), row.data(), &status))
                return fits_error(status).wrap("Cannot write the FITS pixels");
            // The raster may be as large as the scratch limit: rows already
            // written leave the resident set (later planes read them back).
            pixels.mapping.release(std::size_t{height - 1 - i} * width * 4 * sizeof(float),
                                   std::size_t{width} * 4 * sizeof(float));
        }
    }

    if (fits_close_file(f.release(), &status)) return fits_error(status).wrap("Cannot finish the FITS file");
    partial.keep();
    return ok();
}

Status write_tiff(const Image& image, const std::string& raster, const std::string& destination,
                  std::uint32_t bits, bool appearance, bool stretched, const CancelFlag& flag) {
    if (bits != 8 && bits != 16 && bits != 32) return Error("Unsupported TIFF export depth");
    const ImageInfo& info = image.info();
    const std::uint32_t width = info.width, height = info.height;
    const std::size_t sample_bytes = bits / 8;
    const std::uint64_t bytes = std::uint64_t{width} * height * 4 * sample_bytes;
    SORVEL_TRY(Fd fd, open_raster(raster, bytes, "Invalid TIFF scratch raster"));
    if (bytes > kMaxTiffRasterBytes)
        return Error("This image is too large for a Photoshop-compatible TIFF. Choose FITS.");
    SORVEL_TRY(struct stat raster_st, stat_fd(fd));
    SORVEL_TRY(Raster pixels, map_raster(std::move(fd), bytes));

    const auto spp =
        static_cast<std::uint16_t>(appearance && info.metadata.bayer ? 3 : info.source_channels);
    const auto& icc = info.icc_profile;
    const std::string text = description(info, appearance, stretched);

    int raw_fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (raw_fd < 0) return last_system_error().wrap("Cannot create the TIFF file");
    Fd out(raw_fd);
    // Truncating the raster itself would take the mapped pages away from
    // under the copy below.
    SORVEL_TRY(struct stat dest_st, stat_fd(out));
    if (dest_st.st_dev == raster_st.st_dev && dest_st.st_ino == raster_st.st_ino)
        return Error("The TIFF destination is the export raster");
    PartialFile partial(destination);
    if (::ftruncate(out.get(), 0) != 0) return last_system_error().wrap("Cannot create the TIFF file");
    SORVEL_TRY(TiffFile file, TiffFile::create(std::move(out), destination));
    TIFF* t = file.get();

    bool set = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
               TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp) &&
               TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(bits)) &&
               TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
               TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp < 3 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
               TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
               TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
               TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kTiffStripRows) &&
               TIFFSetField(t, TIFFTAG_SOFTWARE, kSoftware);
    if (set && icc)
        set = TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc->size()), icc->data());
    if (set && (spp == 2 || spp == 4)) {
        const std::uint16_t extra = info.alpha_associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        set = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t{1}, &extra);
    }
    if (set) set = TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, text.c_str());
    if (!set) return file.failure("Cannot write the TIFF header");

    // Each pixel takes its first spp scratch samples, except grey with
    // alpha, which takes grey (sample 0) and alpha (sample 3).
    const std::size_t in_pixel = 4 * sample_bytes;
    const std::size_t out_pixel = spp * sample_bytes;
    const std::size_t row_bytes = std::size_t{width} * out_pixel;
    const auto* source = reinterpret_cast<const unsigned char*>(pixels.mapping.data());
    std::vector<unsigned char> strip(row_bytes * std::min(kTiffStripRows, height));
    const std::uint32_t strips = (height + kTiffStripRows - 1) / kTiffStripRows;
    for (std::uint32_t k = 0; k < strips; ++k) {
        if (is_cancelled(flag)) return cancelled();
        const std::uint32_t first = k * kTiffStripRows;
        const std::uint32_t rows = std::min(kTiffStripRows, height - first);
        const unsigned char* in = source + std::size_t{first} * width * in_pixel;
        unsigned char* dst = strip.data();
        const std::size_t count = std::size_t{rows} * width;
        if (spp == 4) {
            std::memcpy(dst, in, count * in_pixel);
        } else {
            for (std::size_t p = 0; p < count; ++p, in += in_pixel, dst += out_pixel) {
                std::memcpy(dst, in, (spp == 2 ? 1 : spp) * sample_bytes);
                if (spp == 2) std::memcpy(dst + sample_bytes, in + 3 * sample_bytes, sample_bytes);
            }
        }
        const std::size_t strip_bytes = std::size_t{rows} * row_bytes;
        if constexpr (std::endian::native == std::endian::big) {
            // The raster is little-endian; libtiff expects host order and
            // swaps for the little-endian file itself.
            for (std::size_t at = 0; at < strip_bytes; at += sample_bytes)
                std::reverse(strip.begin() + static_cast<std::ptrdiff_t>(at),
                             strip.begin() + static_cast<std::ptrdiff_t>(at + sample_bytes));
        }
        if (TIFFWriteEncodedStrip(t, k, strip.data(), static_cast<tmsize_t>(strip_bytes)) < 0)
            return file.failure("Cannot write the TIFF pixels");
        // Strips already written leave the resident set.
        pixels.mapping.release(std::size_t{first} * width * in_pixel, std::size_t{rows} * width * in_pixel);
    }
    if (!TIFFWriteDirectory(t)) return file.failure("Cannot write the TIFF directory");
    file.close();
    if (file.failed()) return file.failure("Cannot finish the TIFF file");
    partial.keep();
    return ok();
}

}  // namespace sorvel::exporter
