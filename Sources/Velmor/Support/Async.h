#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QThread>

#include <memory>
#include <type_traits>
#include <utility>

// Continuations that belong to an object of the main thread (a model, the session, the
// store) and may outlive it: a reply can arrive after the screen that asked for it has
// gone, and at the end of the program the network session drops what is still under way.
// QFuture::then(context, f) requires its context to be alive when the future ends (Qt
// asserts it, and without the check the next future in the chain never ends), so these run
// on the application object, which outlives every request, and call f only while the
// object lives; when it has gone, the returned future is cancelled and what follows it
// does not run.
namespace Async {

template <class T> struct Flat {
    using type = T;
};
template <class T> struct Flat<QFuture<T>> {
    using type = T;
};

template <class T> QFuture<T> cancelled()
{
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    future.cancel();
    promise.finish();
    return future;
}

// f(result) (or f() for a QFuture<void>) on the main thread once `future` has ended, while
// `context` lives. A QFuture that f returns is waited for: the result is its value.
template <class T, class F> auto then(QObject *context, QFuture<T> future, F &&f)
{
    Q_ASSERT(context && context->thread() == QCoreApplication::instance()->thread());
    using R = std::conditional_t<std::is_void_v<T>, std::invoke_result<F>, std::invoke_result<F, T>>;
    using Result = typename R::type;
    using Value = typename Flat<Result>::type;

    auto call = [alive = QPointer<QObject>(context), f = std::forward<F>(f)](auto &&...value) mutable -> QFuture<Value> {
        if (!alive)
            return cancelled<Value>();
        if constexpr (!std::is_same_v<Result, Value>)
            return f(std::forward<decltype(value)>(value)...);
        else if constexpr (std::is_void_v<Value>) {
            f(std::forward<decltype(value)>(value)...);
            return QtFuture::makeReadyFuture();
        } else {
            return QtFuture::makeReadyFuture(f(std::forward<decltype(value)>(value)...));
        }
    };
    QObject *app = QCoreApplication::instance();
    if constexpr (std::is_void_v<T>)
        return future.then(app, [call = std::move(call)]() mutable { return call(); }).unwrap();
    else
        return future.then(app, [call = std::move(call)](T value) mutable { return call(std::move(value)); }).unwrap();
}

// g() on the main thread when `future` is cancelled, while `context` lives; what follows
// then runs as after any handled cancellation. Once `context` has gone the chain stays
// cancelled.
template <class G> QFuture<void> onCanceled(QObject *context, QFuture<void> future, G &&g)
{
    auto gone = std::make_shared<bool>(false);
    return future
        .onCanceled(QCoreApplication::instance(),
                    [alive = QPointer<QObject>(context), g = std::forward<G>(g), gone]() mutable {
                        if (alive)
                            g();
                        else
                            *gone = true;
                    })
        .then([gone] { return *gone ? cancelled<void>() : QtFuture::makeReadyFuture(); })
        .unwrap();
}

} // namespace Async
