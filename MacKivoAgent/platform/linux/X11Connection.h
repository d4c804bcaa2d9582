#pragma once
// One xcb connection to the X server named by DISPLAY, with the few helpers the screen code shares.

#include "MacKivoAgent/platform/InputDevice.h"
#include "MacKivoAgent/platform/ScreenCapture.h"

#include <QString>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace MacKivo::X11 {

// The text for the user when there is no X server to talk to.
inline constexpr const char* noGraphicalSession =
    "There is no graphical session on this computer: screen sharing needs an X11 or Wayland display.";

template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;
template <class Reply>
ReplyPtr<Reply> own(Reply* reply) { return ReplyPtr<Reply>(reply, &std::free); }

class Connection {
public:
    // Opens the display of DISPLAY; fails with noGraphicalSession when there is none.
    static std::expected<std::unique_ptr<Connection>, ScreenPlatformError> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return m_connection; }
    xcb_screen_t* screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    bool failed() const { return xcb_connection_has_error(m_connection) != 0; }
    xcb_atom_t atom(std::string_view name);

private:
    Connection(xcb_connection_t* connection, xcb_screen_t* screen) : m_connection(connection), m_screen(screen) {}
    xcb_connection_t* m_connection;
    xcb_screen_t* m_screen;
};

// The X11 backend of the screen facilities (platform/ScreenCapture.h, platform/InputDevice.h).
std::expected<ShareableContent, ScreenPlatformError> shareableContent();
bool hasDisplay();
std::optional<ScreenRect> windowFrame(std::uint32_t windowID);
std::expected<std::unique_ptr<CaptureStream>, ScreenPlatformError>
startCapture(const CaptureStream::Target& target, const CaptureStream::Configuration& configuration,
             CaptureStream::Callbacks callbacks);
// XTest; nullptr without DISPLAY.
std::shared_ptr<InputDevice> inputDevice();
// The text on the CLIPBOARD selection, read over a connection of its own; nothing when it holds no
// text, holds more than a phone is sent, or its owner did not hand it over within the deadline. Any
// thread; it blocks that thread for at most the deadline.
std::optional<QString> clipboardText(std::chrono::milliseconds deadline);

} // namespace MacKivo::X11
