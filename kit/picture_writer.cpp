#include "picture_writer.h"

#include "export_kernels.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <iterator>
#include <memory>

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>

namespace sorvel::kit {

namespace {

const char* const kCreateFailed = "Could not create the exported image.";
const char* const kWriteFailed = "Could not finish writing the exported image.";

// Rows between cancellation polls; also the band whose mapped pages are
// handed back once written.
constexpr uint32_t kPollRows = 256;

enum class Outcome { done, createFailed, writeFailed, cancelled };

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// What the row loops read and report. Plain data only: the loops are left
// by longjmp when the encoder fails, so everything they share with their
// caller lives here and not in their own frames.
struct RowJob {
    const PictureSource* source = nullptr;
    const Cancellation* cancellation = nullptr;
    std::FILE* file = nullptr;
    const unsigned char* profile = nullptr;
    size_t profileSize = 0;
    unsigned char* rowBuffer = nullptr;  // a converted row, when one is needed
    bool started = false;                // the header is out: failures are write failures
};

size_t rowBytes(const PictureSource& s) { return size_t{s.width} * 4 * (s.bits / 8); }

// Polls the token and hands back the pages of the last band of rows.
bool beforeRow(const RowJob& job, uint32_t y) {
    if (y % kPollRows != 0) return true;
    if (job.cancellation->isCancelled()) return false;
    if (y > 0 && job.source->mapped) {
        const size_t bytes = rowBytes(*job.source);
        releaseMappedPages(job.source->pixels, size_t{y - kPollRows} * bytes, kPollRows * bytes);
    }
    return true;
}

// Straight alpha from premultiplied colour: c / a, limited to the top
// value; fully transparent pixels become black.
void unassociate(const unsigned char* in, unsigned char* out, uint32_t width, uint32_t bits) {
    if (bits == 8) {
        for (uint32_t i = 0; i < width; ++i, in += 4, out += 4) {
            const uint32_t a = in[3];
            for (int c = 0; c < 3; ++c)
                out[c] = a == 0 ? 0 : static_cast<unsigned char>(std::min<uint32_t>(255, (in[c] * 255u + a / 2) / a));
            out[3] = in[3];
        }
        return;
    }
    auto load = [](const unsigned char* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); };
    for (uint32_t i = 0; i < width; ++i, in += 8, out += 8) {
        const uint64_t a = load(in + 6);
        for (int c = 0; c < 3; ++c) {
            const uint64_t v = a == 0 ? 0 : std::min<uint64_t>(65535, (load(in + 2 * c) * 65535ull + a / 2) / a);
            out[2 * c] = static_cast<unsigned char>(v);
            out[2 * c + 1] = static_cast<unsigned char>(v >> 8);
        }
        out[6] = in[6];
        out[7] = in[7];
    }
}

// Straight alpha over black: c x a, rounded; the fourth byte is ignored.
void flattenStraight(const unsigned char* in, unsigned char* out, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i, in += 4, out += 4) {
        const uint32_t a = in[3];
        for (int c = 0; c < 3; ++c) out[c] = static_cast<unsigned char>((in[c] * a + 127) / 255);
        out[3] = 255;
    }
}

// --- PNG ------------------------------------------------------------------

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// Fast deflate and one fixed filter. The exported pictures are large and
// noisy; measured on a star field of 61 megapixels, zlib's default level
// wrote a file 4 % smaller in five times the time. The low
// bytes of 16-bit samples are noise that no predictor guesses, and leaving
// them unfiltered kept the files smallest; 8-bit rows gain from Sub.
constexpr int kPngLevel = 1;

