#include "CommandLine/CommandLine.h"

#include <algorithm>

namespace CommandLine {

namespace {

const Option* find(const std::vector<Option>& options, const QString& name)
{
    for (const Option& option : options)
        if (option.names.contains(name))
            return &option;
    return nullptr;
}

const Command* findCommand(const Program& program, const QString& name)
{
    for (const Command& command : program.commands)
        if (command.name == name)
            return &command;
    return nullptr;
}

// The second words of the commands that begin with the word `group` ("jobs" in "jobs run").
QStringList subcommands(const Program& program, const QString& group)
{
    QStringList words;
    for (const Command& command : program.commands)
        if (command.name.startsWith(group + ' '))
            words << command.name.mid(group.size() + 1);
    return words;
}

bool isOption(const QString& argument) { return argument.size() > 1 && argument.startsWith('-'); }

QString synopsis(const Option& option)
{
    return "[" + option.names.first() + (option.value.isEmpty() ? QString() : " " + option.value) + "]";
}

} // namespace

std::optional<QString> Parsed::value(const QString& option) const
{
    const auto found = options.find(option);
    if (found == options.end())
        return std::nullopt;
    return found->second;
}

QStringList Parsed::values(const QString& option) const
{
    const auto found = repeated.find(option);
    return found == repeated.end() ? QStringList() : found->second;
}

std::expected<Parsed, QString> parse(const Program& program, const QStringList& arguments)
{
    Parsed parsed;
    // Until the first argument that is not an option, the command is the one without a name, if any.
    const Command* command = findCommand(program, QString());
    bool commandChosen = false;
    bool optionsEnded = false;
    QString group; // the first word of a two-word command, while its second is awaited

    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && isOption(argument)) {
            const qsizetype equals = argument.startsWith("--") ? argument.indexOf('=') : -1;
            const QString name = equals < 0 ? argument : argument.left(equals);
            if (name == "--help" || name == "-h") {
                parsed.help = true;
                continue;
            }
            const Option* option = find(program.options, name);
            if (!option && command)
                option = find(command->options, name);
            if (!option) {
                if (command && !command->name.isEmpty())
                    return std::unexpected("Unknown option " + name + " for " + command->name);
                return std::unexpected("Unknown option " + name);
            }
            QString value;
            if (!option->value.isEmpty()) {
                if (equals >= 0)
                    value = argument.mid(equals + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                else
                    return std::unexpected(name + " needs a value");
            } else if (equals >= 0) {
                return std::unexpected(name + " takes no value");
            }
            // Options of the command without a name settle that it is the one.
            if (command && command->name.isEmpty() && !find(program.options, name))
                commandChosen = true;
            parsed.options[option->names.first()] = value;
            parsed.repeated[option->names.first()] << value;
            continue;
        }
        if (!group.isEmpty()) {
            const QString name = group + ' ' + argument;
            command = findCommand(program, name);
            if (!command)
                return std::unexpected("Unknown command " + name);
            parsed.command = name;
            group.clear();
            continue;
        }
        if (!commandChosen) {
            commandChosen = true;
            if (argument == "help") {
                parsed.help = true;
                command = nullptr;
                continue;
            }
            command = argument.isEmpty() ? nullptr : findCommand(program, argument);
            if (!command && !argument.isEmpty() && !subcommands(program, argument).isEmpty()) {
                group = argument;
                continue;
            }
            if (!command)
                return std::unexpected("Unknown command " + argument);
            parsed.command = argument;
            continue;
        }
        if (!command || parsed.arguments.size() >= command->arguments.size() + command->optional.size())
            return std::unexpected("Unexpected argument " + argument);
        parsed.arguments << argument;
    }
    if (parsed.help)
        return parsed;
    if (!group.isEmpty())
        return std::unexpected(group + " needs one of: " + subcommands(program, group).join(", "));
    if (!command)
        return std::unexpected(QStringLiteral("No command given"));
    if (parsed.arguments.size() < command->arguments.size())
        return std::unexpected((command->name.isEmpty() ? program.name : command->name) + " needs "
                               + command->arguments.mid(parsed.arguments.size()).join(' '));
    return parsed;
}

std::vector<const Option*> allOptions(const Program& program)
{
    std::vector<const Option*> options;
    const auto add = [&options](const std::vector<Option>& from) {
        for (const Option& option : from)
            if (std::none_of(options.begin(), options.end(), [&](const Option* o) { return o->names == option.names; }))
                options.push_back(&option);
    };
    add(program.options);
    for (const Command& command : program.commands)
        add(command.options);
    return options;
}

QString usage(const Program& program)
{
    QString text = "Usage:\n";
    QString globals;
    for (const Option& option : program.options)
        globals += " " + synopsis(option);
    for (const Command& command : program.commands) {
        QString line = "  " + program.name + globals;
        if (!command.name.isEmpty())
            line += " " + command.name;
        for (const Option& option : command.options)
            line += " " + synopsis(option);
        for (const QString& argument : command.arguments)
            line += " " + argument;
        for (const QString& argument : command.optional)
            line += " [" + argument + "]";
        text += line + "\n";
        if (!command.help.isEmpty())
            text += "      " + command.help + "\n";
    }

    auto options = allOptions(program);
    static const Option help{{"--help", "-h"}, {}, "show this help"};
    options.push_back(&help);

    QStringList names;
    qsizetype width = 0;
    for (const Option* option : options) {
        names << option->names.join(", ") + (option->value.isEmpty() ? QString() : " " + option->value);
        width = std::max(width, names.back().size());
    }
    text += "\nOptions:\n";
    for (std::size_t i = 0; i < options.size(); ++i)
        text += "  " + names[qsizetype(i)].leftJustified(width + 2) + options[i]->help + "\n";
    if (!program.footer.isEmpty())
        text += "\n" + program.footer + "\n";
    return text;
}

} // namespace CommandLine
