#pragma once

class QDialog;
class QWidget;

namespace MacKivo {

// A window whose content is laid out at its own size (a layout with SetFixedSize) and may be taller
// than a small screen: `content` goes into `window` inside a scroll area without a frame, and the
// window takes the content's size, as much of it as the screen's free area holds (scrolling the
// rest), whenever the content's size changes.
void setScrollingContent(QDialog& window, QWidget* content);

// Moves a window back inside its screen's free area (the part panels leave), as far as needed.
void keepOnScreen(QWidget& window);

} // namespace MacKivo
