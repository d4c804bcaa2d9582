// The command-line tables of nimbrel-agent and nimbrel-phone, parsed without starting either.
#include "CommandLine/CommandLine.h"
#include "KivoPhone/PhoneCommand.h"
#include "MacKivoAgent/cli/Commands.h"

#include <QTest>

namespace {

// Any name other than "agent" gives the phone's table.
const CommandLine::Program& program(const QString& name)
{
    return name == "agent" ? MacKivo::Cli::commandLine() : KivoPhone::PhoneCommand::commandLine();
}

// One line for what was parsed: "status [a, b] --port=7" or "help", or the error.
QString summary(const std::expected<CommandLine::Parsed, QString>& parsed)
{
    if (!parsed)
        return "error: " + parsed.error();
    // Help is settled before the command, so {"help", "jobs", "run"} comes out as plain "help";
    // which command it names is checked through commandGiven() instead.
    if (parsed->help)
        return "help";
    QString text = parsed->command.isEmpty() ? "(run)" : parsed->command;
    if (!parsed->arguments.isEmpty())
        text += " [" + parsed->arguments.join(", ") + "]";
    // The options come in the order of their names, not as typed, and an alias shows as its long
    // name: {"-v", "ping", "-c", "3"} gives "ping --verbose -c=3", because "--" sorts before "-c".
    // An empty value prints like a switch.
    for (const auto& [name, value] : parsed->options)
        text += " " + name + (value.isEmpty() ? QString() : "=" + value);
    return text;
}

} // namespace

