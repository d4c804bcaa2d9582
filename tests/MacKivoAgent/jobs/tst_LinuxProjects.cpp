// Linux projects through the job service: small real projects of each kind, written by the test and
// built with the real tools (those the package list brings; a kind whose tool is missing here is
// checked for the launch failure), and the output parser on each tool's diagnostics.
#include "MacKivoAgent/jobs/LinuxLogParser.h"
#include "MacKivoAgent/jobs/LinuxProjects.h"

#include "support/JobsHarness.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

using namespace KivoWire;
using namespace MacKivo;
using namespace JobsTest;
using Files = QList<QPair<QString, QByteArray>>;

namespace {

void writeFiles(const QString& folder, const Files& files)
{
    for (const auto& [name, content] : files) {
        QVERIFY(QDir().mkpath(QFileInfo(folder + "/" + name).path()));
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
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "zero") {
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

class tst_LinuxProjects : public QObject {
    Q_OBJECT

private slots:
    void parser_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("issue"); // "file|line|column|severity|message" of the last line, or empty
        QTest::addColumn<QString>("reason");
        const auto row = [](const char* name, QStringList lines, const char* issue, const char* reason = "") {
            QTest::newRow(name) << lines << QString(issue) << QString(reason);
        };
        row("absolute gcc", {"/src/a.c:3:5: error: expected ';'"}, "/src/a.c|3|5|error|expected ';'", "/src/a.c:3:5: error: expected ';'");
        row("relative clang", {"lib/b.cpp:10:2: warning: unused variable 'x' [-Wunused-variable]"},
            "/work/p/lib/b.cpp|10|2|warning|unused variable 'x' [-Wunused-variable]");
        row("fatal error", {"main.c:1:10: fatal error: missing.h: No such file or directory"},
            "/work/p/main.c|1|10|error|missing.h: No such file or directory", "main.c:1:10: fatal error: missing.h: No such file or directory");
        row("make entered a folder", {"make[1]: Entering directory '/work/p/sub'", "x.c:2:1: error: oops"}, "/work/p/sub/x.c|2|1|error|oops",
            "x.c:2:1: error: oops");
        row("make left it again", {"make[1]: Entering directory '/work/p/sub'", "make[1]: Leaving directory '/work/p/sub'", "y.c:4: warning: hm"},
            "/work/p/y.c|4||warning|hm");
        row("meson's relative path", {"../src/m.c:7:3: error: bad"}, "/work/src/m.c|7|3|error|bad", "../src/m.c:7:3: error: bad");
        row("rustc short", {"src/main.rs:3:18: error[E0308]: mismatched types"}, "/work/p/src/main.rs|3|18|error|mismatched types",
            "src/main.rs:3:18: error[E0308]: mismatched types");
        row("cargo summary", {"error: could not compile `hello` due to previous error"}, "", "error: could not compile `hello` due to previous error");
        row("go", {"./main.go:5:2: undefined: x"}, "/work/p/main.go|5|2|error|undefined: x", "./main.go:5:2: undefined: x");
        row("tsc", {"src/index.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'."},
            "/work/p/src/index.ts|3|7|error|TS2322: Type 'string' is not assignable to type 'number'.",
            "src/index.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'.");
        row("tsc pretty", {"src/a.tsx:9:1 - error TS1005: ';' expected."}, "/work/p/src/a.tsx|9|1|error|TS1005: ';' expected.",
            "src/a.tsx:9:1 - error TS1005: ';' expected.");
        row("meson error", {"meson.build:4:0: ERROR: Unknown function \"executabl\"."}, "/work/p/meson.build|4|0|error|Unknown function \"executabl\".",
            "meson.build:4:0: ERROR: Unknown function \"executabl\".");
        row("cmake error", {"CMake Error at CMakeLists.txt:3 (add_executable):"}, "", "CMake Error at CMakeLists.txt:3 (add_executable):");
        row("npm", {"npm ERR! Missing script: \"clean\""}, "", "npm ERR! Missing script: \"clean\"");
        row("note", {"/src/a.c:3:5: note: declared here"}, "");
        row("make's own error", {"make: *** [Makefile:2: hello] Error 1"}, "");
        row("test output", {"    main_test.go:12: got 1, want 2"}, "");
    }
    void parser()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, issue);
        QFETCH(QString, reason);
        LinuxLogParser parser("/work/p");
        std::optional<BuildIssue> found;
        for (const QString& line : lines)
            found = parser.parse(line.toStdString());
        QString text;
        if (found)
            text = QStringLiteral("%1|%2|%3|%4|%5")
                       .arg(QString::fromStdString(found->file)).arg(found->line)
                       .arg(found->column ? QString::number(*found->column) : QString())
                       .arg(found->severity == BuildIssue::Severity::error ? "error" : "warning", QString::fromStdString(found->message));
        QCOMPARE(text, issue);
        QCOMPARE(QString::fromStdString(LinuxLogParser::failureMessage(lines.last().toStdString(), found).value_or("")), reason);
    }

