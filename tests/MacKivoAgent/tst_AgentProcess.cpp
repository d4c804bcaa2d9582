// The agent as a user runs it: the real nimbrel-agent process in a home of its own, driven through
// its command line, with phones speaking the wire protocol over loopback.
#include "MacKivoAgent/cli/ControlSocket.h"
#include "MacKivoAgent/platform/linux/AgentJournal.h"

#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/pairing/PairingLink.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/transport/WireConnection.h"
#include "support/HttpRecorder.h"

#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <qrencode.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KivoWire;
using namespace std::chrono_literals;

namespace {

constexpr const char* agentPath = NIMBREL_AGENT_PATH;
constexpr const char* phonePath = NIMBREL_PHONE_PATH;
// Generous: the processes are built with sanitizers and share a busy machine.
constexpr int patience = 30000;

struct Result {
    int code = -1;
    QString out;
    QString err;
};

// Waits for a started process to end; its exit code (-1 after a crash or a time-out) and output.
Result finish(QProcess& process)
{
    if (!process.waitForFinished(patience))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// A home of its own for every agent of one test: HOME and the XDG folders in a temporary folder,
// and no session bus, so that paired devices go to the file store.
class Home {
public:
    Home() { QVERIFY(m_dir.isValid()); }

    QString path(const QString& relative = {}) const { return relative.isEmpty() ? m_dir.path() : m_dir.filePath(relative); }
    QString controlSocket() const { return path("data/MacKivo/control.sock"); }
    QString settingsFile() const { return path("config/MacKivo/agent.conf"); }

    QProcessEnvironment environment() const
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", path());
        environment.insert("XDG_CONFIG_HOME", path("config"));
        environment.insert("XDG_DATA_HOME", path("data"));
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(name);
        for (auto variable = extraEnvironment.cbegin(); variable != extraEnvironment.cend(); ++variable)
            environment.insert(variable.key(), variable.value());
        return environment;
    }

    std::unique_ptr<QProcess> start(const QStringList& arguments) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->start(agentPath, arguments);
        return process;
    }

    // Runs `nimbrel-agent <arguments>` to its end.
    Result run(const QStringList& arguments) const
    {
        auto process = start(arguments);
        return finish(*process);
    }

    // Set for every program started in this home from then on.
    QMap<QString, QString> extraEnvironment;

private:
    QTemporaryDir m_dir;
};

// Whether something listens on the Unix socket at `path`.
bool socketAccepts(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    if (fd < 0 || size_t(encoded.size()) >= sizeof address.sun_path) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// nimbrel-phone, the command-line phone, with a configuration folder of its own.
class CommandLinePhone {
public:
    CommandLinePhone() { QVERIFY(m_dir.isValid()); }

    std::unique_ptr<QProcess> start(const QStringList& arguments) const
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", m_dir.path());
        environment.insert("XDG_CONFIG_HOME", m_dir.path());
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(phonePath, arguments);
        return process;
    }

    Result run(const QStringList& arguments) const
    {
        auto process = start(arguments);
        return finish(*process);
    }

private:
    QTemporaryDir m_dir;
};

QStringList lines(const QString& text) { return text.split('\n', Qt::SkipEmptyParts); }

// Runs `nimbrel-agent <arguments>` to its end with the event loop running, for a command that waits
// on a server of this test.
Result runServing(const Home& home, const QStringList& arguments)
{
    auto process = home.start(arguments);
    if (!QTest::qWaitFor([&] { return process->state() == QProcess::NotRunning; }, patience))
        return {};
    return {process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1,
            QString::fromUtf8(process->readAllStandardOutput()), QString::fromUtf8(process->readAllStandardError())};
}

// A running agent, and a `log --follow` beside it that collects its log as it is written.
class Agent {
public:
    explicit Agent(const Home& home, const QStringList& arguments = {"--headless", "--port", "0"})
        : m_home(home), process(home.start(arguments))
    {
    }
    ~Agent() { stop(); }

    // Waits for a log line holding `text`; the empty string when none comes.
    QString waitForLog(const QString& text)
    {
        if (!follow())
            return {};
        QString found;
        (void)QTest::qWaitFor([&] {
            for (const QString& line : log) {
                if (line.contains(text)) {
                    found = line;
                    return true;
                }
            }
            return process->state() == QProcess::NotRunning;
        }, patience);
        return found;
    }

    // The port of the main listener, 0 when the agent does not listen.
    std::uint16_t waitUntilListening()
    {
        static const QRegularExpression pattern("Listening on port (\\d+)");
        const auto match = pattern.match(waitForLog("Listening on port"));
        return match.hasMatch() ? std::uint16_t(match.captured(1).toUInt()) : 0;
    }

    // Ends the agent the orderly way; its exit code.
    int stop()
    {
        if (m_follower) {
            m_follower->kill();
            m_follower->waitForFinished(patience);
            m_follower.reset();
        }
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            process->waitForFinished(patience);
        }
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }

    QStringList log;