// Qt Test runs a _data slot before the slot of the same name, which is then called once for each
// row. The tests use the programs' real tables, so changing a command or an option there can
// change the texts expected here.
class tst_CommandLine : public QObject {
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char* name, const char* program, QStringList arguments, const char* expected) {
            QTest::newRow(name) << QString(program) << arguments << QString(expected);
        };
        row("agent runs", "agent", {}, "(run)");
        row("port and headless", "agent", {"--headless", "--port", "7"}, "(run) --headless --port=7");
        // The parser hands values on as text and doesn't judge them; 0 is as good as 7 here.
        row("port with =", "agent", {"--port=0"}, "(run) --port=0");
        row("version", "agent", {"--version"}, "(run) --version");
        row("command", "agent", {"status"}, "status");
        row("short alias", "agent", {"log", "-f"}, "log --follow");
        row("argument with spaces", "agent", {"forget", "Ada's phone"}, "forget [Ada's phone]");
        // The "--" itself is dropped, and what follows it is an argument even with a leading dash.
        row("argument after --", "agent", {"forget", "--", "-odd-"}, "forget [-odd-]");
        row("help command", "agent", {"help"}, "help");
        row("help option", "agent", {"pair", "--help"}, "help");
        row("missing value", "agent", {"--port"}, "error: --port needs a value");
        row("switch with value", "agent", {"--headless=yes"}, "error: --headless takes no value");
        row("unknown option", "agent", {"--daemon"}, "error: Unknown option --daemon");
        // The options for running the agent belong to the form without a command: after a command
        // they are unknown, and once one of them was given, as in the next row, a command word is
        // an unexpected argument.
        row("run option with command", "agent", {"status", "--port", "5"}, "error: Unknown option --port for status");
        row("command after run options", "agent", {"--port", "5", "status"}, "error: Unexpected argument status");
        row("missing argument", "agent", {"forget"}, "error: forget needs DEVICE");
        row("extra argument", "agent", {"forget", "a", "b"}, "error: Unexpected argument b");
        row("argument to a bare command", "agent", {"retry", "now"}, "error: Unexpected argument now");
        row("unknown command", "agent", {"frobnicate"}, "error: Unknown command frobnicate");
        // An empty word still counts as a word, so it is looked up as a command rather than taken
        // as none; the expected text therefore ends in a space.
        row("empty command", "agent", {""}, "error: Unknown command ");

        // The phone's --verbose is taken on either side of the command, unlike the agent's run
        // options.
        row("global option first", "phone", {"-v", "ping", "-c", "3"}, "ping --verbose -c=3");
        row("global option last", "phone", {"ping", "-i", "0.5", "--verbose"}, "ping --verbose -i=0.5");
        row("dash is an argument", "phone", {"pair", "--name", "x", "-"}, "pair [-] --name=x");
        // An option that needs a value takes the next word whatever it looks like, so this -v
        // becomes the name and doesn't turn on --verbose.
        row("value that looks like an option", "phone", {"pair", "--name", "-v", "L"}, "pair [L] --name=-v");
        row("option of another command", "phone", {"status", "-c", "2"}, "error: Unknown option -c for status");
        // This parses, with an empty command. It is the phone's command that turns it down later,
        // with "No command given".
        row("only a global option", "phone", {"--verbose"}, "(run) --verbose");
        row("phone version", "phone", {"--version"}, "(run) --version");
        row("version with a command", "phone", {"--version", "status"}, "error: Unexpected argument status");
        row("help names a command", "phone", {"help", "jobs", "run"}, "help");
        row("help names an unknown command", "phone", {"help", "fly"}, "error: Unknown command fly");
        // Both words together form the command's name, joined by a space; only the words after
        // them are arguments.
        row("two-word command", "phone", {"-v", "jobs", "run", "Orbit", "build", "--timeout", "5"}, "jobs run [Orbit, build] --timeout=5 --verbose");
        row("two-word command's option", "phone", {"jobs", "save", "--name=Orbit", "--id", "X"}, "jobs save --id=X --name=Orbit");
        row("group alone", "phone", {"jobs"}, "error: jobs needs one of: presets, save, delete, projects, schemes, run, cancel");
        row("unknown second word", "phone", {"jobs", "fly"}, "error: Unknown command jobs fly");
        // Until the second word is read no command is settled, so --timeout is unknown even though
        // jobs run takes it, and the error names no command.
        row("command option before the second word", "phone", {"jobs", "--timeout", "5", "run"}, "error: Unknown option --timeout");
    }
    void parse()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        // The fetched variable program hides the function of that name, hence the leading ::.
        QCOMPARE(summary(CommandLine::parse(::program(program), arguments)), expected);
    }

    // The command a usage error's hint and a command's help point to: as far as the arguments name
    // one, whether or not they parse.
    void commandGiven_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("command");
        const auto row = [](const char* name, QStringList arguments, const char* command) {
            QTest::newRow(name) << arguments << QString(command);
        };
        row("command", {"-v", "pair"}, "pair");
        // PRESET is given but ACTION isn't, so parse() fails on this line; the command is still
        // recognised.
        row("missing argument", {"jobs", "run", "Orbit"}, "jobs run");
        row("unknown option", {"status", "-c", "2"}, "status");
        row("extra argument", {"focus", "%1", "%2"}, "focus");
        row("group alone", {"jobs"}, "jobs");
        // The lookup stops at the last word that fits: the group remains when its second word is
        // unknown, while an unknown first word, as in the next row, leaves nothing.
        row("unknown second word", {"jobs", "fly"}, "jobs");
        row("unknown command", {"fly", "away"}, "");
        row("no command", {"-v"}, "");
        row("help option", {"jobs", "run", "--help"}, "jobs run");
        row("help for a group", {"jobs", "-h"}, "jobs");
        // The word help is skipped and the words after it name the command.
        row("help command", {"help", "clipboard", "set"}, "clipboard set");
    }
    void commandGiven()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, command);
        QCOMPARE(CommandLine::commandGiven(program("phone"), arguments), command);
    }

    // One command's usage: its line and its options with the program's, nothing of the others; a
    // group's: each of its commands.
    void commandUsage()
    {
        const auto& phone = program("phone");
        // The expected text is compared whole, so the column widths and the line breaks of the
        // table's descriptions count as well.
        QCOMPARE(CommandLine::usage(phone, "jobs run"),
                 QString("Usage:\n"
                         "  nimbrel-phone [--verbose] jobs run [--timeout SECONDS] PRESET ACTION\n"
                         "      run ACTION (build, test, run or clean) on a preset and show its output, then the issues "
                         "found in it; Ctrl-C stops the job\n"
                         "\n"
                         "Options:\n"
                         "  --verbose, -v      also print the client's progress\n"
                         "  --timeout SECONDS  give up after SECONDS (default 10, 30 for pair)\n"
                         "  --help, -h         show this help\n"));
        const QString jobs = CommandLine::usage(phone, "jobs");
        // The first count finds usage lines, by their line feed and indent; the second finds the
        // program's name anywhere. Both being 7 means that it occurs in the lines of the group's
        // seven commands and nowhere else.
        QCOMPARE(jobs.count("\n  nimbrel-phone [--verbose] jobs "), 7);
        QCOMPARE(jobs.count("nimbrel-phone"), 7);
        // --destination is an option within the group, while --mod belongs to input key and would
        // show options leaking in from other commands.
        QVERIFY2(jobs.contains("\n  --destination DEST ") && !jobs.contains("--mod"), qPrintable(jobs));
        // An empty command name stands for the whole program, which lets callers pass on the
        // result of commandGiven() unchecked.
        QCOMPARE(CommandLine::usage(phone, QString()), CommandLine::usage(phone));
        QCOMPARE(CommandLine::hint(phone, "jobs run"), QString("Try 'nimbrel-phone jobs run --help'."));
        QCOMPARE(CommandLine::hint(phone, QString()), QString("Try 'nimbrel-phone --help'."));
    }

    // An option given again keeps every value, in order; value() is the last.
    void repeatedOption()
    {
        // Both spellings are mixed on purpose, with an argument in between. The comma in the last
        // value isn't split by the parser: it stays one entry.
        const auto parsed = CommandLine::parse(program("phone"), {"input", "key", "--mod", "shift", "a", "--mod=command,option"});
        QVERIFY(parsed);
        QCOMPARE(parsed->values("--mod"), QStringList({"shift", "command,option"}));
        QCOMPARE(parsed->value("--mod"), QString("command,option"));
        // An option that wasn't given yields an empty list, not an error.
        QCOMPARE(parsed->values("--timeout"), QStringList());
    }

    // The usage comes from the same table: every command and option appears, options once.
    void usage()
    {
        const QString agent = CommandLine::usage(program("agent"));
        // The line for running without a command comes first, ahead of the commands.
        QVERIFY2(agent.startsWith("Usage:\n  nimbrel-agent [--headless] [--port N] [--version]\n"), qPrintable(agent));
        for (const char* line : {"  nimbrel-agent forget DEVICE\n", "  nimbrel-agent log [--follow]\n",
                                 "  --follow, -f  ", "  --help, -h", "Exit status: "})
            QVERIFY2(agent.contains(line), line);

        const QString phone = CommandLine::usage(program("phone"));
        QVERIFY2(phone.contains("  nimbrel-phone [--verbose] pair [--name NAME] [--timeout SECONDS] LINK\n"),
                 qPrintable(phone));
        // The space after SECONDS tells the two places apart: a usage line has "[--timeout
        // SECONDS]" with a bracket there, while the options list goes on with spaces up to the
        // description.
        QCOMPARE(phone.count("--timeout SECONDS "), 1); // in the options, once, though three commands take it
        QVERIFY2(phone.contains("  nimbrel-phone [--verbose] jobs run [--timeout SECONDS] PRESET ACTION\n"), qPrintable(phone));
    }
};

// Parsing and usage texts need no event loop, so the tests run without an application object.
QTEST_APPLESS_MAIN(tst_CommandLine)
#include "tst_CommandLine.moc"
