#include "MacKivoAgent/platform/LoginItem.h"
#include "MacKivoAgent/platform/Paths.h"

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

    bool isEnabled() const override { return QFileInfo::exists(Paths::autostartFile()); }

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
        const QString entry = QStringLiteral("[Desktop Entry]\n"
                                             "Type=Application\n"
                                             "Name=Nimbrel Agent\n"
                                             "Comment=Lets your paired phone reach this computer\n"
                                             "Exec=%1\n"
                                             "Terminal=false\n"
                                             "X-GNOME-Autostart-enabled=true\n")
                                  .arg(quotedForExec(m_program));
        file.write(entry.toUtf8());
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
