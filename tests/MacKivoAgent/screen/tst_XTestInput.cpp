// Remote input on a private Xvfb with openbox, through the display's own XTest device: where the
// pointer goes (xdotool), what a Qt application sees of clicks, drags and keys (the input_probe
// helper), the wheel buttons another client's window receives, and typed text, inside and outside
// the keyboard mapping.
#include "MacKivoAgent/screen/InputInjector.h"

#include "MacKivoAgent/platform/InputDevice.h"
#include "MacKivoAgent/platform/Paths.h"

#include "KivoWire/screen/MacKeyCode.h"

#include "support/PrivateX11.h"
#include "support/TestHome.h"

#include <QProcess>
#include <QRect>
#include <QSettings>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using X11Test::PrivateX11;
using X11Test::TestWindow;

namespace {

using Event = InputEvent;
using Button = InputEvent::MouseButton;

Event move(double x, double y) { return {Event::move{x, y}}; }
Event press(Button button, double x, double y, std::int64_t count = 1) { return {Event::button{button, true, x, y, count}}; }
Event release(Button button, double x, double y, std::int64_t count = 1) { return {Event::button{button, false, x, y, count}}; }
Event key(std::uint16_t code, bool down, std::uint8_t modifiers) { return {Event::key{code, down, KeyModifiers{modifiers}}}; }
Event text(const QString& typed) { return {Event::text{typed.toStdString()}}; }

constexpr int controlModifier = 0x04000000; // Qt::ControlModifier
constexpr int shiftModifier = 0x02000000;
constexpr int metaModifier = 0x10000000;

ScreenRect toFrame(const QRect& rect) { return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())}; }

// The input_probe helper: a Qt window telling what it receives.
class Probe {
public:
    bool start()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        // What Qt and GLib keep until exit in the helper is not this test's concern.
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(INPUT_PROBE_PATH), QStringList{});
        if (!m_process.waitForStarted(10000) || !waitFor("ready", 20000))
            return false;
        for (const QString& line : m_lines) {
            const QStringList parts = line.split(' ');
            if (parts.size() == 6 && parts[0] == "geometry")
                m_geometry[parts[1]] = QRect(parts[2].toInt(), parts[3].toInt(), parts[4].toInt(), parts[5].toInt());
        }
        m_lines.clear();
        return true;
    }

    ~Probe()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    void command(const char* line)
    {
        m_process.write(QByteArray(line) + '\n');
        m_process.waitForBytesWritten(1000);
    }

    QRect geometry(const QString& name) const { return m_geometry.value(name); }

    // Waits until there are `count` lines.
    bool waitForLines(qsizetype count, int ms = 10000)
    {
        return QTest::qWaitFor([&] {
            read();
            return m_lines.size() >= count;
        }, ms);
    }

    // Waits for a line that starts with `prefix`; the lines before it stay readable with lines().
    bool waitFor(const QString& prefix, int ms = 10000)
    {
        return QTest::qWaitFor([&] {
            read();
            return std::any_of(m_lines.begin(), m_lines.end(), [&](const QString& line) { return line.startsWith(prefix); });
        }, ms);
    }

    // The lines so far, consumed.
    QStringList take()
    {
        read();
        return std::exchange(m_lines, {});
    }

    // Waits for the line `last`, then takes the lines before the first one of `marker` (its
    // lines, `last` among them) and drops those up to `last`; without it, every line so far and
    // "(no <last>)".
    QStringList takeUntil(const QStringList& marker, const QString& last, int ms = 20000)
    {
        if (!waitFor(last, ms))
            return take() << "(no " + last + ")";
        const auto first = std::find_if(m_lines.begin(), m_lines.end(), [&](const QString& line) { return marker.contains(line); });
        QStringList before(m_lines.begin(), first);
        m_lines.remove(0, m_lines.indexOf(last) + 1);
        return before;
    }

    // The field has the focus in the active window, once the commands sent before are done
    // (focus moves away and back, and the probe says so). The lines so far are dropped.
    bool focusField()
    {
        command("focus button\nfocus field");
        const bool focused = waitFor("focus field", 20000);
        take();
        return focused;
    }

    // The field's text, from its last change.
    QString lastText(const QStringList& lines) const
    {
        QString text;
        for (const QString& line : lines)
            if (line.startsWith("text "))
                text = QString::fromUtf8(QByteArray::fromHex(line.mid(5).toLatin1()));
        return text;
    }