// libpng leaves this frame by longjmp on an error: no object with a
// destructor lives here, and nothing local is read after the jump.
Outcome writePngRows(png_structp png, png_infop info, RowJob* job) {
    if (setjmp(png_jmpbuf(png))) return job->started ? Outcome::writeFailed : Outcome::createFailed;
    const PictureSource& s = *job->source;
    png_init_io(png, job->file);
    png_set_benign_errors(png, 1);
    png_set_compression_level(png, kPngLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, s.bits == 16 ? PNG_FILTER_NONE : PNG_FILTER_SUB);
    png_set_compression_buffer_size(png, 1 << 20);
    png_set_IHDR(png, info, s.width, s.height, static_cast<int>(s.bits),
                 s.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, job->profile,
                 static_cast<png_uint_32>(job->profileSize));
    png_write_info(png, info);
    job->started = true;
    // The raster's 16-bit samples are little-endian; PNG's are big-endian.
    if (s.bits == 16) png_set_swap(png);
    // Without alpha the raster's fourth sample is a filler to drop.
    if (!s.alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
    const size_t bytes = rowBytes(s);
    for (uint32_t y = 0; y < s.height; ++y) {
        if (!beforeRow(*job, y)) return Outcome::cancelled;
        const unsigned char* row = s.pixels + size_t{y} * bytes;
        if (job->rowBuffer != nullptr) {
            unassociate(row, job->rowBuffer, s.width, s.bits);
            row = job->rowBuffer;
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return Outcome::done;
}

struct PngHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngHandles() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

Outcome writePng(RowJob& job) {
    const PictureSource& s = *job.source;
    if (s.bits != 8 && s.bits != 16) return Outcome::createFailed;
    std::vector<unsigned char> rowBuffer;
    if (s.alpha && s.alphaAssociated) {
        rowBuffer.resize(rowBytes(s));
        job.rowBuffer = rowBuffer.data();
    }
    PngHandles h;
    h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (h.png == nullptr) return Outcome::createFailed;
    h.info = png_create_info_struct(h.png);
    if (h.info == nullptr) return Outcome::createFailed;
    return writePngRows(h.png, h.info, &job);
}

// --- JPEG -----------------------------------------------------------------

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1);
}
void jpegMessage(j_common_ptr) {}

constexpr int kJpegQuality = 90;

// As writePngRows: left by longjmp on an error.
Outcome writeJpegRows(jpeg_compress_struct* cinfo, JpegFailure* failure, RowJob* job) {
    if (setjmp(failure->jump)) return job->started ? Outcome::writeFailed : Outcome::createFailed;
    const PictureSource& s = *job->source;
    jpeg_create_compress(cinfo);
    jpeg_stdio_dest(cinfo, job->file);
    cinfo->image_width = s.width;
    cinfo->image_height = s.height;
    // libjpeg-turbo reads the raster's four-byte pixels and ignores the
    // fourth, so opaque rows need no copy.
    cinfo->input_components = 4;
    cinfo->in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, kJpegQuality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    jpeg_write_icc_profile(cinfo, job->profile, static_cast<unsigned int>(job->profileSize));
    job->started = true;
    const size_t bytes = rowBytes(s);
    for (uint32_t y = 0; y < s.height; ++y) {
        if (!beforeRow(*job, y)) return Outcome::cancelled;
        const unsigned char* row = s.pixels + size_t{y} * bytes;
        if (job->rowBuffer != nullptr) {
            flattenStraight(row, job->rowBuffer, s.width);
            row = job->rowBuffer;
        }
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
        jpeg_write_scanlines(cinfo, rows, 1);
    }
    jpeg_finish_compress(cinfo);
    return Outcome::done;
}

struct JpegHandles {
    jpeg_compress_struct cinfo{};
    JpegFailure failure{};
    ~JpegHandles() { jpeg_destroy_compress(&cinfo); }  // safe on a failed creation
};

Outcome writeJpeg(RowJob& job) {
    const PictureSource& s = *job.source;
    if (s.bits != 8) return Outcome::createFailed;
    // Premultiplied colour is already the picture over black.
    std::vector<unsigned char> rowBuffer;
    if (s.alpha && !s.alphaAssociated) {
        rowBuffer.resize(rowBytes(s));
        job.rowBuffer = rowBuffer.data();
    }
    auto h = std::make_unique<JpegHandles>();
    h->cinfo.err = jpeg_std_error(&h->failure.manager);
    h->failure.manager.error_exit = jpegErrorExit;
    h->failure.manager.output_message = jpegMessage;
    return writeJpegRows(&h->cinfo, &h->failure, &job);
}

// --- Profiles ---------------------------------------------------------------

const std::vector<unsigned char>& srgbProfile() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> out;
        cmsHPROFILE p = cmsCreate_sRGBProfile();
        if (p == nullptr) return out;
        cmsUInt32Number size = 0;
        if (cmsSaveProfileToMem(p, nullptr, &size) && size > 0) {
            out.resize(size);
            if (!cmsSaveProfileToMem(p, out.data(), &size)) out.clear();
        }
        cmsCloseProfile(p);
        // The library stamps the profile with the moment it was made (the
        // header's date, bytes 24-35); a fixed date keeps exports of the same
        // choices byte-identical from run to run and from window to command
        // line. The profile ID is left unset, so no checksum covers the date.
        if (out.size() >= 128) {
            constexpr unsigned char kCreated[12] = {0x07, 0xD0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2000-01-01
            std::copy(std::begin(kCreated), std::end(kCreated), out.begin() + 24);
        }
        return out;
    }();
    return bytes;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0, padding = 0;
    size_t symbols = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        ++symbols;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || padding > 0) return std::nullopt;  // data after padding
        accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    if (symbols % 4 != 0 || padding > 2 || accumulator != 0) return std::nullopt;
    return out;
}

std::vector<unsigned char> pictureProfile(const std::optional<std::string>& iccBase64) {
    if (iccBase64) {
        if (auto bytes = decodeBase64(*iccBase64); bytes && !bytes->empty()) {
            cmsHPROFILE p = cmsOpenProfileFromMem(bytes->data(), static_cast<cmsUInt32Number>(bytes->size()));
            if (p != nullptr) {
                const bool rgb = cmsGetColorSpace(p) == cmsSigRgbData;
                cmsCloseProfile(p);
                if (rgb) return std::move(*bytes);
            }
        }
    }
    return srgbProfile();
}

void writePicture(PictureFormat format, const PictureSource& source, const std::filesystem::path& path,
                  const Cancellation& cancellation) {
    const std::vector<unsigned char> profile = pictureProfile(source.iccProfile);
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) throw CoreError(kCreateFailed);
    RowJob job;
    job.source = &source;
    job.cancellation = &cancellation;
    job.file = file.get();
    job.profile = profile.data();
    job.profileSize = profile.size();
    const Outcome outcome = format == PictureFormat::png ? writePng(job) : writeJpeg(job);
    switch (outcome) {
    case Outcome::cancelled: throw Cancelled();
    case Outcome::createFailed: throw CoreError(kCreateFailed);
    case Outcome::writeFailed: throw CoreError(kWriteFailed);
    case Outcome::done: break;
    }
    // Buffered bytes reach the file only here; a full disk shows now.
    const bool flushed = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
    if (std::fclose(file.release()) != 0 || !flushed) throw CoreError(kWriteFailed);
}

}  // namespace sorvel::kit
