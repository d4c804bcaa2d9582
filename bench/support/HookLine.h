#pragma once
// A Claude Code hook event sent to the agent's hook socket as the hook script sends it.

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace BenchRun {

// One hook message the way the hook script sends it: connect, write the line, close. Blocking.
inline std::optional<QString> sendHookLine(const QByteArray& path, const QByteArray& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::min(std::size_t(path.size()), sizeof address.sun_path - 1));
    std::optional<QString> error;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "connect: " + QString::fromLocal8Bit(std::strerror(errno));
    } else {
        for (qsizetype sent = 0; sent < line.size() && !error;) {
            const ssize_t n = ::write(fd, line.constData() + sent, std::size_t(line.size() - sent));
            if (n <= 0)
                error = "write: " + QString::fromLocal8Bit(std::strerror(errno));
            else
                sent += n;
        }
    }
    ::close(fd);
    return error;
}

} // namespace BenchRun
