#include "image.h"

#include <blake3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace sorvel {

Result<ImageInfo> ImageInfo::create(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t source_channels, std::string format,
                                    std::string sample_type) {
    if (width == 0 || height == 0) return Error("The image has empty dimensions");
    if (source_channels < 1 || source_channels > 4)
        return Error("Only monochrome and RGB images (with optional alpha) are supported");
    if (std::uint64_t{width} * height > kMaxPixels)
        return Error("Image exceeds the one-billion-pixel display limit");
    ImageInfo info;
    info.width = width;
    info.height = height;
    info.source_channels = source_channels;
    info.channels = source_channels <= 2 ? 1 : 3;
    info.format = std::move(format);
    info.sample_type = std::move(sample_type);
    return info;
}

namespace {

// Standard alphabet with "=" padding.
std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace

void to_json(nlohmann::json& out, const ImageInfo& info) {
    out = nlohmann::json::object();
    out["alpha_associated"] = info.alpha_associated;
    out["channels"] = info.channels;
    out["compression"] = info.compression;
    out["display"] = info.display;
    out["file_bytes"] = info.file_bytes;
    out["format"] = info.format;
    out["hash"] = info.hash;
    out["height"] = info.height;
    out["icc_profile"] = info.icc_profile ? nlohmann::json(base64(*info.icc_profile)) : nlohmann::json();
    out["metadata"] = info.metadata;
    out["sample_type"] = info.sample_type;
    out["source_channels"] = info.source_channels;
    out["warnings"] = info.warnings;
    out["width"] = info.width;
}

namespace {

struct KindInfo {
    const char* name;
    SampleKind kind;
    unsigned size;
};
constexpr KindInfo kKinds[] = {
    {"UInt8", SampleKind::UInt8, 1},     {"UInt16", SampleKind::UInt16, 2},
    {"UInt32", SampleKind::UInt32, 4},   {"UInt64", SampleKind::UInt64, 8},
    {"Float32", SampleKind::Float32, 4}, {"Float64", SampleKind::Float64, 8},
};

float convert(SampleKind kind, std::uint64_t bits) {
    switch (kind) {
        case SampleKind::UInt8: return static_cast<float>(bits) / 255.f;
        case SampleKind::UInt16: return static_cast<float>(bits) / 65535.f;
        // Fixed-point fractions: v * 2^-32 and v * 2^-64, so the largest
        // value rounds to 1.0 in single precision.
        case SampleKind::UInt32: return static_cast<float>(std::ldexp(static_cast<double>(bits), -32));
        case SampleKind::UInt64: return std::ldexp(static_cast<float>(bits), -64);
        case SampleKind::Float32: return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        case SampleKind::Float64: return static_cast<float>(std::bit_cast<double>(bits));
    }
    return 0.f;
}

}  // namespace

Image::~Image() = default;

void Image::release_rows(std::uint32_t first, std::uint32_t end) const {
    end = std::min(end, info_.height);
    if (first >= end || shuffle_ != 0) return;  // shuffled bytes have no row order
    const std::size_t width = info_.width;
    const std::size_t channels = info_.source_channels;
    const std::size_t sample = native_ ? sample_size_ : sizeof(float);
    if (native_ && planar_) {
        const std::size_t row = width * sample, plane = row * info_.height;
        for (std::size_t c = 0; c < channels; ++c)
            mapping_.release(c * plane + first * row, (end - first) * row);
    } else {
        const std::size_t row = width * channels * sample;
        mapping_.release(first * row, (end - first) * row);
    }
}

Result<std::unique_ptr<Image>> Image::native(ImageInfo info, Mapping region, Fd file,
                                             bool little_endian, bool planar,
                                             unsigned shuffle_item_size) {
    const KindInfo* kind = nullptr;
    for (const auto& k : kKinds)
        if (info.sample_type == k.name) kind = &k;
    if (!kind) return Error("Unsupported native sample type");
    std::uint64_t expect = std::uint64_t{kind->size} * info.width * info.height * info.source_channels;
    if (region.size() != expect) return Error("Image block size does not match geometry");

    std::unique_ptr<Image> image(new Image());
    image->info_ = std::move(info);
    image->mapping_ = std::move(region);
    image->file_ = std::move(file);
    image->native_ = true;
    image->kind_ = kind->kind;
    image->sample_size_ = kind->size;
    image->little_endian_ = little_endian;
    image->planar_ = planar;
    image->shuffle_ = shuffle_item_size >= 2 ? shuffle_item_size : 0;
    if (image->shuffle_) image->shuffle_stride_ = image->mapping_.size() / image->shuffle_;
    return image;
}

float Image::raw(std::uint32_t x, std::uint32_t y, std::uint32_t c) const {
    const auto& in = info_;
    SORVEL_CHECK(x < in.width && y < in.height && c < in.source_channels);
    const std::uint64_t pixel = std::uint64_t{y} * in.width + x;
    if (!native_) return raster_[pixel * in.source_channels + c];

    const std::uint64_t index =
        planar_ ? pixel + std::uint64_t{c} * in.width * in.height : pixel * in.source_channels + c;
    const std::uint64_t g = index * sample_size_;
    const std::byte* base = mapping_.data();
    const std::size_t len = mapping_.size();
    std::uint8_t bytes[8];
    if (shuffle_) {
        for (unsigned i = 0; i < sample_size_; ++i) {
            const std::uint64_t at = (g + i) / shuffle_ + shuffle_stride_ * ((g + i) % shuffle_);
            SORVEL_CHECK(at < len);
            bytes[i] = static_cast<std::uint8_t>(base[at]);
        }
    } else {
        SORVEL_CHECK(g + sample_size_ <= len);
        std::memcpy(bytes, base + g, sample_size_);
    }
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < sample_size_; ++i) {
        const unsigned shift = little_endian_ ? 8 * i : 8 * (sample_size_ - 1 - i);
        bits |= std::uint64_t{bytes[i]} << shift;
    }
    return convert(kind_, bits);
}

