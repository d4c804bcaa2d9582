#include "MacKivoAgent/claude/UnixSocketServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>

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

// One client, to the end of its message.
QByteArray readMessage(int client)
{
    const timeval timeout{UnixSocketServer::receiveTimeoutSeconds, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    QByteArray message;
    QByteArray buffer(UnixSocketServer::readSize, Qt::Uninitialized);
    while (message.size() < UnixSocketServer::maxMessage) {
        const ssize_t n = ::read(client, buffer.data(), std::size_t(buffer.size()));
        if (n <= 0)
            break; // the end, a failure or the 2 s timeout
        message.append(buffer.constData(), qsizetype(n));
        // Only a read that ends with a line feed ends the message.
        if (buffer[qsizetype(n) - 1] == '\n')
            break;
    }
    return message;
}

} // namespace

class UnixSocketServer::Acceptor : public QObject {
public:
    Acceptor(int fd, std::function<void(QByteArray)> onMessage) : m_fd(fd), m_onMessage(std::move(onMessage)) {}

    void begin()
    {
        auto* notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] { serve(); });
    }

private:
    void serve()
    {
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const QByteArray message = readMessage(client);
        ::close(client);
        if (!message.isEmpty() && m_onMessage)
            m_onMessage(message);
    }

    int m_fd;
    std::function<void(QByteArray)> m_onMessage;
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
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(systemError(error));
    }
    ::chmod(bytes.constData(), 0600);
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
