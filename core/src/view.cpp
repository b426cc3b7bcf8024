#include "view.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "json_reader.h"

namespace sorvel::view {
namespace {

using json_reader::member;
using json_reader::Path;
using json_reader::Reader;
using nlohmann::json;

// Below the lower bound becomes the lower bound, then above the upper bound
// becomes the upper bound. `<=` rather than `<` so that -0 leaves as +0 and
// never reaches a reply as "-0.0".
double clamp(double x, double lo, double hi) {
    if (x <= lo) return lo;
    if (x >= hi) return hi;
    return x;
}

double finite_or(double x, double fallback) { return std::isfinite(x) ? x : fallback; }

// Reads the member `key` of `object`, when present, into `out`.
template <class T, class U>
Status read_member(const Reader& r, Result<U> (Reader::*read)(const json&, const Path&) const, const json& object,
                   const Path& p, const char* key, T& out) {
    if (const json* f = member(object, key)) {
        SORVEL_TRY(out, (r.*read)(*f, p.key(key)));
    }
    return ok();
}

Result<ViewState> read_state_at(const Reader& r, const json& v, const Path& p) {
    SORVEL_TRY_STATUS(r.object(v, p, "a view state object"));
    ViewState s;
    SORVEL_TRY_STATUS(read_member(r, &Reader::boolean, v, p, "fit", s.fit));
    SORVEL_TRY_STATUS(read_member(r, &Reader::number, v, p, "zoom", s.zoom));
    SORVEL_TRY_STATUS(read_member(r, &Reader::number, v, p, "center_x", s.center_x));
    SORVEL_TRY_STATUS(read_member(r, &Reader::number, v, p, "center_y", s.center_y));
    SORVEL_TRY_STATUS(read_member(r, &Reader::optional_boolean, v, p, "stretch", s.stretch));
    SORVEL_TRY_STATUS(read_member(r, &Reader::boolean, v, p, "linked", s.linked));
    SORVEL_TRY_STATUS(read_member(r, &Reader::optional_boolean, v, p, "analysis", s.analysis));
    return s;
}

template <class Json>
void write_state(Json& out, const ViewState& s) {
    // Inserted in field order: an ordered_json keeps it, a json sorts.
    out = Json::object();
    out["fit"] = s.fit;
    out["zoom"] = s.zoom;
    out["center_x"] = s.center_x;
    out["center_y"] = s.center_y;
    out["stretch"] = s.stretch ? Json(*s.stretch) : Json(nullptr);
    out["linked"] = s.linked;
    out["analysis"] = s.analysis ? Json(*s.analysis) : Json(nullptr);
}

}  // namespace

ViewState normalise_state(ViewState state) {
    state.zoom = clamp(finite_or(state.zoom, 1.0), kMinZoom, kMaxZoom);
    state.center_x = clamp(finite_or(state.center_x, 0.5), 0.0, 1.0);
    state.center_y = clamp(finite_or(state.center_y, 0.5), 0.0, 1.0);
    return state;
}

ViewGeometry geometry(ViewRequest request) {
    ViewState state = normalise_state(request.state);

    // Sizes: at least one unit; NaN or an infinite viewport side count as
    // one unit, an infinite image side as the largest image.
    std::array<double, 2> image{}, viewport{};
    for (std::size_t a = 0; a < 2; ++a) {
        image[a] = std::isnan(request.image[a]) ? 1.0 : clamp(request.image[a], 1.0, kMaxSide);
        viewport[a] = std::isfinite(request.viewport[a]) ? clamp(request.viewport[a], 1.0, kMaxSide) : 1.0;
    }
    const double backing = std::isfinite(request.backing) ? clamp(request.backing, 1.0, 4.0) : 1.0;
    // Infinite factors clamp to the zoom steps' bounds below; NaN leaves the
    // scale as it is.
    const double amount = std::isnan(request.amount) ? 1.0 : request.amount;
    auto coordinates = [](const std::optional<std::array<double, 2>>& point) {
        std::optional<std::array<double, 2>> out;
        if (point) {
            out.emplace();
            for (std::size_t a = 0; a < 2; ++a)
                (*out)[a] = std::isnan((*point)[a]) ? 0.0 : clamp((*point)[a], -kMaxCoordinate, kMaxCoordinate);
        }
        return out;
    };
    const auto scroll = coordinates(request.scroll);
    const auto anchor = coordinates(request.anchor);

    const double fit_scale = backing * std::min(std::max(viewport[0] - kMargin, 1.0) / image[0],
                                                std::max(viewport[1] - kMargin, 1.0) / image[1]);
    const double current = state.fit ? fit_scale : state.zoom;

    auto fit = [&] {
        state.fit = true;
        state.center_x = state.center_y = 0.5;
        return fit_scale;
    };
    auto actual = [&] {
        state.fit = false;
        state.zoom = 1.0;
        return 1.0;
    };
    const std::string& action = request.action;
    const bool zooming = action == "zoom";
    double device_scale;  // device pixels per image pixel after the action
    if (action == "fit") {
        device_scale = fit();
    } else if (zooming) {
        device_scale = clamp(current * clamp(amount, 0.1, 10.0), kMinZoom, kMaxZoom);
        state.fit = false;
        state.zoom = device_scale;
    } else if (action == "actual") {
        device_scale = actual();
    } else if (action == "toggle") {
        device_scale = state.fit ? actual() : fit();
    } else {
        device_scale = current;
    }

    ViewGeometry g;
    const double s = device_scale / backing;
    std::array<double*, 2> center{&state.center_x, &state.center_y};
    for (std::size_t a = 0; a < 2; ++a) {
        const double on_screen = image[a] * s;
        const double document = std::max(on_screen + kMargin, viewport[a]);
        const double origin = (document - on_screen) * 0.5;
        double c = *center[a];
        if (scroll) c = clamp((viewport[a] * 0.5 + (*scroll)[a] - origin) / on_screen, 0.0, 1.0);
        // Keeps the image point under the anchor where it is: before, it lay
        // (anchor - half viewport) * backing / current image pixels from the
        // centre; afterwards the same offset is worth 1 / s pixels per unit.
        if (anchor && zooming)
            c += (((*anchor)[a] - viewport[a] * 0.5) * (backing / current - 1.0 / s)) / image[a];
        const double offset = clamp(origin + s * image[a] * c - viewport[a] * 0.5, 0.0, document - viewport[a]);
        *center[a] = (viewport[a] * 0.5 + offset - origin) / on_screen;
        g.document[a] = document;
        g.image_origin[a] = origin;
        g.scroll[a] = offset;
    }
    state.zoom = device_scale;  // a fitted state records its fit scale

    const double level = std::floor(std::log2(1.0 / device_scale));
    g.level = level <= 0.0 ? 0u : level >= kMaxLevel ? kMaxLevel : static_cast<std::uint32_t>(level);
    g.scale = s;
    g.state = state;

    // The bounds on the inputs make this hold; a miss is a bug, not a reply.
    for (double v : {g.scale, g.state.zoom, g.state.center_x, g.state.center_y, g.document[0], g.document[1],
                     g.image_origin[0], g.image_origin[1], g.scroll[0], g.scroll[1]})
        SORVEL_CHECK(std::isfinite(v));
    return g;
}

Result<ViewState> read_state(const nlohmann::json& value, std::string_view text, std::string_view at) {
    return read_state_at(Reader(text), value, Path::from_pointer(at));
}

Result<ViewRequest> read_request(const nlohmann::json& value, std::string_view text) {
    const Reader r(text);
    const Path root;
    SORVEL_TRY_STATUS(r.object(value, root, "a view request object"));
    ViewRequest q;

    const json* f = member(value, "state");
    if (!f) return r.missing(root, "state");
    SORVEL_TRY(q.state, read_state_at(r, *f, root.key("state")));

    if (!(f = member(value, "image"))) return r.missing(root, "image");
    SORVEL_TRY(q.image, r.pair(*f, root.key("image"), "an array of 2 numbers"));
    if (!(f = member(value, "viewport"))) return r.missing(root, "viewport");
    SORVEL_TRY(q.viewport, r.pair(*f, root.key("viewport"), "an array of 2 numbers"));
    if (!(f = member(value, "backing"))) return r.missing(root, "backing");
    SORVEL_TRY(q.backing, r.number(*f, root.key("backing")));

    SORVEL_TRY_STATUS(read_member(r, &Reader::text, value, root, "action", q.action));
    SORVEL_TRY_STATUS(read_member(r, &Reader::number, value, root, "amount", q.amount));
    SORVEL_TRY_STATUS(read_member(r, &Reader::optional_pair, value, root, "scroll", q.scroll));
    SORVEL_TRY_STATUS(read_member(r, &Reader::optional_pair, value, root, "anchor", q.anchor));
    return q;
}

void to_json(nlohmann::json& out, const ViewState& state) { write_state(out, state); }
void to_json(nlohmann::ordered_json& out, const ViewState& state) { write_state(out, state); }

void to_json(nlohmann::json& out, const ViewGeometry& g) {
    out = json::object();
    out["state"] = g.state;
    out["scale"] = g.scale;
    out["document"] = g.document;
    out["image_origin"] = g.image_origin;
    out["scroll"] = g.scroll;
    out["level"] = g.level;
}

}  // namespace sorvel::view