std::array<float, 3> Image::rgb(std::uint32_t x, std::uint32_t y) const {
    const auto& in = info_;
    if (in.source_channels >= 3) return {raw(x, y, 0), raw(x, y, 1), raw(x, y, 2)};
    const auto& bayer = in.metadata.bayer;
    const float centre = raw(x, y, 0);
    if (!bayer || bayer->size() != 4) return {centre, centre, centre};

    // 0 red, 1 green, 2 blue for each site of the 2x2 cell.
    auto colour_at = [&](std::uint32_t px, std::uint32_t py) {
        char letter = (*bayer)[(py % 2) * 2 + (px % 2)];
        return letter == 'R' ? 0 : letter == 'B' ? 2 : 1;
    };
    float sum[3] = {0, 0, 0};
    float weight[3] = {0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const std::int64_t px = std::int64_t{x} + dx, py = std::int64_t{y} + dy;
            if (px < 0 || py < 0 || px >= in.width || py >= in.height) continue;
            const float w = (dx == 0 && dy == 0) ? 4.f : (dx == 0 || dy == 0) ? 2.f : 1.f;
            const auto ux = static_cast<std::uint32_t>(px), uy = static_cast<std::uint32_t>(py);
            const int c = colour_at(ux, uy);
            sum[c] += raw(ux, uy, 0) * w;
            weight[c] += w;
        }
    }
    const int own = colour_at(x, y);
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c) {
        if (c == own) out[c] = centre;
        else out[c] = weight[c] > 0 ? sum[c] / weight[c] : centre;
    }
    return out;
}

Result<std::string> Image::content_hash(const CancelFlag& flag) const {
    if (is_cancelled(flag)) return cancelled();
    if (!info_.hash.empty()) return info_.hash;
    if (!source_) return Error("Image has no source identity");
    if (is_cancelled(flag)) return cancelled();
    if (auto cached = source_->hash->get()) return *cached;

    SORVEL_TRY(Fd fd, open_read(source_->path));
    SORVEL_TRY(struct stat before, stat_fd(fd));
    SORVEL_TRY_STATUS(source_->verify_metadata(before));

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::byte> buffer(kBlock);
    for (;;) {
        if (is_cancelled(flag)) return cancelled();
        SORVEL_TRY(std::size_t n, read_full(fd, buffer));
        if (n == 0) break;
        blake3_hasher_update(&hasher, buffer.data(), n);
        if (n < kBlock) break;
    }
    SORVEL_TRY(struct stat after, stat_fd(fd));
    SORVEL_TRY_STATUS(source_->verify_metadata(after));
    SORVEL_TRY_STATUS(source_->verify());
    if (is_cancelled(flag)) return cancelled();

    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (std::uint8_t b : digest) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return source_->hash->set_if_empty(std::move(hex));
}

Result<RasterWriter> RasterWriter::create(ImageInfo info, const std::string& scratch_dir) {
    SORVEL_TRY_STATUS(create_directories(scratch_dir));
    const std::uint64_t n =
        std::uint64_t{info.width} * info.height * info.source_channels * sizeof(float);
    if (n > kMaxScratchBytes) return Error("Decoded image exceeds the 12 GB scratch-file limit");
    SORVEL_TRY(Fd fd, anonymous_file(scratch_dir));
    if (::ftruncate(fd.get(), static_cast<off_t>(n)) != 0) return last_system_error();
    SORVEL_TRY(Mapping mapping, Mapping::map(fd, n, true));
    RasterWriter w;
    w.info_ = std::move(info);
    w.file_ = std::move(fd);
    w.pixels_ = {reinterpret_cast<float*>(mapping.data()), n / sizeof(float)};
    w.mapping_ = std::move(mapping);
    return w;
}

void RasterWriter::prepare_rows(std::uint32_t first, std::uint32_t count) const {
    const std::size_t row_bytes = std::size_t{info_.width} * info_.source_channels * sizeof(float);
    mapping_.populate_for_write(first * row_bytes, count * row_bytes);
}

Status RasterWriter::write_rows(std::uint32_t first, std::span<const float> rows) {
    const std::size_t row_floats = std::size_t{info_.width} * info_.source_channels;
    SORVEL_CHECK(rows.size() % row_floats == 0);
    SORVEL_CHECK(first * row_floats + rows.size() <= pixels_.size());
    const auto* bytes = reinterpret_cast<const char*>(rows.data());
    std::size_t left = rows.size_bytes();
    off_t at = static_cast<off_t>(first * row_floats * sizeof(float));
    while (left > 0) {
        ssize_t n = ::pwrite(file_.get(), bytes, left, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
        at += n;
    }
    return ok();
}

Result<std::unique_ptr<Image>> RasterWriter::finish() && {
    SORVEL_TRY_STATUS(mapping_.protect_read_only());
    std::unique_ptr<Image> image(new Image());
    image->info_ = std::move(info_);
    image->raster_ = {pixels_.data(), pixels_.size()};
    image->mapping_ = std::move(mapping_);
    image->file_ = std::move(file_);
    pixels_ = {};
    return image;
}

}  // namespace sorvel
