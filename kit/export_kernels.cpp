#include "export_kernels.h"

#include <sys/mman.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace sorvel::kit {

std::optional<ExportDepth> exportDepthFromRaw(uint32_t raw) {
    for (ExportDepth d : kAllExportDepths)
        if (rawValue(d) == raw) return d;
    return std::nullopt;
}

std::string label(ExportDepth depth) {
    if (depth == ExportDepth::float32) return "32-bit floating point";
    return std::to_string(rawValue(depth)) + " bits/channel";
}

void ExportStatistics::merge(const ExportStatistics& o) {
    minimumKey = std::min(minimumKey, o.minimumKey);
    maximumKey = std::max(maximumKey, o.maximumKey);
    nonfinite += o.nonfinite;
    outOfRange += o.outOfRange;
    invalidAlpha += o.invalidAlpha;
}

uint32_t orderKey(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

float keyValue(uint32_t key) {
    return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key);
}

void ExportTotals::fold(const ExportStatistics& chunk) {
    // The initial keys stand for "no finite colour value in this chunk".
    if (chunk.minimumKey != 0xFFFFFFFFu) minimum = std::min(minimum, keyValue(chunk.minimumKey));
    if (chunk.maximumKey != 0) maximum = std::max(maximum, keyValue(chunk.maximumKey));
    nonfinite += chunk.nonfinite;
    outOfRange += chunk.outOfRange;
    invalidAlpha += chunk.invalidAlpha;
}

namespace {

// Nearest integer of v in [0, 1] scaled to 0..max; NaN and negatives give
// 0, +inf the top. Branch-free: the comparisons are false for NaN.
template <class T>
inline T quantise(float v) {
    constexpr float top = static_cast<float>(std::numeric_limits<T>::max());
    v = v > 0.f ? v : 0.f;
    v = v < 1.f ? v : 1.f;
    return static_cast<T>(v * top + 0.5f);
}

template <class T>
inline void store(unsigned char* out, T value) {
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::big) {
        // The raster's 16-bit samples are little-endian whatever the host.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out[i] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i));
    } else {
        std::memcpy(out, &value, sizeof(T));
    }
}

// What happens to a colour value before it is measured.
enum class Transform { none, normalise, stretch };

// One row segment of `count` pixels. Sample is uint8_t, uint16_t or float.
// The choices that do not change within a chunk are template arguments, so
// that the loop runs without branches on them; its counters are written
// without branches too, so that outliers cost nothing.
template <class Sample, Transform transform, bool remap>
void convertPixels(const float* in, unsigned char* out, std::size_t count, const ExportParameters& p,
                   ExportStatistics& s) {
    uint32_t minKey = s.minimumKey, maxKey = s.maximumKey;
    uint32_t nonfinite = 0, outOfRange = 0, invalidAlpha = 0;
    for (std::size_t i = 0; i < count; ++i, in += 4, out += 4 * sizeof(Sample)) {
        for (int c = 0; c < 3; ++c) {
            float v = in[c];
            if constexpr (transform != Transform::none) v = (v - p.rangeLow) / p.rangeWidth;
            if constexpr (transform == Transform::stretch) v = displayTransfer(v, p.display, c);
            const uint32_t bits = std::bit_cast<uint32_t>(v);
            const bool finite = (bits & 0x7F800000u) != 0x7F800000u;
            // orderKey without a branch: negative values invert all bits.
            const uint32_t key = bits ^ (static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31) | 0x80000000u);
            minKey = std::min(minKey, finite ? key : 0xFFFFFFFFu);
            maxKey = std::max(maxKey, finite ? key : 0u);
            nonfinite += finite ? 0u : 1u;
            outOfRange += (finite & ((v < 0.f) | (v > 1.f))) ? 1u : 0u;
            if constexpr (std::is_same_v<Sample, float>) {
                store(out + c * sizeof(Sample), v);
            } else {
                if constexpr (remap) v = (v - p.mappingLow) / p.mappingWidth;
                store(out + c * sizeof(Sample), quantise<Sample>(v));
            }
        }
        float a = in[3];
        if constexpr (transform != Transform::none) {
            a = a > 0.f ? a : 0.f;  // as displayed: NaN reads as 0
            a = a < 1.f ? a : 1.f;
        } else {
            invalidAlpha += (a >= 0.f && a <= 1.f) ? 0u : 1u;  // NaN fails both
        }
        if constexpr (std::is_same_v<Sample, float>)
            store(out + 3 * sizeof(Sample), a);
        else
            store(out + 3 * sizeof(Sample), quantise<Sample>(a));
    }
    s.minimumKey = minKey;
    s.maximumKey = maxKey;
    s.nonfinite += nonfinite;
    s.outOfRange += outOfRange;
    s.invalidAlpha += invalidAlpha;
}

