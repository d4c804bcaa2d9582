#include "MacKivoAgent/claude/UnixSocketServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <map>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace MacKivo {

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace

// Accepts and serves every client at once on the socket thread, none waiting for another.
class UnixSocketServer::Acceptor : public QObject {
public:
    Acceptor(int fd, std::function<void(QByteArray)> onMessage) : m_fd(fd), m_onMessage(std::move(onMessage)) {}

    void begin()
    {
        m_accepting = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_accepting, &QSocketNotifier::activated, this, [this] { accept(); });
    }

private:
    // One client, until its message has ended.
    struct Client {
        int fd;
        QByteArray message;
        QSocketNotifier* readable;
        QTimer* deadline;
    };

    void accept()
    {
        while (m_clients.size() < std::size_t(maxClients)) {
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                break; // none waiting (or the system refused this one)
            auto* readable = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            auto* deadline = new QTimer(this);
            deadline->setSingleShot(true);
            connect(readable, &QSocketNotifier::activated, this, [this, fd] { read(fd); });
            connect(deadline, &QTimer::timeout, this, [this, fd] { finish(fd); });
            deadline->start(std::chrono::seconds(receiveTimeoutSeconds));
            m_clients.emplace(fd, Client{fd, {}, readable, deadline});
        }
        // At the bound, new clients wait in the backlog until one is done.
        m_accepting->setEnabled(m_clients.size() < std::size_t(maxClients));
    }

    void read(int fd)
    {
        const auto found = m_clients.find(fd);
        if (found == m_clients.end())
            return;
        Client& client = found->second;
        thread_local QByteArray buffer(readSize, Qt::Uninitialized);
        while (client.message.size() < maxMessage) {
            const ssize_t n = ::read(fd, buffer.data(), std::size_t(buffer.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return; // more may come before the deadline
            if (n <= 0)
                break; // the end of the stream, or a failure
            client.message.append(buffer.constData(), qsizetype(n));
            // Only a read that ends with a line feed ends the message.
            if (buffer[qsizetype(n) - 1] == '\n')
                break;
        }
        finish(fd);
    }

    // Closes the client and hands on what it said.
    void finish(int fd)
    {
        const auto found = m_clients.find(fd);
        if (found == m_clients.end())
            return;
        Client client = std::move(found->second);
        m_clients.erase(found);
        delete client.readable;
        delete client.deadline;
        ::close(fd);
        if (!client.message.isEmpty() && m_onMessage)
            m_onMessage(client.message);
        if (!m_accepting->isEnabled())
            accept();
    }

public:
    ~Acceptor() override
    {
        for (const auto& [fd, client] : m_clients)
            ::close(fd);
    }

private:
    int m_fd;
    std::function<void(QByteArray)> m_onMessage;
    QSocketNotifier* m_accepting = nullptr;
    std::map<int, Client> m_clients;
};

UnixSocketServer::UnixSocketServer(QString path, std::function<void(QByteArray)> onMessage)
    : m_path(std::move(path)), m_onMessage(std::move(onMessage))
{
}

UnixSocketServer::~UnixSocketServer()
{
    if (m_thread) {
        QMetaObject::invokeMethod(m_acceptor, [acceptor = m_acceptor] { delete acceptor; }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        QFile::remove(m_path);
    }
}

std::expected<void, QString> UnixSocketServer::start()
{
    if (m_fd >= 0)
        return {};
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder))
        return std::unexpected(QStringLiteral("Couldn't create the folder %1").arg(folder));
    QFile::remove(m_path); // a socket left by an earlier run

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::unexpected(systemError(errno));
    const QByteArray bytes = QFile::encodeName(m_path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (bytes.size() > maxPathBytes) {
        ::close(fd);
        return std::unexpected(systemError(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, bytes.constData(), std::size_t(bytes.size()));
    // The socket file is created by bind with the permissions the umask leaves: owner read and
    // write only, from its first moment.
    const mode_t previous = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int bindError = errno;
    ::umask(previous);
    if (!bound || ::listen(fd, backlog) != 0) {
        const int error = bound ? errno : bindError;
        ::close(fd);
        return std::unexpected(systemError(error));
    }
    m_fd = fd;

    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("mackivo.unixsocket"));
    m_acceptor = new Acceptor(fd, m_onMessage);
    m_acceptor->moveToThread(m_thread.get());
    m_thread->start();
    QMetaObject::invokeMethod(m_acceptor, [acceptor = m_acceptor] { acceptor->begin(); }, Qt::QueuedConnection);
    return {};
}

} // namespace MacKivo
