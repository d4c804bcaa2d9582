// Writes the manual pages and the bash completions of nimbrel-agent and nimbrel-phone from their
// command-line tables: nimbrel-docs FOLDER.
#include "CommandLine/CommandLine.h"
#include "KivoPhone/PhoneCommand.h"
#include "MacKivoAgent/Version.h"
#include "MacKivoAgent/cli/Commands.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

// The text goes out as UTF-8. A failed open or write is reported with its path and returned as
// false, so that main can go on to the next file.
bool write(const QString& path, const QString& text)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0)
        return true;
    std::fprintf(stderr, "nimbrel-docs: %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: nimbrel-docs FOLDER\n", stderr);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // QFile doesn't create folders; mkpath makes FOLDER itself too, on the way to completions.
    QDir().mkpath(folder + "/completions");
    const QString version = QString::fromLatin1(MacKivo::version);
    bool ok = true;
    for (const CommandLine::Program* program : {&MacKivo::Cli::commandLine(), &KivoPhone::PhoneCommand::commandLine()}) {
        // write() stands left of the && so that it runs even after an earlier failure; one false
        // still sticks in ok and ends in exit status 1.
        ok = write(folder + "/" + program->name + ".1", CommandLine::manPage(*program, version)) && ok;
        ok = write(folder + "/completions/" + program->name, CommandLine::bashCompletion(*program)) && ok;
    }
    return ok ? 0 : 1;
}
