// The export kernels: convert chunks of RGBA float samples into the scratch
// raster's format (8-bit, 16-bit little-endian or 32-bit float) and gather
// the range statistics the exporter's range decision needs. CPU kernels run
// a chunk across the oneTBB workers; the conversion is memory-bound, so a
// GPU round trip would gain nothing.
// Thread-safety: pure functions; a kernel call blocks until its chunk is done.
#pragma once

#include "stretch.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::kit {

// Depth of the exported samples. The raw value is the bit count.
enum class ExportDepth : uint32_t { uint8 = 8, uint16 = 16, float32 = 32 };

inline constexpr ExportDepth kAllExportDepths[] = {ExportDepth::uint8, ExportDepth::uint16,
                                                   ExportDepth::float32};

constexpr uint32_t rawValue(ExportDepth d) { return static_cast<uint32_t>(d); }
// No depth for anything but 8, 16 and 32.
std::optional<ExportDepth> exportDepthFromRaw(uint32_t raw);
// "8 bits/channel", "16 bits/channel", "32-bit floating point".
std::string label(ExportDepth depth);
constexpr std::size_t bytesPerSample(ExportDepth d) {
    return d == ExportDepth::uint8 ? 1 : d == ExportDepth::uint16 ? 2 : 4;
}

// How an integer export treats colour values outside [0, 1].
enum class ExportRangeMode : uint32_t { reject = 0, clip = 1, remap = 2 };

// The kernels' parameter block, laid out byte for byte as a GPU kernel
// would receive it, so that a GPU back end can take it unchanged.
struct ExportParameters {
    DisplayUniforms display;  // black/mid/white of the chosen set, stretch, exact = 1
    float rangeLow = 0.f;     // display range low
    float rangeWidth = 1.f;   // max(high - low, smallest normal float)
    float mappingLow = 0.f;   // remap low, else 0
    float mappingWidth = 1.f; // remap high - low, else 1
    uint32_t appearance = 0;  // 1: normalise (and maybe stretch) as displayed
    uint32_t rangeMode = 0;   // ExportRangeMode
    uint32_t pixels = 0;      // pixels in the chunk
    uint32_t padding = 0;
};
static_assert(sizeof(ExportParameters) == 96);
static_assert(offsetof(ExportParameters, rangeLow) == 64);
static_assert(offsetof(ExportParameters, mappingWidth) == 76);
static_assert(offsetof(ExportParameters, pixels) == 88);

// Per-chunk statistics: five counters, as a GPU kernel keeps them. The
// minimum and maximum are order-preserving keys of the finite colour
// values (see orderKey); the initial values mean "none seen".
struct ExportStatistics {
    uint32_t minimumKey = 0xFFFFFFFFu;
    uint32_t maximumKey = 0;
    uint32_t nonfinite = 0;     // colour samples that are NaN or infinite
    uint32_t outOfRange = 0;    // finite colour samples outside [0, 1]
    uint32_t invalidAlpha = 0;  // see the kernels below
    void merge(const ExportStatistics& other);
};
static_assert(sizeof(ExportStatistics) == 20);

// The float's bits with the top bit set for non-negative values, all bits
// inverted for negative ones: unsigned order equals numeric order.
uint32_t orderKey(float value);
// The inverse of orderKey.
float keyValue(uint32_t key);

// The totals of a whole export, folded from the chunks' statistics.
struct ExportTotals {
    float minimum = std::numeric_limits<float>::infinity();
    float maximum = -std::numeric_limits<float>::infinity();
    uint64_t nonfinite = 0, outOfRange = 0, invalidAlpha = 0;
    void fold(const ExportStatistics& chunk);
};

// A kernel: `input` holds width x height pixels of four floats (red, green,
// blue, alpha), rows back to back; row r of the output starts at
// output + r * outputStride and receives `width` pixels of four samples at
// the kernel's depth (16-bit little-endian). The chunk's statistics are
// merged into `statistics`. Parameters' `pixels` must be width * height.
//
// Per pixel, each colour value v is, with `appearance`, brought to display
// units (v - rangeLow) / rangeWidth and, when the display block's stretch
// is set, passed through displayTransfer (NaN -> 0, clamped); without
// stretch it is not clamped. Statistics are taken of that v. Integer
// output then maps v by the mode (remap: (v - mappingLow) / mappingWidth)
// and quantises to nearest: NaN -> 0, [0, 1] clamped, then
// trunc(v * max + 0.5). Float output keeps v.
// Alpha: in original data an alpha sample is invalid when it is not finite
// or lies outside [0, 1]; float output keeps it as it is. With appearance
// alpha becomes what the display shows, clamped to [0, 1] with NaN -> 0,
// and is never counted invalid. Integer output quantises alpha like colour
// but never remaps it.
using ExportKernel = void (*)(const float* input, uint32_t width, uint32_t height,
                              unsigned char* output, std::size_t outputStride,
                              const ExportParameters& parameters, ExportStatistics& statistics);

// The kernel named "sorvel_export_u8", "sorvel_export_u16" or
// "sorvel_export_float"; null for any other name.
ExportKernel findExportKernel(std::string_view name);
// The name of the kernel for a depth.
const char* exportKernelName(ExportDepth depth);

// The contract form of a kernel: `output` receives parameters.pixels
// pixels back to back.
void runExportKernel(ExportKernel kernel, const float* input, void* output,
                     const ExportParameters& parameters, ExportStatistics& statistics);

// Chunks of at most 1024 x 256 pixels: bands of 256 rows top to bottom,
// each cut into columns of 1024 left to right.
inline constexpr uint32_t kExportChunkWidth = 1024;
inline constexpr uint32_t kExportBandHeight = 256;

struct ExportChunk {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ExportChunk&) const = default;
};
struct ExportBand {
    uint32_t y = 0, height = 0;
    std::vector<ExportChunk> chunks;
};
std::vector<ExportBand> exportBands(uint32_t width, uint32_t height);

// Gives the resident pages of [offset, offset + length) of a shared file
// mapping back to the page cache, so that a raster written or read band by
// band does not grow the process's resident set to its full size; the data
// stay in the file. The page holding `offset` is included, a last page
// that continues past the range is not: release bands in order. `base` is
// the page-aligned start of the mapping.
void releaseMappedPages(const void* base, std::size_t offset, std::size_t length);

}  // namespace sorvel::kit
