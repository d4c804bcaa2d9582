// Linux projects through the job service: small real projects of each kind, written by the test and
// built with the real tools (those the package list brings; a kind whose tool is missing here is
// checked for the launch failure), and the output parser on each tool's diagnostics.
#include "MacKivoAgent/jobs/LinuxLogParser.h"
#include "MacKivoAgent/jobs/LinuxProjects.h"

#include "support/JobsHarness.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QDateTime>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "KivoWire/coding/Message.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KivoWire;
using namespace MacKivo;
using namespace JobsTest;
using Files = QList<QPair<QString, QByteArray>>;

namespace {

// Existing files are truncated and replaced, while files not named in the list stay as they are.
// The kinds test relies on this to break a single source and later mend it in the same folder. A
// failed check returns from this helper alone, so the calling test goes on with the failure
// recorded.
void writeFiles(const QString& folder, const Files& files)
{
    for (const auto& [name, content] : files) {
        // The names may hold subfolders, such as "src/bin/other.rs", and QFile does not create
        // parents, so the folder has to come first.
        QVERIFY(QDir().mkpath(QFileInfo(folder + "/" + name).path()));
        // The file object ends with each round of the loop, which flushes and closes it, so the
        // content is on disk before a tool is started on it.
        QFile file(folder + "/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
}

const QByteArray helloC = "#include <stdio.h>\nint main(void) {\n    puts(\"hello from C\");\n    return 0;\n}\n";
const QByteArray brokenC = "#include <stdio.h>\nint main(void) {\n    puts(\"hello from C\");\n    return undefined_name;\n}\n";

// A file of `bytes` bytes, a FIFO, a link to /dev/zero or a folder, by the kind's name.
void makeSpecial(const QString& path, const QString& kind, qint64 bytes = 0)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    // A kind outside these four, such as "none", leaves just the parent folder behind. The row for
    // a missing file depends on that.
    if (kind == "fifo") {
        // Nothing opens the other end, so a plain blocking open for reading would wait here for
        // good. A reader that does not check the file type first would hang the test.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "zero") {
        // The first argument is the link's target. Reading through the link gives zero bytes
        // without end, so a reader that waits for the end of the file would never finish.
        QVERIFY(QFile::link("/dev/zero", path));
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, '{'));
    }
}

} // namespace

