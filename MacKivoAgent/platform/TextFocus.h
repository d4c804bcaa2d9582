#pragma once
// Whether the element with keyboard focus takes text, from the desktop's accessibility tree (on
// Linux: AT-SPI over D-Bus, platform/linux/AtspiTextFocus.cpp).

namespace MacKivo::TextFocus {

// True when the focused element is a text field, text area, password field, terminal or another
// editable text (an editable combo box's entry); false when it is anything else, when nothing has
// focus, or when the accessibility tree cannot be read. Each query to the tree waits at most
// 0.25 s, the whole answer a few seconds at most. Any thread; calls are serialised, so call it off
// the main thread.
bool isTextFocused();

} // namespace MacKivo::TextFocus