private:
    bool follow()
    {
        if (m_follower)
            return true;
        // The socket listens before the agent does anything else; a client that connects early waits.
        // (A file alone is not enough: it may be one a dead agent left behind.)
        if (!QTest::qWaitFor([&] { return socketAccepts(m_home.controlSocket()) || process->state() == QProcess::NotRunning; },
                             patience)
            || process->state() == QProcess::NotRunning)
            return false;
        m_follower = m_home.start({"log", "--follow"});
        QObject::connect(m_follower.get(), &QProcess::readyReadStandardOutput, m_follower.get(), [this] {
            while (m_follower->canReadLine())
                log << QString::fromUtf8(m_follower->readLine()).trimmed();
        });
        return true;
    }

    const Home& m_home;
    std::unique_ptr<QProcess> m_follower;

public:
    std::unique_ptr<QProcess> process;
};

// A phone that speaks the wire protocol: pairs through a link, then connects with its own key.
class TestPhone {
public:
    explicit TestPhone(std::string name) : name(std::move(name)) {}

    const QUuid id = QUuid::createUuid();
    const std::string name;
    QByteArray key;
    std::vector<ControlMessage> received;
    bool ready = false;
    bool closed = false;
    std::optional<WireError> error;

    // Pairs through the invitation; true once the agent granted a key.
    bool pair(const PairingLink& link)
    {
        open(QString::fromStdString(link.host), link.port, link.preSharedKey(), true);
        const bool granted = QTest::qWaitFor([&] { return grant() || closed; }, patience) && grant();
        if (granted)
            key = grant()->key;
        return granted;
    }

    // Connects to the main listener; true once the agent answered the hello.
    bool connect(std::uint16_t port)
    {
        open("127.0.0.1", port, PreSharedKey{uuidText(id), key}, false);
        return QTest::qWaitFor([&] { return agentHello() || closed; }, patience) && agentHello();
    }

    bool waitUntilClosed() { return QTest::qWaitFor([&] { return closed; }, patience); }

    std::optional<std::string> goodbye() const
    {
        for (const auto& message : received)
            if (const auto* g = std::get_if<ControlMessage::goodbye>(&message.value))
                return g->reason;
        return std::nullopt;
    }

private:
    const PairGrant* grant() const
    {
        for (const auto& message : received)
            if (const auto* p = std::get_if<ControlMessage::paired>(&message.value))
                return &p->_0;
        return nullptr;
    }
    bool agentHello() const
    {
        return std::ranges::any_of(received, [](const auto& m) { return std::holds_alternative<ControlMessage::hello>(m.value); });
    }

    void open(const QString& host, std::uint16_t port, PreSharedKey psk, bool pairing)
    {
        received.clear();
        ready = closed = false;
        error.reset();
        m_wire = WireConnection::create(host, port, std::move(psk));
        QObject::connect(m_wire.get(), &WireConnection::ready, m_wire.get(), [this, pairing] {
            ready = true;
            m_wire->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, id, name, Hello::Role::phone}}});
            if (pairing)
                m_wire->send(ControlMessage{ControlMessage::pairRequest{PairRequest{id, name}}});
        });
        QObject::connect(m_wire.get(), &WireConnection::frame, m_wire.get(), [this](const Frame& frame) {
            if (auto message = decodeMessage<ControlMessage>(frame))
                received.push_back(std::move(*message));
        });
        QObject::connect(m_wire.get(), &WireConnection::closed, m_wire.get(), [this](const std::optional<WireError>& e) {
            closed = true;
            error = e;
        });
        m_wire->start();
    }

    std::shared_ptr<WireConnection> m_wire;
};

// Opens an invitation with `pair --print-link` and reads its link from the first line.
std::optional<PairingLink> openInvitation(const Home& home, std::unique_ptr<QProcess>& pairing)
{
    pairing = home.start({"pair", "--print-link"});
    if (!QTest::qWaitFor([&] { return pairing->canReadLine() || pairing->state() == QProcess::NotRunning; }, patience)
        || !pairing->canReadLine())
        return std::nullopt;
    return PairingLink::parse(QString::fromUtf8(pairing->readLine()));
}

// Raw sockets for the control socket's checks.
namespace ControlSocketProbe {

// What an agent that died leaves behind: a socket file nobody listens on.
bool bindAndAbandon(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

// One end of a connected pair made by a process running as `user`; -1 on failure.
int socketOfUser(uid_t user)
{
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        int pair[2];
        if (::setgid(user) != 0 || ::setuid(user) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            ::_exit(1);
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &pair[0], sizeof(int));
        ::_exit(::sendmsg(channel[1], &message, 0) == 1 ? 0 : 1);
    }
    ::close(channel[1]);
    int received = -1;
    if (child > 0) {
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(channel[0], &message, 0) == 1) {
            if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&received, CMSG_DATA(header), sizeof(int));
        }
        ::waitpid(child, nullptr, 0);
    }
    ::close(channel[0]);
    return received;
}

} // namespace ControlSocketProbe

