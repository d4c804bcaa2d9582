// nimbrel-phone's screen, input and clipboard commands, run as the program a person or a script
// runs, against an agent with the screen service in this process on a private X server (Xvfb with
// openbox) and a private session bus: the sources, recordings that ffprobe reads (raw streams, and
// MP4 and Matroska files that last as long as they were recorded), the progress on a terminal, the
// pointer, clicks and keys, the clipboard both ways, and an agent without a desktop.
#include "MacKivoAgent/screen/ScreenService.h"

#include "support/PhoneTestSupport.h"
#include "support/PrivateX11.h"
#include "support/ServiceHarness.h"
#include "support/VideoDecoding.h"

#include "PhoneConfig.h"

#include <QGuiApplication>
#include <QClipboard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <csignal>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

using namespace KivoWire;
using namespace MacKivo;
using namespace PhoneTest;
using X11Test::PrivateX11;
using X11Test::TestWindow;

namespace {

PrivateX11* display = nullptr;

// The agent with its screen service, and a phone home paired with it.
struct Setup {
    QTemporaryDir phoneHome;
    std::shared_ptr<ScreenService> service;
    std::unique_ptr<ServiceTest::Harness> agent;

    bool start(bool hasDisplay = true)
    {
        KivoPhone::PhoneConfig config(phoneHome.path() + "/.config/nimbrel-phone");
        const auto identity = config.ensureIdentity(std::string("Pocket"));
        if (!identity)
            return false;
        const PairedDevice device{identity->deviceID, "Pocket", SecureTransport::makeKey(), Date::now()};
        ScreenService::Options options;
        options.hasDisplay = hasDisplay;
        // No lock notices: the session bus is private, and the system bus is none of this test's.
        options.lockMonitor = std::make_shared<ScreenLockMonitor>();
        service = std::make_shared<ScreenService>(std::move(options));
        agent = std::make_unique<ServiceTest::Harness>(std::vector<std::shared_ptr<Service>>{service}, device);
        if (!QTest::qWaitFor([&] { return agent->model->server().listeningPort().has_value(); }, 10000))
            return false;
        const PairedAgent paired{agent->model->server().agentID(), "Desk", "127.0.0.1",
                                 *agent->model->server().listeningPort(), device.key};
        return config.saveAgent(paired).has_value();
    }

    ProgramRun phone(const QStringList& arguments, const QByteArray& input = {}) const
    {
        return ProgramRun(phoneHome.path(), arguments, input);
    }

    // The program left running, for commands that go on until Ctrl-C.
    std::unique_ptr<QProcess> launch(const QStringList& arguments) const
    {
        auto process = std::make_unique<QProcess>();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", phoneHome.path());
        environment.remove("XDG_CONFIG_HOME");
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(NIMBREL_PHONE_BINARY), arguments);
        return process;
    }

    // The program run to its end with its output on a terminal (a pseudo-terminal of its own):
    // everything it showed there, and its exit code (-1 if it did not end).
    std::pair<QByteArray, int> onTerminal(const QStringList& arguments) const
    {
        int terminal = -1, output = -1;
        if (::openpty(&terminal, &output, nullptr, nullptr, nullptr) != 0)
            return {{}, -1};
        ::fcntl(terminal, F_SETFL, O_NONBLOCK);
        QProcess process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", phoneHome.path());
        environment.remove("XDG_CONFIG_HOME");
        process.setProcessEnvironment(environment);
        process.setChildProcessModifier([output] { ::dup2(output, STDOUT_FILENO); });
        process.start(QStringLiteral(NIMBREL_PHONE_BINARY), arguments);
        ::close(output);
        QByteArray shown;
        const auto read = [&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
                shown.append(buffer, n);
        };
        const bool ended = X11Test::waitFor([&] { read(); return process.state() == QProcess::NotRunning; }, 30000);
        read();
        ::close(terminal);
        return {shown, ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1};
    }
};

// Reads the running program's output until it holds `wanted`; everything read so far.
QByteArray readUntil(QProcess& process, const QByteArray& wanted, QByteArray& seen)
{
    X11Test::waitFor([&] { return (seen += process.readAllStandardOutput()).contains(wanted); }, 15000);
    return seen;
}

