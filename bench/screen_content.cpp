// What the screen benchmarks capture, drawn by Qt on whatever display it is started on (an X server
// through xcb, a Wayland compositor), filling the screen:
//   screen_content desktop   a still background with a terminal-sized area (640 x 384 at 200, 200)
//                            scrolling a line of character-sized marks at 60 Hz
//   screen_content motion    the whole screen: a textured picture twice the screen's width
//                            scrolled sideways by 8 pixels at 60 Hz
// The same pictures as bench_ScreenCapture's X11 drawing (colours, marks, texture, seeds). Writes
// "ready" on standard output once the window is shown at the screen's size, then nothing more.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

constexpr int rate = 60;

// The terminal: a picture scrolled up by one line per tick, a new line of marks at the bottom.
class Terminal : public QWidget {
public:
    static constexpr int width = 640, height = 384, line = 16;

    explicit Terminal(QWidget* parent) : QWidget(parent), m_picture(width, height, QImage::Format_RGB32)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(200, 200, width, height);
        m_picture.fill(QColor(0x202020));
    }

    void tick()
    {
        const qsizetype stride = m_picture.bytesPerLine();
        std::memmove(m_picture.bits(), m_picture.bits() + stride * line, std::size_t(stride * (height - line)));
        QPainter painter(&m_picture);
        painter.fillRect(0, height - line, width, line, QColor(0x202020));
        const QColor ink(QRgb(0xc0c0c0 ^ std::uint32_t(m_frame % 3) * 0x101000));
        for (int x = 4; x < width - 8; x += 8)
            if (m_random() % 5 != 0)
                painter.fillRect(x, height - line + 3, 6, int(6 + m_random() % 7), ink);
        ++m_frame;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, m_picture); }

private:
    QImage m_picture;
    std::mt19937 m_random{7};
    std::uint64_t m_frame = 0;
};

// The texture: gradients, stripes and some noise.
QImage texture(int width, int height)
{
    QImage picture(width, height, QImage::Format_RGB32);
    std::mt19937 random(11);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const std::uint32_t r = std::uint32_t((x / 3 + y / 5) & 0xff);
            const std::uint32_t g = std::uint32_t(((x / 40) % 2 ? 200 : 60) + (random() & 31));
            const std::uint32_t b = std::uint32_t((int(128 + 100 * std::sin(x * 0.01 + y * 0.02))) & 0xff);
            row[x] = 0xff000000 | (r << 16) | (std::min<std::uint32_t>(g, 255) << 8) | b;
        }
    }
    return picture;
}

class Screen : public QWidget {
public:
    explicit Screen(bool motion, QSize size) : m_motion(motion)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setCursor(Qt::BlankCursor);
        if (motion)
            m_picture = texture(size.width() * 2, size.height());
        else
            m_terminal = new Terminal(this);
    }

    void tick()
    {
        if (m_terminal) {
            m_terminal->tick();
        } else {
            ++m_frame;
            update();
        }
    }

    bool painted = false;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        if (m_motion) {
            const int offset = int(m_frame * 8 % std::uint64_t(width()));
            painter.drawImage(QPoint(0, 0), m_picture, QRect(offset, 0, width(), height()));
        } else {
            painter.fillRect(event->rect(), QColor(0x305070));
        }
        painted = true;
    }

private:
    bool m_motion;
    QImage m_picture;
    Terminal* m_terminal = nullptr;
    std::uint64_t m_frame = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString mode = app.arguments().value(1);
    if (mode != QLatin1String("desktop") && mode != QLatin1String("motion")) {
        std::fputs("usage: screen_content desktop|motion\n", stderr);
        return 2;
    }
    const QSize size = QGuiApplication::primaryScreen()->size();
    Screen screen(mode == QLatin1String("motion"), size);
    screen.showFullScreen();

    // Ticks at 60 Hz on average, each one due 1/60 s after the one before.
    QElapsedTimer clock;
    clock.start();
    std::int64_t ticks = 0;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        screen.tick();
        ++ticks;
        const std::int64_t due = ticks * 1000 / rate;
        timer.start(int(std::max<std::int64_t>(0, due - clock.elapsed())));
    });
    timer.start(0);

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!screen.painted || screen.size() != size)
            return;
        poll.stop();
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    });
    poll.start(20);
    return app.exec();
}