// The modules of a QR code drawn with half blocks (two rows a line), as rows of dark (true) or light.
std::vector<std::vector<bool>> drawnModules(const QStringList& drawing)
{
    std::vector<std::vector<bool>> rows;
    for (const QString& line : drawing) {
        std::vector<bool> top, bottom;
        for (const QChar c : line) {
            top.push_back(c == QChar(0x2588) || c == QChar(0x2580));
            bottom.push_back(c == QChar(0x2588) || c == QChar(0x2584));
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

// The code of `text` at level M, with the four-module light margin around it, in the same form.
std::vector<std::vector<bool>> expectedModules(const QByteArray& text)
{
    QRcode* code = QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.constData()), 0, QR_ECLEVEL_M);
    if (!code)
        return {};
    const int side = code->width + 8;
    std::vector<std::vector<bool>> rows(size_t(side + side % 2), std::vector<bool>(size_t(side), false));
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            rows[size_t(y + 4)][size_t(x + 4)] = (code->data[y * code->width + x] & 1) != 0;
    QRcode_free(code);
    return rows;
}

bool waitForExit(QProcess& process) { return process.state() == QProcess::NotRunning || process.waitForFinished(patience); }

} // namespace

class tst_AgentProcess : public QObject {
    Q_OBJECT

private slots:
    void identityIsCreatedOnceAndKept()
    {
        Home home;
        QUuid first;
        {
            Agent agent(home);
            QVERIFY(agent.waitUntilListening() != 0);
            const QString stored = QSettings(home.settingsFile(), QSettings::IniFormat).value("agentID").toString();
            first = QUuid(stored);
            QVERIFY2(!first.isNull(), qPrintable(stored));
            QCOMPARE(stored, uuidString(first));
            QVERIFY(home.run({"status"}).out.contains(stored));
        }
        Agent again(home);
        QVERIFY(again.waitUntilListening() != 0);
        QCOMPARE(QUuid(QSettings(home.settingsFile(), QSettings::IniFormat).value("agentID").toString()), first);
        QVERIFY(home.run({"status"}).out.contains(uuidString(first)));
    }

