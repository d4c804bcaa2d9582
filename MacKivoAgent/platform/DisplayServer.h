#pragma once
// The display server the environment names, asked without a display library: a headless agent can
// tell whether a desktop is there before it loads anything of the screen.

#include <QString>

namespace MacKivo::DisplayServer {

// Whether the environment names a display: WAYLAND_DISPLAY or DISPLAY.
bool isNamed();
// Whether the Wayland compositor of WAYLAND_DISPLAY accepts a connection on its socket.
bool waylandAnswers();
// Whether a display server the environment names accepts a connection: the Wayland socket, or the
// local X server's socket of DISPLAY (a display on another host counts as answering: only a
// connection to it can tell).
bool answers();

} // namespace MacKivo::DisplayServer
