// The window bench_ClickToPicture clicks: it fills the screen of the display it runs on (an X server
// through xcb, a Wayland compositor) with one colour of ClickColours, the next one at each mouse
// press, painted at once. It writes "ready" on standard output once shown at the screen's size, then
// for each press one line
//   painted <presses so far> <press received, us> <paint done, us>
// in microseconds of the monotonic clock (the one every process of the bench reads). On X11 the paint
// is done when the X server has handled the drawing (a round trip after the window's flush); on
// Wayland when the surface is committed.
#include "bench/support/ClickColours.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdio>
#include <ctime>

namespace {

std::uint64_t now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1000000u + std::uint64_t(t.tv_nsec) / 1000u;
}

class Probe : public QWidget {
public:
    Probe()
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setCursor(Qt::BlankCursor);
        if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
            m_x11 = x11->connection();
    }

    bool painted = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), QColor(QRgb(ClickColours::after(m_presses))));
        painted = true;
    }

    void mousePressEvent(QMouseEvent*) override
    {
        const std::uint64_t pressed = now();
        ++m_presses;
        repaint();
        if (m_x11)
            std::free(xcb_get_input_focus_reply(m_x11, xcb_get_input_focus(m_x11), nullptr));
        std::printf("painted %lld %llu %llu\n", static_cast<long long>(m_presses), static_cast<unsigned long long>(pressed),
                    static_cast<unsigned long long>(now()));
        std::fflush(stdout);
    }

private:
    std::int64_t m_presses = 0;
    xcb_connection_t* m_x11 = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QSize size = QGuiApplication::primaryScreen()->size();
    Probe probe;
    probe.showFullScreen();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!probe.painted || probe.size() != size)
            return;
        poll.stop();
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    });
    poll.start(20);
    return app.exec();
}
