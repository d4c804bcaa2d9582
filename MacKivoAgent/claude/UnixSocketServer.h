#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <expected>
#include <functional>
#include <memory>

class QThread;

namespace MacKivo {

// The listening end of the hook socket: a Unix-domain stream socket whose clients each write one
// message (a line of JSON) and close. Clients are served side by side, never blocking, on the
// "mackivo.unixsocket" thread, up to maxClients at once: each has 2 s from its connection, a message
// ends with a read whose last byte is a line feed, at the end of the stream, at 4 MiB or when the
// 2 s are over, and goes, unparsed, to `onMessage` on that thread. Nothing is ever written back. The
// socket file is owner-only (0600) from its creation and is removed when the server goes.
class UnixSocketServer {
public:
    static constexpr int backlog = 16;
    static constexpr qsizetype readSize = 16 * 1024;
    static constexpr qsizetype maxMessage = 4 * 1024 * 1024;
    static constexpr int receiveTimeoutSeconds = 2;
    static constexpr int maxClients = 64;
    // The most bytes of a socket path (the address holds them and a NUL).
    static constexpr qsizetype maxPathBytes = 103;

    UnixSocketServer(QString path, std::function<void(QByteArray)> onMessage);
    ~UnixSocketServer();

    // Makes the folder, replaces a stale socket file, binds, listens and starts serving. The error
    // is the system's description (ENAMETOOLONG's for a path above 103 bytes).
    std::expected<void, QString> start();

    const QString& path() const { return m_path; }

private:
    class Acceptor;

    QString m_path;
    std::function<void(QByteArray)> m_onMessage;
    int m_fd = -1;
    std::unique_ptr<QThread> m_thread;
    Acceptor* m_acceptor = nullptr; // lives on m_thread
};

} // namespace MacKivo
