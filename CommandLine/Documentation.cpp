// The manual page and the shell completion, written from the same table as the usage.
#include "CommandLine/CommandLine.h"

#include <algorithm>

namespace CommandLine {

namespace {

// Text as roff shows it: backslashes and hyphens escaped, no line taken for a request.
QString roff(QString text)
{
    // Backslashes go first because the later steps add their own: "a-b" becomes "a\-b". In the
    // other order the backslash put before the hyphen would itself be escaped.
    text.replace('\\', QStringLiteral("\\e"));
    text.replace('-', QStringLiteral("\\-"));
    QStringList lines = text.split('\n');
    // roff takes a line that begins with a dot or an apostrophe for a request. The zero-width "\&"
    // in front makes it text, and it is added after the escaping so that it stays intact.
    for (QString& line : lines)
        if (line.startsWith('.') || line.startsWith('\''))
            line.prepend(QStringLiteral("\\&"));
    return lines.join('\n');
}

// Takes plain text and escapes it here; text already passed through roff() would have its
// backslashes escaped twice.
QString bold(const QString& text) { return "\\fB" + roff(text) + "\\fR"; }
QString italic(const QString& text) { return "\\fI" + roff(text) + "\\fR"; }

QString optionSynopsis(const Option& option)
{
    return "[" + bold(option.names.first()) + (option.value.isEmpty() ? QString() : " " + italic(option.value)) + "]";
}

// A section's text: paragraphs, and "  NAME  text" lines as tagged entries.
QString sectionText(const QString& text)
{
    QString out;
    for (const QString& paragraph : text.split(QStringLiteral("\n\n"))) {
        // True while the last line written was a tagged entry, whose indent an ordinary line has
        // to end.
        bool entries = false;
        for (const QString& line : paragraph.split('\n')) {
            if (line.startsWith(QLatin1String("  "))) {
                const QString entry = line.trimmed();
                // The first double space after trimming parts name from text: "  FILE  where it
                // is" has gap 4, giving the tag "FILE" and the body "where it is". Without a gap
                // the whole line is the tag and the body line stays empty.
                const qsizetype gap = entry.indexOf(QLatin1String("  "));
                out += ".TP\n" + bold(gap < 0 ? entry : entry.left(gap)) + "\n" + roff(gap < 0 ? QString() : entry.mid(gap).trimmed()) + "\n";
                entries = true;
            } else {
                // ".PP" returns to the left margin; without it the line would run on inside the
                // entry above.
                out += (entries ? ".PP\n" : QString()) + roff(line) + "\n";
                entries = false;
            }
        }
        out += ".PP\n";
    }
    return out;
}

} // namespace

QString manPage(const Program& program, const QString& version)
{
    QString page;
    // Name and version go into the quoted header as they are, without roff(). The empty quotes
    // leave the date out.
    page += ".TH " + program.name.toUpper() + " 1 \"\" \"" + program.name + " " + version + "\" \"User Commands\"\n";
    page += ".SH NAME\n" + roff(program.name) + " \\- " + roff(program.summary) + "\n";

    page += ".SH SYNOPSIS\n";
    QString globals;
    for (const Option& option : program.options)
        globals += " " + optionSynopsis(option);
    for (const Command& command : program.commands) {
        QString line = bold(program.name) + globals;
        if (!command.name.isEmpty())
            line += " " + bold(command.name);
        for (const Option& option : command.options)
            line += " " + optionSynopsis(option);
        for (const QString& argument : command.arguments)
            line += " " + italic(argument);
        for (const QString& argument : command.optional)
            line += " [" + italic(argument) + "]";
        // roff fills lines, so without ".br" the synopses of several commands would run together
        // into one paragraph.
        page += line + "\n.br\n";
    }

    if (!program.description.isEmpty())
        page += ".SH DESCRIPTION\n" + sectionText(program.description);

    page += ".SH COMMANDS\n";
    for (const Command& command : program.commands) {
        QString head = command.name.isEmpty() ? "(no command)" : command.name;
        for (const QString& argument : command.arguments)
            head += " " + argument;
        for (const QString& argument : command.optional)
            head += " [" + argument + "]";
        page += ".TP\n" + bold(head) + "\n" + roff(command.help) + "\n";
    }

    page += ".SH OPTIONS\n";
    static const Option help{{"--help", "-h"}, {}, "show the usage and stop"};
    // The table does not hold the help option, because the parser handles it by itself; it is
    // appended to this local list.
    auto options = allOptions(program);
    options.push_back(&help);
    for (const Option* option : options) {
        QStringList names;
        // Names are set bold one at a time, which leaves the commas between them in the plain
        // font.
        for (const QString& name : option->names)
            names << bold(name);
        page += ".TP\n" + names.join(", ") + (option->value.isEmpty() ? QString() : " " + italic(option->value)) + "\n"
            + roff(option->help) + "\n";
    }
    for (const Section& section : program.sections)
        page += ".SH " + roff(section.title.toUpper()) + "\n" + sectionText(section.text);
    return page;
}

QString bashCompletion(const Program& program)
{
    // Per command: its options; the first words, and the second words of two-word commands.
    QStringList first;
    QString cases;
    QStringList globals;
    for (const Option& option : program.options)
        globals << option.names;
    for (const Command& command : program.commands) {
        QStringList options = globals;
        for (const Option& option : command.options)
            options << option.names;
        options << "--help";
        // The quotes make "jobs run" one case pattern despite its space, and '' matches an empty
        // $command, so options of the command without a name are offered before a command is
        // typed.
        const QString key = command.name.isEmpty() ? QStringLiteral("''") : "'" + command.name + "'";
        cases += "        " + key + ") words='" + options.join(' ') + "' ;;\n";
        // "jobs run" and "jobs stop" both give "jobs", which is listed once.
        const QString word = command.name.section(' ', 0, 0);
        if (!word.isEmpty() && !first.contains(word))
            first << word;
    }
    QString seconds;
    QStringList groups;
    for (const QString& word : first) {
        QStringList rest;
        for (const Command& command : program.commands)
            if (command.name.startsWith(word + ' '))
                rest << command.name.section(' ', 1);
        // A word with nothing after it in any command is no group; it gets no case of second words
        // and stays out of $groups.
        if (!rest.isEmpty()) {
            seconds += "        " + word + ") words='" + rest.join(' ') + "' ;;\n";
            groups << word;
        }
    }
    // "my-tool" gives the function name "_my_tool".
    const QString function = "_" + QString(program.name).replace('-', '_');
    // The script works out $command from the words before the cursor, then picks the candidates:
    // options for a word beginning with a hyphen, first words while there is no command, second
    // words after a group. In other places $words stays empty and "-o default" falls back to file
    // names. $groups has a space at both ends so that the test for " jobs " matches whole words.
    return "# bash completion for " + program.name + ", written from its command-line table.\n"
        + function + "()\n{\n"
        "    local current=${COMP_WORDS[COMP_CWORD]} command='' i groups=' " + groups.join(' ') + " '\n"
        "    # The command so far: the first word that is not an option, and the second of a group's command.\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in -*) continue ;; esac\n"
        "        if [[ -z $command ]]; then command=${COMP_WORDS[i]}\n"
        "        elif [[ $groups == *\" $command \"* ]]; then command=\"$command ${COMP_WORDS[i]}\"; break\n"
        "        else break\n"
        "        fi\n"
        "    done\n"
        "    local words=''\n"
        "    if [[ $current == -* ]]; then\n"
        "        case $command in\n" + cases + "        esac\n"
        "    elif [[ -z $command ]]; then\n"
        "        words='" + first.join(' ') + " help'\n"
        "    elif [[ $groups == *\" $command \"* ]]; then\n"
        "        case $command in\n" + seconds + "        esac\n"
        "    fi\n"
        "    COMPREPLY=($(compgen -W \"$words\" -- \"$current\"))\n"
        "}\n"
        "complete -o default -F " + function + " " + program.name + "\n";
}

} // namespace CommandLine
