/*
 * Opens, closes and interns atoms over the single xcb connection a Connection owns. open() builds
 * the object only once the server has answered and the screen DISPLAY selects is found; every
 * failure before that gives the same noGraphicalSession.
 */
#include "MacKivoAgent/platform/linux/X11Connection.h"

#include <cstdlib>

namespace MacKivo::X11 {

std::expected<std::unique_ptr<Connection>, ScreenPlatformError> Connection::open()
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return std::unexpected(ScreenPlatformError{noGraphicalSession});
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display, &screenNumber);
    // xcb_connect returns an object even when it fails, and that too has to be released with
    // xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return std::unexpected(ScreenPlatformError{noGraphicalSession});
    }
    // With DISPLAY ":0.1" screenNumber is 1, so the loop steps once, to the second screen.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        return std::unexpected(ScreenPlatformError{noGraphicalSession});
    }
    return std::unique_ptr<Connection>(new Connection(connection, it.data));
}

Connection::~Connection() { xcb_disconnect(m_connection); }

// Creates the name if the server lacks it; XCB_ATOM_NONE means the request itself failed.
xcb_atom_t Connection::atom(std::string_view name)
{
    auto reply = own(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, std::uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace MacKivo::X11