#if defined(__GNUC__)
// The same conversion with one pixel per 128-bit vector (red, green, blue
// in lanes 0-2, alpha in lane 3), through the compiler's generic vectors:
// SSE2 on x86-64, NEON on ARM. Every lane does the scalar loop's IEEE
// operations, so the results are bit for bit the same; alpha passes the
// colour arithmetic unchanged ((a - 0) / 1 is a). The stretch stays scalar:
// it must be the display's own function.
#define SORVEL_EXPORT_VECTORS 1
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef uint32_t U4 __attribute__((vector_size(16)));
typedef uint16_t U16x4 __attribute__((vector_size(8)));
typedef uint8_t U8x4 __attribute__((vector_size(4)));

template <class Sample, Transform transform, bool remap>
void convertPixelsVector(const float* in, unsigned char* out, std::size_t count, const ExportParameters& p,
                         ExportStatistics& s) {
    static_assert(transform != Transform::stretch);
    const I4 colour = {-1, -1, -1, 0};
    const F4 zero = {0.f, 0.f, 0.f, 0.f}, one = {1.f, 1.f, 1.f, 1.f};
    const F4 low = {p.rangeLow, p.rangeLow, p.rangeLow, 0.f};
    const F4 width = {p.rangeWidth, p.rangeWidth, p.rangeWidth, 1.f};
    const F4 mapLow = {p.mappingLow, p.mappingLow, p.mappingLow, 0.f};
    const F4 mapWidth = {p.mappingWidth, p.mappingWidth, p.mappingWidth, 1.f};
    constexpr float top = std::is_same_v<Sample, float> ? 1.f : static_cast<float>(std::numeric_limits<Sample>::max());
    const F4 scale = {top, top, top, top}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    U4 minKey = {s.minimumKey, s.minimumKey, s.minimumKey, s.minimumKey};
    U4 maxKey = {s.maximumKey, s.maximumKey, s.maximumKey, s.maximumKey};
    I4 nonfinite = {}, outOfRange = {}, invalidAlpha = {};
    for (std::size_t i = 0; i < count; ++i, in += 4, out += 4 * sizeof(Sample)) {
        F4 v;
        std::memcpy(&v, in, sizeof v);
        if constexpr (transform == Transform::normalise) v = (v - low) / width;
        const U4 bits = std::bit_cast<U4>(v);
        const I4 finite = (bits & 0x7F800000u) != 0x7F800000u;
        const I4 negative = std::bit_cast<I4>(bits) >> 31;  // all ones or zero
        const U4 key = bits ^ (std::bit_cast<U4>(negative) | 0x80000000u);
        const I4 measured = finite & colour;
        minKey = (measured & (key < minKey)) ? key : minKey;
        maxKey = (measured & (key > maxKey)) ? key : maxKey;
        nonfinite -= ~finite & colour;  // a true lane is -1
        outOfRange -= measured & ((v < zero) | (v > one));
        if constexpr (transform == Transform::none) invalidAlpha -= ~colour & ~((v >= zero) & (v <= one));
        if constexpr (std::is_same_v<Sample, float>) {
            if constexpr (transform != Transform::none) {
                F4 a = v > zero ? v : zero;
                a = a < one ? a : one;
                v = colour ? v : a;
            }
            std::memcpy(out, &v, sizeof v);
        } else {
            if constexpr (remap) v = (v - mapLow) / mapWidth;
            v = v > zero ? v : zero;
            v = v < one ? v : one;
            const I4 n = __builtin_convertvector(v * scale + half, I4);
            if constexpr (std::is_same_v<Sample, uint16_t>) {
                const U16x4 o = __builtin_convertvector(n, U16x4);
                std::memcpy(out, &o, sizeof o);
            } else {
                const U8x4 o = __builtin_convertvector(n, U8x4);
                std::memcpy(out, &o, sizeof o);
            }
        }
    }
    for (int l = 0; l < 4; ++l) {
        s.minimumKey = std::min(s.minimumKey, minKey[l]);
        s.maximumKey = std::max(s.maximumKey, maxKey[l]);
        s.nonfinite += static_cast<uint32_t>(nonfinite[l]);
        s.outOfRange += static_cast<uint32_t>(outOfRange[l]);
        s.invalidAlpha += static_cast<uint32_t>(invalidAlpha[l]);
    }
}
#endif

using RowConverter = void (*)(const float*, unsigned char*, std::size_t, const ExportParameters&,
                              ExportStatistics&);

template <class Sample, Transform transform>
RowConverter converterWithMode(const ExportParameters& p) {
    // Float output keeps the values: the mapping never applies.
    const bool remap =
        !std::is_same_v<Sample, float> && p.rangeMode == static_cast<uint32_t>(ExportRangeMode::remap);
#ifdef SORVEL_EXPORT_VECTORS
    if constexpr (transform != Transform::stretch && std::endian::native == std::endian::little)
        return remap ? convertPixelsVector<Sample, transform, true> : convertPixelsVector<Sample, transform, false>;
#endif
    return remap ? convertPixels<Sample, transform, true> : convertPixels<Sample, transform, false>;
}

