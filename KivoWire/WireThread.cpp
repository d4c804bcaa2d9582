/*
 * Hands out one running thread shared by its current holders: a call starts it when nobody holds
 * it, and releasing the last handle stops it.
 */
#include "WireThread.h"

#include <QThread>

#include <mutex>

namespace KivoWire::WireThread {

std::shared_ptr<QThread> acquire()
{
    static std::mutex mutex;
    // Weak, so this variable does not keep the thread running.
    static std::weak_ptr<QThread> current;

    std::lock_guard lock(mutex);
    if (auto thread = current.lock())
        return thread;
    auto* thread = new QThread;
    thread->setObjectName(QString::fromLatin1(name));
    thread->start();
    std::shared_ptr<QThread> handle(thread, [](QThread* t) {
        t->quit();
        if (QThread::currentThread() == t) {
            // Cannot wait for ourselves: the thread's owner deletes it once it has finished.
            QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
            return;
        }
        // Deleting a QThread that still runs is fatal.
        t->wait();
        delete t;
    });
    current = handle;
    return handle;
}

} // namespace KivoWire::WireThread
