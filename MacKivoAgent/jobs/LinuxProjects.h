#pragma once

#include "KivoWire/jobs/JobMessage.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <array>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Projects of the Linux build systems, in the jobs' own words: a project is a folder, a scheme is
// what a person picks to build in it (a CMake configure preset or build type, or one program of it;
// a Cargo package or binary, a Go main package, an npm script, a Make target, a Meson build type or
// one program of it), and the one destination is "platform=Linux".
namespace MacKivo::LinuxProjects {

enum class Kind { cmake, meson, cargo, go, npm, make };

inline constexpr std::string_view destination = "platform=Linux";

// Folders these tools build into or fetch into, never searched for projects (besides the stopping
// fragments every search has).
inline constexpr std::array<std::string_view, 3> stoppingFragments{"/target/", "/vendor/", "/builddir/"};
inline constexpr std::string_view stoppingPrefix = "cmake-build-"; // CLion's and our CMake build folders

// The kind of project in `folder`, where `has` tells whether it holds an entry of that name: the
// first of CMakeLists.txt, meson.build, Cargo.toml, go.mod, package.json (with a "scripts" member),
// Makefile / makefile / GNUmakefile.
std::optional<Kind> kindOf(const std::string& folder, const std::function<bool(std::string_view)>& has);
// The same for a folder on disk; nothing for a path that is not a folder. Reads the disk: any thread
// but the main one.
std::optional<Kind> kindOf(const QString& folder);

// The most a project file (a manifest, a preset file, a reply of CMake's file API) may hold: far
// above any real one.
inline constexpr qint64 maxProjectFileBytes = 1024 * 1024;

// The bytes of a file of a project, or why not: every project file is read here. It is opened
// without waiting (a FIFO or a device named like a manifest never holds the reader up) and read only
// when it is a regular file of at most maxProjectFileBytes. Any thread; it reads the disk, so never
// on the main thread.
std::expected<QByteArray, std::string> readProjectFile(const QString& path);

// A build tool by name: the agent's tool folders first, then where a person's own toolchains live
// (~/.cargo/bin, ~/go/bin, /usr/local/go/bin, ~/.local/bin).
std::optional<QString> findTool(const QString& name);

// The schemes of the project in `folder`, or why there are none: a CMake or Meson build is followed
// by its programs once it is configured ("Debug:hello"), which a job builds or runs alone. Reads the
// project's files off the main thread; the tools it asks read in English.
QCoro::Task<std::expected<std::vector<std::string>, std::string>> schemes(Kind kind, QString folder, std::stop_token stop = {});

// Runs one step of a job: `tool` is a name to look up or an absolute path; `diagnostics` is the
// folder the tool's relative paths start from. Gives the exit status as JobService::stream does.
using StepRunner = std::function<QCoro::Task<std::int32_t>(QString tool, QStringList arguments, QString folder, QString diagnostics)>;
// Adds a line to the job's output.
using Say = std::function<void(const QString& line)>;

// The job `action` on `scheme` of the project in `folder`, step by step until one fails: its status.
// A scheme is one of the names the project offers (schemes()); any other is refused (said, status 1)
// before a tool runs, and none ever reaches a tool where it could be read as an option or joined into
// a path that leaves the project. Once `stop` is requested, the listing under way ends and the
// status is SIGTERM's number (the steps themselves are ended by `run`'s owner).
QCoro::Task<std::int32_t> perform(Kind kind, QString folder, QString scheme, KivoWire::JobAction action, StepRunner run, Say say,
                                  std::stop_token stop = {});

} // namespace MacKivo::LinuxProjects