// Qt Test calls a slot once for each row of the slot with the same name and "_data" added. The
// tests that talk to the job service each make their own Jobs, so messages, output lines and
// presets do not carry over from one row or test to the next.
class tst_LinuxProjects : public QObject {
    Q_OBJECT

private slots:
    void parser_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("issue"); // "file|line|column|severity|message" of the last line, or empty
        QTest::addColumn<QString>("reason");
        // Leaving out the reason means the last line must not be offered as the explanation of a
        // failed build. This is the case for warnings, notes and make's closing error line.
        const auto row = [](const char* name, QStringList lines, const char* issue, const char* reason = "") {
            QTest::newRow(name) << lines << QString(issue) << QString(reason);
        };
        // An absolute path is kept as it is, and the reason is the tool's whole line, while the
        // issue holds just the message after the severity word.
        row("absolute gcc", {"/src/a.c:3:5: error: expected ';'"}, "/src/a.c|3|5|error|expected ';'", "/src/a.c:3:5: error: expected ';'");
        // A relative path is joined to the parser's folder, so "lib/b.cpp" becomes
        // "/work/p/lib/b.cpp". A warning gives an issue but no reason.
        row("relative clang", {"lib/b.cpp:10:2: warning: unused variable 'x' [-Wunused-variable]"},
            "/work/p/lib/b.cpp|10|2|warning|unused variable 'x' [-Wunused-variable]");
        // "fatal error" counts as an error, and both words are dropped from the message.
        row("fatal error", {"main.c:1:10: fatal error: missing.h: No such file or directory"},
            "/work/p/main.c|1|10|error|missing.h: No such file or directory", "main.c:1:10: fatal error: missing.h: No such file or directory");
        // The same relative name now belongs to the folder make announced: "x.c" becomes
        // "/work/p/sub/x.c". Without following these lines the issue would point at a file in the
        // top folder.
        row("make entered a folder", {"make[1]: Entering directory '/work/p/sub'", "x.c:2:1: error: oops"}, "/work/p/sub/x.c|2|1|error|oops",
            "x.c:2:1: error: oops");
        // After the leaving line the parser is back in "/work/p". The diagnostic has no column,
        // which shows as the empty field in "4||warning".
        row("make left it again", {"make[1]: Entering directory '/work/p/sub'", "make[1]: Leaving directory '/work/p/sub'", "y.c:4: warning: hm"},
            "/work/p/y.c|4||warning|hm");
        // The path is normalized after joining: "/work/p" and "../src/m.c" give "/work/src/m.c",
        // with no ".." left in it.
        row("meson's relative path", {"../src/m.c:7:3: error: bad"}, "/work/src/m.c|7|3|error|bad", "../src/m.c:7:3: error: bad");
        // The code in brackets after the word "error" is left out of the message, unlike tsc's
        // code, which stays in it.
        row("rustc short", {"src/main.rs:3:18: error[E0308]: mismatched types"}, "/work/p/src/main.rs|3|18|error|mismatched types",
            "src/main.rs:3:18: error[E0308]: mismatched types");
        // A line without a position gives no issue but still serves as the reason for the failure.
        row("cargo summary", {"error: could not compile `hello` due to previous error"}, "", "error: could not compile `hello` due to previous error");
        // Go prints no severity word, so a position followed by plain text counts as an error. The
        // leading "./" disappears from the path.
        row("go", {"./main.go:5:2: undefined: x"}, "/work/p/main.go|5|2|error|undefined: x", "./main.go:5:2: undefined: x");
        row("tsc", {"src/index.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'."},
            "/work/p/src/index.ts|3|7|error|TS2322: Type 'string' is not assignable to type 'number'.",
            "src/index.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'.");
        row("tsc pretty", {"src/a.tsx:9:1 - error TS1005: ';' expected."}, "/work/p/src/a.tsx|9|1|error|TS1005: ';' expected.",
            "src/a.tsx:9:1 - error TS1005: ';' expected.");
        // Column 0 is kept as a value and shows as "0", which differs from the empty field of a
        // line with no column at all.
        row("meson error", {"meson.build:4:0: ERROR: Unknown function \"executabl\"."}, "/work/p/meson.build|4|0|error|Unknown function \"executabl\".",
            "meson.build:4:0: ERROR: Unknown function \"executabl\".");
        // This line names a file and a line number, yet it is expected as a reason only, not as an
        // issue.
        row("cmake error", {"CMake Error at CMakeLists.txt:3 (add_executable):"}, "", "CMake Error at CMakeLists.txt:3 (add_executable):");
        row("npm", {"npm ERR! Missing script: \"clean\""}, "", "npm ERR! Missing script: \"clean\"");
        row("note", {"/src/a.c:3:5: note: declared here"}, "");
        // make prints this after the tool's own error, so taking it as a reason would hide the
        // more useful line before it.
        row("make's own error", {"make: *** [Makefile:2: hello] Error 1"}, "");
        // The indented line has Go's "file:line: text" shape but comes from a test's log. It must
        // not become a compile error.
        row("test output", {"    main_test.go:12: got 1, want 2"}, "");
    }
    void parser()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, issue);
        QFETCH(QString, reason);
        // One parser reads the whole row, because the entering and leaving lines change how later
        // relative paths resolve.
        LinuxLogParser parser("/work/p");
        // Each line overwrites the result, so what remains belongs to the last line. The lines
        // before it matter only for the folder they leave the parser in.
        std::optional<BuildIssue> found;
        for (const QString& line : lines)
            found = parser.parse(line.toStdString());
        // The text stays empty when the last line gave no issue, which matches the rows with an
        // empty expectation.
        QString text;
        if (found)
            text = QStringLiteral("%1|%2|%3|%4|%5")
                       .arg(QString::fromStdString(found->file)).arg(found->line)
                       .arg(found->column ? QString::number(*found->column) : QString())
                       .arg(found->severity == BuildIssue::Severity::error ? "error" : "warning", QString::fromStdString(found->message));
        QCOMPARE(text, issue);
        // The reason is worked out from the raw last line together with the issue found in it, so
        // the same line can give an issue and a reason, just one of them, or neither.
        QCOMPARE(QString::fromStdString(LinuxLogParser::failureMessage(lines.last().toStdString(), found).value_or("")), reason);
    }

    // Each kind: its schemes and the one destination; a compile error as an issue with an absolute
    // path and the reason; then build, test, run (the program's output arrives) and clean.
    void kinds_data()
    {
        // This name is used twice: to look the tool up, and as the first word expected after "$ "
        // in the shown commands.
        QTest::addColumn<QString>("tool");
        QTest::addColumn<Files>("files");
        // Only the files that change are listed here. They are written over the complete project,
        // so the rest of it stays in place.
        QTest::addColumn<Files>("broken");
        QTest::addColumn<QString>("brokenFile");
        QTest::addColumn<int>("brokenLine");
        QTest::addColumn<QString>("scheme");
        // These are the schemes offered before anything has been built, compared in this exact
        // order.
        QTest::addColumn<QStringList>("schemes");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QStringList>("programs"); // the schemes added once the project is built

        // The helper is declared in a subfolder and prints nothing. Its scheme shows that programs
        // outside the top folder are found, and "hello from C" in the output can come only from
        // the other program.
        QTest::newRow("cmake") << "cmake"
                               << Files{{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(hello C)\nenable_testing()\n"
                                                           "add_subdirectory(tool)\nadd_executable(hello main.c)\nadd_test(NAME runs COMMAND hello)\n"},
                                        {"tool/CMakeLists.txt", "add_executable(helper helper.c)\n"},
                                        {"tool/helper.c", "int main(void) { return 0; }\n"},
                                        {"main.c", helloC}}
                               << Files{{"main.c", brokenC}} << "main.c" << 4 << "Debug" << QStringList{"Debug", "Release"} << "hello from C"
                               << QStringList{"Debug:hello", "Debug:helper"};
        // The hidden preset "base" must not be offered. The user's preset "mine" inherits its
        // build folder through "dev", and since the preset name is filled in for the one in use,
        // it builds in "out/mine". A program found there is offered as "mine:hello".
        QTest::newRow("cmake presets") << "cmake"
                                       << Files{{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(hello C)\nenable_testing()\n"
                                                                   "add_executable(hello main.c)\nadd_test(NAME runs COMMAND hello)\n"},
                                                {"CMakePresets.json", "{\"version\": 3, \"configurePresets\": ["
                                                                      "{\"name\": \"base\", \"hidden\": true, \"binaryDir\": \"${sourceDir}/out/${presetName}\"},"
                                                                      "{\"name\": \"dev\", \"inherits\": \"base\", \"cacheVariables\": {\"CMAKE_BUILD_TYPE\": \"Debug\"}}]}"},
                                                {"CMakeUserPresets.json", "{\"version\": 3, \"configurePresets\": [{\"name\": \"mine\", \"inherits\": \"dev\"}]}"},
                                                {"main.c", helloC}}
                                       << Files{{"main.c", brokenC}} << "main.c" << 4 << "mine" << QStringList{"dev", "mine"} << "hello from C"
                                       << QStringList{"mine:hello"};
        // The three schemes are build types that meson.build does not mention, so they are offered
        // for a project that sets none.
        QTest::newRow("meson") << "meson"
                               << Files{{"meson.build", "project('hello', 'c')\nexe = executable('hello', 'main.c')\ntest('runs', exe)\n"}, {"main.c", helloC}}
                               << Files{{"main.c", brokenC}} << "main.c" << 4 << "debug" << QStringList{"debug", "debugoptimized", "release"}
                               << "hello from C" << QStringList{"debug:hello"};
        // The package has two programs, main.rs as "hello" and other.rs as "other". They are
        // offered before a build, so the last column is empty. "cargo run" alone does not choose
        // between two programs, so the run under the plain package name also shows that one gets
        // chosen.
        QTest::newRow("cargo") << "cargo"
                               << Files{{"Cargo.toml", "[package]\nname = \"hello\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
                                        {"src/main.rs", "fn main() {\n    println!(\"hello from cargo\");\n}\n\n#[test]\nfn works() {\n    assert_eq!(2, 1 + 1);\n}\n"},
                                        {"src/bin/other.rs", "fn main() {}\n"}}
                               << Files{{"src/main.rs", "fn main() {\n    let n: i32 = \"one\";\n    println!(\"{}\", n);\n}\n"}} << "src/main.rs" << 2
                               << "hello" << QStringList{"hello", "hello:hello", "hello:other"} << "hello from cargo" << QStringList{};
        QTest::newRow("go") << "go"
                            << Files{{"go.mod", "module example.com/hello\n\ngo 1.19\n"},
                                     {"main.go", "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hello from go\")\n}\n"},
                                     {"main_test.go", "package main\n\nimport \"testing\"\n\nfunc TestWorks(t *testing.T) {}\n"}}
                            << Files{{"main.go", "package main\n\nfunc main() {\n\tundefinedThing()\n}\n"}} << "main.go" << 4
                            << "example.com/hello" << QStringList{"./...", "example.com/hello"} << "hello from go" << QStringList{};
        QTest::newRow("npm") << "npm"
                             << Files{{"package.json", "{\"name\": \"hello\", \"version\": \"1.0.0\", \"scripts\": {\"start\": \"node main.js\", "
                                                      "\"test\": \"node -e 0\", \"clean\": \"node -e 0\"}}"},
                                      {"main.js", "console.log('hello from npm');\n"}}
                             << Files{{"main.js", "console.log(\"src/index.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'.\");\n"
                                                  "process.exit(2);\n"}}
                             << "src/index.ts" << 3 << "start" << QStringList{"start", "test", "clean"} << "hello from npm" << QStringList{};
        // The expected order is "all", then the phony targets by name (clean, run, test, whatever
        // their order in the makefile), and last "hello", which is a real file.
        QTest::newRow("make") << "make"
                              << Files{{"Makefile", "all: hello\nhello: main.c\n\tcc -o hello main.c\ntest: hello\n\t./hello > /dev/null\n"
                                                    "run: hello\n\t./hello\nclean:\n\trm -f hello\n.PHONY: all test run clean\n"},
                                       {"main.c", helloC}}
                              << Files{{"main.c", brokenC}} << "main.c" << 4 << "all" << QStringList{"all", "clean", "run", "test", "hello"}
                              << "hello from C" << QStringList{};
    }
    void kinds()
    {
        QFETCH(QString, tool);
        QFETCH(Files, files);
        QFETCH(Files, broken);
        QFETCH(QString, brokenFile);
        QFETCH(int, brokenLine);
        QFETCH(QString, scheme);
        QFETCH(QStringList, schemes);
        QFETCH(QString, printed);
        QFETCH(QStringList, programs);
        Jobs j;
        QVERIFY(j.agent->connect());
        // The row's name becomes the folder's name, with spaces turned into dashes: "cmake
        // presets" gives "cmake-presets".
        const QString folder = j.tools.path(QTest::currentDataTag()).replace(' ', '-');
        writeFiles(folder, files);
        const BuildPreset preset = j.save(BuildPreset{QUuid::createUuid(), "Hello", folder.toStdString(), scheme.toStdString(), std::string(LinuxProjects::destination)});

        j.send(JobMessage::listSchemes{preset.projectPath});
        // The destinations come in any case, but the schemes may be answered by a failure instead,
        // as when the tool is missing. Waiting for the schemes alone would then run into the
        // timeout. The limit is long because real tools may be asked.
        QTRY_VERIFY_WITH_TIMEOUT(!j.all<JobMessage::destinations>().empty() && !(j.all<JobMessage::schemes_>().empty() && j.all<JobMessage::failed>().empty()), 20000);
        // Checked before the branch for a missing tool, so the destination has to be offered even
        // when the tool cannot be started.
        QCOMPARE(j.all<JobMessage::destinations>()[0]._0, std::vector<std::string>{"platform=Linux"});

        if (!LinuxProjects::findTool(tool)) {
            // Not installed here: the job says so.
            const auto finished = j.run(preset, JobAction::build);
            QVERIFY(matches(finished.summary, "Build failed in [0-9]+s"));
            // Just the command and the reason: the command is shown although it could not be
            // started, and no further step follows it.
            QCOMPARE(j.outputLines().size(), 2u);
            QVERIFY(j.outputLines()[0].starts_with("$ " + tool.toStdString() + " "));
            QCOMPARE(j.outputLines()[1], "Couldn't start " + tool.toStdString() + ": it is not installed");
            return;
        }
        QVERIFY2(!j.all<JobMessage::schemes_>().empty(), j.all<JobMessage::failed>().empty() ? "" : j.all<JobMessage::failed>()[0]._0.c_str());
        std::vector<std::string> expected;
        for (const QString& s : schemes)
            expected.push_back(s.toStdString());
        QCOMPARE(j.all<JobMessage::schemes_>()[0].schemes, expected);

        // A compile error.
        writeFiles(folder, broken);
        auto finished = j.run(preset, JobAction::build);
        QVERIFY2(matches(finished.summary, "Build failed in [0-9]+s"), finished.summary.c_str());
        // Issues carry absolute paths, so a tool's relative "src/main.rs" has to arrive with the
        // project's folder in front of it.
        const std::string brokenPath = (folder + "/" + brokenFile).toStdString();
        const auto issues = j.all<JobMessage::issue>();
        // One matching issue is enough. Tools and their versions differ in how many further
        // diagnostics they print for the same mistake.
        const bool reported = std::any_of(issues.begin(), issues.end(), [&](const JobMessage::issue& i) {
            return i._0.file == brokenPath && i._0.line == brokenLine && i._0.severity == BuildIssue::Severity::error;
        });
        // On failure the whole output is the message, since it shows what the tool really printed.
        // The temporary string lives until the end of the expression that uses its pointer.
        QVERIFY2(reported, [&] {
            std::string all;
            for (const std::string& line : j.outputLines())
                all += line + "\n";
            return all;
        }().c_str());
        // The reason is a message of its own and need not be there yet when the job has finished,
        // so it is waited for.
        QTRY_VERIFY(!j.all<JobMessage::failed>().empty());

        // Mended: every action works.
        writeFiles(folder, files);
        // The actions run one after another in the same folder, so each one meets what the one
        // before it left there.
        for (const JobAction action : allJobActions) {
            // The output lines pile up over all jobs of this connection. The count taken here
            // marks where this action's lines begin, so text from an earlier job cannot satisfy
            // the checks below.
            const auto lines = j.outputLines().size();
            finished = j.run(preset, action);
            QVERIFY2(finished.success, (finished.summary + "\n" + [&] {
                std::string all;
                for (std::size_t i = lines; i < j.outputLines().size(); ++i)
                    all += j.outputLines()[i] + "\n";
                return all;
            }()).c_str());
            if (action == JobAction::run) {
                const auto output = j.outputLines();
                // The program's text must be a line of its own, not part of a longer one.
                QVERIFY(std::find(output.begin() + lines, output.end(), printed.toStdString()) != output.end());
                QVERIFY(matches(finished.summary, "Run succeeded in [0-9]+s"));
            }
            // Each step is shown before it runs, as typed in the project's folder.
            const auto output = j.outputLines();
            QVERIFY(std::any_of(output.begin() + lines, output.end(), [&](const std::string& line) { return line.starts_with("$ " + tool.toStdString() + " "); }));
            // Paths in the shown commands have to be relative to the project's folder. A command
            // that spells out the full folder fails here.
            QVERIFY(std::none_of(output.begin() + lines, output.end(), [&](const std::string& line) {
                return line.starts_with("$ ") && line.find(folder.toStdString()) != std::string::npos;
            }));
        }

        // Built, the project offers its programs, each a scheme of its own that runs just that program.
        if (programs.isEmpty())
            return;
        // The first listing is still among the messages, so the wait is for one more answer than
        // there was, not for any answer.
        const auto answers = j.all<JobMessage::schemes_>().size();
        j.send(JobMessage::listSchemes{preset.projectPath});
        QTRY_VERIFY_WITH_TIMEOUT(j.all<JobMessage::schemes_>().size() > answers, 20000);
        // The last answer is the one given after the build. The first was given before the
        // programs existed.
        const auto offered = j.all<JobMessage::schemes_>().back().schemes;
        // The programs only have to be among the schemes, since the kinds also keep offering the
        // ones from before the build.
        for (const QString& program : programs)
            QVERIFY2(std::find(offered.begin(), offered.end(), program.toStdString()) != offered.end(), qPrintable(program));
        // A second preset in the same folder, so the program built above can be started through
        // its own scheme.
        const BuildPreset one = j.save(BuildPreset{QUuid::createUuid(), "One", preset.projectPath, programs[0].toStdString(), preset.destination});
        const auto lines = j.outputLines().size();
        QVERIFY(j.run(one, JobAction::run).success);
        const auto output = j.outputLines();
        QVERIFY(std::find(output.begin() + lines, output.end(), printed.toStdString()) != output.end());
        // The part after the first colon names the program: "Debug:hello" gives "hello".
        const std::string program = programs[0].section(':', 1).toStdString();
        // The command must end in "/hello", which shows that the program was started by its path
        // and got no further arguments.
        QVERIFY(std::any_of(output.begin() + lines, output.end(), [&](const std::string& line) {
            return line.starts_with("$ ") && line.ends_with("/" + program);
        }));
    }

    // Stopping a Linux job stops its step, whatever the step started.
    void cancelStopsTheStep()
    {
        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path("slow");
        // make turns "$$!" into the shell's "$!", the process number of the first sleep, which
        // runs in the background. The second sleep keeps the recipe busy. The first is a
        // grandchild of make's caller, so ending make alone would leave it running.
        writeFiles(folder, {{"Makefile", "all:\n\techo building; sleep 300 & echo $$! > child; sleep 300\n"}});
        const BuildPreset preset = j.save(BuildPreset{QUuid::createUuid(), "Slow", folder.toStdString(), "all", "platform=Linux"});
        // Sent directly instead of through j.run, which hands back the finished message, because
        // the job has to be cancelled while it is under way.
        j.send(JobMessage::run{preset.id, JobAction::build});
        // The shell creates the file before echo writes to it, so the file can exist and still be
        // empty. Reading it at that point would give process number 0.
        QTRY_VERIFY(QFile::exists(folder + "/child") && !read(folder + "/child").isEmpty());
        const pid_t child = read(folder + "/child").trimmed().toInt();
        // Without this check the last line of the test would also pass if the process had never
        // been there.
        QVERIFY(running(child));
        j.send(JobMessage::cancel{});
        QTRY_COMPARE(j.all<JobMessage::finished>().size(), 1u);
        QVERIFY2(matches(j.all<JobMessage::finished>()[0].summary, "Stopped in [0-9]+s"), j.all<JobMessage::finished>()[0].summary.c_str());
        // The process may take a moment to disappear after the job has reported its end, so this
        // is polled.
        QTRY_VERIFY(!running(child));
    }

    // A job is one job through all of its steps: while make reads its makefiles for a test, another
    // run is refused, and a cancel ends that read and stops the job.
    void oneJobThroughItsSteps()
    {
        ::signal(SIGPIPE, SIG_IGN);
        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path("slow");
        // The dash lets make go on while slow.mk does not exist. The save below needs that,
        // because it checks the scheme against the makefile's targets.
        writeFiles(folder, {{"Makefile", "-include slow.mk\nall:\n\t@true\ntest:\n\t@true\n"}});
        const BuildPreset preset = j.save(BuildPreset{QUuid::createUuid(), "Slow", folder.toStdString(), "all", "platform=Linux"});
        // The makefile it includes is a FIFO: make waits in it for as long as the test holds it open.
        const QByteArray fifo = QFile::encodeName(folder + "/slow.mk");
        // Created only after the preset is saved. Had it been there earlier, the save itself would
        // have waited in it.
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        j.send(JobMessage::run{preset.id, JobAction::test});
        int writer = -1;
        // A non-blocking open for writing fails as long as no one has the FIFO open for reading.
        // Its success therefore proves that make is in the middle of reading. Close-on-exec keeps
        // the write end out of started processes, where it would hold the FIFO open.
        QTRY_VERIFY((writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0);
        // Declared after the Jobs object, so it runs first when the test ends. If a check fails
        // early, make then sees the end of the file and does not stay stuck.
        const auto closeWriter = qScopeGuard([writer] { ::close(writer); });

        j.send(JobMessage::run{preset.id, JobAction::build});
        QTRY_COMPARE(j.all<JobMessage::failed>().size(), 1u);
        QCOMPARE(j.all<JobMessage::failed>()[0]._0, "A job is already running. Stop it first.");
        j.send(JobMessage::cancel{});
        QTRY_COMPARE(j.all<JobMessage::finished>().size(), 1u);
        QVERIFY2(matches(j.all<JobMessage::finished>()[0].summary, "Stopped in [0-9]+s"), j.all<JobMessage::finished>()[0].summary.c_str());
        // The refused build must not have announced a start: the single one belongs to the test
        // job.
        QCOMPARE(j.all<JobMessage::started>().size(), 1u);
        QVERIFY(j.outputLines().empty()); // no step ran after it
        // make has gone: the FIFO has no reader left.
        QCOMPARE(::write(writer, "x", 1), -1);
        // With no reader left, write fails with EPIPE. This works only because SIGPIPE is ignored
        // at the top of the test, as the signal would otherwise end the test program.
        QCOMPARE(errno, EPIPE);
    }

    // Listing a Makefile's targets runs none of its commands (not the rule that remakes an included
    // makefile, not a recursive make), and offers what a person would pick: "all", the phony
    // targets, the other plain names, then file names, without objects, archives, pattern rules,
    // special targets and makefiles.
    void makeListings()
    {
        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path("lua");
        // Each command that must not run would leave a trace: wrote-sub, wrote-sub-make, wrote-gen
        // or a changed gen.mk. The two rules for gen.mk and sub matter most, because make's dry
        // run still remakes included makefiles and still executes recipe lines that contain
        // $(MAKE).
        writeFiles(folder, {{"Makefile", "include gen.mk\n.PHONY: all clean help sub\nall: lua sub\n"
                                         "lua: lapi.o liblua.a\n\tcc -o $@ $^\nliblua.a: lapi.o\n\tar rcu $@ $^\n%.o: %.c\n\tcc -c $<\n"
                                         "help clean:\n\t@true\nAIX aix:\n\t@true\nlua.pc:\n\t@true\n.SUFFIXES:\n"
                                         "sub:\n\t$(MAKE) -C sub; touch wrote-sub\n"
                                         "gen.mk: Makefile\n\techo 'X = 2' > gen.mk; touch wrote-gen\n"},
                            {"gen.mk", "X = 1\n"},
                            {"sub/Makefile", "all:\n\ttouch wrote-sub-make\n"}});
        // The included makefile is out of date: make alone would remake it.
        QFile included(folder + "/gen.mk");
        // The time can be set only on an open file. Opening it for reading and writing keeps its
        // content, which is compared at the end, whereas write-only would empty it.
        QVERIFY(included.open(QIODevice::ReadWrite));
        // One day older than the Makefile it depends on, which makes its rule due.
        QVERIFY(included.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
        included.close();
        j.send(JobMessage::listSchemes{folder.toStdString()});
        QTRY_VERIFY_WITH_TIMEOUT(!j.all<JobMessage::schemes_>().empty() || !j.all<JobMessage::failed>().empty(), 20000);
        QVERIFY2(j.all<JobMessage::failed>().empty(), j.all<JobMessage::failed>().empty() ? "" : j.all<JobMessage::failed>()[0]._0.c_str());
        // After "all" come the phony names in order, then the plain names AIX, aix and lua, then
        // lua.pc because of its dot. Left out are lapi.o, liblua.a, "%.o", .SUFFIXES and gen.mk.
        QCOMPARE(j.all<JobMessage::schemes_>()[0].schemes,
                 (std::vector<std::string>{"all", "clean", "help", "sub", "AIX", "aix", "lua", "lua.pc"}));
        // The whole folder is compared, so any new file fails the test, whichever command made it.
        QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList{"gen.mk", "Makefile"}));
        QCOMPARE(QDir(folder + "/sub").entryList(QDir::Files), QStringList{"Makefile"});
        QCOMPARE(read(folder + "/gen.mk"), QByteArray("X = 1\n"));
    }

    // Under a German locale make still lists its targets and its folder changes are still followed
    // (the parsed words stay English), while the tools keep the user's character set.
    void anyLocale()
    {
        QTemporaryDir locales;
        QProcess compile;
        // The locale is compiled into a temporary folder, so the test does not depend on German
        // being installed on the machine.
        compile.start("localedef", {"-i", "de_DE", "-f", "UTF-8", locales.filePath("de_DE.UTF-8")});
        QVERIFY(compile.waitForFinished(60000));
        if (!QDir(locales.filePath("de_DE.UTF-8")).exists())
            QSKIP("localedef could not compile de_DE.UTF-8 here");
        // qgetenv gives a null array for a variable that is not set and an empty one for a
        // variable set to nothing. The guard uses this difference to unset the former and put back
        // the latter. Both arrays must keep the same order.
        const QByteArray saved[] = {qgetenv("LOCPATH"), qgetenv("LANG"), qgetenv("LC_ALL"), qgetenv("LC_MESSAGES")};
        const auto restore = qScopeGuard([&] {
            const char* names[] = {"LOCPATH", "LANG", "LC_ALL", "LC_MESSAGES"};
            for (int i = 0; i < 4; ++i)
                saved[i].isNull() ? qunsetenv(names[i]) : qputenv(names[i], saved[i]);
        });
        // glibc looks in this folder for compiled locales. The variables are set before Jobs is
        // created, so the processes started later inherit them.
        qputenv("LOCPATH", QFile::encodeName(locales.path()));
        // LC_ALL overrides the other locale variables. With the two below removed, German comes
        // from this one alone.
        qputenv("LC_ALL", "de_DE.UTF-8");
        qunsetenv("LANG");
        qunsetenv("LC_MESSAGES");

        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path("german");
        // There is no "test" target, so the test action has to use "check". The inner make prints
        // a relative "main.c", which can be placed in "sub" only by understanding make's line
        // about entering that folder.
        writeFiles(folder, {{"Makefile", "all:\n\t@true\ncheck:\n\t$(MAKE) -C sub\nrun:\n\t@locale\n"},
                            {"sub/Makefile", "all:\n\t@echo \"main.c:4:12: error: 'x' undeclared\"; exit 1\n"}});
        const BuildPreset preset = j.save(BuildPreset{QUuid::createUuid(), "German", folder.toStdString(), "all", "platform=Linux"});
        // A save is refused when the scheme is not offered, so no failure here means that "all"
        // was found under the German locale.
        QCOMPARE(j.all<JobMessage::failed>().size(), 0u);

        QVERIFY(matches(j.run(preset, JobAction::test).summary, "Test failed in [0-9]+s"));
        const auto issues = j.all<JobMessage::issue>();
        QCOMPARE(issues.size(), 1u);
        // If the folder change had been missed, the path would lack "/sub".
        QCOMPARE(issues[0]._0.file, (folder + "/sub/main.c").toStdString());

        QVERIFY(j.run(preset, JobAction::run).success);
        const auto output = j.outputLines();
        // The locale command prints a value without quotes when its own variable is set and with
        // quotes when it is taken from another one. So LC_MESSAGES is set by itself, and LC_ALL
        // cannot be set any more, since it would override it.
        QVERIFY(std::find(output.begin(), output.end(), "LC_MESSAGES=C") != output.end());
        // The quotes show that the character set comes from a more general variable and is still
        // the German one.
        QVERIFY(std::find(output.begin(), output.end(), "LC_CTYPE=\"de_DE.UTF-8\"") != output.end());
    }

    // What a project path holds decides what builds it: the Linux build files beside a Swift package
    // win; a Swift package alone needs Xcode's tools; a missing folder and a folder without a
    // project say so.
    void projectsAndTheirProblems_data()
    {
        QTest::addColumn<Files>("files");
        QTest::addColumn<QString>("path");    // below the test's folder
        QTest::addColumn<QString>("answer");  // the schemes, or the failure; %1: the test's folder
        QTest::newRow("package beside a Makefile") << Files{{"p/Package.swift", "// swift-tools-version:5.5\n"}, {"p/Makefile", "all:\n\t@true\n"}}
                                                   << "p" << "all";
        QTest::newRow("package alone") << Files{{"p/Package.swift", "// swift-tools-version:5.5\n"}} << "p"
                                       << "Couldn't list schemes: xcodebuild isn't installed: Xcode projects and Swift packages need Xcode's tools";
        QTest::newRow("no folder") << Files{} << "gone" << "The folder %1/gone doesn't exist.";
        // The path names a bundle, but the answer names the folder that should contain it, since
        // that is what is missing first.
        QTest::newRow("no bundle folder") << Files{} << "gone/Orbit.xcodeproj" << "The folder %1/gone doesn't exist.";
        QTest::newRow("no project") << Files{{"p/notes.txt", "hello\n"}} << "p" << "No project the agent can build is in %1/p.";
    }
    void projectsAndTheirProblems()
    {
        QFETCH(Files, files);
        QFETCH(QString, path);
        QFETCH(QString, answer);
        Jobs j(BuildTools{});
        QVERIFY(j.agent->connect());
        writeFiles(j.tools.dir.path(), files);
        const std::string project = j.tools.path(path).toStdString();
        // An answer without the placeholder, such as "all", comes out of arg unchanged.
        const std::string expected = answer.arg(j.tools.dir.path()).toStdString();
        j.send(JobMessage::listSchemes{project});
        QTRY_VERIFY_WITH_TIMEOUT(!j.all<JobMessage::schemes_>().empty() || !j.all<JobMessage::failed>().empty(), 20000);
        // A row does not say which kind of answer it expects. The text decides: a listing is
        // compared as a single scheme, anything else as the failure.
        if (!j.all<JobMessage::schemes_>().empty()) {
            QCOMPARE(j.all<JobMessage::schemes_>()[0].schemes, std::vector<std::string>{expected});
            QCOMPARE(j.all<JobMessage::destinations>()[0]._0, std::vector<std::string>{"platform=Linux"});
            return;
        }
        QCOMPARE(j.all<JobMessage::failed>()[0]._0, expected);
        // Saving a preset there is refused for the same reason (a package: its scheme cannot be known).
        if (answer.startsWith("Couldn't"))
            return;
        j.send(JobMessage::savePreset{BuildPreset{QUuid::createUuid(), "There", project, "all", "platform=Linux"}});
        // The first failure is the answer to the listing above, so the save's refusal is the
        // second one.
        QTRY_COMPARE(j.all<JobMessage::failed>().size(), 2u);
        QCOMPARE(j.all<JobMessage::failed>()[1]._0, expected);
    }

    // A preset whose folder has gone: the job says so, in the output and as the reason.
    void presetOfAGoneFolder()
    {
        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path("gone");
        writeFiles(folder, {{"Makefile", "all:\n\t@true\n"}});
        const BuildPreset preset = j.save(BuildPreset{QUuid::createUuid(), "Gone", folder.toStdString(), "all", "platform=Linux"});
        // The folder is removed only after the save, because saving a preset for a missing folder
        // is refused.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(matches(j.run(preset, JobAction::build).summary, "Build failed in [0-9]+s"));
        const std::string said = "The folder " + folder.toStdString() + " doesn't exist.";
        // A single line without any "$ " command: the job ended before a step was shown.
        QCOMPARE(j.outputLines(), std::vector<std::string>{said});
        QTRY_COMPARE(j.all<JobMessage::failed>().size(), 1u);
        QCOMPARE(j.all<JobMessage::failed>()[0]._0, said);
    }

    // Every project file is read the same way: a regular file up to the limit; a FIFO, a device or
    // a folder is refused at once, and so is a larger file.
    void projectFilesAreReadSafely_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("error"); // empty: read
        // Qt Test checks that each value has exactly its column's type, so the plain numbers need
        // the cast to qint64.
        QTest::newRow("small") << "file" << qint64(10) << "";
        // The limit itself is still accepted, and one byte more is refused.
        QTest::newRow("at the limit") << "file" << LinuxProjects::maxProjectFileBytes << "";
        QTest::newRow("over the limit") << "file" << LinuxProjects::maxProjectFileBytes + 1 << "larger than 1 MiB";
        QTest::newRow("fifo") << "fifo" << qint64(0) << "not a regular file";
        QTest::newRow("device") << "zero" << qint64(0) << "not a regular file";
        QTest::newRow("folder") << "folder" << qint64(0) << "not a regular file";
        // Nothing is created for this kind, so the error is the system's own text for a file that
        // does not exist.
        QTest::newRow("missing") << "none" << qint64(0) << "No such file or directory";
    }
    void projectFilesAreReadSafely()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, bytes);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("package.json");
        makeSpecial(path, kind, bytes);
        // The result holds either the content or an error text, and each branch below checks one
        // of them. The small and the largest file are compared by size alone.
        const auto read = LinuxProjects::readProjectFile(path);
        if (error.isEmpty()) {
            QVERIFY(read);
            QCOMPARE(read->size(), bytes);
        } else {
            QVERIFY(!read);
            QCOMPARE(QString::fromStdString(read.error()), error);
        }
    }

    // Preset files and manifests that are FIFOs or devices: the schemes are answered as if they
    // were not there.
    void specialProjectFilesAreSkipped_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("project");
        QTest::addColumn<QStringList>("schemes");
        // With the preset file skipped, the project is treated as one without presets and offers
        // the two build types.
        QTest::newRow("presets are /dev/zero") << "CMakePresets.json" << "zero" << "CMakeLists.txt" << QStringList{"Debug", "Release"};
        QTest::newRow("user presets are a FIFO") << "CMakeUserPresets.json" << "fifo" << "CMakeLists.txt" << QStringList{"Debug", "Release"};
        // A readable package.json would make this an npm project. Skipped, it leaves the Makefile
        // to decide, which offers "all".
        QTest::newRow("manifest is /dev/zero") << "package.json" << "zero" << "Makefile" << QStringList{"all"};
        QTest::newRow("manifest is a FIFO") << "package.json" << "fifo" << "Makefile" << QStringList{"all"};
    }
    void specialProjectFilesAreSkipped()
    {
        QFETCH(QString, file);
        QFETCH(QString, kind);
        QFETCH(QString, project);
        QFETCH(QStringList, schemes);
        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path("special");
        // The CMake text is minimal because the test asks only for the schemes and builds nothing.
        writeFiles(folder, {{project, project == "Makefile" ? "all:\n\t@true\n" : "project(x C)\n"}});
        makeSpecial(folder + "/" + file, kind);
        j.send(JobMessage::listSchemes{folder.toStdString()});
        QTRY_VERIFY_WITH_TIMEOUT(!j.all<JobMessage::schemes_>().empty() || !j.all<JobMessage::failed>().empty(), 20000);
        QVERIFY2(j.all<JobMessage::failed>().empty(), j.all<JobMessage::failed>().empty() ? "" : j.all<JobMessage::failed>()[0]._0.c_str());
        std::vector<std::string> expected;
        for (const QString& scheme : schemes)
            expected.push_back(scheme.toStdString());
        QCOMPARE(j.all<JobMessage::schemes_>()[0].schemes, expected);
    }

    // A scheme the project does not offer never reaches a tool: the job says so and fails. (Each
    // of these, passed on, would run a program of the phone's choosing or build outside the project.)
    void schemesMustBeOffered_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<Files>("files");
        QTest::addColumn<QString>("scheme"); // %1: the test's folder
        // make reads the text after --eval as makefile source, so the shell function would create
        // "gotcha" while make is still reading.
        QTest::newRow("make --eval") << "make" << Files{{"Makefile", "all:\n\t@true\n"}} << "--eval=$(shell touch %1/gotcha)";
        // An argument of the form NAME=value sets a make variable, and SHELL names the program
        // that runs the recipes.
        QTest::newRow("make variable") << "make" << Files{{"Makefile", "all:\n\t@true\n"}} << "SHELL=%1/evil";
        // go would start the named program in front of each compiler and linker call.
        QTest::newRow("go -toolexec") << "go" << Files{{"go.mod", "module example.com/hello\n\ngo 1.19\n"}, {"main.go", "package main\n\nfunc main() {}\n"}}
                                      << "-toolexec=%1/evil";
        // Taken as the name of a build folder, this climbs four levels. Counted from the project's
        // folder that leads to the top of the test's own folder.
        QTest::newRow("cmake outside") << "cmake" << Files{{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(hello NONE)\n"}}
                                       << "../../../../outside-build";
        QTest::newRow("meson outside") << "meson" << Files{{"meson.build", "project('hello')\n"}} << "../../outside-build";
        // This would set a program that cargo calls in place of rustc, with rustc as its argument.
        QTest::newRow("cargo --config") << "cargo" << Files{{"Cargo.toml", "[package]\nname = \"hello\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
                                                            {"src/main.rs", "fn main() {}\n"}}
                                        << "--config=build.rustc-wrapper=\"%1/evil\"";
        // Passed on as an option, this would make node load evil.js before the script.
        QTest::newRow("npm option") << "npm" << Files{{"package.json", "{\"name\": \"hello\", \"version\": \"1.0.0\", \"scripts\": {\"start\": \"true\"}}"}}
                                    << "--node-options=--require=%1/evil.js";
    }
    void schemesMustBeOffered()
    {
        QFETCH(QString, tool);
        QFETCH(Files, files);
        QFETCH(QString, scheme);
        // Without the tool nothing could be started anyway, and the missing "gotcha" would prove
        // nothing.
        if (!LinuxProjects::findTool(tool))
            QSKIP("the tool is not installed here");
        QTemporaryDir place;
        // The project lies four levels deep, so that even a build folder reached by climbing out
        // of it stays below the temporary folder, where the search at the end can find it.
        const QString folder = place.filePath("deep/er/still/project");
        writeFiles(folder, files);
        // Both helpers leave "gotcha" beside themselves when they run. The shell script then runs
        // its arguments, so a tool that used it as a wrapper would carry on as usual.
        writeFiles(place.path(), {{"evil", "#!/bin/sh\ntouch \"$(dirname \"$0\")/gotcha\"\nexec \"$@\"\n"}, {"evil.js", "require('fs').writeFileSync(__dirname + '/gotcha', '')\n"}});
        // Without the execute permission the script could not start, and "gotcha" would be missing
        // for the wrong reason.
        QVERIFY(QFile::setPermissions(place.filePath("evil"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QString hostile = QString(scheme).replace("%1", place.path());
        // Saving it is refused; one stored earlier is refused when it runs.
        const BuildPreset preset{QUuid::createUuid(), "Hostile", folder.toStdString(), hostile.toStdString(), "platform=Linux"};
        // The preset is handed over as a stored list of one, which gets it past the check made on
        // saving. The run below then has to refuse it by itself.
        Jobs j({}, {}, "[" + *encodeJSON(preset) + "]");
        QVERIFY(j.agent->connect());
        // The same scheme under a new id, so this is a new preset and not a change to the stored
        // one.
        j.send(JobMessage::savePreset{BuildPreset{QUuid::createUuid(), "Saved", preset.projectPath, preset.scheme, preset.destination}});
        QTRY_COMPARE_WITH_TIMEOUT(j.all<JobMessage::failed>().size(), 1u, 20000);
        QCOMPARE(j.all<JobMessage::failed>()[0]._0, "This project has no scheme named " + hostile.toStdString() + ".");
        const auto finished = j.run(preset, JobAction::build);
        QVERIFY2(matches(finished.summary, "Build failed in [0-9]+s"), finished.summary.c_str());
        // The refusal is the only line. A command line starting with "$ " would mean that a step
        // had been reached.
        QCOMPARE(j.outputLines(), std::vector<std::string>{"This project has no scheme named " + hostile.toStdString() + "."});
        QVERIFY(!QFile::exists(place.filePath("gotcha")));
        // Hidden folders are searched too, because a build folder may lie inside one.
        QDirIterator built(place.path(), {"outside-build"}, QDir::AllEntries | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(!built.hasNext(), qPrintable(built.next()));
        // The stored preset is still there after its failed run, and the refused one was not
        // added.
        QCOMPARE(j.service->presets().size(), 1u);
    }
};

// No window system is needed, but the application object and its event loop are: the waits above
// depend on events being processed while they poll.
QTEST_GUILESS_MAIN(tst_LinuxProjects)
#include "tst_LinuxProjects.moc"
