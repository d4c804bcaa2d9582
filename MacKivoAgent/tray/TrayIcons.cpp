/*
 * Picks the tray picture from two flags, whether a phone is connected and whether the panel is
 * dark, which together form one name shared by the theme lookup and the built-in files.
 */
#include "TrayIcons.h"

#include <QGuiApplication>
#include <QPalette>

namespace MacKivo::TrayIcons {

namespace {
// The sizes rendered into the program's resources (tray/CMakeLists.txt).
constexpr int builtInSizes[] = {16, 22, 24, 32, 48, 64};
} // namespace

QString themeName(bool connected, bool darkPanel)
{
    QString name = connected ? QStringLiteral("nimbrel-agent-phone-waves") : QStringLiteral("nimbrel-agent-phone");
    if (darkPanel)
        name += QStringLiteral("-light");
    return name;
}

QIcon builtIn(bool connected, bool darkPanel)
{
    QIcon icon;
    const QString name = themeName(connected, darkPanel);
    for (const int size : builtInSizes)
        icon.addFile(QStringLiteral(":/tray/%1/%2.png").arg(size).arg(name), QSize(size, size));
    return icon;
}

QIcon icon(bool connected, bool darkPanel)
{
    // The built-in picture is the fallback when the theme lacks the name: connected on a dark
    // panel asks for "nimbrel-agent-phone-waves-light".
    return QIcon::fromTheme(themeName(connected, darkPanel), builtIn(connected, darkPanel));
}

bool paletteIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

} // namespace MacKivo::TrayIcons
