#include "MacKivoAgent/platform/LoginItem.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace MacKivo {

namespace {

// Quotes an argument for the Exec key of a desktop entry.
QString quotedForExec(const QString& argument)
{
    QString quoted = argument;
    for (const QChar special : {u'\\', u'"', u'`', u'$'})
        quoted.replace(special, QStringLiteral("\\") + special);
    quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return "\"" + quoted + "\"";
}

class AutostartLoginItem : public LoginItem {
public:
    explicit AutostartLoginItem(QString program) : m_program(std::move(program)) {}

    // On when the entry exists and does not say otherwise: a desktop switches an autostart entry off
    // by writing Hidden=true (or, on GNOME, X-GNOME-Autostart-enabled=false) into it.
    bool isEnabled() const override
    {
        QFile file(Paths::autostartFile());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        bool inEntry = false;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (line.startsWith('[')) {
                inEntry = line == "[Desktop Entry]";
                continue;
            }
            const qsizetype equals = line.indexOf('=');
            if (!inEntry || equals < 0)
                continue;
            const QByteArray key = line.left(equals).trimmed();
            const QByteArray value = line.mid(equals + 1).trimmed();
            if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
                return false;
        }
        return true;
    }

    std::expected<void, QString> setEnabled(bool enabled) override
    {
        const QString path = Paths::autostartFile();
        if (!enabled) {
            if (QFileInfo::exists(path) && !QFile::remove(path))
                return std::unexpected(QStringLiteral("Couldn't remove %1").arg(path));
            return {};
        }
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return std::unexpected(QStringLiteral("Couldn't create %1").arg(QFileInfo(path).absolutePath()));
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return std::unexpected(file.errorString());
        // The installed desktop entry, started by this very program.
        QStringList lines = QString::fromUtf8(desktopEntry).split('\n');
        for (QString& line : lines)
            if (line.startsWith(QLatin1String("Exec=")))
                line = "Exec=" + quotedForExec(m_program);
        file.write(lines.join('\n').toUtf8());
        if (!file.commit())
            return std::unexpected(file.errorString());
        return {};
    }

private:
    QString m_program;
};

} // namespace

std::unique_ptr<LoginItem> makeLoginItem(const QString& program) { return std::make_unique<AutostartLoginItem>(program); }

} // namespace MacKivo
