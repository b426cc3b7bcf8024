// Star detection and measurement over luminance buffers: finding local
// maxima that stand out from the local sky, measuring each with
// Gaussian-weighted (adaptive) moments and a radial profile fit inside an
// 8-pixel aperture, and the index of accepted stars that keeps measured
// stars apart. Sizes are in image pixels.
// Thread-safety: free functions over immutable inputs; a StarIndex may be
// read by many threads while nobody adds to it.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cancel.h"
#include "error.h"

namespace sorvel {
class Image;
}

namespace sorvel::analysis::detection {

// Peaks closer than this to any image edge are never examined.
inline constexpr std::uint32_t kBorder = 9;
// Measurement reaches this far from a peak: the background ring and the
// aperture radius.
inline constexpr std::uint32_t kReach = 8;
// Stars closer than this (in x and in y) to an accepted star are dropped.
inline constexpr std::uint32_t kIsolation = 11;

// Luminance (0.2126 r + 0.7152 g) + 0.0722 b of the colour read-out, in
// the image's sample units.
float luminance(const Image& image, std::uint32_t x, std::uint32_t y);

// A coarse map of the sky level over a luminance buffer: the median of each
// cell of about kSkyCell x kSkyCell pixels (a quarter of them), clipped at
// 3 noise sigmas from it so that star light does not pull it up, and
// interpolated bilinearly between cell centres (constant beyond the outer
// centres). Cells are small enough to follow a nebula's brightness;
// smoothing over cells would flatten its peaks.
inline constexpr std::uint32_t kSkyCell = 32;

struct SkyMesh {
    std::uint32_t columns = 0;  // cells across and down
    std::uint32_t rows = 0;
    // Cell centres, buffer-relative: x of column i is x_centre[i].
    std::vector<float> x_centre, y_centre;
    std::vector<float> level;  // rows * columns, NaN where a cell has no sky
};

// The luminance of a rectangle of the image, row by row, with its sky map.
struct Samples {
    std::uint32_t x0 = 0;  // image coordinates of values[0]
    std::uint32_t y0 = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> values;
    SkyMesh sky;

    // x, y in image coordinates, inside the rectangle.
    float at(std::uint32_t x, std::uint32_t y) const { return values[std::size_t{y - y0} * width + (x - x0)]; }
    const float* row(std::uint32_t y) const { return values.data() + std::size_t{y - y0} * width; }

    // Fills the rectangle (which must lie inside the image), rows in
    // parallel on the pixel pool, then maps its sky. The flag is read every
    // 4096 pixels; "Cancelled" when it was set.
    static Result<Samples> load(const Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                                std::uint32_t height, const CancelFlag& cancel);
};

// Levels in sample units, fixed for one analysis, over the whole-image
// background. Detection moves the first two with the local sky (see
// detect()).
struct Thresholds {
    float detection = 0.f;   // a peak must exceed background + 6 noise
    float neighbour = 0.f;   // three of its neighbours background + 2 noise
    float saturation = 0.f;  // the top of the display range
    float noise = 0.f;       // per-pixel noise sigma

    float background() const { return neighbour - 2.f * noise; }
};

// Where the sky map differs from the whole-image background by less than
// this many noise sigmas the thresholds stay put: a flat sky keeps exactly
// the whole-image levels, whatever a cell's median happens to be.
inline constexpr float kSkyTolerance = 0.5f;

// How far the thresholds move at a sky level `local` (NaN: not at all): its
// difference from the whole-image background; 0 within kSkyTolerance noise
// sigmas, rising to the full difference at twice that.
float sky_offset(float local, const Thresholds& t);

enum class Kind : std::uint32_t { Rejected = 0, Star = 1, Saturated = 2 };

// One examined local maximum; fwhm, hfd and eccentricity only for stars.
struct Candidate {
    Kind kind = Kind::Rejected;
    float fwhm = 0.f;
    float hfd = 0.f;
    float eccentricity = 0.f;
    std::uint32_t x = 0;  // the peak pixel
    std::uint32_t y = 0;
};

// Accepted star positions hashed by 16-pixel cell.
class StarIndex {
public:
    void add(std::uint32_t x, std::uint32_t y);
    // True when a stored star lies within kIsolation pixels in x and in y.
    bool nearby(std::uint32_t x, std::uint32_t y) const;

private:
    static std::uint64_t key(std::uint32_t cx, std::uint32_t cy) { return (std::uint64_t{cx} << 32) | cy; }
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> cells_;
};

inline bool nearby(const StarIndex& index, std::uint32_t x, std::uint32_t y) { return index.nearby(x, y); }

// Measures the peak at (x, y), which needs kReach pixels of `samples` on
// every side. Returns Rejected when the star fails a test, else Star with
// its sizes. FWHM is the width at half maximum of an elliptical profile
// (1 + (2^k - 1) rho^2 / h^2)^(-1/k) fitted to the aperture, a Moffat
// profile of beta 1/k that becomes a Gaussian as k goes to 0; rho is the
// distance in the star's own shape from the adaptive moments, and the
// reported width is the root mean square of the major and minor widths.
Candidate measure(const Samples& samples, std::uint32_t x, std::uint32_t y, const Thresholds& t);

// The candidates of row y, columns [x_begin, x_end), in column order:
// saturated peaks, and measured peaks that are not near an accepted star.
// The detection and neighbour levels at each pixel are those of `t` moved
// by sky_offset() of the sky map there.
// Stops early, leaving the list incomplete, once the flag is set (read when
// x is a multiple of 1024); the caller checks the flag afterwards.
std::vector<Candidate> detect(const Samples& samples, std::uint32_t y, std::uint32_t x_begin, std::uint32_t x_end,
                              const Thresholds& t, const StarIndex& index, const CancelFlag& cancel);

}  // namespace sorvel::analysis::detection
