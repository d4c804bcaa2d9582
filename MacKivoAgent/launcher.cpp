// nimbrel-agent: starts the agent's program that fits, in its place (exec: the same process, its
// arguments unchanged). Where a display is named and --headless is not given, that is
// nimbrel-agent-desktop, which serves the desktop (and runs as the other does where the display does
// not answer); elsewhere nimbrel-agent-headless, which loads nothing of the screen and tray stack, so
// that the agent on a headless box and every command there start fast and stay small. Both lie beside
// this program in the build tree, and in the library folder for programs once installed.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool named(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && *value;
}

} // namespace

// (The C library alone: this program is started for every run and every command.)
int main(int argc, char** argv)
{
    bool headless = false;
    for (int i = 1; i < argc; ++i)
        headless = headless || std::strcmp(argv[i], "--headless") == 0;
    const bool desktop = !headless && (named("WAYLAND_DISPLAY") || named("DISPLAY"));
    const char* name = desktop ? "nimbrel-agent-desktop" : "nimbrel-agent-headless";

    char folder[PATH_MAX] = "";
    const ssize_t length = ::readlink("/proc/self/exe", folder, sizeof folder - 1);
    if (length > 0) {
        folder[length] = '\0';
        if (char* slash = std::strrchr(folder, '/'))
            slash[1] = '\0';
    }
    char program[PATH_MAX + 64];
    std::snprintf(program, sizeof program, "%s%s", folder, name);
    if (::access(program, X_OK) != 0)
        std::snprintf(program, sizeof program, "%s../%s/nimbrel-agent/%s", folder, NIMBREL_LIBEXECDIR, name);
    ::execv(program, argv);
    std::fprintf(stderr, "nimbrel-agent: couldn't start %s: %s\n", program, std::strerror(errno));
    return 1;
}
