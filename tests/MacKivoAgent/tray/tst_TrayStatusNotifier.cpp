// The tray icon as a StatusNotifierItem, the way KDE, GNOME's AppIndicator extension and waybar show
// it: the agent's tray (a Wayland client of a headless Sway) in waybar's tray, on a private session
// bus. The icon is seen in a screenshot of the bar (grim); its menu is read, and clicked, over D-Bus
// by another program (busctl), as a tray host reads it; the desktop's consent comes from the
// stand-in portal.
#include "MacKivoAgent/tray/TrayController.h"

#include "MacKivoAgent/platform/Paths.h"

#include "TrayTestSupport.h"
#include "support/HeadlessSway.h"
#include "support/ServiceHarness.h"
#include "support/StandInPortal.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

using namespace MacKivo;

namespace {

HeadlessSway* desktop = nullptr;

constexpr int barHeight = 32;
// The bar's colour: far from both the dark and the light marks of the icon.
const QColor barColour(0x3a, 0x7a, 0xd0);

// busctl on the session bus with these arguments, its JSON answer; nothing when it failed. The
// event loop runs meanwhile: the item asked may be this very process.
std::optional<QJsonValue> busctl(const QStringList& arguments)
{
    QProcess process;
    process.start("busctl", QStringList{"--user", "--json=short", "--"} + arguments);
    if (!process.waitForStarted(5000) || !QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000)) {
        process.kill();
        process.waitForFinished(2000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << "busctl" << arguments.join(' ') << "failed:" << process.readAllStandardError().trimmed();
        return std::nullopt;
    }
    const QByteArray output = process.readAllStandardOutput();
    // (A method that answers with nothing.)
    if (output.trimmed().isEmpty())
        return QJsonValue();
    const QJsonDocument answer = QJsonDocument::fromJson(output);
    if (!answer.isObject())
        return std::nullopt;
    return answer.object().value("data");
}

// A picture of the bar, once grim has written it.
QImage barPicture(const QString& file)
{
    QProcess grim;
    grim.setProcessEnvironment(desktop->clientEnvironment());
    grim.start("grim", {"-g", QStringLiteral("0,0 %1x%2").arg(QGuiApplication::primaryScreen()->geometry().width()).arg(barHeight), file});
    if (!grim.waitForStarted(5000) || !QTest::qWaitFor([&] { return grim.state() == QProcess::NotRunning; }, 20000))
        return {};
    return grim.exitCode() == 0 ? QImage(file).convertToFormat(QImage::Format_RGB32) : QImage();
}

// The colour of most of the icon's opaque pixels: its marks.
QColor markColour(const QIcon& icon)
{
    const QImage picture = icon.pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (qAlpha(picture.pixel(x, y)) == 255)
                ++counts[picture.pixel(x, y)];
    const auto most = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return most == counts.end() ? QColor() : QColor(most->first);
}

// Where a picture has pixels of this colour (within a little blending).
QRect pixelsOf(const QImage& picture, const QColor& colour)
{
    QRect found;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor pixel(picture.pixel(x, y));
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) + std::abs(pixel.blue() - colour.blue()) <= 24)
                found |= QRect(x, y, 1, 1);
        }
    return found;
}

// A dbusmenu layout's items the way TrayTest::describe() reads a QMenu: "---", "menu … […]",
// "check … on|off", "text …" (disabled), "button …"; a shortcut follows in parentheses as Qt's
// portable text ("Ctrl+Q").
QStringList describeLayout(const QJsonArray& children)
{
    QStringList items;
    for (const QJsonValue& child : children) {
        // Each child is a variant holding (ia{sv}av).
        const QJsonArray node = child.toObject().value("data").toArray();
        QVariantMap properties;
        const QJsonObject values = node.at(1).toObject();
        for (auto it = values.begin(); it != values.end(); ++it)
            properties.insert(it.key(), it.value().toObject().value("data").toVariant());
        if (properties.value("visible", true).toBool() == false)
            continue;
        if (properties.value("type").toString() == "separator") {
            items << "---";
            continue;
        }
        const QString label = properties.value("label").toString();
        QString item;
        if (properties.value("children-display").toString() == "submenu")
            item = "menu " + label + " [" + describeLayout(node.at(2).toArray()).join(", ") + "]";
        else if (properties.value("toggle-type").toString() == "checkmark")
            item = "check " + label + (properties.value("toggle-state").toInt() == 1 ? " on" : " off");
        else if (!properties.value("enabled", true).toBool())
            item = "text " + label;
        else
            item = "button " + label;
        // [["Control", "q"]]: one chord, its modifiers then its key.
        const QVariantList shortcut = properties.value("shortcut").toList();
        if (!shortcut.isEmpty()) {
            QStringList keys = shortcut.front().toStringList();
            for (QString& key : keys)
                key = key == "Control" ? "Ctrl" : key.toUpper();
            item += " (" + keys.join("+") + ")";
        }
        items << item;
    }
    return items;
}

