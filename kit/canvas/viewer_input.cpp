#include "viewer_input.h"

#include <QKeyEvent>

#include "kit/core.h"

namespace sorvel::kit {

CanvasCommand CanvasCommand::make(std::string action, double amount) {
    return CanvasCommand{newUuid(), std::move(action), amount};
}

namespace ViewerInput {

std::optional<CanvasCommand> keyboard(const QKeyEvent& event) {
    const Qt::KeyboardModifiers mods = event.modifiers();
    if (!(mods & Qt::ControlModifier) || (mods & (Qt::AltModifier | Qt::MetaModifier)))
        return std::nullopt;
    // With Ctrl held, text() is a control character or empty, so the key
    // decides; on layouts where "+" needs Shift the key is Key_Plus.
    switch (event.key()) {
        case Qt::Key_Equal:
        case Qt::Key_Plus:
            return CanvasCommand::make("zoom", kZoomStep);
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
        case 0x2212:  // MINUS SIGN
            return CanvasCommand::make("zoom", kZoomOutStep);
        case Qt::Key_0:
            return CanvasCommand::make("actual");
        case Qt::Key_1:
            return CanvasCommand::make("fit");
        default:
            return std::nullopt;
    }
}

}  // namespace ViewerInput

}  // namespace sorvel::kit
