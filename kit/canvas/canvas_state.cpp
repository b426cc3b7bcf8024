#include "canvas_state.h"

#include <cmath>
#include <cstdio>
#include <exception>

namespace sorvel::kit {

CanvasState::UpdateResult CanvasState::update(const Source& source, const ViewState& state,
                                              bool stretch, bool linked,
                                              const std::optional<CanvasCommand>& command) {
    UpdateResult result;
    const std::optional<std::string> sourceId =
        source.previewId ? source.previewId : source.imageId;
    const bool sameSource = sourceId == m_sourceId;
    result.imageChanged = !sameSource || source.imageId != m_imageId;
    // Notifications still queued for the previous image are dropped.
    if (!sameSource) ++m_stateRevision;
    // The application repeating the state it passed before says nothing new:
    // the canvas may have moved on through input whose notification is
    // still on its way.
    if (!(sameSource && m_receivedState == state)) m_state = state;
    m_receivedState = state;
    m_sourceId = sourceId;
    m_imageId = source.imageId;
    m_info = source.info;
    m_stretch = stretch;
    m_linked = linked;
    if (command && command->id != m_lastCommand) {
        m_lastCommand = command->id;
        result.command = command;
    }
    return result;
}

CanvasState::Refresh CanvasState::refresh(const Viewport& viewport, const std::string& action,
                                          double amount,
                                          std::optional<std::pair<double, double>> anchor,
                                          std::optional<std::pair<double, double>> scroll) {
    Refresh out;
    if (applying || !m_info || !(viewport.width > 0) || !(viewport.height > 0)) return out;
    ViewRequest request;
    request.state = m_state;
    request.image = {double(m_info->width), double(m_info->height)};
    request.viewport = {viewport.width, viewport.height};
    request.backing = viewport.backing;
    request.action = action;
    request.amount = amount;
    if (scroll) request.scroll = std::vector<double>{scroll->first, scroll->second};
    if (anchor) request.anchor = std::vector<double>{anchor->first, anchor->second};
    ViewGeometry g;
    try {
        g = m_geometryFunction(request);
    } catch (const std::exception& e) {
        out.error = e.what();
        return out;
    }
    // The core always sends two entries; anything shorter is refused rather
    // than read past.
    if (g.document.size() < 2 || g.imageOrigin.size() < 2 || g.scroll.size() < 2) {
        out.error = "The view geometry is incomplete.";
        return out;
    }
    const bool changed = !(g.state == m_state);
    m_state = g.state;
    m_geometry = g;
    out.geometry = std::move(g);
    if (changed || !action.empty()) out.notify = std::make_pair(++m_stateRevision, m_state);
    return out;
}

std::optional<std::pair<uint32_t, uint32_t>> CanvasState::pixelAt(double documentX,
                                                                  double documentY) const {
    if (!m_info || !m_geometry || !(m_geometry->scale > 0)) return std::nullopt;
    const double fx = std::trunc((documentX - m_geometry->imageOrigin[0]) / m_geometry->scale);
    const double fy = std::trunc((documentY - m_geometry->imageOrigin[1]) / m_geometry->scale);
    if (!(fx >= 0) || !(fy >= 0) || fx >= m_info->width || fy >= m_info->height)
        return std::nullopt;
    return std::make_pair(static_cast<uint32_t>(fx), static_cast<uint32_t>(fy));
}

bool CanvasState::acceptSample(double nowSeconds) {
    if (!(nowSeconds - m_lastSample > kSampleInterval)) return false;
    m_lastSample = nowSeconds;
    return true;
}

std::string pixelText(uint32_t x, uint32_t y, const std::vector<float>& values, uint32_t channels) {
    std::string text = "x " + std::to_string(x) + "  y " + std::to_string(y) + "   ";
    char buffer[64];
    if (channels == 1 && !values.empty()) {
        std::snprintf(buffer, sizeof buffer, "%.6g", double(values[0]));
        return text + buffer;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%.5g", double(values[i]));
        if (i) text += "  ";
        text += buffer;
    }
    return text;
}

}  // namespace sorvel::kit
