// The command line's socket in a running model, with raw clients that misbehave: ones that never
// read their replies, send a request too long to be one, or connect and say nothing.
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/cli/ControlProtocol.h"
#include "MacKivoAgent/cli/ControlServer.h"
#include "MacKivoAgent/platform/Paths.h"

#include "MacKivoAgent/platform/linux/FileSecretBackend.h"
#include "support/Printing.h"
#include "support/TestHome.h"

#include <QLocalSocket>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using namespace std::chrono_literals;

namespace {

class NoSystemLog : public SystemLog {
public:
    void write(const QString&) override {}
};

// Every reply a client has read so far, one per line.
std::vector<Cli::Reply> readReplies(QLocalSocket& socket)
{
    std::vector<Cli::Reply> replies;
    while (socket.canReadLine()) {
        if (auto reply = decodeJSON<Cli::Reply>(socket.readLine().trimmed()))
            replies.push_back(std::move(*reply));
    }
    return replies;
}

QByteArray requestLine(const Cli::Request& request) { return *encodeJSON(request) + '\n'; }

} // namespace

class tst_ControlServer : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::unique_ptr<AgentModel> model;
    std::unique_ptr<Cli::ControlServer> control;

    void start(std::chrono::milliseconds idleTimeout = Cli::ControlServer::defaultIdleTimeout)
    {
        AgentModel::Options options;
        options.port = 0;
        options.store = std::make_shared<KeychainStore>(AgentModel::bundleIdentifier,
                                                        std::make_shared<FileSecretBackend>(home->filePath("secrets").toStdString()));
        options.systemLog = std::make_shared<NoSystemLog>();
        options.computerName = QStringLiteral("Test computer");
        model = std::make_unique<AgentModel>(std::move(options));
        auto listener = Cli::ControlSocket::listen(Paths::controlSocket());
        QVERIFY(listener);
        control = std::make_unique<Cli::ControlServer>(*model, std::move(*listener), idleTimeout);
    }

    std::unique_ptr<QLocalSocket> connectClient()
    {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(Paths::controlSocket());
        [&] { QVERIFY(socket->waitForConnected(5000)); }();
        return socket;
    }

private slots:
    void init()
    {
        home = std::make_unique<TestHome>();
    }
    void cleanup()
    {
        control.reset();
        model.reset();
    }

    // The refusal of a request that is too long reaches the client before the connection closes.
    void tooLongRequestIsAnsweredThenClosed()
    {
        start();
        auto client = connectClient();
        client->write(QByteArray(200 * 1024, 'x'));
        QTRY_VERIFY_WITH_TIMEOUT(client->state() == QLocalSocket::UnconnectedState, 10000);
        const auto replies = readReplies(*client);
        QCOMPARE(replies.size(), 1u);
        QCOMPARE(replies[0], Cli::Reply{Cli::Reply::failed{"Request too long"}});
    }

    // A client that sends request after request and never reads: the agent stops reading it once a
    // megabyte of replies waits, and answers every request once the client reads.
    void repliesWaitingForAClientAreCapped()
    {
        start();
        for (int i = 0; i < AgentModel::recentLogLimit; ++i)
            model->log(QString(100, QLatin1Char('l')));
        auto client = connectClient();
        constexpr int count = 400; // each answered with the whole recent log: 4 MB in all
        const QByteArray request = requestLine(Cli::Request{Cli::Request::log{false}});
        QByteArray all;
        for (int i = 0; i < count; ++i)
            all += request;
        client->setReadBufferSize(64 * 1024);
        client->write(all);
        // The bound is reached; then another client is answered, and still no more than the bound
        // and one reply waits: the agent stopped reading the first client's requests.
        QTRY_VERIFY_WITH_TIMEOUT(control->bufferedReplyBytes() > Cli::ControlServer::maxPendingReplies, 30000);
        auto other = connectClient();
        other->write(requestLine(Cli::Request{Cli::Request::status{}}));
        QTRY_VERIFY(other->canReadLine());
        const qint64 held = control->bufferedReplyBytes();
        QVERIFY2(held <= Cli::ControlServer::maxPendingReplies + 64 * 1024, QByteArray::number(held)); // and one reply

        int answered = 0;
        client->setReadBufferSize(0);
        QTRY_VERIFY_WITH_TIMEOUT(((answered += int(readReplies(*client).size())) == count), 60000);
    }

    // A `log --follow` client that stops reading is let go with a last line saying why.
    void followerThatFallsBehindIsLetGo()
    {
        start();
        auto client = connectClient();
        client->setReadBufferSize(16 * 1024);
        client->write(requestLine(Cli::Request{Cli::Request::log{true}}));
        QTRY_VERIFY(client->bytesAvailable() > 0);
        // Lines until more than the bound waits for the client: the next line lets it go. From then
        // on the client reads at once, so that what waits reaches it within the agent's grace.
        int lines = 0;
        while (control->bufferedReplyBytes() <= Cli::ControlServer::maxPendingReplies && lines < 200000) {
            model->log(QStringLiteral("line %1 of a log that comes faster than it is read").arg(lines++));
            if (lines % 1000 == 0)
                QCoreApplication::processEvents();
        }
        QVERIFY2(control->bufferedReplyBytes() > Cli::ControlServer::maxPendingReplies, QByteArray::number(lines));
        model->log(QStringLiteral("the line too many"));
        client->setReadBufferSize(0);
        // (Only the last line is decoded: reading stays quick.)
        QByteArray last;
        qsizetype replies = 0;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            for (; client->canReadLine(); ++replies)
                last = client->readLine();
            return client->state() == QLocalSocket::UnconnectedState && client->bytesAvailable() == 0;
        }()), 30000);
        QVERIFY(replies > 2);
        const auto reply = decodeJSON<Cli::Reply>(last.trimmed());
        QVERIFY2(reply, last.constData());
        QCOMPARE(*reply, Cli::Reply{Cli::Reply::failed{"Stopped following: the log came faster than it was read"}});
    }

    // A client that says nothing is let go after the idle timeout; one that follows the log stays
    // and still gets the log once the timeout has passed for it: two clients that connect one after
    // the other, after its request, are let go first.
    void idleClientsAreLetGo()
    {
        start(300ms);
        auto silent = connectClient();
        auto follower = connectClient();
        follower->write(requestLine(Cli::Request{Cli::Request::log{true}}));
        QTRY_VERIFY(follower->canReadLine()); // the recent log: the request is read
        readReplies(*follower);
        QTRY_VERIFY_WITH_TIMEOUT(silent->state() == QLocalSocket::UnconnectedState, 5000);
        for (int i = 0; i < 2; ++i) {
            auto later = connectClient();
            QTRY_VERIFY_WITH_TIMEOUT(later->state() == QLocalSocket::UnconnectedState, 5000);
        }
        QCOMPARE(follower->state(), QLocalSocket::ConnectedState);
        model->log(QStringLiteral("still following"));
        std::vector<Cli::Reply> replies;
        const auto last = [&] {
            const auto* entry = replies.empty() ? nullptr : std::get_if<Cli::Reply::log>(&replies.back().value);
            return entry && entry->entries.size() == 1 && entry->entries[0].ends_with("  still following");
        };
        QTRY_VERIFY(([&] {
            for (auto& reply : readReplies(*follower))
                replies.push_back(std::move(reply));
            return last();
        }()));
    }
};

QTEST_GUILESS_MAIN(tst_ControlServer)
#include "tst_ControlServer.moc"
