#pragma once
// A tmux server private to one test: TMUX_TMPDIR points into a temporary folder while the object
// lives (the agent's tools inherit it), and the server goes with the object. Afterwards the folder is
// the test program's own again (PrivateTmuxFolder.cpp), never the user's.

#include "MacKivoAgent/tools/CommandRunner.h"

#include <QCoroTask>
#include <QTemporaryDir>

namespace TmuxTest {

// Runs tmux (with -u, like the agent) to its end; a launch failure reads as status -1.
inline MacKivo::CommandRunner::Output tmux(const QStringList& arguments)
{
    const auto path = MacKivo::CommandRunner::findTool("tmux");
    if (!path)
        return {-1, {}, "tmux isn't installed"};
    auto output = QCoro::waitFor(MacKivo::CommandRunner::run(*path, QStringList{"-u"} + arguments));
    if (!output)
        return {-1, {}, output.error()};
    return *output;
}

class PrivateTmux {
public:
    PrivateTmux() { qputenv("TMUX_TMPDIR", QFile::encodeName(m_folder.path())); }
    ~PrivateTmux()
    {
        tmux({"kill-server"});
        qputenv("TMUX_TMPDIR", m_previous);
    }

private:
    QByteArray m_previous = qgetenv("TMUX_TMPDIR");
    QTemporaryDir m_folder;
};

} // namespace TmuxTest
