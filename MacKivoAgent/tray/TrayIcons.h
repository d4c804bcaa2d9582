#pragma once

#include <QIcon>

// The tray icon: a phone, or a phone with waves while a phone is connected. The freedesktop icon
// theme's icon of that name when the theme has one (as the package installs them), else the same
// pictures built into the program; dark marks for a light panel, light ones for a dark panel.
namespace MacKivo::TrayIcons {

// "nimbrel-agent-phone", "nimbrel-agent-phone-waves", with "-light" for a dark panel.
QString themeName(bool connected, bool darkPanel);
// The built-in picture alone, at the tray's usual sizes.
QIcon builtIn(bool connected, bool darkPanel);
QIcon icon(bool connected, bool darkPanel);
// Whether the application's palette is dark: its window colour is closer to black than to white.
bool paletteIsDark();

} // namespace MacKivo::TrayIcons