// Ctrl-C to the running program; its exit code once it has ended (-1 if it did not).
int interrupt(QProcess& process)
{
    ::kill(pid_t(process.processId()), SIGINT);
    if (!X11Test::waitFor([&] { return process.state() == QProcess::NotRunning; }, 15000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// What ffprobe finds in a recording: the container, its length in seconds, the video's codec and
// size, and how many of its pictures decode; nothing when ffprobe fails or complains.
struct Probed {
    QString container;
    double seconds = 0;
    QString codec;
    int width = 0, height = 0, decoded = 0;
};
std::optional<Probed> probe(const QString& path)
{
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "format=format_name,duration:stream=codec_name,width,height,nb_read_frames", "-of",
                              "default=noprint_wrappers=1", path});
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0 || !ffprobe.readAllStandardError().isEmpty())
        return std::nullopt;
    Probed probed;
    for (const QByteArray& line : ffprobe.readAllStandardOutput().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        const QByteArray key = line.left(equals), value = line.mid(equals + 1);
        if (key == "format_name")
            probed.container = QString::fromUtf8(value);
        else if (key == "duration")
            probed.seconds = value.toDouble();
        else if (key == "codec_name")
            probed.codec = QString::fromUtf8(value);
        else if (key == "width")
            probed.width = value.toInt();
        else if (key == "height")
            probed.height = value.toInt();
        else if (key == "nb_read_frames")
            probed.decoded = value.toInt();
    }
    return probed;
}

QString pointer() { return QString::fromUtf8(X11Test::run("xdotool", {"getmouselocation"})).section(' ', 0, 1); }

// Text copied by another program, as a person copying would: xclip goes on in the background,
// holding the text until another program takes the clipboard.
void copyElsewhere(const QByteArray& text) { X11Test::run("xclip", {"-selection", "clipboard", "-i"}, text); }

// A window on top of the bottom-right quarter of the screen that records the buttons pressed on it
// and, once focused, the keys: button, root x and y for each press and release; "keysym state" in
// hexadecimal for each key pressed other than a modifier ("61 1" is a with Shift). It has its own
// connection to the server, and the window manager leaves it alone.
class InputTarget {
public:
    struct Press {
        bool down;
        int button, x, y;
        bool operator==(const Press&) const = default;
    };

    InputTarget()
    {
        m_c = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        const std::uint32_t values[] = {0x404040, 1,
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 640, 360, 640, 360, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(m_c, m_window);
        sync();
    }
    ~InputTarget()
    {
        xcb_destroy_window(m_c, m_window);
        xcb_disconnect(m_c);
    }

    void focus()
    {
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        sync();
    }

    const std::vector<Press>& presses()
    {
        read();
        return m_presses;
    }
    const QStringList& keys()
    {
        read();
        return m_keys;
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // The first keysym of a key code in the current keyboard mapping.
    std::uint32_t keysym(xcb_keycode_t code)
    {
        auto reply = X11Test::own(xcb_get_keyboard_mapping_reply(m_c, xcb_get_keyboard_mapping(m_c, code, 1), nullptr));
        return reply && xcb_get_keyboard_mapping_keysyms_length(reply.get()) > 0 ? xcb_get_keyboard_mapping_keysyms(reply.get())[0] : 0;
    }

    void read()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            const auto type = event->response_type & 0x7f;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
                m_presses.push_back({type == XCB_BUTTON_PRESS, button->detail, button->root_x, button->root_y});
            } else if (type == XCB_KEY_PRESS) {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                const std::uint32_t sym = keysym(key->detail);
                const bool modifier = sym >= 0xffe1 && sym <= 0xffee; // Shift_L ... Hyper_R
                if (!modifier)
                    m_keys.push_back(QStringLiteral("%1 %2").arg(sym, 0, 16).arg(key->state & 0xff, 0, 16));
            }
            std::free(event);
        }
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_window = 0;
    std::vector<Press> m_presses;
    QStringList m_keys;
};

} // namespace

