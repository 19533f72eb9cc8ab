// Continuations that belong to a main-thread object: they run on the main thread while it
// lives; once it has gone (a screen closed with its reads under way, the program ending
// with a request in flight) they do not run and the chain ends cancelled instead of
// waiting forever or reaching a dead object.
#include "Support/Async.h"

#include <QPromise>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// A reply that a network thread delivers later, as SecureSession's do.
struct LateReply {
    std::shared_ptr<QPromise<int>> promise = std::make_shared<QPromise<int>>();
    QFuture<int> future() { promise->start(); return promise->future(); }
    void deliver(int value)
    {
        std::unique_ptr<QThread> t(QThread::create([p = promise, value] {
            p->addResult(value);
            p->finish();
        }));
        t->start();
        t->wait();
    }
};

} // namespace

class AsyncTest : public QObject {
    Q_OBJECT

private slots:
    void runsOnTheMainThreadWhileTheObjectLives()
    {
        QObject owner;
        LateReply reply;
        QThread *ranOn = nullptr;
        QFuture<QString> text = Async::then(&owner, reply.future(), [&ranOn](int n) {
            ranOn = QThread::currentThread();
            return QString::number(n);
        });
        reply.deliver(7);
        QTRY_VERIFY(text.isFinished());
        QCOMPARE(ranOn, QThread::currentThread());
        QVERIFY(!text.isCanceled());
        QCOMPARE(text.result(), QStringLiteral("7"));
    }

    // What the continuation returns as a future is waited for; a void one chains on.
    void chainsFlattenFutures()
    {
        QObject owner;
        LateReply first, second;
        QFuture<int> secondFuture = second.future();
        QFuture<int> doubled = Async::then(&owner, first.future(), [secondFuture](int) { return secondFuture; });
        bool after = false;
        QFuture<void> done = Async::then(&owner, doubled, [&after](int n) { after = n == 9; });
        first.deliver(1);
        QTest::qWait(20);
        QVERIFY(!done.isFinished());
        second.deliver(9);
        QTRY_VERIFY(done.isFinished());
        QVERIFY(after);
        QVERIFY(!done.isCanceled());
    }

    void objectGoneBeforeTheReply_data()
    {
        QTest::addColumn<bool>("guardedHandler");
        QTest::newRow("then") << false;
        QTest::newRow("then, onCanceled") << true;
    }

    void objectGoneBeforeTheReply()
    {
        QFETCH(bool, guardedHandler);
        auto owner = std::make_unique<QObject>();
        LateReply reply;
        bool called = false, cancelSeen = false, downstream = false;
        QFuture<void> chain = Async::then(owner.get(), reply.future(), [&called](int) { called = true; });
        if (guardedHandler)
            chain = Async::onCanceled(owner.get(), chain, [&cancelSeen] { cancelSeen = true; });
        QFuture<void> after = chain.then([&downstream] { downstream = true; });
        owner.reset();
        reply.deliver(3);
        QTRY_VERIFY(chain.isFinished());
        QTRY_VERIFY(after.isFinished());
        QVERIFY(!called);
        QVERIFY(!cancelSeen); // the handler belonged to the object too
        QVERIFY(!downstream);
        QVERIFY(after.isCanceled());
    }

    void cancelledWhileTheObjectLives()
    {
        QObject owner;
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        bool cancelSeen = false;
        QFuture<void> chain = Async::onCanceled(&owner, Async::then(&owner, promise->future(), [] {}),
                                                [&cancelSeen] { cancelSeen = true; });
        promise->future().cancel();
        promise->finish();
        QTRY_VERIFY(chain.isFinished());
        QVERIFY(cancelSeen);
    }
};

QTEST_MAIN(AsyncTest)
#include "tst_async.moc"
