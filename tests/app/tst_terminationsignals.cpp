// SIGTERM, SIGINT and SIGHUP reach the main thread as a signal instead of ending the
// process, so the application can stop its tunnels first.
#include "Support/TerminationSignals.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

class TerminationSignalsTest : public QObject {
    Q_OBJECT

private slots:
    void eachSignalArrives_data()
    {
        QTest::addColumn<int>("number");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void eachSignalArrives()
    {
        QFETCH(int, number);
        TerminationSignals signals_;
        QSignalSpy received(&signals_, &TerminationSignals::received);
        ::raise(number); // without the handler this would end the test
        QVERIFY(received.wait(5000));
        QCOMPARE(received.takeFirst().at(0).toInt(), number);
    }
};

QTEST_MAIN(TerminationSignalsTest)
#include "tst_terminationsignals.moc"