    // Each kind: its schemes and the one destination; a compile error as an issue with an absolute
    // path and the reason; then build, test, run (the program's output arrives) and clean.
    void kinds_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<Files>("files");
        QTest::addColumn<Files>("broken");
        QTest::addColumn<QString>("brokenFile");
        QTest::addColumn<int>("brokenLine");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QStringList>("schemes");
        QTest::addColumn<QString>("printed");

        QTest::newRow("cmake") << "cmake"
                               << Files{{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(hello C)\nenable_testing()\n"
                                                           "add_subdirectory(tool)\nadd_executable(hello main.c)\nadd_test(NAME runs COMMAND hello)\n"},
                                        {"tool/CMakeLists.txt", "add_executable(helper helper.c)\n"},
                                        {"tool/helper.c", "int main(void) { return 0; }\n"},
                                        {"main.c", helloC}}
                               << Files{{"main.c", brokenC}} << "main.c" << 4 << "Debug" << QStringList{"Debug", "Release"} << "hello from C";
        QTest::newRow("cmake presets") << "cmake"
                                       << Files{{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(hello C)\nenable_testing()\n"
                                                                   "add_executable(hello main.c)\nadd_test(NAME runs COMMAND hello)\n"},
                                                {"CMakePresets.json", "{\"version\": 3, \"configurePresets\": ["
                                                                      "{\"name\": \"base\", \"hidden\": true, \"binaryDir\": \"${sourceDir}/out/${presetName}\"},"
                                                                      "{\"name\": \"dev\", \"inherits\": \"base\", \"cacheVariables\": {\"CMAKE_BUILD_TYPE\": \"Debug\"}}]}"},
                                                {"CMakeUserPresets.json", "{\"version\": 3, \"configurePresets\": [{\"name\": \"mine\", \"inherits\": \"dev\"}]}"},
                                                {"main.c", helloC}}
                                       << Files{{"main.c", brokenC}} << "main.c" << 4 << "mine" << QStringList{"dev", "mine"} << "hello from C";
        QTest::newRow("meson") << "meson"
                               << Files{{"meson.build", "project('hello', 'c')\nexe = executable('hello', 'main.c')\ntest('runs', exe)\n"}, {"main.c", helloC}}
                               << Files{{"main.c", brokenC}} << "main.c" << 4 << "debug" << QStringList{"debug", "debugoptimized", "release"}
                               << "hello from C";
        QTest::newRow("cargo") << "cargo"
                               << Files{{"Cargo.toml", "[package]\nname = \"hello\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
                                        {"src/main.rs", "fn main() {\n    println!(\"hello from cargo\");\n}\n\n#[test]\nfn works() {\n    assert_eq!(2, 1 + 1);\n}\n"}}
                               << Files{{"src/main.rs", "fn main() {\n    let n: i32 = \"one\";\n    println!(\"{}\", n);\n}\n"}} << "src/main.rs" << 2
                               << "hello" << QStringList{"hello"} << "hello from cargo";
        QTest::newRow("go") << "go"
                            << Files{{"go.mod", "module example.com/hello\n\ngo 1.19\n"},
                                     {"main.go", "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hello from go\")\n}\n"},
                                     {"main_test.go", "package main\n\nimport \"testing\"\n\nfunc TestWorks(t *testing.T) {}\n"}}
                            << Files{{"main.go", "package main\n\nfunc main() {\n\tundefinedThing()\n}\n"}} << "main.go" << 4
                            << "example.com/hello" << QStringList{"./...", "example.com/hello"} << "hello from go";
        QTest::newRow("npm") << "npm"
                             << Files{{"package.json", "{\"name\": \"hello\", \"version\": \"1.0.0\", \"scripts\": {\"start\": \"node main.js\", "
                                                      "\"test\": \"node -e 0\", \"clean\": \"node -e 0\"}}"},
                                      {"main.js", "console.log('hello from npm');\n"}}
                             << Files{{"main.js", "console.log(\"src/index.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'.\");\n"
                                                  "process.exit(2);\n"}}
                             << "src/index.ts" << 3 << "start" << QStringList{"start", "test", "clean"} << "hello from npm";
        QTest::newRow("make") << "make"
                              << Files{{"Makefile", "all: hello\nhello: main.c\n\tcc -o hello main.c\ntest: hello\n\t./hello > /dev/null\n"
                                                    "run: hello\n\t./hello\nclean:\n\trm -f hello\n.PHONY: all test run clean\n"},
                                       {"main.c", helloC}}
                              << Files{{"main.c", brokenC}} << "main.c" << 4 << "all" << QStringList{"all", "clean", "hello", "run", "test"}
                              << "hello from C";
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
        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path(QTest::currentDataTag()).replace(' ', '-');
        writeFiles(folder, files);
        const BuildPreset preset = j.save(BuildPreset{QUuid::createUuid(), "Hello", folder.toStdString(), scheme.toStdString(), std::string(LinuxProjects::destination)});

        j.send(JobMessage::listSchemes{preset.projectPath});
        QTRY_VERIFY_WITH_TIMEOUT(!j.all<JobMessage::destinations>().empty() && !(j.all<JobMessage::schemes_>().empty() && j.all<JobMessage::failed>().empty()), 20000);
        QCOMPARE(j.all<JobMessage::destinations>()[0]._0, std::vector<std::string>{"platform=Linux"});

        if (!LinuxProjects::findTool(tool)) {
            // Not installed here: the job says so.
            const auto finished = j.run(preset, JobAction::build);
            QVERIFY(matches(finished.summary, "Build failed in [0-9]+s"));
            QCOMPARE(j.outputLines(), std::vector<std::string>{"Couldn't start " + tool.toStdString() + ": it is not installed"});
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
        const std::string brokenPath = (folder + "/" + brokenFile).toStdString();
        const auto issues = j.all<JobMessage::issue>();
        const bool reported = std::any_of(issues.begin(), issues.end(), [&](const JobMessage::issue& i) {
            return i._0.file == brokenPath && i._0.line == brokenLine && i._0.severity == BuildIssue::Severity::error;
        });
        QVERIFY2(reported, [&] {
            std::string all;
            for (const std::string& line : j.outputLines())
                all += line + "\n";
            return all;
        }().c_str());
        QTRY_VERIFY(!j.all<JobMessage::failed>().empty());

        // Mended: every action works.
        writeFiles(folder, files);
        for (const JobAction action : allJobActions) {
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
                QVERIFY(std::find(output.begin() + lines, output.end(), printed.toStdString()) != output.end());
                QVERIFY(matches(finished.summary, "Run succeeded in [0-9]+s"));
            }
        }
    }

