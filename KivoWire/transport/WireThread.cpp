#include "KivoWire/transport/WireThread.h"

#include "KivoWire/transport/Wakefulness.h"

#include <QCoreApplication>
#include <QThread>

#include <openssl/crypto.h>

#include <mutex>

namespace KivoWire::WireThread {

namespace {

// Runs the event loop (awake for a while after work), then lets go of what the thread still holds
// before the thread ends: the objects waiting to be deleted (their sockets) and the TLS library's
// per-thread state. Left to the thread's own exit, that state is freed only after wait() has
// returned, so a process that ends right after stopping the thread would still be freeing it.
class NetworkThread : public QThread {
protected:
    void run() override
    {
        {
            Wakefulness awake(awakeAfterWork);
            exec();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        OPENSSL_thread_stop();
    }
};

} // namespace

std::shared_ptr<QThread> acquire()
{
    static std::mutex mutex;
    static std::weak_ptr<QThread> current;

    std::lock_guard lock(mutex);
    if (auto thread = current.lock())
        return thread;
    QThread* thread = new NetworkThread;
    thread->setObjectName(QString::fromLatin1(name));
    thread->start();
    std::shared_ptr<QThread> handle(thread, [](QThread* t) {
        t->quit();
        if (QThread::currentThread() == t) {
            // Cannot wait for ourselves: the thread's owner deletes it once it has finished.
            QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
            return;
        }
        t->wait();
        delete t;
    });
    current = handle;
    return handle;
}

} // namespace KivoWire::WireThread
