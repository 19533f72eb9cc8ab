#pragma once

#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QTimer>

#include <type_traits>

// Runs the event loop until the future finishes; false after a generous limit, which
// only a hang reaches (the limit is not part of any assertion about timing).
template <class T> bool waitFor(const QFuture<T> &future, int limitMs = 20000)
{
    if (future.isFinished())
        return true;
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    return future.isFinished();
}

// The result of a future that must finish.
template <class T> T await(const QFuture<T> &future)
{
    if (!waitFor(future))
        qFatal("a future did not finish");
    if constexpr (!std::is_void_v<T>)
        return future.result();
}
