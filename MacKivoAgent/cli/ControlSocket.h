#pragma once

#include <QString>

#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>

// The Unix-domain socket behind the command line, at the POSIX level: claiming it for one agent,
// and checking who is on the other end of a connection.
namespace MacKivo::Cli::ControlSocket {

// Socket paths longer than this do not fit every system's address structure.
inline constexpr qsizetype maximumPathLength = 103;

struct Error {
    enum class Kind {
        anotherAgent, // a live agent of this user holds the socket
        failed,       // the socket could not be made
    };
    Kind kind;
    std::string message;
    const std::string& description() const { return message; }
};

// A listening socket at its path, owned by this process for as long as the object lives: the lock
// file beside it is held, and the socket file is removed again when it goes.
class Listener {
public:
    Listener(int socket, int lock, QString path) : m_socket(socket), m_lock(lock), m_path(std::move(path)) {}
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    ~Listener();

    int descriptor() const { return m_socket; }
    const QString& path() const { return m_path; }

private:
    int m_socket = -1;
    int m_lock = -1;
    QString m_path;
};

// Claims `path` for this process: creates its folder owner-only (0700), takes the lock file
// "<path>.lock" (held by the running agent; a second agent of the same user finds it taken), removes
// a socket file left behind by an agent that died, and listens on a fresh socket with mode 0600.
// The socket is non-blocking and closed on exec.
std::expected<Listener, Error> listen(const QString& path);

// The user id of the process on the other end of a connected Unix-domain socket.
std::optional<uid_t> peerUser(int descriptor);
// True when the other end runs as this process's effective user.
bool isSameUser(int descriptor);

} // namespace MacKivo::Cli::ControlSocket