private:
    void read()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_buffer.left(end));
            m_buffer.remove(0, end + 1);
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
    QHash<QString, QRect> m_geometry;
};

} // namespace

class tst_XTestInput : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_x.ready());
        QVERIFY(m_probe.start());
    }

    void pointerMoves_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QPointF>("fraction");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("whole screen") << QRect(0, 0, 1280, 720) << QPointF(0.25, 0.5) << QPoint(320, 360);
        QTest::newRow("clamped into a window's frame") << QRect(100, 50, 800, 600) << QPointF(1.5, -0.2) << QPoint(900, 50);
    }
    void pointerMoves()
    {
        QFETCH(QRect, frame);
        QFETCH(QPointF, fraction);
        QFETCH(QPoint, expected);
        InputInjector injector(toFrame(frame));
        injector.post(move(fraction.x(), fraction.y()));
        QProcess xdotool;
        xdotool.start("xdotool", {"getmouselocation"});
        QVERIFY(xdotool.waitForFinished(10000));
        const QString location = QString::fromUtf8(xdotool.readAllStandardOutput());
        QVERIFY2(location.startsWith(QStringLiteral("x:%1 y:%2 ").arg(expected.x()).arg(expected.y())), qPrintable(location));
    }

    // Qt counts double clicks itself, by time, place and button: a count of 2 reaches it as a double
    // click whether or not the phone's first click went just before. (Each look at what was seen
    // ends with a right click in the pad's corner: the next left click never continues one before.)
    void clicksAndDoubleClicks()
    {
        InputInjector injector(toFrame(m_probe.geometry("pad")));
        const QRect pad = m_probe.geometry("pad");
        const QString centre = QStringLiteral("%1 %2").arg(std::lround(pad.x() + 0.5 * pad.width())).arg(std::lround(pad.y() + 0.5 * pad.height()));
        seenClicks(injector);
        injector.post(press(Button::left, 0.5, 0.5, 1));
        injector.post(release(Button::left, 0.5, 0.5, 1));
        injector.post(press(Button::left, 0.5, 0.5, 2));
        injector.post(release(Button::left, 0.5, 0.5, 2));
        QCOMPARE(seenClicks(injector, 4), (QStringList{"press 1 " + centre, "release 1 " + centre, "double 1 " + centre, "release 1 " + centre}));

        injector.post(press(Button::left, 0.5, 0.5, 2));
        injector.post(release(Button::left, 0.5, 0.5, 2));
        QCOMPARE(seenClicks(injector, 4), (QStringList{"press 1 " + centre, "release 1 " + centre, "double 1 " + centre, "release 1 " + centre}));

        // A right click away from the corner's: a click of its own.
        injector.post(press(Button::right, 0.5, 0.5, 1));
        injector.post(release(Button::right, 0.5, 0.5, 1));
        QCOMPARE(seenClicks(injector, 2), (QStringList{"press 2 " + centre, "release 2 " + centre}));
    }

    void drags()
    {
        const QRect pad = m_probe.geometry("pad");
        InputInjector injector(toFrame(pad));
        const auto at = [&](double x, double y) {
            return QStringLiteral("%1 %2").arg(std::lround(pad.x() + x * pad.width())).arg(std::lround(pad.y() + y * pad.height()));
        };
        const QString start = at(0.1, 0.1), middle = at(0.5, 0.5), end = at(0.75, 0.5);
        injector.post(move(0.1, 0.1));
        // Ends with a right click elsewhere: the drag's press continues no click before.
        seenClicks(injector);
        // One at a time, as a phone's events come: each is seen before the next is posted (Qt
        // merges motion events that queue up).
        injector.post(press(Button::left, 0.1, 0.1));
        QVERIFY(m_probe.waitFor("press 1 " + start));
        injector.post(move(0.5, 0.5));
        QVERIFY(m_probe.waitFor("drag 1 " + middle));
        injector.post(move(0.75, 0.5));
        QVERIFY(m_probe.waitFor("drag 1 " + end));
        injector.post(release(Button::left, 0.75, 0.5));
        QCOMPARE(seenClicks(injector, 4), (QStringList{"press 1 " + start, "drag 1 " + middle, "drag 1 " + end, "release 1 " + end}));
    }

    // The wheel as buttons 4 to 7 at another client's window, with the remainder carried.
    void wheel()
    {
        TestWindow window(m_x, {.title = "wheel", .x = 700, .y = 300, .width = 300, .height = 200});
        QVERIFY(window.waitShown());
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_BUTTON_PRESS;
        xcb_change_window_attributes(m_x.connection(), window.id(), XCB_CW_EVENT_MASK, &mask);
        m_x.sync();
        const auto [left, top] = window.position();
        InputInjector injector({double(left), double(top), 300, 200});
        const auto scroll = [&](double dx, double dy) { injector.post({Event::scroll{dx, dy, 0.5, 0.5}}); };
        scroll(0, 100);  // two steps up
        scroll(0, -50);  // one down
        scroll(0, -30);  // less than a step...
        scroll(0, -30);  // ...and one with the remainder
        scroll(60, 0);   // one left
        scroll(-50, 0);  // one right
        scroll(0, 50);   // one up, the other way from the carried remainder: the last button
        QList<int> buttons;
        QVERIFY(QTest::qWaitFor([&] {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_x.connection())) {
                if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS)
                    buttons << reinterpret_cast<xcb_button_press_event_t*>(event)->detail;
                std::free(event);
            }
            return buttons.size() >= 7;
        }, 20000));
        QCOMPARE(buttons, (QList<int>{4, 4, 5, 5, 6, 7, 4}));
    }

    void typing()
    {
        InputInjector injector(toFrame(m_probe.geometry("pad")));
        m_probe.command("clear");
        QVERIFY(m_probe.focusField());
        const QString typed = QString::fromUtf8("Hello, World! ~{}|é€😀 \u00df");
        injector.post(text(typed));
        QCOMPARE(m_probe.lastText(seenKeys(injector)), typed);

        // Command-A selects all, Shift-A types over it, then Backspace, b and c.
        injector.post(key(0, true, 1));
        injector.post(key(0, false, 1));
        injector.post(key(0, true, 8));
        injector.post(key(0, false, 8));
        injector.post(key(51, true, 0));
        injector.post(key(51, false, 0));
        injector.post(key(11, true, 0));
        injector.post(key(11, false, 0));
        injector.post(key(8, true, 8));
        injector.post(key(8, false, 8));
        const QStringList lines = seenKeys(injector);
        QCOMPARE(m_probe.lastText(lines), QStringLiteral("bC"));
        QCOMPARE(lines.filter("key "), (QStringList{QStringLiteral("key 65 %1").arg(controlModifier),
                                                   QStringLiteral("key 65 %1").arg(shiftModifier), "key 16777219 0",
                                                   "key 66 0", QStringLiteral("key 67 %1").arg(shiftModifier)}));
        QVERIFY2(nothingHeld(), "a key or modifier stayed down");
    }

    // More distinct characters outside the mapping than there are spare keycodes: each arrives
    // as itself, and afterwards the spare keycodes have their empty mapping back.
    void manyCharactersOutsideTheMapping()
    {
        m_probe.command("clear");
        QVERIFY(m_probe.focusField());
        const QString greek = QString::fromUtf8("αβγδεζηθικλμνξοπρστυφχψω αβγ ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ ωψ");
        {
            InputInjector injector(toFrame(m_probe.geometry("pad")));
            injector.post(text(greek));
            QCOMPARE(m_probe.lastText(seenKeys(injector)), greek);
            QVERIFY(QTest::qWaitFor([&] { return !mappingHas(Keysym::forCharacter(U'ω')); }, 20000));
        }
        for (const char32_t c : greek.toStdU32String())
            QVERIFY2(c == U' ' || !mappingHas(Keysym::forCharacter(c)), "a spare keycode kept its character");
    }

    // With the setting, Command is the Super key (Qt's Meta).
    void commandAsSuper()
    {
        TestHome home;
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("commandKey", "super");
        InputInjector injector(toFrame(m_probe.geometry("pad")));
        QVERIFY(m_probe.focusField());
        injector.post(key(8, true, 1));
        injector.post(key(8, false, 1));
        QCOMPARE(seenKeys(injector).filter("key "), QStringList{QStringLiteral("key 67 %1").arg(metaModifier)});
        QVERIFY2(nothingHeld(), "a key or modifier stayed down");
    }

    // A stream that ends in the middle of a key press lets go of the key and its modifiers.
    void endOfStreamReleases()
    {
        {
            InputInjector injector(toFrame(m_probe.geometry("pad")));
            injector.post(key(123, true, 1 | 2 | 8));
            injector.post(press(Button::left, 0.5, 0.5));
            m_x.sync();
            QVERIFY(!nothingHeld());
        }
        QVERIFY(QTest::qWaitFor([&] { return nothingHeld(); }, 10000));
    }