// What a tray host reads of the tray's QMenu: headers are plain disabled lines (dbusmenu has no
// bold), and a label's first ampersand is its mnemonic, written as dbusmenu's underscore (each label
// here holds one doubled ampersand at most: "Tom && Jerry" is exported as "Tom _& Jerry").
QStringList exportedForm(QStringList items)
{
    for (QString& item : items) {
        if (item.startsWith("header "))
            item.replace(0, 6, "text");
        item.replace("&&", "_&");
    }
    return items;
}

} // namespace

class tst_TrayStatusNotifier : public QObject {
    Q_OBJECT

    PortalTest::StandInPortal portal;
    QTemporaryDir barFiles;
    QProcess waybar;
    QImage emptyBar;
    std::unique_ptr<ServiceTest::Harness> agent;
    std::unique_ptr<TrayController> tray;
    QString itemService;
    QString itemPath;
    QString menuPath;

    // The item's menu as its host reads it: GetLayout from the root, all levels, all properties.
    std::optional<QStringList> exportedMenu(int* id = nullptr, const QString& labelOfId = {})
    {
        const auto layout = busctl({"call", itemService, menuPath, "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"});
        if (!layout)
            return std::nullopt;
        const QJsonArray children = layout->toArray().at(1).toArray().at(2).toArray();
        if (id) {
            for (const QJsonValue& child : children) {
                const QJsonArray node = child.toObject().value("data").toArray();
                if (node.at(1).toObject().value("label").toObject().value("data").toString() == labelOfId)
                    *id = node.at(0).toInt();
            }
        }
        return describeLayout(children);
    }

private slots:
    void initTestCase()
    {
        // The portal is there before waybar: its toolkit asks the portal for settings, which must
        // not start the real one on this bus.
        QVERIFY(portal.isRegistered());
        QFile config(barFiles.filePath("config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("{\"layer\": \"top\", \"position\": \"top\", \"height\": %1, \"modules-right\": [\"tray\"], "
                                    "\"tray\": {\"icon-size\": 24, \"spacing\": 4}}").arg(barHeight).toUtf8());
        config.close();
        QFile style(barFiles.filePath("style.css"));
        QVERIFY(style.open(QIODevice::WriteOnly));
        style.write(QStringLiteral("* { border: none; } window#waybar { background: %1; }\n").arg(barColour.name()).toUtf8());
        style.close();

        QProcessEnvironment environment = desktop->clientEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("GDK_BACKEND", "wayland");
        waybar.setProcessEnvironment(environment);
        waybar.setProcessChannelMode(QProcess::MergedChannels);
        waybar.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        waybar.start("waybar", {"-c", config.fileName(), "-s", style.fileName()});
        QVERIFY(waybar.waitForStarted(10000));
        // The host is there once waybar's watcher says so; Qt looks for it when the icon is made.
        QTRY_VERIFY_WITH_TIMEOUT(busctl({"get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                         "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"})
                                     .value_or(QJsonValue(false)).toBool(), 30000);
        // The bar drawn, and no icon in it yet.
        QTRY_VERIFY_WITH_TIMEOUT(pixelsOf(emptyBar = barPicture(barFiles.filePath("empty.png")), barColour).width() > 100, 30000);

        agent = std::make_unique<ServiceTest::Harness>(std::vector<std::shared_ptr<Service>>{},
                                                      KivoWire::PairedDevice{QUuid::createUuid(), "Tom & Jerry", KivoWire::SecureTransport::makeKey(), KivoWire::Date::now()});
        tray = std::make_unique<TrayController>(*agent->model, [] {});

        // The item registers with the watcher: "service/path".
        QString registered;
        QTRY_VERIFY_WITH_TIMEOUT(!(registered = busctl({"get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                        "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"})
                                                    .value_or(QJsonValue(QJsonArray())).toArray().at(0).toString()).isEmpty(), 30000);
        const qsizetype slash = registered.indexOf('/');
        itemService = registered.left(slash);
        itemPath = slash < 0 ? QStringLiteral("/StatusNotifierItem") : registered.mid(slash);
        // (This process's item, on a bus connection of Qt's own.)
        QVERIFY2(QDBusConnection::sessionBus().interface()->servicePid(itemService).value() == uint(QCoreApplication::applicationPid()),
                 qPrintable(registered));
        const auto menu = busctl({"get-property", itemService, itemPath, "org.kde.StatusNotifierItem", "Menu"});
        QVERIFY(menu);
        menuPath = menu->toString();
        QVERIFY(!menuPath.isEmpty());
    }

    void cleanupTestCase()
    {
        tray.reset();
        agent.reset();
        waybar.terminate();
        waybar.waitForFinished(5000);
    }

    // Waybar draws the icon at the bar's right end: pixels of the icon's marks that the empty bar
    // did not have.
    void iconInTheBar()
    {
        const QColor marks = markColour(tray->trayIcon()->icon());
        QVERIFY(marks.isValid());
        QVERIFY2(pixelsOf(emptyBar, marks).isEmpty(), qPrintable(marks.name()));
        QImage bar;
        QRect icon;
        QTRY_VERIFY_WITH_TIMEOUT(!(icon = pixelsOf(bar = barPicture(barFiles.filePath("bar.png")), marks)).isEmpty(), 30000);
        QDir().mkpath(QStringLiteral(NIMBREL_SCREENSHOTS));
        bar.save(NIMBREL_SCREENSHOTS "/tray-waybar.png");
        const QString where = QStringLiteral("%1,%2 %3x%4 in %5x%6, marks %7").arg(icon.x()).arg(icon.y()).arg(icon.width())
                                  .arg(icon.height()).arg(bar.width()).arg(bar.height()).arg(marks.name());
        // A phone's outline: taller than wide, within 24 pixels, at the right end of the bar.
        QVERIFY2(icon.height() >= 12 && icon.height() <= 24 && icon.width() >= 4 && icon.width() < icon.height(), qPrintable(where));
        QVERIFY2(icon.right() >= bar.width() - 40, qPrintable(where));
    }

    // The exported menu is the tray's menu, item for item, enabled and checked as it is, and
    // follows it when the model changes.
    void menuOverDBus()
    {
        std::optional<QStringList> exported = exportedMenu();
        QVERIFY(exported);
        QCOMPARE(*exported, exportedForm(TrayTest::describe(tray->menu().menu())));
        for (const char* item : {"menu Tom _& Jerry [button Forget Tom _& Jerry]", "text Screen sharing not allowed yet",
                                 "button Allow Screen Sharing\u2026", "check Open at Login off", "button Quit Nimbrel Agent (Ctrl+Q)"})
            QVERIFY2(exported->contains(item), qPrintable(item + QStringLiteral(" in ") + exported->join(" | ")));

        QVERIFY(agent->connect());
        QVERIFY(agent->model->setOpenAtLogin(true).has_value());
        QTRY_VERIFY_WITH_TIMEOUT((exported = exportedMenu()) && exported->contains("check Open at Login on")
                                     && exported->contains("menu Tom _& Jerry \u2014 connected [button Forget Tom _& Jerry]"), 20000);
        QCOMPARE(*exported, exportedForm(TrayTest::describe(tray->menu().menu())));
    }

    // Clicked in the host, "Allow Screen Sharing…" opens the desktop's dialog once; allowed there,
    // the session closes at once, the portal's token is kept and the menu says so.
    void askAgainFromTheHost()
    {
        int id = -1;
        QVERIFY(exportedMenu(&id, "Allow Screen Sharing\u2026"));
        QVERIFY(id > 0);
        QVERIFY(busctl({"call", itemService, menuPath, "com.canonical.dbusmenu", "Event", "isvu", QString::number(id), "clicked", "s", "", "0"}));
        std::optional<QStringList> exported;
        QTRY_VERIFY_WITH_TIMEOUT((exported = exportedMenu()) && exported->contains("text Screen sharing allowed"), 20000);
        QVERIFY2(!exported->contains("button Allow Screen Sharing\u2026"), qPrintable(exported->join(" | ")));
        QCOMPARE(portal.dialogs, 1);
        QCOMPARE(portal.sessions.size(), 1);
        QTRY_COMPARE(portal.closedSessions, portal.sessions);
        const QSettings settings(Paths::settingsFile(), QSettings::IniFormat);
        QVERIFY(!settings.value("screenRestoreToken").toString().isEmpty());
    }
};

int main(int argc, char** argv)
{
    // A Wayland desktop of its own on the private session bus (tests/with-dbus.sh).
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "no private session bus\n");
        return 1;
    }
    HeadlessSway::Options options;
    options.output = QStringLiteral("1024x600");
    HeadlessSway sway(options);
    if (!sway.ready()) {
        std::fprintf(stderr, "no headless Sway: %s\n", qPrintable(sway.output()));
        return 1;
    }
    desktop = &sway;
    qputenv("QT_QPA_PLATFORM", "wayland");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    tst_TrayStatusNotifier test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_TrayStatusNotifier.moc"
