// Keyboard shortcuts of the canvas: zoom in and out, actual size, fit.
// Thread-safety: pure; call on the main thread (QKeyEvent).
#pragma once

#include <optional>
#include <string>

class QKeyEvent;

namespace sorvel::kit {

// A one-shot request to the canvas. Two commands are equal only if all three
// fields are, so issuing the same action twice gives two distinct commands.
struct CanvasCommand {
    std::string id;      // fresh per command
    std::string action;  // "fit", "zoom", "actual", "toggle"
    double amount = 0;   // the factor for "zoom", 0 otherwise
    bool operator==(const CanvasCommand&) const = default;

    static CanvasCommand make(std::string action, double amount = 0);
};

namespace ViewerInput {

inline constexpr double kZoomStep = 1.4142135623730951;     // sqrt 2
inline constexpr double kZoomOutStep = 0.7071067811865475;  // 1 / sqrt 2

// Ctrl (without Alt or Meta; Shift does not matter) with "=" or "+" zooms in,
// "-", "_" or U+2212 zooms out, "0" shows actual size and "1" fits. Each
// mapped command gets a fresh id.
std::optional<CanvasCommand> keyboard(const QKeyEvent& event);

}  // namespace ViewerInput

}  // namespace sorvel::kit
