/*
 * Claims a Unix-domain socket path for one process and tells who is at the other end of a
 * connection. Listening first takes an exclusive lock on a neighbouring file and only then touches
 * the socket file, so clearing a leftover can't hit the socket of a live lock holder. Both
 * descriptors then pass to a Listener, whose destructor gives up the socket first and the lock
 * last. Until that hand-over, each failing step closes by hand the descriptors opened before it.
 */
#include "ControlSocket.h"

#include "MacKivoAgent/platform/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace MacKivo::Cli::ControlSocket {

namespace {

std::unexpected<Error> failure(const QString& what, int error)
{
    return std::unexpected(Error{Error::Kind::failed, (what + ": " + QString::fromLocal8Bit(std::strerror(error))).toStdString()});
}

} // namespace

// The source is left with -1 for both descriptors, so its destructor neither removes the socket
// file nor closes what this object now owns.
Listener::Listener(Listener&& other) noexcept
    : m_socket(std::exchange(other.m_socket, -1))
    , m_lock(std::exchange(other.m_lock, -1))
    , m_path(std::move(other.m_path))
{
}

Listener::~Listener()
{
    if (m_socket >= 0) {
        // Still under the lock: the file is ours to remove.
        ::unlink(QFile::encodeName(m_path).constData());
        ::close(m_socket);
    }
    if (m_lock >= 0)
        ::close(m_lock); // releases the lock
}

std::expected<Listener, Error> listen(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // Counted in encoded bytes, not characters. The limit keeps the memcpy into sun_path within
    // bounds: 103 bytes plus a terminating zero fit Linux's 108-byte field.
    if (encoded.size() > maximumPathLength)
        return std::unexpected(Error{Error::Kind::failed,
                                     QStringLiteral("The control socket path is longer than %1 bytes: %2")
                                         .arg(maximumPathLength)
                                         .arg(path)
                                         .toStdString()});

    const QString folder = QFileInfo(path).absolutePath();
    if (!Paths::makePrivateFolder(folder))
        return std::unexpected(Error{Error::Kind::failed, ("Couldn't create " + folder).toStdString()});

    const QByteArray lockPath = encoded + ".lock";
    const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return failure("Couldn't open " + QFile::decodeName(lockPath), errno);
    // The kernel drops this lock when its holder dies, even by a crash, so a lock file left on
    // disk blocks nobody. LOCK_NB makes a second agent fail at once instead of waiting.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock);
        if (error == EWOULDBLOCK)
            return std::unexpected(Error{Error::Kind::anotherAgent,
                                         ("Another agent is already running for this user (its control socket is " + path + ")")
                                             .toStdString()});
        return failure("Couldn't lock " + QFile::decodeName(lockPath), error);
    }

    // Whoever holds the lock owns the socket file; since that is now us, anything at the path was
    // left behind by an agent that is gone.
    if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
        const int error = errno;
        ::close(lock);
        return failure("Couldn't remove the old control socket " + path, error);
    }

    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        const int error = errno;
        ::close(lock);
        return failure("Couldn't create the control socket", error);
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));

    // The socket file is created by bind with the permissions the umask leaves: owner read and
    // write only, from the first moment it exists.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0 || ::listen(socket, 16) != 0) {
        // When bind fails, listen is not called and the saved bindError counts; otherwise errno
        // still holds listen's own error. It is copied before the closes, which may overwrite it.
        const int error = bound != 0 ? bindError : errno;
        ::close(socket);
        ::close(lock);
        return failure("Couldn't listen on the control socket " + path, error);
    }
    return Listener(socket, lock, path);
}

std::optional<uid_t> peerUser(int descriptor)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    // A shorter answer could leave uid at its initial 0, which is root, so it counts as no answer.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

bool isSameUser(int descriptor)
{
    const auto user = peerUser(descriptor);
    // A peer whose user can't be read is treated as a different user.
    return user && *user == ::geteuid();
}

} // namespace MacKivo::Cli::ControlSocket
