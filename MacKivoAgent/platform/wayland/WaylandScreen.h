#pragma once
// The Wayland backend of the screen facilities (platform/ScreenCapture.h, platform/InputDevice.h):
// the remote-desktop sessions of RemoteDesktop.h, their PipeWire streams, and input posted to them.

#include "MacKivoAgent/platform/InputDevice.h"
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/platform/wayland/RemoteDesktop.h"

#include <expected>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace MacKivo::Wayland {

// GNOME's own services (org.gnome.Mutter.ScreenCast and org.gnome.Mutter.RemoteDesktop) on the
// session bus: whether they are there, and the backend that uses them, its streams showing the
// pointer as `cursor` says.
bool hasMutterServices();
std::unique_ptr<RemoteDesktop> mutterRemoteDesktop(CursorMode cursor = CursorMode::metadata);
// Every other desktop: the desktop portal (one consent, then a restore token).
std::unique_ptr<RemoteDesktop> portalRemoteDesktop();

// Captures the PipeWire stream of `target` (its session, remote and node are set) on the calling
// thread, which must be the capture thread.
std::expected<std::unique_ptr<CaptureStream>, ScreenPlatformError>
startCapture(const CaptureStream::Target& target, const CaptureStream::Configuration& configuration,
             CaptureStream::Callbacks callbacks);

// The sessions of running streams, newest last; remote input goes to them. Main thread.
void addLiveSession(const std::shared_ptr<RemoteDesktopSession>& session);
std::vector<std::shared_ptr<RemoteDesktopSession>> liveSessions();

// Remote input through the live sessions. Main thread.
std::shared_ptr<InputDevice> inputDevice();

// The keysyms the desktop's current keyboard layout produces, at any level; nothing when there is
// no Wayland display to ask or its seat has no keyboard yet.
std::optional<std::unordered_set<std::uint32_t>> keymapKeysyms();
// The keysym a keymap holds for the character: the named one where there is one (EuroSign for €),
// else the Unicode keysym.
std::uint32_t keysymForCharacter(char32_t c);

} // namespace MacKivo::Wayland