    // Stopping a Linux job stops its step, whatever the step started.
    void cancelStopsTheStep()
    {
        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path("slow");
        writeFiles(folder, {{"Makefile", "all:\n\techo building; sleep 300 & echo $$! > child; sleep 300\n"}});
        const BuildPreset preset = j.save(BuildPreset{QUuid::createUuid(), "Slow", folder.toStdString(), "all", "platform=Linux"});
        j.send(JobMessage::run{preset.id, JobAction::build});
        QTRY_VERIFY(QFile::exists(folder + "/child") && !read(folder + "/child").isEmpty());
        const pid_t child = read(folder + "/child").trimmed().toInt();
        QVERIFY(running(child));
        j.send(JobMessage::cancel{});
        QTRY_COMPARE(j.all<JobMessage::finished>().size(), 1u);
        QVERIFY2(matches(j.all<JobMessage::finished>()[0].summary, "Stopped in [0-9]+s"), j.all<JobMessage::finished>()[0].summary.c_str());
        QTRY_VERIFY(!running(child));
    }

    // Every project file is read the same way: a regular file up to the limit; a FIFO, a device or
    // a folder is refused at once, and so is a larger file.
    void projectFilesAreReadSafely_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("error"); // empty: read
        QTest::newRow("small") << "file" << qint64(10) << "";
        QTest::newRow("at the limit") << "file" << LinuxProjects::maxProjectFileBytes << "";
        QTest::newRow("over the limit") << "file" << LinuxProjects::maxProjectFileBytes + 1 << "larger than 1 MiB";
        QTest::newRow("fifo") << "fifo" << qint64(0) << "not a regular file";
        QTest::newRow("device") << "zero" << qint64(0) << "not a regular file";
        QTest::newRow("folder") << "folder" << qint64(0) << "not a regular file";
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
        QTest::newRow("presets are /dev/zero") << "CMakePresets.json" << "zero" << "CMakeLists.txt" << QStringList{"Debug", "Release"};
        QTest::newRow("user presets are a FIFO") << "CMakeUserPresets.json" << "fifo" << "CMakeLists.txt" << QStringList{"Debug", "Release"};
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
        QTest::newRow("make --eval") << "make" << Files{{"Makefile", "all:\n\t@true\n"}} << "--eval=$(shell touch %1/gotcha)";
        QTest::newRow("make variable") << "make" << Files{{"Makefile", "all:\n\t@true\n"}} << "SHELL=%1/evil";
        QTest::newRow("go -toolexec") << "go" << Files{{"go.mod", "module example.com/hello\n\ngo 1.19\n"}, {"main.go", "package main\n\nfunc main() {}\n"}}
                                      << "-toolexec=%1/evil";
        QTest::newRow("cmake outside") << "cmake" << Files{{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(hello NONE)\n"}}
                                       << "../../../../outside-build";
        QTest::newRow("meson outside") << "meson" << Files{{"meson.build", "project('hello')\n"}} << "../../outside-build";
        QTest::newRow("cargo --config") << "cargo" << Files{{"Cargo.toml", "[package]\nname = \"hello\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
                                                            {"src/main.rs", "fn main() {}\n"}}
                                        << "--config=build.rustc-wrapper=\"%1/evil\"";
        QTest::newRow("npm option") << "npm" << Files{{"package.json", "{\"name\": \"hello\", \"version\": \"1.0.0\", \"scripts\": {\"start\": \"true\"}}"}}
                                    << "--node-options=--require=%1/evil.js";
    }
    void schemesMustBeOffered()
    {
        QFETCH(QString, tool);
        QFETCH(Files, files);
        QFETCH(QString, scheme);
        if (!LinuxProjects::findTool(tool))
            QSKIP("the tool is not installed here");
        Jobs j;
        QVERIFY(j.agent->connect());
        const QString folder = j.tools.path("deep/er/still/project");
        writeFiles(folder, files);
        writeFiles(j.tools.path(""), {{"evil", "#!/bin/sh\ntouch \"$(dirname \"$0\")/gotcha\"\nexec \"$@\"\n"}, {"evil.js", "require('fs').writeFileSync(__dirname + '/gotcha', '')\n"}});
        QVERIFY(QFile::setPermissions(j.tools.path("evil"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QString hostile = QString(scheme).replace("%1", j.tools.dir.path());
        const BuildPreset preset = j.save(BuildPreset{QUuid::createUuid(), "Hostile", folder.toStdString(), hostile.toStdString(), "platform=Linux"});
        const auto finished = j.run(preset, JobAction::build);
        QVERIFY2(matches(finished.summary, "Build failed in [0-9]+s"), finished.summary.c_str());
        QCOMPARE(j.outputLines(), std::vector<std::string>{"This project has no scheme named " + hostile.toStdString() + "."});
        QVERIFY(!QFile::exists(j.tools.path("gotcha")));
        QDirIterator built(j.tools.dir.path(), {"outside-build"}, QDir::AllEntries | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(!built.hasNext(), qPrintable(built.next()));
    }
};

QTEST_GUILESS_MAIN(tst_LinuxProjects)
#include "tst_LinuxProjects.moc"
