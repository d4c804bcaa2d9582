/*
 * Parses a program's arguments and writes its usage from one table, a Program. One pass over the
 * arguments, read(), records options, command and arguments in a Reading, along with the first
 * problem it meets. parse() turns that into a Parsed or an error text, while commandGiven()
 * repeats the pass and ignores the problem, so it can answer for wrong input too. The usage()
 * functions choose commands and hand them to usageOf(), which prints their lines and one merged
 * option list. Options and commands travel as pointers into the Program, which must stay alive and
 * unchanged while they are in use.
 */
#include "CommandLine/CommandLine.h"

#include <algorithm>

namespace CommandLine {

namespace {

// Names match whole and case counts. The first option carrying the name wins, and the pointer
// leads into `options`, so a temporary vector would leave it dangling.
const Option* find(const std::vector<Option>& options, const QString& name)
{
    for (const Option& option : options)
        if (option.names.contains(name))
            return &option;
    return nullptr;
}

// A two-word command matches by its full name: "jobs run" is found, "jobs" alone gives null. An
// empty name finds the command without a name.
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
    // The added space keeps "jobsearch" out of the group "jobs", and mid(4 + 1) leaves "run" of
    // "jobs run". An empty result tells read() that the word is no group.
    for (const Command& command : program.commands)
        if (command.name.startsWith(group + ' '))
            words << command.name.mid(group.size() + 1);
    return words;
}

// The length test lets a lone "-" through as an argument. A word such as "-5" counts as an option
// unless it follows "--" or is taken as an option's value.
bool isOption(const QString& argument) { return argument.size() > 1 && argument.startsWith('-'); }

std::vector<const Command*> allCommands(const Program& program)
{
    std::vector<const Command*> commands;
    for (const Command& command : program.commands)
        commands.push_back(&command);
    return commands;
}

// The program's options and those of `commands`, each once, in the order first met.
std::vector<const Option*> optionsOf(const Program& program, const std::vector<const Command*>& commands)
{
    std::vector<const Option*> options;
    const auto add = [&options](const std::vector<Option>& from) {
        // Options are the same when their whole lists of names are equal. Two commands that both
        // declare {"--port"} share one row, with the help of the first; {"--verbose", "-v"} and
        // {"--verbose"} stay two.
        for (const Option& option : from)
            if (std::none_of(options.begin(), options.end(), [&](const Option* o) { return o->names == option.names; }))
                options.push_back(&option);
    };
    add(program.options);
    for (const Command* command : commands)
        add(command->options);
    return options;
}

QString synopsis(const Option& option)
{
    return "[" + option.names.first() + (option.value.isEmpty() ? QString() : " " + option.value) + "]";
}

} // namespace

std::optional<QString> Parsed::value(const QString& option) const
{
    // The key is the option's first name: for {"--verbose", "-v"}, asking for "-v" finds nothing
    // even when it was given. A switch that was given yields an empty string, not nullopt.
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

namespace {

// The arguments read as far as they go: what was parsed, the command (or the group of a two-word
// command whose second word is awaited) reached, and the first problem met, if any.
struct Reading {
    Parsed parsed;
    const Command* command = nullptr;
    QString group;
    std::optional<QString> problem;
};

Reading read(const Program& program, const QStringList& arguments)
{
    Reading reading;
    Parsed& parsed = reading.parsed;
    const Command*& command = reading.command;
    QString& group = reading.group;
    // Moves `reading` out with what was parsed so far, so every use must return at once. The
    // references above point into it and are of no use afterwards.
    const auto stop = [&reading](QString problem) {
        reading.problem = std::move(problem);
        return std::move(reading);
    };
    // Until the first argument that is not an option, the command is the one without a name, if any.
    command = findCommand(program, QString());
    // While this is false the command without a name is merely assumed, and the next plain word
    // must name a command. One of that command's own options settles it, and plain words then
    // become its arguments.
    bool commandChosen = false;
    bool optionsEnded = false;

    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && isOption(argument)) {
            // The first '=' splits a long option: "--port=80" gives equals 6 and the name
            // "--port". A short "-n=5" is looked up whole.
            const qsizetype equals = argument.startsWith("--") ? argument.indexOf('=') : -1;
            const QString name = equals < 0 ? argument : argument.left(equals);
            // Taken before the table is searched, so no table entry can claim these names. Reading
            // goes on, since a later word may name the command, and a later mistake is still
            // reported.
            if (name == "--help" || name == "-h") {
                parsed.help = true;
                continue;
            }
            // A command's own options are known once the command has been read; while a group
            // waits for its second word `command` is null and just the program's options match.
            const Option* option = find(program.options, name);
            if (!option && command)
                option = find(command->options, name);
            if (!option) {
                if (command && !command->name.isEmpty())
                    return stop("Unknown option " + name + " for " + command->name);
                return stop("Unknown option " + name);
            }
            QString value;
            // "--port=" gives an empty value. Without '=' the next argument is taken as it stands,
            // even if it begins with a hyphen, and ++i keeps the loop from reading it again.
            if (!option->value.isEmpty()) {
                if (equals >= 0)
                    value = argument.mid(equals + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                else
                    return stop(name + " needs a value");
            } else if (equals >= 0) {
                return stop(name + " takes no value");
            }
            // Options of the command without a name settle that it is the one.
            if (command && command->name.isEmpty() && !find(program.options, name))
                commandChosen = true;
            // Filing under the first name brings "-v" and "--verbose" together. After "--mod shift
            // --mod command", `options` holds "command" and `repeated` holds both.
            parsed.options[option->names.first()] = value;
            parsed.repeated[option->names.first()] << value;
            continue;
        }
        // An unknown second word leaves `group` set, which is how commandGiven() can still answer
        // "jobs" after "jobs nope".
        if (!group.isEmpty()) {
            const QString name = group + ' ' + argument;
            if (!findCommand(program, name))
                return stop("Unknown command " + name);
            command = findCommand(program, name);
            parsed.command = name;
            group.clear();
            continue;
        }
        if (!commandChosen) {
            // "help" may name the command it is asked for: help jobs run.
            if (argument == "help" && !parsed.help) {
                // commandChosen stays false so that the next word is read as a command. A second
                // "help" is then looked up in the table like other words.
                parsed.help = true;
                command = nullptr;
                continue;
            }
            commandChosen = true;
            // The empty argument is kept from the lookup because it would match the command
            // without a name. A command named exactly by the word also comes before a group that
            // begins with it.
            const Command* named = argument.isEmpty() ? nullptr : findCommand(program, argument);
            if (!named && !argument.isEmpty() && !subcommands(program, argument).isEmpty()) {
                command = nullptr;
                group = argument;
                continue;
            }
            if (!named)
                return stop("Unknown command " + argument);
            command = named;
            parsed.command = argument;
            continue;
        }
        if (!command || parsed.arguments.size() >= command->arguments.size() + command->optional.size())
            return stop("Unexpected argument " + argument);
        parsed.arguments << argument;
    }
    // A request for help needs no complete command, so "jobs --help" passes although its second
    // word is missing.
    if (parsed.help)
        return reading;
    // This has to come before the test of `command`, which is null while a group waits and would
    // give the less helpful message.
    if (!group.isEmpty())
        return stop(group + " needs one of: " + subcommands(program, group).join(", "));
    if (!command)
        return stop(QStringLiteral("No command given"));
    // Names what is still missing: with {"FROM", "TO"} and one argument given, the message ends in
    // "needs TO".
    if (parsed.arguments.size() < command->arguments.size())
        return stop((command->name.isEmpty() ? program.name : command->name) + " needs "
                    + command->arguments.mid(parsed.arguments.size()).join(' '));
    return reading;
}

} // namespace

