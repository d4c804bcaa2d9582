#include "MacKivoAgent/platform/ScreenLock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

namespace MacKivo {

namespace {

constexpr const char* logindService = "org.freedesktop.login1";

// Listens on both buses; one object so that a single disconnect undoes everything.
class DBusScreenLock final : public ScreenLockMonitor {
    Q_OBJECT
public:
    DBusScreenLock()
    {
        QDBusConnection session = QDBusConnection::sessionBus();
        if (session.isConnected()) {
            for (const char* interface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"})
                session.connect(QString(), QString(), QString::fromLatin1(interface), QStringLiteral("ActiveChanged"),
                                this, SLOT(activeChanged(bool)));
        }
        QDBusConnection system = QDBusConnection::systemBus();
        if (system.isConnected()) {
            const QString path = sessionPath(system);
            // Naming the service makes the bus deliver only what logind itself sends: anyone on the
            // system bus may emit a signal that claims to be Lock.
            if (!path.isEmpty()) {
                system.connect(QString::fromLatin1(logindService), path, QStringLiteral("org.freedesktop.login1.Session"),
                               QStringLiteral("Lock"), this, SLOT(lock()));
                system.connect(QString::fromLatin1(logindService), path, QStringLiteral("org.freedesktop.login1.Session"),
                               QStringLiteral("Unlock"), this, SLOT(unlock()));
            }
        }
    }

private slots:
    void activeChanged(bool active) { emit lockedChanged(active); }
    void lock() { emit lockedChanged(true); }
    void unlock() { emit lockedChanged(false); }

private:
    // This process's logind session: the one named by XDG_SESSION_ID, else logind's "auto" (the
    // caller's session, or the user's graphical one for a process started outside any session).
    static QString sessionPath(QDBusConnection& bus)
    {
        // One call, no introspection: this runs while the agent starts.
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(logindService), QStringLiteral("/org/freedesktop/login1"),
                                                           QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSession"));
        call << qEnvironmentVariable("XDG_SESSION_ID", QStringLiteral("auto"));
        const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, 2000);
        return reply.isValid() ? reply.value().path() : QString();
    }
};

} // namespace

std::unique_ptr<ScreenLockMonitor> ScreenLockMonitor::system() { return std::make_unique<DBusScreenLock>(); }

} // namespace MacKivo

#include "DBusScreenLock.moc"
