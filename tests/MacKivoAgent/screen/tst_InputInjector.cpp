// The input injector's rules against a device that records what it is asked to post: positions,
// drags, click counts, wheel steps, keys with their modifiers, and text.
#include "MacKivoAgent/screen/InputInjector.h"

#include "MacKivoAgent/platform/InputDevice.h"
#include "MacKivoAgent/platform/Paths.h"

#include "support/TestHome.h"

#include <QSettings>
#include <QTest>

#include <cmath>
#include <limits>

using namespace KivoWire;
using namespace MacKivo;

// keys_data() passes QList<Event> as a test column, which needs a metatype for the element. The
// macro has to stand outside any namespace, so the type is spelled out in full.
Q_DECLARE_METATYPE(KivoWire::InputEvent)

namespace {

using Event = InputEvent;
using Button = InputEvent::MouseButton;

// Expected call lists are written with these names. Named keys are matched first, then printable
// characters, and the rest come out in hexadecimal, so an unexpected key still shows up in a
// failed comparison.
QString keysymName(std::uint32_t keysym)
{
    switch (keysym) {
    case Keysym::Shift_L: return "Shift_L";
    case Keysym::Control_L: return "Control_L";
    case Keysym::Alt_L: return "Alt_L";
    case Keysym::Super_L: return "Super_L";
    case Keysym::Return: return "Return";
    case Keysym::Tab: return "Tab";
    case Keysym::BackSpace: return "BackSpace";
    case Keysym::Left: return "Left";
    // Function keys and keypad digits are consecutive keysyms, so F1 + 11 is F12 and KP_0 + 9 is
    // KP_9.
    case Keysym::F1 + 11: return "F12";
    case Keysym::KP_0 + 9: return "KP_9";
    default: break;
    }
    // In this range a keysym equals its ASCII code: 0x61 gives "a". 0x7f is a control character
    // and falls through to hexadecimal.
    if (keysym >= 0x20 && keysym < 0x7f)
        return QString(QChar(char16_t(keysym)));
    return QString::number(keysym, 16);
}

// Everything asked of it, one line per call.
class RecordingDevice : public InputDevice {
public:
    void moveTo(int x, int y) override { calls << QStringLiteral("move %1,%2").arg(x).arg(y); }
    void button(int number, bool down) override { calls << QStringLiteral("button %1 %2").arg(number).arg(down ? "down" : "up"); }
    // Returns whether the device took the key. A refused press leaves no line in calls, so a key
    // that is tried again is recorded once, when it is accepted. Releases are not refused.
    bool key(std::uint32_t keysym, bool down) override
    {
        if (down && keysym == refusedUntilReady && !ready())
            return false;
        calls << QStringLiteral("key %1 %2").arg(keysymName(keysym), down ? "down" : "up");
        return true;
    }
    // Takes as many characters from the front as the device can type now and returns how many; the
    // caller keeps the rest. With settleEvery at 3, "abcd" records "text abc" and returns 3, and a
    // call before readyTime returns 0.
    std::size_t typeText(std::u32string_view text) override
    {
        std::size_t typed = text.size();
        // The subtraction cannot wrap below zero: typed is capped here, and sinceSettled goes back
        // to 0 as soon as it reaches settleEvery. With settleEvery at 3 and one character typed
        // since the last pause, at most 2 more are taken.
        if (settleEvery > 0)
            typed = ready() ? std::min(typed, settleEvery - sinceSettled) : 0;
        // An attempt that types nothing leaves no line, so the expected lists do not depend on how
        // often a waiting text is tried.
        if (typed > 0)
            calls << "text " + QString::fromUcs4(text.data(), qsizetype(typed));
        sinceSettled += typed;
        // The group is full: the next one starts counting from zero, and ready() is false until
        // settleTime has passed.
        if (settleEvery > 0 && sinceSettled == settleEvery) {
            sinceSettled = 0;
            readyTime = std::chrono::steady_clock::now() + settleTime;
        }
        return typed;
    }
    std::chrono::steady_clock::time_point readyAt() const override { return readyTime; }
    std::chrono::milliseconds doubleClickInterval() const override { return interval; }
    // A default-constructed readyTime is the clock's epoch, so a new device is ready until
    // typeText() sets a pause.
    bool ready() const { return std::chrono::steady_clock::now() >= readyTime; }
    bool canType(char32_t c) override { return !untypable.contains(c); }