class tst_PhoneScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(display && display->ready()); }

    // The table names the display and the window with the ids a recording takes.
    void sources()
    {
        Setup setup;
        QVERIFY(setup.start());
        TestWindow window(*display, {.title = "Notes\tdraft", .instance = "notes", .className = "Notes"});
        QVERIFY(window.waitShown());
        const ProgramRun run = setup.phone({"screen", "sources"});
        QCOMPARE(run.code, 0);
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(QRegularExpression("^DISPLAY +SIZE +MAIN +NAME\n[0-9]+ +1280x720 +yes +Main Display\n\n"
                                    "WINDOW +SIZE +APP +APP ID +TITLE\n")
                     .match(out).hasMatch(), qPrintable(out));
        // Control characters in a title are shown, not obeyed.
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("\n%1 +320x200 +Notes +notes +Notes\\\\tdraft\n").arg(window.id()))),
                 qPrintable(out));
    }

    // A timed recording of the main display (the one recorded without a source), one of an app's
    // window ended by Ctrl-C, and one that cannot start; each raw stream is what ffprobe and ffmpeg
    // read, and nothing but the two lines is printed when the output is no terminal.
    void record()
    {
        Setup setup;
        QVERIFY(setup.start());
        const QString id = QString::fromUtf8(setup.phone({"screen", "sources"}).out).section('\n', 1, 1).section(' ', 0, 0);
        const QString file = setup.phoneHome.filePath("display.h264");
        const ProgramRun timed = setup.phone({"screen", "record", "--size", "640x360", "--fps", "10", "--seconds", "1.5", "--out", file});
        QVERIFY2(timed.code == 0, timed.err.constData());
        QVERIFY2(QRegularExpression(QStringLiteral("^Recording display:%1 at 640x360 into %2\nRecorded [1-9][0-9]* pictures into %2\n$")
                                        .arg(id, QRegularExpression::escape(file)))
                     .match(QString::fromUtf8(timed.out)).hasMatch(), timed.out.constData());
        auto decoded = VideoTest::decodeFile(file);
        QVERIFY(decoded);
        QCOMPARE(decoded->width, 640);
        QCOMPARE(decoded->height, 360);
        QVERIFY(!decoded->frames.empty());
        QTRY_COMPARE(setup.service->sessionCount(), std::size_t(0));

        TestWindow window(*display, {.title = "Editor", .instance = "editor", .className = "Editor", .width = 400, .height = 240});
        QVERIFY(window.waitShown());
        const QString appFile = setup.phoneHome.filePath("app.h264");
        auto recording = setup.launch({"screen", "record", "--source", "app:editor", "--seconds", "60", "--out", appFile});
        QByteArray seen;
        readUntil(*recording, "into", seen);
        QVERIFY2(seen.startsWith("Recording app:editor at 400x240 into " + appFile.toUtf8() + "\n"), seen.constData());
        // A few pictures, then Ctrl-C.
        window.paint(0x3060c0);
        QTest::qWait(500);
        QCOMPARE(interrupt(*recording), 0);
        seen += recording->readAllStandardOutput();
        QVERIFY2(seen.contains("\nRecorded "), seen.constData());
        decoded = VideoTest::decodeFile(appFile);
        QVERIFY(decoded);
        QCOMPARE(decoded->width, 400);
        QCOMPARE(decoded->height, 240);

        const QString never = setup.phoneHome.filePath("never.h264");
        const ProgramRun gone = setup.phone({"screen", "record", "--source", "window:2147483647", "--seconds", "1", "--out", never});
        QCOMPARE(gone.code, 1);
        QCOMPARE(gone.err, QByteArray("That display or window isn't on screen any more.\n"));
        QVERIFY(!QFile::exists(never));
    }

    // A recording in a container plays for as long as it was recorded: a window repainted all along,
    // recorded at 10 pictures a second, each picture at its capture time and the last one until the
    // end. Every picture the program counted is in the file and decodes.
    void recordInAContainer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("container"); // as ffprobe names it
        QTest::newRow("mp4") << "clip.mp4" << "mov,mp4,m4a,3gp,3g2,mj2";
        QTest::newRow("mkv") << "clip.MKV" << "matroska,webm";
    }
    void recordInAContainer()
    {
        QFETCH(QString, name);
        QFETCH(QString, container);
        Setup setup;
        QVERIFY(setup.start());
        TestWindow window(*display, {.title = "Moving", .instance = "moving", .className = "Moving"});
        QVERIFY(window.waitShown());
        QTimer repaint;
        std::uint32_t colour = 0x204060;
        connect(&repaint, &QTimer::timeout, [&] { window.paint(colour = (colour * 7 + 0x0a1b2c) & 0xffffff); });
        repaint.start(25);
        const QString file = setup.phoneHome.filePath(name);
        const ProgramRun run = setup.phone({"screen", "record", "--source", QStringLiteral("window:%1").arg(window.id()), "--fps", "10",
                                            "--seconds", "1.5", "--out", file});
        repaint.stop();
        QVERIFY2(run.code == 0, run.err.constData());
        const auto recorded = QRegularExpression("\nRecorded ([0-9]+) pictures into ").match(QString::fromUtf8(run.out));
        QVERIFY2(recorded.hasMatch(), run.out.constData());
        const auto probed = probe(file);
        QVERIFY(probed);
        QCOMPARE(probed->container, container);
        QCOMPARE(probed->codec, "h264");
        QCOMPARE(probed->width, 320);
        QCOMPARE(probed->height, 200);
        QCOMPARE(probed->decoded, recorded.captured(1).toInt());
        QVERIFY2(probed->decoded > 1, qPrintable(recorded.captured(0)));
        // Within two pictures' time of the seconds recorded.
        QVERIFY2(std::abs(probed->seconds - 1.5) <= 0.2, qPrintable(QString::number(probed->seconds)));
    }

    // On a terminal, a line that shows how far the recording has got and redraws itself in place;
    // it is gone before the closing line. The display stands still, so that few pictures come: the
    // last one lasts until the end, and the file as long as the recording.
    void progressOnATerminal()
    {
        Setup setup;
        QVERIFY(setup.start());
        const QString file = setup.phoneHome.filePath("display.mkv");
        const auto [shown, code] = setup.onTerminal({"screen", "record", "--size", "640x360", "--fps", "10", "--seconds", "1", "--out", file});
        QCOMPARE(code, 0);
        const QString text = QString::fromUtf8(shown);
        QVERIFY2(QRegularExpression(R"(^Recording display:[0-9]+ at 640x360 into [^\r]+\r\n)"
                                    R"((\r[0-9]+\.[0-9] s, [0-9]+ pictures, [0-9.]+ (bytes|KiB|MiB)\x1b\[K)+)"
                                    R"(\r\x1b\[KRecorded [0-9]+ pictures into [^\r]+\r\n$)")
                     .match(text).hasMatch(), qPrintable(text.toUtf8().toPercentEncoding(" /:.,")));
        const auto probed = probe(file);
        QVERIFY(probed);
        QVERIFY2(std::abs(probed->seconds - 1) <= 0.2, qPrintable(QString::number(probed->seconds)));
    }

    // The pointer goes where it is sent before the program ends; a click without a place goes where
    // the last move left the pointer; keys by code, name or character, with modifiers.
    void pointerClicksAndKeys()
    {
        Setup setup;
        QVERIFY(setup.start());
        InputTarget target;
        const ProgramRun move = setup.phone({"input", "move", "0.25", "0.75"});
        QVERIFY2(move.code == 0, move.err.constData());
        QVERIFY2(X11Test::waitFor([] { return pointer() == "x:320 y:540"; }, 2000), qPrintable(pointer()));

        QCOMPARE(setup.phone({"input", "click", "--right", "0.75", "0.75"}).code, 0);
        QCOMPARE(setup.phone({"input", "move", "0.8", "0.9"}).code, 0);
        QCOMPARE(setup.phone({"input", "click"}).code, 0);
        using Press = InputTarget::Press;
        const std::vector<Press> expected{{true, 3, 960, 540}, {false, 3, 960, 540}, {true, 1, 1024, 648}, {false, 1, 1024, 648}};
        QVERIFY(X11Test::waitFor([&] { return target.presses().size() >= expected.size(); }, 2000));
        QCOMPARE(target.presses(), expected);

        // Keysym and state: Shift 1, Control 4, Alt (Mod1) 8.
        target.focus();
        QCOMPARE(setup.phone({"input", "key", "--mod", "shift", "a"}).code, 0);
        QCOMPARE(setup.phone({"input", "key", "F5"}).code, 0);
        QCOMPARE(setup.phone({"input", "key", "left"}).code, 0);
        // (openbox keeps Control-Alt with the arrows for itself, the server with F keys)
        QCOMPARE(setup.phone({"input", "key", "--mod", "control", "--mod", "option", "x"}).code, 0);
        QCOMPARE(setup.phone({"input", "key", "36"}).code, 0);
        QCOMPARE(setup.phone({"input", "key", "?"}).code, 0);
        const QStringList keys{"61 1", "ffc2 0", "ff51 0", "78 c", "ff0d 0", "2f 1"};
        QVERIFY(X11Test::waitFor([&] { return target.keys().size() >= keys.size(); }, 2000));
        QCOMPARE(target.keys().join(", "), keys.join(", "));
        // Each command ended its stream.
        QTRY_COMPARE(setup.service->sessionCount(), std::size_t(0));
    }

    void clipboard()
    {
        Setup setup;
        QVERIFY(setup.start());
        QCOMPARE(setup.phone({"clipboard", "set", "from the phone ✓"}).code, 0);
        QCOMPARE(X11Test::run("xclip", {"-selection", "clipboard", "-o"}), QByteArray("from the phone ✓"));
        QCOMPARE(setup.phone({"clipboard", "set", "-"}, "two\nlines\n").code, 0);
        QCOMPARE(X11Test::run("xclip", {"-selection", "clipboard", "-o"}), QByteArray("two\nlines\n"));

        // Tabs and line breaks as they are, other control characters shown.
        copyElsewhere("copied élsewhere\tand\n\x1b[31mred");
        ProgramRun get = setup.phone({"clipboard", "get"});
        QCOMPARE(get.code, 0);
        QCOMPARE(get.out, QByteArray("copied élsewhere\tand\n\\x1B[31mred\n"));

        QGuiApplication::clipboard()->clear();
        copyElsewhere("");
        get = setup.phone({"clipboard", "get"});
        QCOMPARE(get.code, 1);
        QCOMPARE(get.err, QByteArray("The clipboard holds no text.\n"));
        QCOMPARE(get.out, QByteArray());

        // Following: one line for each copy, until Ctrl-C.
        copyElsewhere("first");
        auto following = setup.launch({"clipboard", "follow"});
        QByteArray seen;
        readUntil(*following, "first\n", seen);
        copyElsewhere("second\ncopy");
        readUntil(*following, "second", seen);
        QCOMPARE(interrupt(*following), 0);
        seen += following->readAllStandardOutput();
        QCOMPARE(seen, QByteArray("first\nsecond\\ncopy\n"));
    }

    // An agent without a desktop answers every screen command with its reason, and nothing is written.
    void withoutADesktop_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("sources") << QStringList{"screen", "sources"};
        QTest::newRow("record") << QStringList{"screen", "record", "--source", "display:1", "--seconds", "1", "--out", "FILE"};
        QTest::newRow("input") << QStringList{"input", "move", "0.5", "0.5"};
        QTest::newRow("clipboard get") << QStringList{"clipboard", "get"};
        QTest::newRow("clipboard set") << QStringList{"clipboard", "set", "lost"};
        QTest::newRow("clipboard follow") << QStringList{"clipboard", "follow"};
    }
    void withoutADesktop()
    {
        QFETCH(QStringList, arguments);
        Setup setup;
        QVERIFY(setup.start(false));
        arguments.replaceInStrings(QRegularExpression("^FILE$"), setup.phoneHome.filePath("recording.h264"));
        const ProgramRun run = setup.phone(arguments);
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err, QByteArray(ScreenService::noGraphicalSessionText) + "\n");
        QVERIFY(!QFile::exists(setup.phoneHome.filePath("recording.h264")));
    }

    // Mistakes in the arguments are told before anything is sent.
    void usage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        const auto row = [](const char* name, QStringList arguments, const char* error) {
            QTest::newRow(name) << arguments << QString(error);
        };
        row("record without a file", {"screen", "record", "--source", "display:1", "--seconds", "1"},
            "screen record needs --seconds and --out");
        row("not a recording file", {"screen", "record", "--seconds", "1", "--out", "clip.avi"},
            "Not a recording file: clip.avi (FILE.mp4, FILE.mkv or FILE.h264)");
        row("a file without an extension", {"screen", "record", "--seconds", "1", "--out", "h264"},
            "Not a recording file: h264 (FILE.mp4, FILE.mkv or FILE.h264)");
        row("not a source", {"screen", "record", "--source", "screen:1", "--seconds", "1", "--out", "x"},
            "Not a source: screen:1 (display:ID, window:ID or app:APPID)");
        row("not a size", {"screen", "record", "--source", "window:0x40", "--size", "0x10", "--seconds", "1", "--out", "x"},
            "Not a size: 0x10 (WIDTHxHEIGHT, such as 1280x720)");
        row("outside the display", {"input", "move", "1.5", "0"},
            "Not a position: 1.5 0 (fractions of the display from 0 to 1, such as 0.5 0.5)");
        row("half a position", {"input", "click", "0.5"}, "input click takes both X and Y, or neither");
        row("not a key", {"input", "key", "hyper"}, "Not a key: hyper (a key code, a key's name such as return or f5, or one character)");
        row("not a modifier", {"input", "key", "--mod", "shift,meta", "a"}, "Not a modifier: meta (command, option, control or shift)");
    }
    void usage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QTemporaryDir home;
        const CommandRun run(home.path(), arguments);
        QCOMPARE(run.code, int(KivoPhone::PhoneCommand::usage));
        QCOMPARE(run.err.value(0), error);
    }
};

int main(int argc, char** argv)
{
    // The X server comes first: the application's connection to it is made when it is created.
    PrivateX11 x(1280, 720);
    display = &x;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    tst_PhoneScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_PhoneScreen.moc"
