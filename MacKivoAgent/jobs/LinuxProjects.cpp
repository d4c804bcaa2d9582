/*
 * Turns a project folder and a chosen scheme into command lines of the project's build tool and
 * runs them. kindOf picks the build system from the names in the folder, schemes lists what can be
 * chosen, and perform lists again, refuses a scheme that is not on the list and carries out the
 * action. CMake and Meson need several steps (configure, build, find the executable, start it), so
 * each is a coroutine that ends at the first step with a status other than 0. Cargo, Go, npm and
 * Make get by with one command line per action. Nothing is remembered between calls: whether a
 * build is configured is read from its folder each time.
 */
#include "MacKivoAgent/jobs/LinuxProjects.h"

#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "KivoWire/coding/JsonCoder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MacKivo::LinuxProjects {

using KivoWire::JobAction;
using Json = KivoWire::Json::Decoded;

namespace {

bool has(const std::vector<std::string>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A small JSON file of the project (a manifest, presets, a reply of CMake's file API).
std::optional<Json> readJson(const QString& path)
{
    // An unreadable file and a malformed one both end as nullopt, so callers treat a broken
    // manifest like an absent one.
    const auto bytes = readProjectFile(path);
    if (!bytes)
        return std::nullopt;
    auto json = KivoWire::Json::parse(*bytes);
    return json ? std::optional(std::move(*json)) : std::nullopt;
}

// Whether a scheme may become part of a path: one name, no folder separator, not "." or "..".
bool isPlainName(const QString& name)
{
    // "Debug" passes; "", "a/b" and ".." do not. A null character is refused because the path
    // would end there once it is handed on as a C string.
    return !name.isEmpty() && !name.contains('/') && !name.contains(QChar(0)) && name != QLatin1String(".")
        && name != QLatin1String("..");
}

std::string text(const Json& object, const char* member)
{
    // A missing member and one that is not a string both give an empty string, so callers have a
    // single case to test for.
    const auto found = object.find(member);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A tool's whole output, for the listings; the reason it could not run otherwise.
QCoro::Task<std::expected<CommandRunner::Output, std::string>> runTool(QString name, QStringList arguments, QString folder,
                                                                       std::stop_token stop)
{
    const auto path = findTool(name);
    if (!path)
        co_return std::unexpected(name.toStdString() + " is not installed");
    // Only a tool that could not be run becomes an error here. A tool that ran and failed still
    // gives its output, and the caller decides whether the status matters: the Go listing checks
    // it, the Make listing does not.
    CommandRunner::RunOptions options{folder, CommandRunner::listingDeadline, stop, CommandRunner::parsedToolEnvironment()};
    auto output = co_await CommandRunner::run(*path, arguments, std::move(options));
    if (!output)
        co_return std::unexpected(output.error().toStdString());
    co_return std::move(*output);
}

// A scheme that names a program of a build, "BUILD:PROGRAM", in its two parts; a scheme without a
// program gives an empty one.
std::pair<QString, QString> splitProgram(const QString& scheme)
{
    // The last colon separates, because isProgramName keeps names holding a colon off the lists:
    // "a:b:c" gives "a:b" and "c". A scheme that starts with its only colon is returned whole,
    // since the build part would be empty.
    const qsizetype colon = scheme.lastIndexOf(':');
    if (colon <= 0)
        return {scheme, QString()};
    return {scheme.left(colon), scheme.mid(colon + 1)};
}

// Whether a program's name may be handed to a tool: not empty, never read as an option.
bool isProgramName(const std::string& name) { return !name.empty() && name[0] != '-' && name.find(':') == std::string::npos; }

// ---- CMake

// The configure presets of both preset files, by name, in the files' order.
struct CMakePresets {
    // Hidden presets are left out of order, which is what gets offered, but stay in byName,
    // because visible presets may inherit from them. A hidden "base" and a visible "dev" give an
    // order of just "dev".
    std::vector<std::string> order;
    std::map<std::string, Json> byName;
};

CMakePresets cmakePresets(const QString& folder)
{
    CMakePresets presets;
    for (const char* file : {"CMakePresets.json", "CMakeUserPresets.json"}) {
        const auto json = readJson(folder + '/' + file);
        if (!json || !json->is_object() || !json->contains("configurePresets") || !(*json)["configurePresets"].is_array())
            continue;
        for (const Json& preset : (*json)["configurePresets"]) {
            const std::string name = preset.is_object() ? text(preset, "name") : std::string();
            // The first preset of a name wins. As CMakePresets.json is read first, a preset of the
            // user file cannot replace one of the same name there.
            if (name.empty() || presets.byName.contains(name))
                continue;
            presets.byName[name] = preset;
            if (!(preset.contains("hidden") && preset["hidden"] == true))
                presets.order.push_back(name);
        }
    }
    return presets;
}

// A member of a preset, its own or inherited (depth first, in the order of "inherits").
std::optional<std::string> inherited(const CMakePresets& presets, const std::string& name, const char* member, int depth = 0)
{
    // The depth limit ends the recursion when presets inherit from each other in a circle. An
    // unknown parent gives nullopt, and the search goes on with the next one.
    const auto found = presets.byName.find(name);
    if (found == presets.byName.end() || depth > 16)
        return std::nullopt;
    // An empty value counts as not set, so the search moves on to the parents. If "dev" inherits
    // ["a", "b"] and only "b" has a binaryDir, "a" and its own parents are searched first and then
    // "b" supplies it.
    if (const std::string value = text(found->second, member); !value.empty())
        return value;
    const auto parents = found->second.find("inherits");
    if (parents == found->second.end())
        return std::nullopt;
    std::vector<std::string> names;
    if (parents->is_string())
        names.push_back(parents->get<std::string>());
    else if (parents->is_array())
        for (const Json& parent : *parents)
            if (parent.is_string())
                names.push_back(parent.get<std::string>());
    for (const std::string& parent : names)
        if (auto value = inherited(presets, parent, member, depth + 1))
            return value;
    return std::nullopt;
}

// The preset's binaryDir with its macros expanded, relative to the source folder.
QString presetBuildFolder(const CMakePresets& presets, const QString& folder, const std::string& name)
{
    const auto binaryDir = inherited(presets, name, "binaryDir");
    // cmake() passes this fallback to CMake with -B, so a preset without a binaryDir still has a
    // folder that later calls find again: "dev" gives FOLDER/cmake-build-dev.
    if (!binaryDir)
        return folder + "/cmake-build-" + QString::fromStdString(name);
    QString path = QString::fromStdString(*binaryDir);
    const QFileInfo source(folder);
    path.replace("${sourceDir}", folder)
        .replace("${sourceParentDir}", source.path())
        .replace("${sourceDirName}", source.fileName())
        .replace("${presetName}", QString::fromStdString(name))
        .replace("${generator}", QString::fromStdString(inherited(presets, name, "generator").value_or("")))
        .replace("${hostSystemName}", "Linux")
        .replace("${pathListSep}", ":")
        .replace("${fileDir}", folder);
    // Matches both $env{NAME} and $penv{NAME}. Each round replaces the first match and searches
    // from the start again, because the replacement shifts the positions of those behind it. A
    // variable that is not set becomes an empty string.
    static const QRegularExpression environment(QStringLiteral(R"(\$p?env\{([^}]*)\})"));
    for (auto match = environment.match(path); match.hasMatch(); match = environment.match(path))
        path.replace(match.capturedStart(), match.capturedLength(), qEnvironmentVariable(match.captured(1).toUtf8().constData()));
    // This comes last so that the "$" it produces cannot start another macro: "${dollar}env{HOME}"
    // ends as the literal text "$env{HOME}".
    path.replace("${dollar}", "$");
    // A relative binaryDir starts at the source folder: "out/dev" in /src/app becomes
    // /src/app/out/dev, while an absolute one is only cleaned of parts such as "..".
    return QDir::cleanPath(QDir(folder).absoluteFilePath(path));
}

// The executables of a configured build folder, from CMake's file API (asked for before configuring).
std::vector<std::pair<std::string, QString>> cmakeExecutables(const QString& build)
{
    std::vector<std::pair<std::string, QString>> executables;
    const QDir reply(build + "/.cmake/api/v1/reply");
    // CMake may leave more than one index behind. By the file API's rule the last in name order is
    // the current one, hence the sort by name and last() below. A folder that was never configured
    // has no index and gives an empty list.
    const QStringList indexes = reply.entryList({"index-*.json"}, QDir::Files, QDir::Name);
    if (indexes.isEmpty())
        return executables;
    const auto index = readJson(reply.filePath(indexes.last()));
    if (!index || !index->is_object())
        return executables;
    const Json replies = index->value("reply", Json::object());
    const Json codemodelEntry = replies.is_object() ? replies.value("codemodel-v2", Json()) : Json();
    const auto codemodel = codemodelEntry.is_object() ? readJson(reply.filePath(QString::fromStdString(text(codemodelEntry, "jsonFile"))))
                                                      : std::nullopt;
    if (!codemodel || !codemodel->is_object())
        return executables;
    // Only the first configuration is read. The build folders set up by cmake() get one build type
    // each through CMAKE_BUILD_TYPE when no preset is involved.
    const Json configurations = codemodel->value("configurations", Json::array());
    if (!configurations.is_array() || configurations.empty() || !configurations[0].is_object())
        return executables;
    for (const Json& entry : configurations[0].value("targets", Json::array())) {
        if (!entry.is_object())
            continue;
        // The codemodel holds just a reference to each target; type, name and artifacts are in a
        // file of their own. A target whose file cannot be read is passed over, and the others are
        // still listed.
        const auto target = readJson(reply.filePath(QString::fromStdString(text(entry, "jsonFile"))));
        if (!target || !target->is_object() || text(*target, "type") != "EXECUTABLE")
            continue;
        const Json artifacts = target->value("artifacts", Json::array());
        // Artifact paths inside the build are relative to the build folder: "bin/hello" in
        // /src/app/cmake-build-debug becomes /src/app/cmake-build-debug/bin/hello. An absolute
        // path is kept as it is.
        if (artifacts.is_array() && !artifacts.empty() && artifacts[0].is_object())
            executables.emplace_back(text(*target, "name"), QDir(build).absoluteFilePath(QString::fromStdString(text(artifacts[0], "path"))));
    }
    return executables;
}

// The executable a person means: the program the scheme names, else the one named like the
// project folder, else the first.
template <class List>
std::optional<QString> pick(const List& executables, const QString& folder, const QString& program)
{
    if (executables.empty())
        return std::nullopt;
    // In /src/hello with the executables "tool" and "hello", no program picks "hello" by the
    // folder's name; in /src/other it would be "tool", the first.
    const std::string name = (program.isEmpty() ? QFileInfo(folder).fileName() : program).toStdString();
    for (const auto& [target, path] : executables)
        if (target == name)
            return path;
    // A program that was asked for by name but does not exist gives nothing, rather than starting
    // a different one.
    if (!program.isEmpty())
        return std::nullopt;
    return executables.front().second;
}

// The build folder of a scheme that names no program: a preset's binaryDir, else cmake-build-TYPE.
QString cmakeBuildFolder(const CMakePresets& presets, const QString& folder, const QString& scheme)
{
    // Listing and building both come through here, so programs are looked for in the same folder
    // they were built in. "Debug" gives FOLDER/cmake-build-debug, in lower case, while a preset
    // keeps the case of its name.
    const std::string name = scheme.toStdString();
    return presets.byName.contains(name) ? presetBuildFolder(presets, folder, name) : folder + "/cmake-build-" + scheme.toLower();
}

QCoro::Task<std::int32_t> cmake(QString folder, QString fullScheme, JobAction action, StepRunner run, Say say)
{
    // The files are read on a thread of Qt's pool, so a slow disk does not hold up the thread this
    // coroutine runs on.
    const auto readPresets = [folder] { return cmakePresets(folder); };
    const CMakePresets presets = co_await QtConcurrent::run(readPresets);
    // "Debug:hello": the program hello of the Debug build (a preset's name is taken whole).
    const auto [scheme, program] = presets.byName.contains(fullScheme.toStdString()) ? std::pair{fullScheme, QString()}
                                                                                     : splitProgram(fullScheme);
    const std::string name = scheme.toStdString();
    const bool preset = presets.byName.contains(name);
    // A build folder named after the scheme stays in the project.
    if (!isPlainName(scheme) && (!preset || !inherited(presets, name, "binaryDir"))) {
        say(QStringLiteral("This project has no scheme named ") + scheme + '.');
        co_return 1;
    }
    const QString build = cmakeBuildFolder(presets, folder, scheme);
    // CMake writes its cache file when it configures, so the file tells a configured folder from
    // one that merely exists.
    const bool configured = QFile::exists(build + "/CMakeCache.txt");
    if (action == JobAction::clean && !configured)
        co_return 0; // nothing built, nothing to clean

    // Asking CMake's file API for the targets lets run find the executable.
    const QString query = build + "/.cmake/api/v1/query/codemodel-v2";
    // Looked up before the file is made, because the old answer decides the next step: a folder
    // configured without the query goes through configure once more, so that CMake writes the
    // reply cmakeExecutables reads. An empty file is enough, as its name is the request.
    const bool asked = QFile::exists(query);
    if (!asked && QDir().mkpath(QFileInfo(query).path()))
        QFile(query).open(QIODevice::WriteOnly);
    const QString cmakeTool = QStringLiteral("cmake");
    if (!configured || !asked) {
        QStringList arguments;
        // -B names the folder worked out above even for a preset, so that CMake configures exactly
        // where the later steps look.
        if (preset)
            arguments << "--preset=" + scheme << "-B" << build;
        else
            arguments << "-S" << folder << "-B" << build << "-DCMAKE_BUILD_TYPE=" + scheme;
        if (const std::int32_t status = co_await run(cmakeTool, arguments, folder, folder); status != 0)
            co_return status;
    }
    if (action == JobAction::clean) {
        const QStringList arguments{"--build", build, "--target", "clean"};
        co_return co_await run(cmakeTool, arguments, folder, build);
    }
    QStringList buildArguments{"--build", build, "--parallel", QString::number(std::max(1, QThread::idealThreadCount()))};
    // A test action builds everything even when the scheme names a program, since ctest runs the
    // tests of the whole build and does not build what they need.
    if (!program.isEmpty() && action != JobAction::test)
        buildArguments << "--target" << program;
    // A failed step ends the job with its own status. For a build action this step is also the
    // last, so its status is the result either way.
    if (const std::int32_t status = co_await run(cmakeTool, buildArguments, folder, build); status != 0 || action == JobAction::build)
        co_return status;
    if (action == JobAction::test) {
        const QString ctest = QStringLiteral("ctest");
        const QStringList arguments{"--test-dir", build, "--output-on-failure"};
        co_return co_await run(ctest, arguments, folder, build);
    }
    // Read only after the build: building can make CMake configure again when its input files
    // changed, and that replaces the reply files.
    const auto readExecutables = [build] { return cmakeExecutables(build); };
    const auto executables = co_await QtConcurrent::run(readExecutables);
    const auto executable = pick(executables, folder, program);
    if (!executable) {
        say(QStringLiteral("This project has no executable to run."));
        co_return 1;
    }
    const QStringList none;
    // The program starts in the project folder, not in the build folder, so relative paths it
    // opens are resolved from the project.
    co_return co_await run(*executable, none, folder, folder);
}

// ---- Meson

// The executables of a configured Meson build folder, from the introspection files it keeps.
std::vector<std::pair<std::string, QString>> mesonExecutables(const QString& build)
{
    std::vector<std::pair<std::string, QString>> executables;
    // Meson writes this file at setup, so a build that was never set up gives an empty list and is
    // offered without programs.
    const auto targets = readJson(build + "/meson-info/intro-targets.json");
    if (!targets || !targets->is_array())
        return executables;
    for (const Json& target : *targets)
        if (target.is_object() && text(target, "type") == "executable" && target.contains("filename") && target["filename"].is_array()
            && !target["filename"].empty() && target["filename"][0].is_string())
            executables.emplace_back(text(target, "name"), QString::fromStdString(target["filename"][0].get<std::string>()));
    return executables;
}

QCoro::Task<std::int32_t> meson(QString folder, QString fullScheme, JobAction action, StepRunner run, Say say)
{
    // "debug:hello" becomes the build type "debug" and the program "hello". The build type turns
    // into a folder name and a --buildtype value below, which is why it must be a plain name.
    const auto [scheme, program] = splitProgram(fullScheme);
    if (!isPlainName(scheme)) {
        say(QStringLiteral("This project has no scheme named ") + scheme + '.');
        co_return 1;
    }
    const QString build = folder + "/builddir/" + scheme;
    const QString tool = QStringLiteral("meson");
    const bool configured = QFile::exists(build + "/meson-private/coredata.dat");
    if (action == JobAction::clean && !configured)
        co_return 0;
    // Setup runs once per build folder. Later calls find coredata.dat and go straight to the
    // action.
    if (!configured) {
        const QStringList arguments{"setup", "--buildtype=" + scheme, build};
        if (const std::int32_t status = co_await run(tool, arguments, folder, folder); status != 0)
            co_return status;
    }
    // Ninja runs the compilers in the build folder: their relative paths start there.
    if (action == JobAction::clean) {
        const QStringList arguments{"compile", "-C", build, "--clean"};
        co_return co_await run(tool, arguments, folder, build);
    }
    // meson test brings the build up to date itself, so unlike in cmake() no separate build step
    // comes first.
    if (action == JobAction::test) {
        const QStringList arguments{"test", "-C", build, "--print-errorlogs"};
        co_return co_await run(tool, arguments, folder, build);
    }
    // With no program named, compile builds all default targets; "debug:hello" adds "hello" and
    // builds just that target with what it depends on.
    QStringList compile{"compile", "-C", build};
    if (!program.isEmpty())
        compile << program;
    if (const std::int32_t status = co_await run(tool, compile, folder, build); status != 0 || action == JobAction::build)
        co_return status;
    const auto readExecutables = [build] { return mesonExecutables(build); };
    const auto executables = co_await QtConcurrent::run(readExecutables);
    const auto executable = pick(executables, folder, program);
    if (!executable) {
        say(QStringLiteral("This project has no executable to run."));
        co_return 1;
    }
    const QStringList none;
    co_return co_await run(*executable, none, folder, folder);
}

// ---- Cargo, Go, npm, Make: one tool, one command line per action

struct CommandLine {
    QString tool;
    QStringList arguments;
};

// `offered`: the project's schemes, as listed.
std::expected<CommandLine, QString> cargo(const QString& scheme, JobAction action, const std::vector<std::string>& offered)
{
    // "app" selects the package alone, "app:tool" the package app and its binary tool. Splitting
    // at the first colon works because a Cargo package name cannot hold one.
    const qsizetype colon = scheme.indexOf(':');
    const QString package = colon < 0 ? scheme : scheme.left(colon);
    // (Joined to their options: a value never reads as an option of its own.)
    const QString selected = "--package=" + package;
    QStringList binary;
    if (colon >= 0)
        binary << "--bin=" + scheme.mid(colon + 1);
    // A package of several binaries runs the one named like it (cargo alone would refuse to choose).
    else if (action == JobAction::run && has(offered, (package + ':' + package).toStdString()))
        binary << "--bin=" + package;
    // The short message format puts each diagnostic on one line. Test and clean leave the binary
    // out and act on the whole package.
    switch (action) {
    case JobAction::build: return CommandLine{"cargo", QStringList{"build", selected} + binary + QStringList{"--message-format=short"}};
    case JobAction::test: return CommandLine{"cargo", {"test", selected, "--message-format=short"}};
    case JobAction::run: return CommandLine{"cargo", QStringList{"run", selected} + binary + QStringList{"--message-format=short"}};
    case JobAction::clean: return CommandLine{"cargo", {"clean", selected}};
    }
    return std::unexpected(QString());
}

std::expected<CommandLine, QString> go(const QString& scheme, JobAction action)
{
    // An import path never starts with a dash, and go test hands what follows "--" to the tests:
    // a scheme that would read as an option is refused instead.
    if (scheme.startsWith('-'))
        return std::unexpected(QStringLiteral("This project has no scheme named ") + scheme + '.');
    // "./..." is Go's pattern for all packages below the folder, the one scheme here that is not
    // an import path. As go run needs a single program, running it means the package in the
    // project folder itself.
    const bool everything = scheme == QLatin1String("./...");
    switch (action) {
    // Building one main package would leave its executable in the project folder, so the result
    // goes to /dev/null and only the diagnostics matter.
    case JobAction::build:
        return everything ? CommandLine{"go", {"build", "./..."}} : CommandLine{"go", {"build", "-o", "/dev/null", scheme}};
    // -count=1 makes Go run the tests again instead of repeating a cached result.
    case JobAction::test: return CommandLine{"go", {"test", "-count=1", scheme}};
    case JobAction::run: return CommandLine{"go", {"run", everything ? QStringLiteral(".") : scheme}};
    case JobAction::clean: return CommandLine{"go", {"clean", "-cache"}};
    }
    return std::unexpected(QString());
}

std::expected<CommandLine, QString> npm(const QString& scheme, JobAction action)
{
    // A scheme is the name of a script, so build and run do the same. Test and clean ignore the
    // scheme and use the scripts of those names. The "--" keeps a script name that starts with a
    // dash from being read as an option of npm.
    switch (action) {
    case JobAction::build:
    case JobAction::run: return CommandLine{"npm", {"run", "--", scheme}};
    case JobAction::test: return CommandLine{"npm", {"test"}};
    case JobAction::clean: return CommandLine{"npm", {"run", "clean"}};
    }
    return std::unexpected(QString());
}

// Make's database of the project: its rules, read without running any (`make -qp` alone would
// remake included makefiles and run recursive $(MAKE) lines: with a shell that refuses every
// command, nothing in the project is written).
QCoro::Task<std::expected<CommandRunner::Output, std::string>> makeDatabase(QString folder, std::stop_token stop)
{
    // -p prints the database and -q keeps make from carrying out the recipes. SHELL is set on the
    // command line because a value given there wins over an ordinary assignment in the makefile.
    const QStringList arguments{"-qp", "SHELL=/bin/false"};
    co_return co_await runTool(QStringLiteral("make"), arguments, folder, stop);
}

// Whether a target names a file the build makes along the way rather than something a person picks:
// an object, an archive or library, a dependency file, an included makefile.
bool isIntermediate(const QString& target)
{
    // Matches "main.o" and "libx.so" at the end of the name; the second test is for versioned
    // libraries such as "libx.so.1".
    static const QRegularExpression intermediate(QStringLiteral(R"(\.(o|obj|lo|a|la|so|d|gch|pch|mk)$)"));
    return intermediate.match(target).hasMatch() || target.contains(QLatin1String(".so."));
}

// Make's targets from its database: the rules of the "# Files" section that are targets, without
// special targets, pattern rules and intermediate files. "all" first, then the phony targets, then
// the others without a file-like name (no "." or "/"), then the rest; each group by name.
std::vector<std::string> makeTargets(const QString& database)
{
    std::set<QString> targets, phony;
    bool files = false, notATarget = false;
    // The first character rules out recipe lines (tab), comments, special targets such as .PHONY
    // and pattern rules. The last part tells a rule from an assignment: "all: main.o" captures
    // "all", "a b: c" captures "a b", and "CC := gcc" does not match because "=" follows the
    // colon.
    static const QRegularExpression rule(QStringLiteral(R"(^([^\s#.%$=:][^#%$=:]*):(?:[^=]|$))"));
    for (const QString& line : database.split('\n')) {
        if (line.startsWith(QLatin1String("# Files")))
            files = true;
        else if (line.startsWith(QLatin1String("# files hash-table stats")))
            files = false;
        if (!files)
            continue;
        // Make prints this marker on the line right before an entry that is only a prerequisite.
        // The flag therefore covers exactly one line and is cleared at the end of the next round.
        if (line == QLatin1String("# Not a target:")) {
            notATarget = true;
            continue;
        }
        // The names are collected apart from the targets because .PHONY may stand before or after
        // the rules it speaks of. They only decide the group later: a phony name without a rule of
        // its own is not listed.
        if (line.startsWith(QLatin1String(".PHONY:")))
            for (const QString& target : line.mid(7).split(' ', Qt::SkipEmptyParts))
                phony.insert(target);
        if (const auto match = rule.match(line); match.hasMatch() && !notATarget)
            for (const QString& target : match.captured(1).split(' ', Qt::SkipEmptyParts))
                if (target != QLatin1String("Makefile") && target != QLatin1String("makefile") && target != QLatin1String("GNUmakefile")
                    && !isIntermediate(target))
                    targets.insert(target);
        notATarget = false;
    }
    std::vector<std::string> groups[3];
    for (const QString& target : targets) {
        if (target == QLatin1String("all"))
            continue;
        // Phony is tested first, so a phony "docs/html" stays in the first group. With "all", a
        // phony "clean", "hello" and "out/x", the result is all, clean, hello, out/x. The names
        // come out of a set, so each group is already sorted.
        const int group = phony.contains(target) ? 0 : target.contains('.') || target.contains('/') ? 2 : 1;
        groups[group].push_back(target.toStdString());
    }
    std::vector<std::string> ordered;
    if (targets.contains(QStringLiteral("all")))
        ordered.push_back("all");
    for (auto& group : groups)
        ordered.insert(ordered.end(), group.begin(), group.end());
    return ordered;
}

// `offered`: the project's targets, as listed.
std::expected<CommandLine, QString> make(const QString& scheme, JobAction action, const std::vector<std::string>& offered)
{
    // After "--" make still takes NAME=VALUE as a variable: a target never holds "=".
    if (scheme.contains('='))
        return std::unexpected(QStringLiteral("This project has no scheme named ") + scheme + '.');
    switch (action) {
    case JobAction::build: return CommandLine{"make", {"--", scheme}};
    case JobAction::clean: return CommandLine{"make", {"clean"}};
    case JobAction::run:
        // Run and test do not use the chosen scheme but need a target of a fixed name, so the list
        // is asked first and a plain message takes the place of make's own error. For tests,
        // "test" goes before "check".
        return has(offered, "run") ? std::expected<CommandLine, QString>(CommandLine{"make", {"run"}})
                                   : std::unexpected(QStringLiteral("This Makefile has no run target."));
    case JobAction::test:
        for (const char* target : {"test", "check"})
            if (has(offered, target))
                return CommandLine{"make", {target}};
        return std::unexpected(QStringLiteral("This Makefile has no test or check target."));
    }
    return std::unexpected(QString());
}

// The builds, each followed by its programs as "BUILD:PROGRAM" (by name).
std::vector<std::string> withPrograms(const std::vector<std::string>& builds,
                                      const std::function<std::vector<std::pair<std::string, QString>>(const std::string&)>& programs)
{
    std::vector<std::string> list;
    for (const std::string& build : builds) {
        list.push_back(build);
        // The set sorts the names and drops duplicates: a Debug build with the programs "b", "a"
        // and "a" gives Debug, Debug:a, Debug:b. A name isProgramName refuses is left out, as
        // perform could not split it off again.
        std::set<std::string> names;
        for (const auto& [name, path] : programs(build))
            if (isProgramName(name))
                names.insert(name);
        for (const std::string& name : names)
            list.push_back(build + ":" + name);
    }
    return list;
}

} // namespace

std::optional<Kind> kindOf(const std::string& folder, const std::function<bool(std::string_view)>& has)
{
    // The order decides when a folder fits several kinds: CMakeLists.txt next to a Makefile is a
    // CMake project.
    if (has("CMakeLists.txt"))
        return Kind::cmake;
    if (has("meson.build"))
        return Kind::meson;
    if (has("Cargo.toml"))
        return Kind::cargo;
    if (has("go.mod"))
        return Kind::go;
    if (has("package.json")) {
        const auto manifest = readJson(QFile::decodeName(QByteArray::fromStdString(folder + "/package.json")));
        // A package.json without scripts offers nothing to run, so the search goes on and a
        // Makefile beside it can still decide the kind.
        if (manifest && manifest->is_object() && manifest->contains("scripts") && (*manifest)["scripts"].is_object())
            return Kind::npm;
    }
    if (has("Makefile") || has("makefile") || has("GNUmakefile"))
        return Kind::make;
    return std::nullopt;
}

std::optional<Kind> kindOf(const QString& folder)
{
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    // The names are listed once and then looked up, instead of asking the file system for each
    // candidate.
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    return kindOf(QFile::encodeName(folder).toStdString(),
                  [&names](std::string_view name) { return names.contains(QString::fromUtf8(name.data(), qsizetype(name.size()))); });
}

std::expected<QByteArray, std::string> readProjectFile(const QString& path)
{
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here before its type
    // could be checked. O_CLOEXEC keeps the descriptor out of the tools started meanwhile, and
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return std::unexpected(std::generic_category().message(errno));
    // Every way out after the open goes through this, so the descriptor is closed exactly once.
    // The error text is built as its argument, before close could change errno.
    const auto closed = [descriptor](std::expected<QByteArray, std::string> result) {
        ::close(descriptor);
        return result;
    };
    struct stat info {};
    // Asks about the open descriptor, not the path, so the file that is checked is the one that is
    // read even if the path is replaced in between.
    if (::fstat(descriptor, &info) != 0)
        return closed(std::unexpected(std::generic_category().message(errno)));
    if (!S_ISREG(info.st_mode))
        return closed(std::unexpected(std::string("not a regular file")));
    constexpr qint64 chunk = 64 * 1024;
    QByteArray bytes;
    for (;;) {
        const qsizetype size = bytes.size();
        // The buffer grows by a chunk before each read and is then cut to what arrived. A file of
        // 100 KiB read in full chunks takes reads of 64 KiB, 36 KiB and 0; only 0 means the end,
        // as a read may come back short earlier.
        bytes.resize(size + chunk);
        const ssize_t got = ::read(descriptor, bytes.data() + size, std::size_t(chunk));
        if (got < 0 && errno == EINTR) {
            bytes.resize(size);
            continue;
        }
        if (got < 0)
            return closed(std::unexpected(std::generic_category().message(errno)));
        bytes.resize(size + got);
        // The limit is checked on the bytes read, not on the size fstat gave, so it also holds for
        // a file that grows meanwhile. A file of exactly the limit is still accepted.
        if (bytes.size() > maxProjectFileBytes)
            return closed(std::unexpected(std::string("larger than 1 MiB")));
        if (got == 0)
            return closed(std::move(bytes));
    }
}

std::optional<QString> findTool(const QString& name)
{
    if (auto path = CommandRunner::findTool(name))
        return path;
    const QString home = Paths::home();
    // Usual install folders of Cargo, Go and per-user tools, tried in this order only when
    // CommandRunner finds nothing.
    for (const QString& folder : {home + "/.cargo/bin", home + "/go/bin", QStringLiteral("/usr/local/go/bin"), home + "/.local/bin"}) {
        const QFileInfo tool(folder + '/' + name);
        if (tool.isFile() && tool.isExecutable())
            return tool.filePath();
    }
    return std::nullopt;
}

QCoro::Task<std::expected<std::vector<std::string>, std::string>> schemes(Kind kind, QString folder, std::stop_token stop)
{
    std::vector<std::string> list;
    switch (kind) {
    // Each build, then the programs of that build once it is configured ("Debug:hello").
    case Kind::cmake: {
        const auto readSchemes = [folder] {
            const CMakePresets presets = cmakePresets(folder);
            // Debug and Release are offered only when there is no visible preset; otherwise the
            // presets are the whole list.
            std::vector<std::string> builds = presets.order.empty() ? std::vector<std::string>{"Debug", "Release"} : presets.order;
            return withPrograms(builds, [&](const std::string& build) {
                return cmakeExecutables(cmakeBuildFolder(presets, folder, QString::fromStdString(build)));
            });
        };
        list = co_await QtConcurrent::run(readSchemes);
        break;
    }
    case Kind::meson: {
        const auto readSchemes = [folder] {
            return withPrograms({"debug", "debugoptimized", "release"},
                                [&](const std::string& build) { return mesonExecutables(folder + "/builddir/" + QString::fromStdString(build)); });
        };
        list = co_await QtConcurrent::run(readSchemes);
        break;
    }
    case Kind::cargo: {
        // --no-deps limits the listing to the packages of the workspace, without those they depend
        // on.
        const QStringList arguments{"metadata", "--no-deps", "--format-version", "1"};
        const auto output = co_await runTool(QStringLiteral("cargo"), arguments, folder, stop);
        if (!output)
            co_return std::unexpected(output.error());
        const auto json = KivoWire::Json::parse(output->standardOutput.toUtf8());
        // Cargo's exit status is not looked at: when it fails, its output is not the expected
        // JSON, and its error text becomes the reason.
        if (!json || !json->is_object())
            co_return std::unexpected(output->standardError.trimmed().toStdString());
        for (const Json& package : json->value("packages", Json::array())) {
            if (!package.is_object())
                continue;
            const std::string name = text(package, "name");
            list.push_back(name);
            std::vector<std::string> binaries;
            for (const Json& target : package.value("targets", Json::array()))
                if (target.is_object() && target.value("kind", Json::array()) == Json::array({"bin"}))
                    binaries.push_back(text(target, "name"));
            // A single binary named like its package would only repeat the package's entry. "app"
            // with the binary "app" gives just app; with "app" and "tool" it gives app, app:app
            // and app:tool, and cargo() relies on that app:app entry to choose what to run.
            if (binaries.size() > 1 || (binaries.size() == 1 && binaries[0] != name))
                for (const std::string& binary : binaries)
                    list.push_back(name + ":" + binary);
        }
        break;
    }
    case Kind::go: {
        // The template prints the import path of main packages only, the ones that can be run; for
        // others it prints no name, and empty lines are dropped below.
        const QStringList arguments{"list", "-f", "{{if eq .Name \"main\"}}{{.ImportPath}}{{end}}", "./..."};
        const auto output = co_await runTool(QStringLiteral("go"), arguments, folder, stop);
        if (!output)
            co_return std::unexpected(output.error());
        if (output->status != 0)
            co_return std::unexpected(output->standardError.trimmed().toStdString());
        list.push_back("./...");
        for (const QString& package : output->standardOutput.split('\n', Qt::SkipEmptyParts))
            list.push_back(package.trimmed().toStdString());
        break;
    }
    case Kind::npm: {
        const auto readManifest = [folder] { return readProjectFile(folder + "/package.json"); };
        const auto bytes = co_await QtConcurrent::run(readManifest);
        if (!bytes)
            co_return std::unexpected("package.json: " + bytes.error());
        // In the manifest's order, as a person wrote them.
        const auto manifest = KivoWire::Json::Encoded::parse(bytes->toStdString(), nullptr, false);
        // The parser is called with exceptions turned off, so malformed text shows up as a
        // discarded value, which has to be tested before any member is read.
        if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("scripts") || !manifest["scripts"].is_object())
            co_return std::unexpected(std::string("package.json has no scripts"));
        for (const auto& [name, command] : manifest["scripts"].items())
            list.push_back(name);
        break;
    }
    case Kind::make: {
        // The status is not checked, because make -q exits with 1 merely when something is out of
        // date, and the database is complete even then.
        const auto output = co_await makeDatabase(folder, stop);
        if (!output)
            co_return std::unexpected(output.error());
        list = makeTargets(output->standardOutput);
        break;
    }
    }
    co_return list;
}

QCoro::Task<std::int32_t> perform(Kind kind, QString folder, QString scheme, JobAction action, StepRunner run, Say say,
                                  std::stop_token stop)
{
    // Listing anew checks the scheme against the project as it is now. A program such as
    // "Debug:hello" is on the list only once that build is configured, so before the first build
    // of Debug it is refused and "Debug" has to come first.
    const auto offered = co_await schemes(kind, folder, stop);
    // Tested before the listing's own result, so that a job stopped during the listing ends with
    // SIGTERM's number instead of being reported as a failed listing.
    if (stop.stop_requested())
        co_return SIGTERM;
    if (!offered) {
        say(QStringLiteral("Couldn't list schemes: ") + QString::fromStdString(offered.error()));
        co_return 1;
    }
    if (!has(*offered, scheme.toStdString())) {
        say(QStringLiteral("This project has no scheme named ") + scheme + '.');
        co_return 1;
    }
    // CMake and Meson return from the switch with their own steps; the other kinds replace this
    // starting value with their command or with the message saying why there is none.
    std::expected<CommandLine, QString> command = std::unexpected(QString());
    switch (kind) {
    case Kind::cmake: co_return co_await cmake(folder, scheme, action, run, say);
    case Kind::meson: co_return co_await meson(folder, scheme, action, run, say);
    case Kind::cargo: command = cargo(scheme, action, *offered); break;
    case Kind::go: command = go(scheme, action); break;
    case Kind::npm: command = npm(scheme, action); break;
    case Kind::make: command = make(scheme, action, *offered); break;
    }
    if (!command) {
        say(command.error());
        co_return 1;
    }
    co_return co_await run(command->tool, command->arguments, folder, folder);
}

} // namespace MacKivo::LinuxProjects