std::expected<Parsed, QString> parse(const Program& program, const QStringList& arguments)
{
    Reading reading = read(program, arguments);
    if (reading.problem)
        return std::unexpected(*reading.problem);
    return std::move(reading.parsed);
}

QString commandGiven(const Program& program, const QStringList& arguments)
{
    const Reading reading = read(program, arguments);
    // parsed.command is still empty while a group waits, so the group's word stands in for it.
    return reading.group.isEmpty() ? reading.parsed.command : reading.group;
}

QString hint(const Program& program, const QString& command)
{
    return "Try '" + program.name + (command.isEmpty() ? QString() : " " + command) + " --help'.";
}

std::vector<const Option*> allOptions(const Program& program)
{
    return optionsOf(program, allCommands(program));
}

namespace {

// "Usage:", a line for each of `commands` with what it does, then their options and the program's,
// each once.
QString usageOf(const Program& program, const std::vector<const Command*>& commands)
{
    QString text = "Usage:\n";
    QString globals;
    for (const Option& option : program.options)
        globals += " " + synopsis(option);
    for (const Command* command : commands) {
        QString line = "  " + program.name + globals;
        if (!command->name.isEmpty())
            line += " " + command->name;
        for (const Option& option : command->options)
            line += " " + synopsis(option);
        for (const QString& argument : command->arguments)
            line += " " + argument;
        for (const QString& argument : command->optional)
            line += " [" + argument + "]";
        text += line + "\n";
        if (!command->help.isEmpty())
            text += "      " + command->help + "\n";
    }

    auto options = optionsOf(program, commands);
    // read() handles help outside the table, so its row is added here, after the table's options.
    static const Option help{{"--help", "-h"}, {}, "show this help"};
    options.push_back(&help);

    QStringList names;
    qsizetype width = 0;
    for (const Option* option : options) {
        names << option->names.join(", ") + (option->value.isEmpty() ? QString() : " " + option->value);
        // The widest entry sets the column: with "--port N" (8) and "--help, -h" (10) both are
        // padded to 12, so each help text starts at the same place.
        width = std::max(width, names.back().size());
    }
    text += "\nOptions:\n";
    for (std::size_t i = 0; i < options.size(); ++i)
        text += "  " + names[qsizetype(i)].leftJustified(width + 2) + options[i]->help + "\n";
    return text;
}

} // namespace

QString usage(const Program& program)
{
    QString text = usageOf(program, allCommands(program));
    if (!program.footer.isEmpty())
        text += "\n" + program.footer + "\n";
    return text;
}

QString usage(const Program& program, const QString& command)
{
    // Without this an empty name would select just the command that has none, instead of the whole
    // usage with its footer.
    if (command.isEmpty())
        return usage(program);
    std::vector<const Command*> commands;
    for (const Command& each : program.commands)
        if (each.name == command || each.name.startsWith(command + ' '))
            commands.push_back(&each);
    return usageOf(program, commands);
}

} // namespace CommandLine