    // Only the calls that are not moves.
    QStringList withoutMoves() const
    {
        // For tests about buttons and wheel steps, where the pointer moves that come before them
        // would only clutter the expected lists.
        QStringList list;
        for (const QString& call : calls)
            if (!call.startsWith("move"))
                list << call;
        return list;
    }

    // Kept in call order. Tests hold the device through a shared pointer, so the list can still be
    // read after the injector has gone, and some clear it to look at the last event alone.
    QStringList calls;
    // An hour, so that clicks posted one after the other count as recent however slowly the test
    // runs. clickCounts() sets it to 0 for the opposite case.
    std::chrono::milliseconds interval{std::chrono::hours(1)};
    // Characters the layout lacks.
    std::u32string untypable;
    // Like spare keycodes on X11: after this many characters (0: never) the device needs
    // settleTime before it types more, and before it presses refusedUntilReady.
    std::size_t settleEvery = 0;
    std::chrono::milliseconds settleTime{50};
    // The default 0 is no key these tests press, so nothing is refused unless a test names a
    // keysym.
    std::uint32_t refusedUntilReady = 0;
    std::size_t sinceSettled = 0;
    std::chrono::steady_clock::time_point readyTime;
};

// Positions are fractions of the frame, 0 to 1 on each axis, not pixels. These short helpers build
// one event each.
Event move(double x, double y) { return {Event::move{x, y}}; }
Event press(Button button, double x, double y, std::int64_t count = 1) { return {Event::button{button, true, x, y, count}}; }
Event release(Button button, double x, double y, std::int64_t count = 1) { return {Event::button{button, false, x, y, count}}; }
Event scroll(double dx, double dy) { return {Event::scroll{dx, dy, 0.5, 0.5}}; }
// The modifier bits, as the rows of keys_data() use them: 1 is Command, 2 Option, 4 Control and 8
// Shift. The code is the phone's key code, not a keysym: 0 is "a" and 8 is "c".
Event key(std::uint16_t code, bool down, std::uint8_t modifiers) { return {Event::key{code, down, KeyModifiers{modifiers}}}; }
// Inside the test class this has to be called as ::text, because the test function text() hides
// it.
Event text(const char* utf8) { return {Event::text{utf8}}; }

// The origin is not zero and the sides differ, so a forgotten offset or swapped axes would change
// the expected pixels.
constexpr ScreenRect frame{100, 50, 800, 600};

} // namespace

