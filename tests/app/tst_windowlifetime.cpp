// A window that is hidden goes away with the next turn of the event loop, and one deleted
// while it still shows goes cleanly: ~QWindow hides it once the QQuickWindow around it is
// gone, so the slot must not reach it as one (the sanitizer pass catches such a cast).
#include "Support/WindowLifetime.h"

#include <QPointer>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

class WindowLifetimeTest : public QObject {
    Q_OBJECT

    static QQuickWindow *shownWindow()
    {
        auto *window = new QQuickWindow;
        window->resize(200, 100);
        deleteWhenHidden(window);
        window->show();
        return window;
    }

private slots:
    void hiddenWindowGoesLater_data()
    {
        QTest::addColumn<bool>("byClose");
        QTest::newRow("hide") << false;
        QTest::newRow("close") << true;
    }

    void hiddenWindowGoesLater()
    {
        QFETCH(bool, byClose);
        QPointer<QQuickWindow> window = shownWindow();
        QVERIFY(window->isVisible());
        QSignalSpy destroyed(window.data(), &QObject::destroyed);
        // From the event loop, as a click on the close button or the code would do it.
        QMetaObject::invokeMethod(
            window.data(),
            [window = window.data(), byClose] {
                if (byClose)
                    window->close();
                else
                    window->hide();
            },
            Qt::QueuedConnection);
        QVERIFY(destroyed.wait(5000));
        QVERIFY(!window);
    }

    void windowStaysWhileShown()
    {
        QPointer<QQuickWindow> window = shownWindow();
        window->setTitle(QStringLiteral("still here"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(50);
        QVERIFY(window);
        delete window.data();
    }

    void deletedWhileShown()
    {
        QPointer<QQuickWindow> window = shownWindow();
        QSignalSpy hidden(window.data(), &QWindow::visibleChanged);
        delete window.data();
        QVERIFY(!window);
        // The destructor's own hiding reached the slot, and the delete it asked for went
        // with the window: nothing is left to run.
        QCOMPARE(hidden.count(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(WindowLifetimeTest)
#include "tst_windowlifetime.moc"