template <class Sample>
RowConverter converter(const ExportParameters& p) {
    if (p.appearance == 0) return converterWithMode<Sample, Transform::none>(p);
    if (p.display.stretch == 0) return converterWithMode<Sample, Transform::normalise>(p);
    return converterWithMode<Sample, Transform::stretch>(p);
}

// Splits the chunk's pixel index range across the workers; each piece
// walks its row segments. A piece is at least 16384 pixels, so small chunks
// stay on the calling thread.
template <class Sample>
void kernel(const float* input, uint32_t width, uint32_t height, unsigned char* output,
            std::size_t stride, const ExportParameters& p, ExportStatistics& statistics) {
    const std::size_t total = std::size_t{width} * height;
    if (total == 0) return;
    const RowConverter convert = converter<Sample>(p);
    auto body = [&](const tbb::blocked_range<std::size_t>& r, ExportStatistics s) {
        std::size_t i = r.begin();
        while (i < r.end()) {
            const std::size_t row = i / width, column = i % width;
            const std::size_t count = std::min<std::size_t>(width - column, r.end() - i);
            convert(input + i * 4, output + row * stride + column * 4 * sizeof(Sample), count, p, s);
            i += count;
        }
        return s;
    };
    constexpr std::size_t kGrain = 16384;
    ExportStatistics s;
    if (total <= kGrain) {
        s = body(tbb::blocked_range<std::size_t>(0, total), s);
    } else {
        s = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, total, kGrain), ExportStatistics{}, body,
            [](ExportStatistics a, const ExportStatistics& b) {
                a.merge(b);
                return a;
            });
    }
    statistics.merge(s);
}

void kernelU8(const float* input, uint32_t width, uint32_t height, unsigned char* output,
              std::size_t stride, const ExportParameters& p, ExportStatistics& s) {
    kernel<uint8_t>(input, width, height, output, stride, p, s);
}
void kernelU16(const float* input, uint32_t width, uint32_t height, unsigned char* output,
               std::size_t stride, const ExportParameters& p, ExportStatistics& s) {
    kernel<uint16_t>(input, width, height, output, stride, p, s);
}
void kernelFloat(const float* input, uint32_t width, uint32_t height, unsigned char* output,
                 std::size_t stride, const ExportParameters& p, ExportStatistics& s) {
    kernel<float>(input, width, height, output, stride, p, s);
}

}  // namespace

ExportKernel findExportKernel(std::string_view name) {
    if (name == "sorvel_export_u8") return kernelU8;
    if (name == "sorvel_export_u16") return kernelU16;
    if (name == "sorvel_export_float") return kernelFloat;
    return nullptr;
}

const char* exportKernelName(ExportDepth depth) {
    switch (depth) {
    case ExportDepth::uint8: return "sorvel_export_u8";
    case ExportDepth::uint16: return "sorvel_export_u16";
    case ExportDepth::float32: break;
    }
    return "sorvel_export_float";
}

void runExportKernel(ExportKernel k, const float* input, void* output, const ExportParameters& p,
                     ExportStatistics& statistics) {
    // One row of all the pixels: its stride is never used.
    k(input, p.pixels, p.pixels == 0 ? 0 : 1, static_cast<unsigned char*>(output), 0, p, statistics);
}

std::vector<ExportBand> exportBands(uint32_t width, uint32_t height) {
    std::vector<ExportBand> bands;
    if (width == 0) return bands;
    for (uint32_t y = 0; y < height; y += kExportBandHeight) {
        ExportBand band{y, std::min(kExportBandHeight, height - y), {}};
        for (uint32_t x = 0; x < width; x += kExportChunkWidth)
            band.chunks.push_back({x, y, std::min(kExportChunkWidth, width - x), band.height});
        bands.push_back(std::move(band));
    }
    return bands;
}

void releaseMappedPages(const void* base, std::size_t offset, std::size_t length) {
    if (length == 0) return;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // A page shared with the following rows stays until they are released:
    // bands are released in order, so each boundary page goes with the
    // later band.
    const std::size_t begin = offset / page * page;
    const std::size_t end = (offset + length) / page * page;
    if (end <= begin) return;
    // MADV_DONTNEED on a shared file mapping drops the page-table entries
    // only; dirty pages stay in the page cache and reach the file. Failure
    // costs memory, not data, so it is ignored.
    ::madvise(const_cast<char*>(static_cast<const char*>(base)) + begin, end - begin, MADV_DONTNEED);
}

}  // namespace sorvel::kit
