#include "MacKivoAgent/tools/Tmux.h"

#include "MacKivoAgent/tools/CommandRunner.h"

namespace MacKivo::Tmux {

namespace {

// One tmux command: its output, or why it could not run (tmux missing, or the launch failed).
QCoro::Task<std::expected<CommandRunner::Output, Failure>> tmux(QStringList arguments)
{
    const auto path = CommandRunner::findTool("tmux");
    if (!path)
        co_return std::unexpected(Failure{Failure::notInstalled{}});
    arguments.prepend("-u");
    auto output = co_await CommandRunner::run(*path, arguments, std::nullopt, CommandRunner::quickDeadline);
    if (!output)
        co_return std::unexpected(Failure{Failure::command{output.error()}});
    co_return std::move(*output);
}

// A run that must succeed: tmux's own trimmed error text otherwise.
std::expected<void, Failure> succeeded(const CommandRunner::Output& output)
{
    if (output.status != 0)
        return std::unexpected(Failure{Failure::command{output.standardError.trimmed()}});
    return {};
}

} // namespace

QString Failure::description() const
{
    if (const auto* failed = std::get_if<command>(&value))
        return failed->_0;
    return QString::fromUtf8(notInstalledText);
}

// (The argument lists are named variables: GCC 12 cannot take a braced list of literals inside co_await.)
QCoro::Task<std::expected<std::vector<KivoWire::TmuxSession>, Failure>> listSessions()
{
    const QStringList listing{"list-sessions", "-F", QString::fromLatin1(KivoWire::TmuxSession::listFormat)};
    const auto output = co_await tmux(listing);
    if (!output)
        co_return std::unexpected(output.error());
    if (output->status != 0)
        co_return std::vector<KivoWire::TmuxSession>();
    co_return KivoWire::TmuxSession::parseList(output->standardOutput.toStdString());
}

QCoro::Task<std::expected<void, Failure>> sendKeys(QString pane, QString text, bool pressEnter)
{
    if (!CommandRunner::findTool("tmux"))
        co_return std::unexpected(Failure{Failure::notInstalled{}});
    if (!text.isEmpty()) {
        const QStringList typing{"send-keys", "-t", pane, "-l", "--", text};
        const auto typed = co_await tmux(typing);
        if (!typed)
            co_return std::unexpected(typed.error());
        if (auto ok = succeeded(*typed); !ok)
            co_return ok;
    }
    if (pressEnter) {
        const QStringList enter{"send-keys", "-t", pane, "Enter"};
        const auto entered = co_await tmux(enter);
        if (!entered)
            co_return std::unexpected(entered.error());
        co_return succeeded(*entered);
    }
    co_return {};
}

QCoro::Task<std::expected<void, Failure>> focusPane(QString pane)
{
    for (const char* command : {"select-window", "select-pane"}) {
        const QStringList selecting{QString::fromLatin1(command), "-t", pane};
        const auto output = co_await tmux(selecting);
        if (!output)
            co_return std::unexpected(output.error());
        if (auto ok = succeeded(*output); !ok)
            co_return ok;
    }
    co_return {};
}

QCoro::Task<std::expected<std::optional<QString>, Failure>> sessionName(QString pane)
{
    const QStringList asking{"display-message", "-p", "-t", pane, "#{session_name}"};
    const auto output = co_await tmux(asking);
    if (!output) {
        if (std::holds_alternative<Failure::notInstalled>(output.error().value))
            co_return std::optional<QString>();
        co_return std::unexpected(output.error());
    }
    const QString name = output->standardOutput.trimmed();
    if (output->status != 0 || name.isEmpty())
        co_return std::optional<QString>();
    co_return name;
}

} // namespace MacKivo::Tmux