    void unreadableIdentityIsReplaced()
    {
        Home home;
        QVERIFY(QDir().mkpath(home.path("config/MacKivo")));
        {
            QSettings settings(home.settingsFile(), QSettings::IniFormat);
            settings.setValue("agentID", "not-a-uuid");
        }
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);
        const QString stored = QSettings(home.settingsFile(), QSettings::IniFormat).value("agentID").toString();
        QVERIFY2(!QUuid(stored).isNull(), qPrintable(stored));
        QVERIFY(home.run({"status"}).out.contains(stored));
    }

    // The Claude Code monitor from the command line: the hooks, the sessions, the push settings.
    void claudeFromTheCommandLine()
    {
        Home home;
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);

        Result preview = home.run({"hooks", "preview"});
        QVERIFY2(preview.code == 0, qPrintable(preview.err));
        QVERIFY2(preview.out.startsWith("The Claude Code hooks are not installed.\n"), qPrintable(preview.out));
        QVERIFY(preview.out.contains("+++ settings.json (after)"));
        QVERIFY(!QFile::exists(home.path(".claude/settings.json"))); // a preview writes nothing
        QCOMPARE(home.run({"hooks", "install"}).out, "Installed. New Claude Code sessions will report in.\n");
        QVERIFY(home.run({"hooks", "preview"}).out.contains("are installed.\nInstalling them changes ~/.claude/settings.json like this:\nNo changes."));

        // A session reported through the installed script.
        QProcess script;
        script.setProcessEnvironment(home.environment());
        script.start(home.path("data/MacKivo/claude-hook"), {});
        script.write(R"({"session_id":"s1","hook_event_name":"UserPromptSubmit","prompt":"go","cwd":"/srv/orbit"})");
        script.closeWriteChannel();
        QVERIFY(waitForExit(script));
        QTRY_COMPARE(home.run({"claude"}).out, QStringLiteral("orbit \u2014 working\n"));

        // The push address never shows its secrets.
        Result set = home.run({"ntfy", "set", "http://ada:pw-Zq81@127.0.0.1:9/topic?auth=tk-Wv27"});
        QCOMPARE(set.out, "Address: http://***:***@127.0.0.1:9/topic?***\nOnly when no phone is connected: on\n");
        QCOMPARE(home.run({"ntfy", "away", "off"}).out, "Address: http://***:***@127.0.0.1:9/topic?***\nOnly when no phone is connected: off\n");
        // The test waits for the push: nothing listens on port 9.
        const Result refused = home.run({"ntfy", "test"});
        QCOMPARE(refused.code, 1);
        QCOMPARE(lines(refused.err).size(), 1);
        QVERIFY2(refused.err.startsWith("nimbrel-agent: ntfy failed: "), qPrintable(refused.err));
        QVERIFY(home.run({"log"}).out.contains("ntfy failed: "));
        const QString everything = refused.err + home.run({"log"}).out + home.run({"status"}).out + home.run({"ntfy"}).out;
        QVERIFY2(!everything.contains("Zq81") && !everything.contains("Wv27") && !everything.contains("ada"), qPrintable(everything));
        QCOMPARE(home.run({"ntfy", "away", "maybe"}).code, 2);
        for (const char* address : {"ftp://127.0.0.1/topic", "127.0.0.1/topic", "http://"}) {
            const Result wrong = home.run({"ntfy", "set", address});
            QCOMPARE(wrong.code, 2);
            QCOMPARE(wrong.err, "nimbrel-agent: ntfy set takes an http:// or https:// address\n");
        }

        // A server that takes it, and one that refuses it (with only-when-away on: the test goes anyway).
        HttpRecorder http;
        QCOMPARE(home.run({"ntfy", "away", "on"}).code, 0);
        QCOMPARE(home.run({"ntfy", "set", http.url()}).code, 0);
        const Result sent = runServing(home, {"ntfy", "test"});
        QCOMPARE(sent.code, 0);
        QCOMPARE(sent.out, "Sent: ntfy answered 200\n");
        http.status = 403;
        const Result forbidden = runServing(home, {"ntfy", "test"});
        QCOMPARE(forbidden.code, 1);
        QCOMPARE(forbidden.err, "nimbrel-agent: ntfy answered 403\n");
        QCOMPARE(http.requests.size(), 2);
        QCOMPARE(home.run({"ntfy", "set", ""}).out, "Address: (none)\nOnly when no phone is connected: on\n");
        const Result unset = home.run({"ntfy", "test"});
        QCOMPARE(unset.code, 1);
        QCOMPARE(unset.err, "nimbrel-agent: No ntfy address is set\n");

        QFile settings(home.path(".claude/settings.json"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[]");
        settings.close();
        Result broken = home.run({"hooks", "remove"});
        QCOMPARE(broken.code, 1);
        QVERIFY2(broken.err.contains("~/.claude/settings.json isn't a JSON object."), qPrintable(broken.err));
    }

    void statusReport()
    {
        Home home;
        Agent agent(home);
        const auto port = agent.waitUntilListening();
        QVERIFY(port != 0);
        const Result status = home.run({"status"});
        QCOMPARE(status.code, 0);
        const QStringList out = lines(status.out);
        QVERIFY2(out.contains(QStringLiteral("Listening on port %1").arg(port)), qPrintable(status.out));
        QVERIFY(out.filter(QRegularExpression("^Tailscale address: ")).size() == 1);
        QVERIFY(out.filter(QRegularExpression("^LAN address: ")).size() == 1);
        // Without a session bus the devices go to owner-only files in the home.
        QVERIFY2(out.filter(QRegularExpression("^Secret store: .*" + QRegularExpression::escape(home.path("data")))).size() == 1,
                 qPrintable(status.out));
        QVERIFY(out.contains("Paired devices: 0"));
        QVERIFY(out.filter("Start error").isEmpty());
        QVERIFY(out.filter("invitation").isEmpty());
    }

    // `config port N` keeps the port for the next starts, without an agent running; --port wins for
    // its run and is not kept.
    void rememberedPort()
    {
        const auto freePort = [] {
            QTcpServer probe;
            return probe.listen(QHostAddress::Any, 0) ? probe.serverPort() : quint16(0);
        };
        const quint16 kept = freePort(), once = freePort();
        QVERIFY(kept != 0 && once != 0 && kept != once);
        Home home;
        QCOMPARE(home.run({"config"}).out, "port: 47811 (default)\naccessibility: on (default)\n");
        const Result set = home.run({"config", "port", QString::number(kept)});
        QCOMPARE(set.code, 0);
        QCOMPARE(set.out, QStringLiteral("port: %1 (the agent uses it from its next start)\n").arg(kept));
        QCOMPARE(home.run({"config", "port"}).out, QStringLiteral("port: %1\n").arg(kept));
        {
            Agent agent(home, {"--headless"});
            QCOMPARE(agent.waitUntilListening(), kept);
            QVERIFY(lines(home.run({"status"}).out).contains(QStringLiteral("Listening on port %1").arg(kept)));
        }
        {
            Agent agent(home, {"--headless", "--port", QString::number(once)});
            QCOMPARE(agent.waitUntilListening(), once);
        }
        QCOMPARE(home.run({"config"}).out, QStringLiteral("port: %1\naccessibility: on (default)\n").arg(kept));
    }

    void configRefusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("complaint");
        const QString port = "nimbrel-agent: config port takes a number from 0 to 65535 (0: any free port)\n";
        QTest::newRow("too large") << QStringList{"config", "port", "65536"} << port;
        QTest::newRow("signed") << QStringList{"config", "port", "+80"} << port;
        QTest::newRow("not a number") << QStringList{"config", "port", "80a"} << port;
        QTest::newRow("empty") << QStringList{"config", "port", ""} << port;
        QTest::newRow("accessibility neither on nor off") << QStringList{"config", "accessibility", "yes"}
                                                          << "nimbrel-agent: config accessibility takes on or off\n";
        QTest::newRow("unknown setting") << QStringList{"config", "colour", "red"} << "nimbrel-agent: config knows port, accessibility\n";
    }
    void configRefusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, complaint);
        Home home;
        const Result result = home.run(arguments);
        QCOMPARE(result.code, 2);
        QCOMPARE(result.err, complaint);
        QVERIFY(!QFileInfo::exists(home.settingsFile()));
    }

    // Started by systemd (Type=notify): ready once it runs, with the status line of `status`; a port
    // another program holds is said in the status, and the agent is ready all the same (it retries
    // by itself: a service manager waiting for it would give up and restart it in a loop).
    void tellsTheServiceManager_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("listening") << false;
        QTest::newRow("port held by another program") << true;
    }
    void tellsTheServiceManager()
    {
        QFETCH(bool, busy);
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        const QString held = QString::number(holder.serverPort());
        if (!busy)
            holder.close();
        Home home;
        const QByteArray path = QFile::encodeName(home.path("notify"));
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QVERIFY(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        qputenv("NOTIFY_SOCKET", path);
        Agent agent(home, busy ? QStringList{"--headless", "--port", held} : QStringList{"--headless"});
        qunsetenv("NOTIFY_SOCKET");
        // Every message until the status names the port as `status` would.
        QByteArrayList messages;
        const QString expected = busy ? "STATUS=Not listening: Couldn't listen on port " + held : QStringLiteral("STATUS=Listening on port ");
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            char buffer[512];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                messages << QByteArray(buffer, got);
            return !messages.isEmpty() && messages.last().contains(expected.toUtf8());
        }(), 20000);
        ::close(fd);
        QVERIFY2(messages.first().startsWith("READY=1\nSTATUS="), messages.join(" | ").constData());
        QCOMPARE(std::count_if(messages.begin(), messages.end(), [](const QByteArray& m) { return m.contains("READY=1"); }), 1);
        if (!busy)
            QCOMPARE(messages.last(), "STATUS=Listening on port " + QByteArray::number(agent.waitUntilListening()));
        else
            QVERIFY2(messages.last().startsWith(expected.toUtf8()), messages.join(" | ").constData());
    }

    void busyPortIsAStartError()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        const auto port = holder.serverPort();

        Home home;
        Agent agent(home, {"--headless", "--port", QString::number(port)});
        const QString expected = QStringLiteral("Couldn't listen on port %1: ").arg(port);
        QVERIFY(!agent.waitForLog(expected).isEmpty());

        const Result status = home.run({"status"});
        QCOMPARE(status.code, 0);
        const QStringList out = lines(status.out);
        QVERIFY2(!out.filter(QRegularExpression("^Start error: " + QRegularExpression::escape(expected) + ".+")).isEmpty(),
                 qPrintable(status.out));
        QVERIFY(out.filter("Listening on port").isEmpty());

        // Still busy: `retry` says so and fails; once the port is free it listens.
        const Result busy = home.run({"retry"});
        QCOMPARE(busy.code, 1);
        QVERIFY2(busy.out.contains("Start error: " + expected), qPrintable(busy.out));
        holder.close();
        const Result retried = home.run({"retry"});
        QCOMPARE(retried.code, 0);
        QVERIFY2(lines(retried.out).contains(QStringLiteral("Listening on port %1").arg(port)), qPrintable(retried.out));
    }

    // Open at Login from the command line: the autostart entry starts this very program.
    void autostart()
    {
        Home home;
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);
        const QString entry = home.path("config/autostart/nimbrel-agent.desktop");
        QCOMPARE(home.run({"autostart", "status"}).out, "Open at login: off\n");
        const Result on = home.run({"autostart", "on"});
        QCOMPARE(on.code, 0);
        QCOMPARE(on.out, "Open at login: on\n");
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\nExec=\"" + QFileInfo(agentPath).canonicalFilePath().toUtf8() + "\"\n"));
        QCOMPARE(home.run({"autostart", "status"}).out, "Open at login: on\n");
        QCOMPARE(home.run({"autostart", "off"}).out, "Open at login: off\n");
        QVERIFY(!QFileInfo::exists(entry));

        // A folder in the entry's way: the failure is said, and logged.
        QVERIFY(QDir().mkpath(entry));
        const Result blocked = home.run({"autostart", "on"});
        QCOMPARE(blocked.code, 1);
        QVERIFY2(!blocked.err.isEmpty(), qPrintable(blocked.out));
        QVERIFY(!agent.waitForLog("Open at Login: ").isEmpty());
    }

    void commandsWithoutAnAgent_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("status") << QStringList{"status"};
        QTest::newRow("pair") << QStringList{"pair"};
        QTest::newRow("devices") << QStringList{"devices"};
        QTest::newRow("forget") << QStringList{"forget", "Anna"};
        QTest::newRow("log") << QStringList{"log", "--follow"};
        QTest::newRow("autostart") << QStringList{"autostart", "status"};
    }
    void commandsWithoutAnAgent()
    {
        QFETCH(QStringList, arguments);
        Home home;
        const Result result = home.run(arguments);
        QCOMPARE(result.code, 1);
        // (The log shows the lines the journal holds of earlier agents first, where it holds any.)
        const bool journalHoldsLines = !MacKivo::AgentJournal::lastEntries(1).value_or(std::vector<MacKivo::AgentJournal::Entry>{}).empty();
        if (arguments.first() != "log" || !journalHoldsLines)
            QCOMPARE(result.out, QString());
        QCOMPARE(lines(result.err).size(), 1);
        QVERIFY2(result.err.contains("no agent is running"), qPrintable(result.err));
        // Asking must not leave anything behind.
        QVERIFY(!QFileInfo::exists(home.controlSocket()));
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown command") << QStringList{"frobnicate"};
        QTest::newRow("unknown pair option") << QStringList{"pair", "--qr-only"};
        QTest::newRow("forget without a device") << QStringList{"forget"};
        QTest::newRow("forget two devices") << QStringList{"forget", "a", "b"};
        QTest::newRow("unknown log option") << QStringList{"log", "--tail"};
        QTest::newRow("status with an argument") << QStringList{"status", "now"};
        QTest::newRow("retry with an argument") << QStringList{"retry", "now"};
        QTest::newRow("autostart without a switch") << QStringList{"autostart"};
        QTest::newRow("autostart sideways") << QStringList{"autostart", "sideways"};
        QTest::newRow("unknown agent option") << QStringList{"--daemon"};
    }
    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        Home home;
        const Result result = home.run(arguments);
        QCOMPARE(result.code, 2);
        QVERIFY2(result.err.contains("Usage:\n  nimbrel-agent [--headless] [--port N] [--version]\n"), qPrintable(result.err));
    }

    void controlSocket()
    {
        Home home;
        // A socket file left behind by an agent that died is replaced.
        QVERIFY(QDir().mkpath(home.path("data/MacKivo")));
        {
            auto stale = ControlSocketProbe::bindAndAbandon(home.controlSocket());
            QVERIFY(stale);
        }
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);

        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(home.controlSocket()).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(::stat(QFile::encodeName(home.path("data/MacKivo")).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);

        // A second agent of the same user leaves the live one alone.
        const Result second = home.run({"--headless", "--port", "0"});
        QCOMPARE(second.code, 1);
        QVERIFY2(second.err.contains("Another agent is already running"), qPrintable(second.err));
        QCOMPARE(home.run({"status"}).code, 0);

        // The orderly end removes the socket.
        QCOMPARE(agent.stop(), 0);
        QVERIFY(!QFileInfo::exists(home.controlSocket()));
    }

    void onlyTheSameUserIsServed()
    {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        QVERIFY(MacKivo::Cli::ControlSocket::isSameUser(pair[0]));
        ::close(pair[0]);
        ::close(pair[1]);

        if (::geteuid() != 0)
            QSKIP("needs root to make a connection as another user");
        // A child turns into another user, makes a connected pair there and hands us one end.
        const auto other = ControlSocketProbe::socketOfUser(65534);
        QVERIFY(other >= 0);
        QCOMPARE(MacKivo::Cli::ControlSocket::peerUser(other), std::optional<uid_t>(65534));
        QVERIFY(!MacKivo::Cli::ControlSocket::isSameUser(other));
        ::close(other);
    }

    void pairForgetAndRestart()
    {
        Home home;
        std::uint16_t port = 0;
        TestPhone phone("Anna's iPhone");
        {
            Agent agent(home);
            port = agent.waitUntilListening();
            QVERIFY(port != 0);

            std::unique_ptr<QProcess> pairing;
            const auto link = openInvitation(home, pairing);
            QVERIFY(link);
            QVERIFY(home.run({"status"}).out.contains("A pairing invitation is open"));

            QVERIFY(phone.pair(*link));
            QVERIFY(waitForExit(*pairing));
            QCOMPARE(pairing->exitCode(), 0);
            const QStringList out = lines(QString::fromUtf8(pairing->readAllStandardOutput()));
            QCOMPARE(out.last(), QStringLiteral("Paired with Anna's iPhone"));
            // After the link (read above), its code, the link again and the notes.
            QCOMPARE(out.count(link->urlText()), 1);
            QVERIFY(out.contains("Works once, for 5 minutes."));
            const auto drawn = drawnModules(out.mid(0, out.indexOf(link->urlText())));
            QVERIFY(!drawn.empty());
            QVERIFY(drawn == expectedModules(link->urlText().toUtf8()));
            // The hint follows what the agent can be reached on.
            const QString status = home.run({"status"}).out;
            const bool tailscale = !status.contains("Tailscale address: none");
            const bool lan = !status.contains("LAN address: none");
            const QString offNetwork = "This computer isn't on a network. This code only works from this computer itself.";
            const QString wifi = "Works while your iPhone is on the same Wi-Fi as this computer. To reach it from anywhere, "
                                 "turn on Tailscale on both before pairing.";
            QCOMPARE(out.contains(offNetwork), !tailscale && !lan);
            QCOMPARE(out.contains(wifi), !tailscale && lan);

            QVERIFY(!agent.waitForLog("Listening on port " + QString::number(port) + " for 1 paired").isEmpty());
            QVERIFY(phone.connect(port));
            const Result devices = home.run({"devices"});
            QCOMPARE(devices.code, 0);
            const QStringList fields = devices.out.trimmed().split('\t');
            QCOMPARE(fields.size(), 4);
            QCOMPARE(fields[0], uuidString(phone.id));
            QCOMPARE(fields[1], QStringLiteral("Anna's iPhone"));
            QVERIFY(QDateTime::fromString(fields[2], Qt::ISODate).isValid());
            QCOMPARE(fields[3], QStringLiteral("connected"));
            QVERIFY(home.run({"status"}).out.contains("Anna's iPhone  (connected)"));
        }

        // The device list outlives the agent (file store); the phone's key still works.
        Agent agent(home);
        port = agent.waitUntilListening();
        QVERIFY(port != 0);
        QVERIFY(home.run({"devices"}).out.contains("Anna's iPhone\t"));
        QVERIFY(phone.connect(port));

        const Result unknown = home.run({"forget", "Bob"});
        QCOMPARE(unknown.code, 1);
        QVERIFY2(unknown.err.contains("No paired device"), qPrintable(unknown.err));

        const Result forgotten = home.run({"forget", "Anna's iPhone"});
        QCOMPARE(forgotten.code, 0);
        QCOMPARE(forgotten.out, QStringLiteral("Forgot Anna's iPhone\n"));
        QVERIFY(phone.waitUntilClosed());
        QCOMPARE(phone.goodbye(), std::optional<std::string>(Goodbye::removed));

        // Its key no longer opens the door.
        QVERIFY(!agent.waitForLog("Listening on port " + QString::number(port) + " for 0 paired").isEmpty());
        QVERIFY(!phone.connect(port));
        QVERIFY(!phone.ready);
        QCOMPARE(home.run({"devices"}).out, QString());
    }

    // The whole life of a pairing with the command-line phone.
    void commandLinePhone()
    {
        Home home;
        CommandLinePhone phone;
        std::uint16_t port = 0;
        {
            Agent agent(home);
            port = agent.waitUntilListening();
            QVERIFY(port != 0);
            std::unique_ptr<QProcess> pairing;
            const auto link = openInvitation(home, pairing);
            QVERIFY(link);

            const Result paired = phone.run({"pair", "--name", "Bo's phone", link->urlText()});
            QVERIFY2(paired.code == 0, qPrintable(paired.err));
            QVERIFY(waitForExit(*pairing));
            QCOMPARE(pairing->exitCode(), 0);
            QVERIFY(pairing->readAllStandardOutput().endsWith("Paired with Bo's phone\n"));

            QVERIFY(!agent.waitForLog("for 1 paired device").isEmpty());
            const Result status = phone.run({"status"});
            QVERIFY2(status.code == 0, qPrintable(status.err));
            QVERIFY(status.out.contains("Round trip"));
        }

        // The phone keeps the agent's port; the agent comes back on it with the device list it stored.
        Agent agent(home, {"--headless", "--port", QString::number(port)});
        QCOMPARE(agent.waitUntilListening(), port);
        QVERIFY(home.run({"devices"}).out.contains("\tBo's phone\t"));
        QCOMPARE(phone.run({"status"}).code, 0);

        // A connected phone hears that it was removed, and is refused from then on.
        auto pinging = phone.start({"ping", "-c", "100000", "-i", "0.2"});
        QVERIFY(QTest::qWaitFor([&] { return pinging->readAllStandardOutput().contains("pong"); }, patience));
        QTRY_VERIFY_WITH_TIMEOUT(home.run({"devices"}).out.contains("\tconnected"), patience);
        QCOMPARE(home.run({"forget", "Bo's phone"}).code, 0);
        QVERIFY(waitForExit(*pinging));
        QCOMPARE(pinging->exitCode(), 3);
        QVERIFY(pinging->readAllStandardError().contains("Refused: This device was removed on the Mac"));

        const Result refused = phone.run({"status"});
        QVERIFY(refused.code != 0);
        QVERIFY(!refused.out.contains("Round trip"));
    }

    // A desktop session the agent was told to leave alone: a phone asking for the screen hears so.
    void headlessOnADesktop()
    {
        Home home;
        home.extraEnvironment.insert("WAYLAND_DISPLAY", "wayland-nimbrel-test");
        CommandLinePhone phone;
        Agent agent(home, {"--headless", "--port", "0"});
        QVERIFY(agent.waitUntilListening() != 0);
        std::unique_ptr<QProcess> pairing;
        const auto link = openInvitation(home, pairing);
        QVERIFY(link);
        const Result paired = phone.run({"pair", "--name", "Cy", link->urlText()});
        QVERIFY2(paired.code == 0, qPrintable(paired.err));
        QVERIFY(waitForExit(*pairing));
        const Result sources = phone.run({"screen", "sources"});
        QCOMPARE(sources.code, 1);
        QCOMPARE(sources.err, "Screen sharing is off: the agent runs with --headless.\n");
    }

    void forgetByIdWhenNamesAreShared()
    {
        Home home;
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);
        TestPhone first("iPhone"), second("iPhone");
        for (TestPhone* phone : {&first, &second}) {
            std::unique_ptr<QProcess> pairing;
            const auto link = openInvitation(home, pairing);
            QVERIFY(link);
            QVERIFY(phone->pair(*link));
            QVERIFY(waitForExit(*pairing));
            QCOMPARE(pairing->exitCode(), 0);
        }
        const Result ambiguous = home.run({"forget", "iPhone"});
        QCOMPARE(ambiguous.code, 1);
        QVERIFY2(ambiguous.err.contains("2 paired devices are named"), qPrintable(ambiguous.err));
        QCOMPARE(lines(home.run({"devices"}).out).size(), 2);

        const QString id = uuidString(first.id).toLower(); // ids match in either case
        QCOMPARE(home.run({"forget", id}).code, 0);
        const QStringList remaining = lines(home.run({"devices"}).out);
        QCOMPARE(remaining.size(), 1);
        QVERIFY(remaining.first().startsWith(uuidString(second.id)));
    }

    void invitationEndsWithItsClient_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("Ctrl-C") << SIGINT;
        QTest::newRow("terminated") << SIGTERM;
        QTest::newRow("killed") << SIGKILL;
    }
    void invitationEndsWithItsClient()
    {
        QFETCH(int, signal);
        Home home;
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);
        std::unique_ptr<QProcess> pairing;
        const auto link = openInvitation(home, pairing);
        QVERIFY(link);
        // Everything is printed once the lifetime note is out.
        QVERIFY(QTest::qWaitFor([&] { return pairing->readAllStandardOutput().contains("Works once"); }, patience));

        ::kill(pid_t(pairing->processId()), signal);
        QVERIFY(waitForExit(*pairing));
        if (signal != SIGKILL) {
            QCOMPARE(pairing->exitStatus(), QProcess::NormalExit);
            QCOMPARE(pairing->exitCode(), 1);
            QVERIFY(pairing->readAllStandardError().contains("Invitation withdrawn."));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!home.run({"status"}).out.contains("invitation is open"), patience);

        // The withdrawn link pairs no one.
        TestPhone phone("Late");
        QVERIFY(!phone.pair(*link));
        QCOMPARE(home.run({"devices"}).out, QString());
    }

    void invitationEndsWithTheAgent()
    {
        Home home;
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);
        std::unique_ptr<QProcess> pairing;
        QVERIFY(openInvitation(home, pairing));
        QCOMPARE(agent.stop(), 0);
        QVERIFY(waitForExit(*pairing));
        QCOMPARE(pairing->exitStatus(), QProcess::NormalExit);
        QCOMPARE(pairing->exitCode(), 1);
        QVERIFY(!pairing->readAllStandardOutput().contains("Paired with"));
    }

    void newerInvitationReplacesOlder()
    {
        Home home;
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);
        std::unique_ptr<QProcess> older, newer;
        QVERIFY(openInvitation(home, older));
        const auto link = openInvitation(home, newer);
        QVERIFY(link);
        QVERIFY(waitForExit(*older));
        QCOMPARE(older->exitCode(), 1);
        QVERIFY(older->readAllStandardError().contains("Another invitation replaced this one."));

        TestPhone phone("Anna");
        QVERIFY(phone.pair(*link));
        QVERIFY(waitForExit(*newer));
        QCOMPARE(newer->exitCode(), 0);
    }

    void logFollowsNewLines()
    {
        Home home;
        Agent agent(home);
        QVERIFY(agent.waitUntilListening() != 0);
        const Result log = home.run({"log"});
        QCOMPARE(log.code, 0);
        // Local time, two spaces, the line.
        QVERIFY2(!lines(log.out).filter(QRegularExpression("^\\S+.*  Listening on port \\d+ for 0 paired device")).isEmpty(),
                 qPrintable(log.out));

        std::unique_ptr<QProcess> pairing;
        const auto link = openInvitation(home, pairing);
        QVERIFY(link);
        QVERIFY(!agent.waitForLog("Pairing open on port " + QString::number(link->port)).isEmpty());
        // The log never shows the link or its secret.
        const QString secret = QString::fromLatin1(link->secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        for (const QString& line : agent.log)
            QVERIFY2(!line.contains("mackivo:") && !line.contains(secret), qPrintable(line));
        pairing->terminate();
        QVERIFY(waitForExit(*pairing));
    }
};

QTEST_GUILESS_MAIN(tst_AgentProcess)
#include "tst_AgentProcess.moc"
