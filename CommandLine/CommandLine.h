#pragma once

#include <QString>
#include <QStringList>

#include <expected>
#include <map>
#include <optional>
#include <vector>

// A program's command line as a table: its commands, their options and arguments. The same table
// parses the arguments and writes the usage, so the two never disagree.
//
//   program [global options] [command] [options] [arguments]
//
// Options may stand anywhere after the program's name: `--name VALUE`, `--name=VALUE`, `-n VALUE`;
// "--" ends the options and "-" is an argument. `-h`, `--help` and the command `help` ask for the
// usage (`help jobs run`: a command's). Errors are one short sentence for the user; a caller prints
// it with a hint at the usage of the command given and exits 2.
namespace CommandLine {

// Every field has an initialiser, so that a table may leave out the ones it does not need.
struct Option {
    QStringList names{}; // the first one is how Parsed refers to it: {"--port"}, {"--verbose", "-v"}
    QString value{};     // the value's name in the usage ("N", "SECONDS"); empty for a switch
    QString help{};
};

struct Command {
    QString name{};                // empty: the program run without a command; two words ("jobs run")
                                   // for a command of a group, whose first word alone is not a command
    QStringList arguments{};       // their names in the usage, all required: {"LINK"}
    QString help{};
    std::vector<Option> options{};
    QStringList optional{};        // arguments that may follow the required ones, in order: {"VALUE"}
};

// A part of the manual page after the options: "EXIT STATUS", "FILES", "ENVIRONMENT"…
struct Section {
    QString title{};
    QString text{}; // paragraphs separated by blank lines; a line "  NAME  text" is an indented entry
};

struct Program {
    QString name{};
    std::vector<Option> options{};   // accepted with every command
    std::vector<Command> commands{}; // a command without a name allows running without one
    QString footer{};                // printed after the options (exit statuses...)
    QString summary{};               // what the program is, in a few words (the manual's NAME line)
    QString description{};           // the manual's DESCRIPTION
    std::vector<Section> sections{}; // the manual's further sections
};

struct Parsed {
    QString command; // empty when run without a command
    QStringList arguments;
    std::map<QString, QString> options; // by the option's first name, its last value; a switch holds ""
    std::map<QString, QStringList> repeated; // every value of each option given, in order
    bool help = false; // the usage was asked for: of `command` when it is set (see commandGiven)

    bool isSet(const QString& option) const { return options.contains(option); }
    std::optional<QString> value(const QString& option) const;
    // Every value given for an option that may be repeated (`--mod shift --mod command`).
    QStringList values(const QString& option) const;
};

std::expected<Parsed, QString> parse(const Program& program, const QStringList& arguments);

// The command the arguments name as far as parse gets with them, right or wrong: "jobs run", or the
// first word alone of a two-word command whose second is missing or unknown ("jobs"); empty for none.
QString commandGiven(const Program& program, const QStringList& arguments);

// The line after a usage error: "Try 'PROGRAM COMMAND --help'." (without COMMAND when empty).
QString hint(const Program& program, const QString& command);

// Every option of the program and its commands once, in the order first met.
std::vector<const Option*> allOptions(const Program& program);

// "Usage:" and one line per command with what it does, then every option once, then the footer.
QString usage(const Program& program);
// The usage of one command, or of each command of a group ("jobs"): their lines, then their options
// and the program's. The whole usage for an empty `command`.
QString usage(const Program& program, const QString& command);

// The manual page (roff, section 1) made from the same table: NAME, SYNOPSIS, DESCRIPTION, COMMANDS,
// OPTIONS, then the program's sections.
QString manPage(const Program& program, const QString& version);

// A bash completion script for the program: its commands (both words of two-word ones) and each
// command's options.
QString bashCompletion(const Program& program);

} // namespace CommandLine
