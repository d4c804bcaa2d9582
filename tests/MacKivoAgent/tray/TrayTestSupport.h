#pragma once
// Reading the tray's menu the way a person sees it, one line per item.

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QStringList>
#include <QWidget>

namespace TrayTest {

// "text …" (a line that is not a button), "header …", "button …", "check … on|off", "menu … [items]",
// "---"; a shortcut follows in parentheses. Hidden items are left out; texts are as the actions hold
// them (an ampersand doubled).
inline QStringList describe(const QMenu* menu)
{
    QStringList items;
    for (const QAction* action : menu->actions()) {
        if (!action->isVisible())
            continue;
        if (action->isSeparator()) {
            items << QStringLiteral("---");
            continue;
        }
        QString item;
        if (action->menu())
            item = "menu " + action->text() + " [" + describe(action->menu()).join(QStringLiteral(", ")) + "]";
        else if (action->isCheckable())
            item = "check " + action->text() + (action->isChecked() ? " on" : " off");
        else if (!action->isEnabled())
            item = (action->font().bold() ? "header " : "text ") + action->text();
        else
            item = "button " + action->text();
        if (!action->shortcut().isEmpty())
            item += " (" + action->shortcut().toString() + ")";
        items << item;
    }
    return items;
}

// The action with this text, also in submenus; nullptr when there is none.
inline QAction* findAction(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
        if (action->menu())
            if (QAction* found = findAction(action->menu(), text))
                return found;
    }
    return nullptr;
}

// Keeps a picture of a widget among the build's test artifacts.
inline QString saveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(QStringLiteral(NIMBREL_SCREENSHOTS));
    const QString path = QStringLiteral(NIMBREL_SCREENSHOTS "/") + name + QStringLiteral(".png");
    widget->grab().save(path);
    return path;
}

} // namespace TrayTest
