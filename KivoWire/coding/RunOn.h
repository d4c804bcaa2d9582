#pragma once

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>

#include <memory>
#include <type_traits>

namespace KivoWire {

// Runs `work` on the thread of `target` and gives its result back as a future. If the target is
// gone before the work runs, the future holds a default result: an awaiting task never finds it
// empty.
template <class Work>
auto runOn(QObject* target, Work work) -> QFuture<std::invoke_result_t<Work>>
{
    using Result = std::invoke_result_t<Work>;
    auto promise = std::shared_ptr<QPromise<Result>>(new QPromise<Result>, [](QPromise<Result>* p) {
        if (!p->future().isFinished()) {
            p->addResult(Result{});
            p->finish();
        }
        delete p;
    });
    auto future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(target, [promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}

} // namespace KivoWire