private:
    // What the probe saw of the keys posted through `injector` so far: an Escape key goes last,
    // through the same device, and the lines before its report are taken.
    QStringList seenKeys(InputInjector& injector)
    {
        injector.post(key(MacKeyCode::escape, true, 0));
        injector.post(key(MacKeyCode::escape, false, 0));
        const QString escape = QStringLiteral("key %1 0").arg(int(Qt::Key_Escape));
        return m_probe.takeUntil({escape}, escape);
    }

    // The same for the pointer: once `expected` lines have come, a right click at the pad's top
    // left corner goes last, and the lines before its report are taken. (A key is no marker for
    // clicks: the window manager holds a press back until it has seen it, while keys and the
    // pointer's moves go on. Posted after the lines expected, the marker comes after anything more
    // the clicks made.) A second marker soon after the first may reach Qt as a double click.
    QStringList seenClicks(InputInjector& injector, qsizetype expected = 0)
    {
        const QRect pad = m_probe.geometry("pad");
        if (!m_probe.waitForLines(expected))
            return m_probe.take() << "(fewer lines)";
        injector.post(press(Button::right, 0, 0));
        injector.post(release(Button::right, 0, 0));
        const QString at = QStringLiteral(" 2 %1 %2").arg(pad.x()).arg(pad.y());
        return m_probe.takeUntil({"press" + at, "double" + at, "release" + at}, "release" + at);
    }

    // No key down and no modifier or button in the pointer's state.
    bool nothingHeld()
    {
        xcb_connection_t* c = m_x.connection();
        auto keymap = X11Test::own(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
        auto pointer = X11Test::own(xcb_query_pointer_reply(c, xcb_query_pointer(c, m_x.root()), nullptr));
        if (!keymap || !pointer)
            return false;
        const bool keysUp = std::all_of(std::begin(keymap->keys), std::end(keymap->keys), [](std::uint8_t bits) { return bits == 0; });
        const std::uint16_t held = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4
            | XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3;
        return keysUp && (pointer->mask & held) == 0;
    }

    bool mappingHas(std::uint32_t keysym)
    {
        xcb_connection_t* c = m_x.connection();
        const xcb_setup_t* setup = xcb_get_setup(c);
        auto reply = X11Test::own(xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)), nullptr));
        if (!reply)
            return true;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        return std::find(keysyms, keysyms + length, keysym) != keysyms + length;
    }

    TestHome m_home;
    PrivateX11 m_x;
    Probe m_probe;
};

QTEST_GUILESS_MAIN(tst_XTestInput)
#include "tst_XTestInput.moc"
