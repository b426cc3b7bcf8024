// One opened image: its description (ImageInfo), the file it came from, and
// its samples, which never live in ordinary memory: either a float raster in
// an anonymous scratch file, or the stored sample bytes read in place from a
// mapping. Every pixel consumer reads through raw() and rgb().
// Thread-safety: immutable after open; share freely. The content hash is
// computed on request and stored once; the tile cache locks itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cancel.h"
#include "decode/source.h"
#include "display.h"
#include "error.h"
#include "file.h"
#include "metadata.h"
#include "tiles.h"

namespace sorvel {

inline constexpr std::uint64_t kMaxPixels = 1'000'000'000;
inline constexpr std::uint64_t kMaxScratchBytes = 12'000'000'000;

struct ImageInfo {
    metadata::Metadata metadata;
    std::string format;
    std::string sample_type;
    std::string compression = "None";
    std::string hash;
    display::DisplayInfo display;
    std::vector<std::string> warnings;
    std::optional<std::vector<std::uint8_t>> icc_profile;  // as stored; base64 in JSON
    std::uint64_t file_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 1;
    std::uint32_t source_channels = 1;
    std::uint16_t orientation = 1;  // TIFF codes 1-8, not serialised
    bool alpha_associated = false;
    // The decoder stored the file's rows in reverse (FITS bottom-to-top), so
    // a colour-filter pattern stated for the stored rows must be re-expressed
    // for the raster. Not serialised.
    bool rows_reversed = false;

    static Result<ImageInfo> create(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t source_channels, std::string format,
                                    std::string sample_type);
};

void to_json(nlohmann::json& out, const ImageInfo& info);

// Stored sample kinds read in place.
enum class SampleKind : std::uint8_t { UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

class Image {
public:
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();

    // An image over stored sample bytes. `region` must hold exactly
    // width * height * source_channels samples of info.sample_type.
    static Result<std::unique_ptr<Image>> native(ImageInfo info, Mapping region, Fd file,
                                                 bool little_endian, bool planar,
                                                 unsigned shuffle_item_size);

    const ImageInfo& info() const { return info_; }
    ImageInfo& info() { return info_; }  // for the open pipeline only
    const std::optional<decode::Source>& source() const { return source_; }
    void set_source(decode::Source source) { source_ = std::move(source); }

    // One normalised sample. Bounds are the caller's duty (checked: an
    // out-of-range read is an internal fault, not memory corruption).
    float raw(std::uint32_t x, std::uint32_t y, std::uint32_t c) const;
    // Colour at (x, y): RGB planes, grey repeated, or colour-filter data
    // interpolated from the 3x3 neighbourhood.
    std::array<float, 3> rgb(std::uint32_t x, std::uint32_t y) const;

    // Lets the pages of rows [first, end) leave the process's resident
    // memory after a pass over them; they are read back from the scratch or
    // source file when needed again. Passes over a whole image (statistics,
    // reduced tiles) call it as they go, so a 60-megapixel frame does not
    // stay resident as a whole. A hint only: values never change.
    void release_rows(std::uint32_t first, std::uint32_t end) const;

    // The raster floats, or an empty span for native storage.
    std::span<const float> raster() const { return raster_; }

    // BLAKE3 of the source file's bytes, as 64 lowercase hex digits.
    Result<std::string> content_hash(const CancelFlag& flag) const;

    // Reduced display tiles (32 MiB); changes behind its own lock.
    tiles::TileCache& tile_cache() const { return tile_cache_; }

private:
    friend class RasterWriter;
    Image() = default;

    ImageInfo info_;
    std::optional<decode::Source> source_;
    Mapping mapping_;
    Fd file_;
    std::span<const float> raster_;
    bool native_ = false;
    SampleKind kind_ = SampleKind::Float32;
    unsigned sample_size_ = 4;
    bool little_endian_ = true;
    bool planar_ = false;
    unsigned shuffle_ = 0;
    std::size_t shuffle_stride_ = 0;  // region length / item size
    mutable tiles::TileCache tile_cache_;
};

// A decoder's output under construction: a zero-filled float raster of
// width * height * source_channels in an anonymous scratch file.
class RasterWriter {
public:
    static Result<RasterWriter> create(ImageInfo info, const std::string& scratch_dir);

    ImageInfo& info() { return info_; }
    std::span<float> pixels() { return pixels_; }
    // Prepares raster rows [first, first + count) for writing in one go.
    // Decoders call it before filling a chunk of rows; the raster itself
    // stays sparse until then, whatever size a header claims.
    void prepare_rows(std::uint32_t first, std::uint32_t count) const;
    // Writes whole raster rows starting at row `first` through the file
    // rather than the mapping: the kernel fills page-cache pages in bulk,
    // which is far cheaper than faulting them in one by one.
    Status write_rows(std::uint32_t first, std::span<const float> rows);
    // The mapping becomes read-only and is handed to the image.
    Result<std::unique_ptr<Image>> finish() &&;

private:
    RasterWriter() = default;
    ImageInfo info_;
    Fd file_;
    Mapping mapping_;
    std::span<float> pixels_;
};

}  // namespace sorvel