// Each test posts events to an injector that drives a RecordingDevice, then compares the recorded
// calls, order included, with a written list. Tests about what happens at the end of a stream put
// the injector in an inner block, since its destruction is that end.
class tst_InputInjector : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around each data row as well as each test function, so no
    // row shares its TestHome with another.
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void positions_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<QString>("expected");
        // 1.5 is held to 1, giving 100 + 800 = 900, and -0.2 to 0, giving 50.
        QTest::newRow("clamped both ways") << 1.5 << -0.2 << "move 900,50";
        QTest::newRow("inside") << 0.25 << 0.5 << "move 300,350";
        // 1.0 maps to the origin plus the whole size, so 900 and not 899.
        QTest::newRow("corners") << 1.0 << 1.0 << "move 900,650";
        // 0.00049 * 800 is 0.392, which rounds to 0, and 0.0009 * 600 is 0.54, which rounds to 1.
        QTest::newRow("rounded to pixels") << 0.00049 << 0.0009 << "move 100,51";
        // A position that is not a number counts as 0, and an infinite one is clamped to the far
        // edge like any value that is too large.
        QTest::newRow("not a number") << std::nan("") << std::numeric_limits<double>::infinity() << "move 100,650";
    }
    void positions()
    {
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(QString, expected);
        auto device = std::make_shared<RecordingDevice>();
        InputInjector injector(frame, device);
        injector.post(move(x, y));
        QCOMPARE(device->calls, QStringList{expected});
    }

    void movedFrame()
    {
        auto device = std::make_shared<RecordingDevice>();
        InputInjector injector(frame, device);
        injector.setFrame({-200, 10, 100, 100});
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(injector.frame(), (ScreenRect{-200, 10, 100, 100}));
        // The new frame starts left of zero: -200 + 50 is -150, and 10 + 50 is 60.
        injector.post(move(0.5, 0.5));
        QCOMPARE(device->calls, QStringList{"move -150,60"});
    }

    // Buttons act where the phone pressed; a held button makes moves drags; a stream that ends
    // with a button held releases it.
    void dragsAndRelease()
    {
        auto device = std::make_shared<RecordingDevice>();
        {
            InputInjector injector(frame, device);
            injector.post(press(Button::left, 0, 0));
            injector.post(move(0.5, 0.5));
            injector.post(release(Button::left, 1, 1));
            injector.post(press(Button::right, 0.5, 0));
            injector.post(move(0.5, 1));
        }
        // Every press and release is preceded by a move to its own position. The last "button 3
        // up" has no posted release and no move before it: it comes from the injector's
        // destruction. Left is button 1 and right is button 3.
        QCOMPARE(device->calls, (QStringList{"move 100,50", "button 1 down", "move 500,350", "move 900,650", "button 1 up",
                                             "move 500,50", "button 3 down", "move 500,650", "button 3 up"}));
    }

    // Each row: the presses posted (count, and whether the previous click counts as recent), and
    // the button calls expected for the last press.
    void clickCounts_data()
    {
        QTest::addColumn<QList<qint64>>("counts");
        QTest::addColumn<bool>("recent");
        QTest::addColumn<int>("expectedPresses");
        QTest::newRow("single") << QList<qint64>{1} << true << 1;
        QTest::newRow("double continuing a click") << QList<qint64>{1, 2} << true << 1;
        QTest::newRow("triple continuing a double") << QList<qint64>{1, 2, 3} << true << 1;
        // Nothing came before, so a full click is made up first and the requested press follows
        // it: two presses in all.
        QTest::newRow("double without its first click") << QList<qint64>{2} << true << 2;
        QTest::newRow("double after a late first click") << QList<qint64>{1, 2} << false << 2;
        // A triple continues only a double. After a single click the whole triple is made up,
        // three presses rather than the two that are missing.
        QTest::newRow("triple after a single") << QList<qint64>{1, 3} << true << 3;
        QTest::newRow("zero is a single click") << QList<qint64>{0} << true << 1;
        QTest::newRow("negative is a single click") << QList<qint64>{-5} << true << 1;
        QTest::newRow("a huge count makes up at most a triple") << QList<qint64>{1000000} << true << 3;
    }
    void clickCounts()
    {
        QFETCH(QList<qint64>, counts);
        QFETCH(bool, recent);
        QFETCH(int, expectedPresses);
        auto device = std::make_shared<RecordingDevice>();
        // With an interval of 0 no earlier click is recent enough to be continued.
        device->interval = recent ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(0);
        InputInjector injector(frame, device);
        for (qint64 count : counts) {
            // Cleared for each count, so the comparison sees only the last one, while the injector
            // keeps its memory of the clicks before.
            device->calls.clear();
            injector.post(press(Button::left, 0.5, 0.5, count));
            injector.post(release(Button::left, 0.5, 0.5, count));
        }
        QStringList expected;
        for (int i = 0; i < expectedPresses; ++i)
            expected << "button 1 down" << "button 1 up";
        QCOMPARE(device->withoutMoves(), expected);
    }

    // A second click elsewhere, or of the other button, does not continue the first.
    void clickSequenceNeedsSamePlaceAndButton()
    {
        auto device = std::make_shared<RecordingDevice>();
        InputInjector injector(frame, device);
        injector.post(press(Button::left, 0.5, 0.5));
        injector.post(release(Button::left, 0.5, 0.5));
        device->calls.clear();
        injector.post(press(Button::left, 0.5 + 5.0 / 800, 0.5, 2)); // 5 pixels away
        // The first down and up are the made-up click. The last press stays down because its
        // release has not been posted yet.
        QCOMPARE(device->withoutMoves(), (QStringList{"button 1 down", "button 1 up", "button 1 down"}));
        injector.post(release(Button::left, 0.5, 0.5, 2));
        device->calls.clear();
        // Same place as the press before, but the other button. Had it continued the double, one
        // press would do; instead two full clicks are made up before the one that stays down.
        injector.post(press(Button::right, 0.5 + 5.0 / 800, 0.5, 3));
        QCOMPARE(device->withoutMoves(), (QStringList{"button 3 down", "button 3 up", "button 3 down", "button 3 up", "button 3 down"}));
    }

    // Each row: the scroll events (dx, dy pairs) and the wheel buttons of the last one.
    void scrolling_data()
    {
        QTest::addColumn<QList<QPointF>>("deltas");
        QTest::addColumn<QStringList>("expected");
        const QStringList up{"button 4 down", "button 4 up"};
        const QStringList down{"button 5 down", "button 5 up"};
        // One wheel step is 50 units, sent as a press and a release. Positive dy is button 4 and
        // negative is 5; positive dx is button 6 and negative is 7.
        QTest::newRow("one step up") << QList<QPointF>{{0, 50}} << up;
        QTest::newRow("two steps down") << QList<QPointF>{{0, -120}} << down + down;
        QTest::newRow("less than a step") << QList<QPointF>{{0, 49}} << QStringList{};
        // -120 makes two steps and leaves -20; with -30 more that is -50, one further step.
        QTest::newRow("the remainder carries") << QList<QPointF>{{0, -120}, {0, -30}} << down;
        // Each 24.5 counts as 25, so two of them make a step. Unrounded they would add up to 49
        // and make none.
        QTest::newRow("halves round away from zero") << QList<QPointF>{{0, 24.5}, {0, 24.5}} << up;
        QTest::newRow("negative halves too") << QList<QPointF>{{0, -24.5}, {0, -24.5}} << down;
        // The 40 left over is dropped when the direction turns, so -40 and -10 reach -50. Simply
        // summed, the three would be -10 and give no step.
        QTest::newRow("a reversal starts afresh") << QList<QPointF>{{0, 40}, {0, -40}, {0, -10}} << down;
        QTest::newRow("left and right") << QList<QPointF>{{50, 0}} << QStringList{"button 6 down", "button 6 up"};
        QTest::newRow("right") << QList<QPointF>{{-100, 0}}
                               << QStringList{"button 7 down", "button 7 up", "button 7 down", "button 7 up"};
        // The vertical steps come before the horizontal ones.
        QTest::newRow("both axes") << QList<QPointF>{{-50, 50}} << up + QStringList{"button 7 down", "button 7 up"};
        QTest::newRow("not a number") << QList<QPointF>{{std::nan(""), std::numeric_limits<double>::infinity()}} << QStringList{};
        // The infinite scroll is ignored and leaves the remainder alone: 30 + 20 makes one step
        // up.
        QTest::newRow("infinite after a remainder") << QList<QPointF>{{0, 30}, {0, -std::numeric_limits<double>::infinity()}, {0, 20}} << up;
    }
    void scrolling()
    {
        QFETCH(QList<QPointF>, deltas);
        QFETCH(QStringList, expected);
        auto device = std::make_shared<RecordingDevice>();
        InputInjector injector(frame, device);
        for (const QPointF& delta : deltas) {
            // Only the last scroll's calls are compared; the remainders of the earlier ones live
            // on in the injector.
            device->calls.clear();
            injector.post(scroll(delta.x(), delta.y()));
        }
        // Every scroll first moves the pointer to where the phone scrolls.
        QCOMPARE(device->calls.value(0), QStringLiteral("move 500,350"));
        QCOMPARE(device->withoutMoves(), expected);
    }

    void hugeScrollIsCapped()
    {
        auto device = std::make_shared<RecordingDevice>();
        InputInjector injector(frame, device);
        injector.post(scroll(0, 1e300));
        // At most 40 steps for one event, each a press and a release, so 80 calls.
        QCOMPARE(device->withoutMoves().size(), 2 * 40);
        QVERIFY(device->withoutMoves().filter("button 4").size() == 80);
    }

    // Each row: key events (code, down, modifiers) and every call they make, the injector ended.
    void keys_data()
    {
        QTest::addColumn<QList<Event>>("events");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("plain letter") << QList<Event>{key(0, true, 0), key(0, false, 0)}
                                      << QStringList{"key a down", "key a up"};
        QTest::newRow("command-C is Control-C") << QList<Event>{key(8, true, 1), key(8, false, 1)}
                                                << QStringList{"key Control_L down", "key c down", "key c up", "key Control_L up"};
        // Command and Control both stand for Control_L here, and it must go down and up only once.
        QTest::newRow("command and control press Control once")
            << QList<Event>{key(8, true, 1 | 4), key(8, false, 1 | 4)}
            << QStringList{"key Control_L down", "key c down", "key c up", "key Control_L up"};
        // Modifiers go down in a fixed order, Alt before Shift, and come up in the reverse order.
        QTest::newRow("option-shift-tab") << QList<Event>{key(48, true, 2 | 8), key(48, false, 2 | 8)}
                                          << QStringList{"key Alt_L down", "key Shift_L down", "key Tab down", "key Tab up",
                                                         "key Shift_L up", "key Alt_L up"};
        QTest::newRow("meaningless bits ignored") << QList<Event>{key(36, true, 8 | 16 | 128), key(36, false, 8 | 16 | 128)}
                                                  << QStringList{"key Shift_L down", "key Return down", "key Return up", "key Shift_L up"};
        QTest::newRow("modifiers change between keys")
            << QList<Event>{key(0, true, 8), key(0, false, 8), key(11, true, 0), key(11, false, 0)}
            << QStringList{"key Shift_L down", "key a down", "key a up", "key Shift_L up", "key b down", "key b up"};
        // Shift is pressed once for both keys and comes up only after the second key has.
        QTest::newRow("two keys held share the modifiers")
            << QList<Event>{key(0, true, 8), key(11, true, 8), key(0, false, 8), key(11, false, 8)}
            << QStringList{"key Shift_L down", "key a down", "key b down", "key a up", "key b up", "key Shift_L up"};
        // The release carries the Command bit, but Control_L was not down, and a release must not
        // press it.
        QTest::newRow("a release presses no modifier")
            << QList<Event>{key(51, true, 0), key(51, false, 1)} << QStringList{"key BackSpace down", "key BackSpace up"};
        // Command is missing from the release event, so Control_L comes up before Left does, while
        // Shift_L stays down until after it.
        QTest::newRow("a release lets go of dropped modifiers first")
            << QList<Event>{key(123, true, 1 | 8), key(123, false, 8)}
            << QStringList{"key Control_L down", "key Shift_L down", "key Left down", "key Control_L up", "key Left up",
                           "key Shift_L up"};
        QTest::newRow("function and keypad keys") << QList<Event>{key(111, true, 0), key(111, false, 0), key(92, true, 0), key(92, false, 0)}
                                                  << QStringList{"key F12 down", "key F12 up", "key KP_9 down", "key KP_9 up"};
        // The first two events carry modifier bits, yet no modifier is pressed for a key that
        // posts nothing.
        QTest::newRow("unknown codes and modifier keys post nothing")
            << QList<Event>{key(63, true, 1), key(56, true, 8), key(200, true, 0), key(65535, false, 0)} << QStringList{};
        // No release is posted: the destructor lets go of the key first and then of the modifiers
        // in reverse order.
        QTest::newRow("the end of the stream releases what is held")
            << QList<Event>{key(8, true, 1 | 2)}
            << QStringList{"key Control_L down", "key Alt_L down", "key c down", "key c up", "key Alt_L up", "key Control_L up"};
    }
    void keys()
    {
        QFETCH(QList<Event>, events);
        QFETCH(QStringList, expected);
        auto device = std::make_shared<RecordingDevice>();
        {
            InputInjector injector(frame, device);
            for (const Event& event : events)
                injector.post(event);
        }
        QCOMPARE(device->calls, expected);
    }

    // The setting switches Command to the Super key; it is read when an injector is made.
    void commandAsSuper()
    {
        {
            // The block ends before the injector is made because QSettings writes its changes out
            // when it is destroyed.
            QSettings settings(Paths::settingsFile(), QSettings::IniFormat);
            settings.setValue("commandKey", "super");
        }
        auto device = std::make_shared<RecordingDevice>();
        {
            InputInjector injector(frame, device);
            // Both bits are set so that the two modifiers show as separate keys, where the default
            // setting folds them into one Control_L.
            injector.post(key(8, true, 1 | 4));
            injector.post(key(8, false, 1 | 4));
        }
        QCOMPARE(device->calls, (QStringList{"key Super_L down", "key Control_L down", "key c down", "key c up",
                                             "key Control_L up", "key Super_L up"}));
    }

    void text_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("plain") << "Hello, World!" << QStringList{"text Hello, World!"};
        // The emoji takes two units in a QString but is one character to the device, and the whole
        // text must arrive in a single call.
        QTest::newRow("beyond Latin-1 with a surrogate pair") << QString::fromUtf8("é€😀x") << QStringList{QString::fromUtf8("text é€😀x")};
        // "\r\n" makes one Return, and a lone "\r" or "\n" makes one too. The text is cut into a
        // separate call at each of them and at the tab.
        QTest::newRow("line breaks and tabs")
            << "a\nb\r\nc\rd\te" << QStringList{"text a", "key Return down", "key Return up", "text b", "key Return down",
                                                "key Return up", "text c", "key Return down", "key Return up", "text d",
                                                "key Tab down", "key Tab up", "text e"};
        // The bytes c2 85 are U+0085, a control character beyond ASCII. The literal is split so
        // that "b" is not read as another hex digit. What remains is typed as one run, "ab".
        QTest::newRow("other control characters left out") << QString::fromUtf8("a\x01\x7f\xc2\x85" "b") << QStringList{"text ab"};
    }
    void text()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        auto device = std::make_shared<RecordingDevice>();
        InputInjector injector(frame, device);
        injector.post(::text(typed.toStdString().c_str()));
        QCOMPARE(device->calls, expected);
    }

    // Text is typed without the modifiers of a key still held.
    void textReleasesModifiers()
    {
        auto device = std::make_shared<RecordingDevice>();
        InputInjector injector(frame, device);
        injector.post(key(0, true, 8));
        injector.post(::text("x"));
        // Only Shift_L comes up. The key "a" is still held, and the comparison runs before the
        // injector's end would release it.
        QCOMPARE(device->calls, (QStringList{"key Shift_L down", "key a down", "key Shift_L up", "text x"}));
    }

    // Characters the layout lacks are left out, around the others in order; the injector says so
    // once in its life.
    void untypableCharactersLeftOutAndToldOnce()
    {
        auto device = std::make_shared<RecordingDevice>();
        device->untypable = U"é€";
        InputInjector injector(frame, device);
        int told = 0;
        injector.onUntypableText([&told] { ++told; });
        injector.post(::text("ab"));
        QCOMPARE(told, 0);
        // The cast is needed because u8 literals have the type char8_t from C++20 on.
        injector.post(::text(reinterpret_cast<const char*>(u8"aé b€\nc")));
        injector.post(::text(reinterpret_cast<const char*>(u8"é")));
        // The text that was only "é" makes no call at all, not an empty one.
        QCOMPARE(device->calls, (QStringList{"text ab", "text a b", "key Return down", "key Return up", "text c"}));
        QCOMPARE(told, 1);
    }

    // A keyboard that needs a moment never holds up the caller: the rest of the text and every
    // later event of the stream wait in order, while another stream's events go at once.
    void waitsForTheKeyboardInOrder()
    {
        auto device = std::make_shared<RecordingDevice>();
        device->settleEvery = 3;
        device->refusedUntilReady = 'x';
        InputInjector injector(frame, device);
        InputInjector other(frame, device);
        // "abc" fills the first group at once. After a pause "d", Return and "ef" fill the second,
        // and after another "ghi" fills the third.
        injector.post(::text("abcd\nefghi"));
        injector.post(key(7, true, 8)); // Shift-x: the keyboard needs a moment again after "ghi"
        injector.post(key(7, false, 8));
        injector.post(move(0, 0));
        // No event loop has run since the posts, so no timer can have typed more yet.
        QCOMPARE(device->calls, QStringList{"text abc"});
        QVERIFY(injector.isWaiting());
        other.post(move(1, 1));
        QCOMPARE(device->calls, (QStringList{"text abc", "move 900,650"}));

        // This runs the event loop, which lets the waiting events go out through three pauses of
        // 50 ms.
        QTRY_VERIFY(!injector.isWaiting());
        // Shift_L goes down once although the press of x may be refused first, and the move posted
        // last comes out last.
        QCOMPARE(device->calls, (QStringList{"text abc", "move 900,650", "text d", "key Return down", "key Return up",
                                             "text ef", "text ghi", "key Shift_L down", "key x down", "key x up",
                                             "key Shift_L up", "move 100,50"}));
    }

    // Events that wait go with the stream: none reaches the display after the injector is gone.
    void waitingEventsEndWithTheStream()
    {
        auto device = std::make_shared<RecordingDevice>();
        device->settleEvery = 1;
        device->settleTime = std::chrono::milliseconds(20);
        {
            InputInjector injector(frame, device);
            // "a" is typed at once and starts the pause; "b" and the move are still waiting when
            // the injector is destroyed.
            injector.post(::text("ab"));
            injector.post(move(0, 0));
        }
        QCOMPARE(device->calls, QStringList{"text a"});
        // Another stream's text after the pause is typed: the timer of the one that went is gone.
        InputInjector next(frame, device);
        // The device may still be in its pause, so "c" can wait too. Running the event loop
        // meanwhile would give a leftover timer the chance to type "b".
        next.post(::text("c"));
        QTRY_VERIFY(!next.isWaiting());
        QCOMPARE(device->calls, (QStringList{"text a", "text c"}));
    }

private:
    std::unique_ptr<TestHome> m_home;
};

// The tests need an event loop for the timers but no display, since the device only records.
QTEST_GUILESS_MAIN(tst_InputInjector)
#include "tst_InputInjector.moc"
