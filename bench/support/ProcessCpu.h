#pragma once
// Other processes' CPU time, read from /proc: display servers and compositors the benchmarks start
// and measure beside their own work.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <unistd.h>

namespace BenchRun {

// The fields of /proc/<pid>/stat after the command name (the state first); empty when it is gone.
inline QList<QByteArray> processStat(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ');
}

// User + system seconds of another process.
inline double processCpuSeconds(qint64 pid)
{
    const QList<QByteArray> fields = processStat(pid);
    // After the name: state is field 3; utime and stime are 14 and 15.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// A child of this process by its command name ("Xvfb", "mutter"); 0 when there is none.
inline qint64 childProcess(const QByteArray& name)
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        if (line.contains('(' + name + ')') && line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == ::getpid())
            return pid;
    }
    return 0;
}

} // namespace BenchRun
