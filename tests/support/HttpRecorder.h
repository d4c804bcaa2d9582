#pragma once
// A small HTTP server on loopback for tests of pushes: it records every request (head and body) and
// answers each with `status`, one exchange per connection.

#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

// One HTTP exchange at a time: records each request and answers with `status`.
class HttpRecorder : public QTcpServer {
public:
    struct Request {
        QByteArray head, body;
        QByteArray header(const QByteArray& name) const
        {
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith(name.toLower() + ":"))
                    return line.mid(name.size() + 1).trimmed();
            return {};
        }
    };
    QList<Request> requests;
    int status = 200;

    HttpRecorder()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    Request request{buffer->left(end), buffer->mid(end + 4)};
                    const qsizetype length = request.header("Content-Length").toLongLong();
                    if (request.body.size() < length)
                        return;
                    requests << request;
                    socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString url(const QString& path = "/topic") const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path); }
};
