#pragma once
// An X server private to one test (or benchmark): Xvfb on a free display number (-displayfd) with openbox as the
// window manager, DISPLAY pointing at it while the object lives. Test windows are plain xcb windows
// with a title, a WM_CLASS and solid colours; every change waits until the server (and the window
// manager) shows it, with a time limit.

#include <QProcess>
#include <QTemporaryDir>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

#include <csignal>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace X11Test {

// Runs the event loop until `done` says so; false after `ms` milliseconds.
template <class Done>
bool waitFor(Done done, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return true;
}

// Runs a program of the desktop (xclip, xdotool) to its end, at most 10 s, the event loop going on
// meanwhile: it may ask this process for the clipboard, which a blocking wait would never answer.
// Its standard output.
inline QByteArray run(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    process.start(program, arguments);
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    return process.readAllStandardOutput();
}

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) { return {reply, &std::free}; }

class PrivateX11 {
public:
    PrivateX11(int width = 1280, int height = 720)
    {
        // Both children end with the test process, however it ends.
        m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_windowManager.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_server.setProgram(QStringLiteral("Xvfb"));
        m_server.setArguments({"-displayfd", "1", "-screen", "0", QStringLiteral("%1x%2x24").arg(width).arg(height),
                               "-nolisten", "tcp", "-noreset"});
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start();
        if (!m_server.waitForStarted(10000))
            return;
        QByteArray number;
        (void)waitFor([&] {
            m_server.waitForReadyRead(50);
            number += m_server.readAllStandardOutput();
            return number.contains('\n') || m_server.state() == QProcess::NotRunning;
        }, 15000);
        if (!number.contains('\n'))
            return;
        m_display = ":" + number.trimmed();
        m_previous = qgetenv("DISPLAY");
        qputenv("DISPLAY", m_display);
        // An X11 session, also when the tests run inside a Wayland desktop.
        qputenv("XDG_SESSION_TYPE", "x11");
        qunsetenv("WAYLAND_DISPLAY");
        m_connection = xcb_connect(m_display.constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;

        // openbox with its default configuration, its files in a folder of its own.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromLatin1(m_display));
        environment.insert("HOME", m_home.path());
        environment.insert("XDG_CONFIG_HOME", m_home.path() + "/config");
        environment.insert("XDG_CACHE_HOME", m_home.path() + "/cache");
        m_windowManager.setProcessEnvironment(environment);
        m_windowManager.setProgram(QStringLiteral("openbox"));
        m_windowManager.setArguments({"--sm-disable"});
        m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_windowManager.start();
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
        m_ready = waitFor([&] { return propertyLength(root(), check) > 0; }, 15000) && waitManaging();
    }

    ~PrivateX11()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
        stop(m_windowManager);
        stop(m_server);
        if (m_previous.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", m_previous);
    }

    bool ready() const { return m_ready; }
    xcb_connection_t* connection() const { return m_connection; }
    xcb_window_t root() const { return m_screen->root; }
    int width() const { return m_screen->width_in_pixels; }
    int height() const { return m_screen->height_in_pixels; }

    xcb_atom_t atom(const char* name) const
    {
        auto reply = own(xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    int propertyLength(xcb_window_t window, xcb_atom_t property) const
    {
        auto reply = own(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
        return reply ? xcb_get_property_value_length(reply.get()) : 0;
    }

    std::vector<xcb_window_t> clientList() const
    {
        auto reply = own(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, root(), atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024),
            nullptr));
        if (!reply)
            return {};
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        return {ids, ids + xcb_get_property_value_length(reply.get()) / 4};
    }

    // The root window painted in one colour (0xRRGGBB).
    void paintRoot(std::uint32_t colour)
    {
        xcb_change_window_attributes(m_connection, root(), XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(m_connection, 0, root(), 0, 0, 0, 0);
        sync();
    }

    void movePointer(int x, int y)
    {
        xcb_warp_pointer(m_connection, XCB_NONE, root(), 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
        sync();
    }

    // Waits until the server has handled every request sent so far.
    void sync() const { std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

private:
    // openbox announces itself before it manages windows, and drops map requests that come during its
    // start: a probe window is mapped (again, every half second) until it is managed.
    bool waitManaging()
    {
        const xcb_window_t probe = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, probe, root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        bool managed = false;
        for (int attempt = 0; attempt < 30 && !managed; ++attempt) {
            xcb_unmap_window(m_connection, probe);
            xcb_map_window(m_connection, probe);
            xcb_flush(m_connection);
            managed = waitFor([&] {
                const auto list = clientList();
                return std::find(list.begin(), list.end(), probe) != list.end();
            }, 500);
        }
        xcb_destroy_window(m_connection, probe);
        sync();
        return managed && waitFor([&] { return clientList().empty(); }, 5000);
    }

    static void stop(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QProcess m_server;
    QProcess m_windowManager;
    QTemporaryDir m_home;
    QByteArray m_display;
    QByteArray m_previous;
    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
    bool m_ready = false;
};

// A top-level window in solid colours: its left half `left`, its right half `right`.
class TestWindow {
public:
    struct Options {
        std::string title;
        std::string instance = "testapp";
        std::string className = "TestApp";
        int x = 100, y = 100, width = 320, height = 200;
        std::uint32_t left = 0x20c040, right = 0x20c040;
        bool latin1TitleOnly = false; // WM_NAME only, as Latin-1 STRING
    };

    TestWindow(PrivateX11& x, const Options& options) : m_x(x), m_options(options)
    {
        xcb_connection_t* c = x.connection();
        m_id = xcb_generate_id(c);
        const std::uint32_t values[] = {options.left, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, m_id, x.root(), std::int16_t(options.x), std::int16_t(options.y),
                          std::uint16_t(options.width), std::uint16_t(options.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        m_rightHalf = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, m_rightHalf, m_id, std::int16_t(options.width / 2), 0,
                          std::uint16_t(options.width - options.width / 2), std::uint16_t(options.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &options.right);
        xcb_map_window(c, m_rightHalf);
        if (options.latin1TitleOnly) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                std::uint32_t(options.title.size()), options.title.data());
        } else {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_id, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8,
                                std::uint32_t(options.title.size()), options.title.data());
        }
        const std::string classes = options.instance + '\0' + options.className + '\0';
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            std::uint32_t(classes.size()), classes.data());
        // WM_NORMAL_HINTS with a user-given position and size: the window manager keeps them.
        std::uint32_t hints[18] = {};
        hints[0] = 1 | 2; // USPosition | USSize
        hints[1] = std::uint32_t(options.x);
        hints[2] = std::uint32_t(options.y);
        hints[3] = std::uint32_t(options.width);
        hints[4] = std::uint32_t(options.height);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        xcb_map_window(c, m_id);
        xcb_flush(c);
    }

    ~TestWindow()
    {
        if (m_id != XCB_NONE) {
            xcb_destroy_window(m_x.connection(), m_id);
            m_x.sync();
        }
    }

    xcb_window_t id() const { return m_id; }

    // Mapped, listed by the window manager and at its place.
    bool waitShown(int ms = 10000)
    {
        const bool shown = waitFor([&] {
            const auto list = m_x.clientList();
            return std::find(list.begin(), list.end(), m_id) != list.end() && viewable();
        }, ms);
        if (!shown)
            qWarning("window %u not shown: %zu clients, viewable %d", m_id, m_x.clientList().size(), int(viewable()));
        return shown;
    }

    bool viewable() const
    {
        auto attributes = own(xcb_get_window_attributes_reply(m_x.connection(), xcb_get_window_attributes(m_x.connection(), m_id), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // Asks the window manager to minimise it (ICCCM WM_CHANGE_STATE, IconicState) and waits.
    bool minimise()
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = m_id;
        event.type = m_x.atom("WM_CHANGE_STATE");
        event.data.data32[0] = 3; // IconicState
        xcb_send_event(m_x.connection(), 0, m_x.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(m_x.connection());
        return waitFor([&] { return !viewable(); }, 10000);
    }

    // New size; both halves follow. Waits until the server has it.
    bool resize(int width, int height)
    {
        xcb_connection_t* c = m_x.connection();
        const std::uint32_t size[] = {std::uint32_t(width), std::uint32_t(height)};
        xcb_configure_window(c, m_id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        const std::uint32_t half[] = {std::uint32_t(width / 2), 0, std::uint32_t(width - width / 2), std::uint32_t(height)};
        xcb_configure_window(c, m_rightHalf,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, half);
        xcb_flush(c);
        return waitFor([&] {
            auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, m_id), nullptr));
            return geometry && geometry->width == width && geometry->height == height;
        }, 10000);
    }

    // Both halves in a new colour (a change every capture sees).
    void paint(std::uint32_t colour)
    {
        xcb_connection_t* c = m_x.connection();
        xcb_change_window_attributes(c, m_id, XCB_CW_BACK_PIXEL, &colour);
        xcb_change_window_attributes(c, m_rightHalf, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(c, 0, m_id, 0, 0, 0, 0);
        xcb_clear_area(c, 0, m_rightHalf, 0, 0, 0, 0);
        m_x.sync();
    }

    // Where its top-left corner is, in root coordinates.
    std::pair<int, int> position() const
    {
        auto reply = own(xcb_translate_coordinates_reply(
            m_x.connection(), xcb_translate_coordinates(m_x.connection(), m_id, m_x.root(), 0, 0), nullptr));
        return reply ? std::pair<int, int>{reply->dst_x, reply->dst_y} : std::pair<int, int>{-1, -1};
    }

    void destroy()
    {
        xcb_destroy_window(m_x.connection(), m_id);
        m_x.sync();
        m_id = XCB_NONE;
    }

private:
    PrivateX11& m_x;
    Options m_options;
    xcb_window_t m_id = XCB_NONE;
    xcb_window_t m_rightHalf = XCB_NONE;
};

} // namespace X11Test
