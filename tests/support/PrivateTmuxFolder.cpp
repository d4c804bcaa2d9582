// Built into every test program (tests/CMakeLists.txt). Before main runs, TMUX_TMPDIR points into a
// temporary folder of this process and TMUX and TMUX_PANE are gone (tmux prefers the server named in
// TMUX to any folder), so that nothing a test runs, no tool and no agent it starts, reaches the
// user's tmux server or another test's. When the program ends, a server still running there is told
// to end and the folder goes. (PrivateTmux.h gives one test a server of its own within this.)

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

class PrivateTmuxFolder {
public:
    PrivateTmuxFolder()
    {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/nimbrel-tmux-XXXXXX";
        if (::mkdtemp(pattern.data()))
            m_folder = pattern;
        // Without a folder of its own tmux finds no server at all, rather than the user's.
        ::setenv("TMUX_TMPDIR", m_folder.empty() ? "/nonexistent" : m_folder.c_str(), 1);
        ::unsetenv("TMUX");
        ::unsetenv("TMUX_PANE");
    }

    ~PrivateTmuxFolder()
    {
        // (A forked child that exits without exec leaves the folder to its parent.)
        if (m_folder.empty() || ::getpid() != m_process)
            return;
        const std::string socket = m_folder + "/tmux-" + std::to_string(::getuid()) + "/default";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            endServer(socket);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

private:
    // `tmux -S socket kill-server`, given 5 s, then killed.
    static void endServer(const std::string& socket)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null", O_RDWR, 0);
        std::string tmux = "tmux", option = "-S", path = socket, command = "kill-server";
        char* arguments[] = {tmux.data(), option.data(), path.data(), command.data(), nullptr};
        pid_t child = -1;
        const bool started = posix_spawnp(&child, "tmux", &actions, nullptr, arguments, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!started)
            return;
        for (int waited = 0; waited < 500; ++waited) {
            const pid_t ended = ::waitpid(child, nullptr, WNOHANG);
            if (ended == child || (ended < 0 && errno != EINTR))
                return;
            const timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    std::string m_folder;
    pid_t m_process = ::getpid();
};

const PrivateTmuxFolder privateTmuxFolder;

} // namespace
