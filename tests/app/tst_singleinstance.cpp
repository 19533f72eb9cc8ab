// The single-instance rule: a running instance answers an activation request; a later
// start finds out whether it did.
#include "Services/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QRandomGenerator>
#include <QThread>

#include <unistd.h>

#include <atomic>

namespace {

// activateRunning() blocks, so the instance under test answers from its own thread.
class InstanceThread : public QThread {
public:
    explicit InstanceThread(QString name) : m_name(std::move(name)) {}
    std::atomic<int> activations = 0;
    std::atomic<bool> listening = false;

protected:
    void run() override
    {
        SingleInstance instance(m_name);
        QObject::connect(&instance, &SingleInstance::activationRequested, [this] { ++activations; });
        listening = instance.listen();
        exec();
    }

private:
    QString m_name;
};

QString uniqueName()
{
    return QStringLiteral("velmor-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(QRandomGenerator::global()->generate());
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void nameIsPerUser()
    {
        const QString name = SingleInstance::serverName(QStringLiteral("dev.velmor.Velmor"));
        QVERIFY(name.startsWith(QStringLiteral("dev.velmor.Velmor-")));
        QVERIFY(name.endsWith(QString::number(::getuid())));
        QVERIFY(!name.contains(u'/'));
    }

    void runningInstanceAcceptsActivation()
    {
        const QString name = uniqueName();
        InstanceThread running(name);
        running.start();
        QVERIFY(QTest::qWaitFor([&] { return running.listening.load(); }, 5000));

        QVERIFY(SingleInstance::activateRunning(name));
        QVERIFY(SingleInstance::activateRunning(name));
        QCOMPARE(running.activations.load(), 2);
        running.quit();
        running.wait();
    }

    void nobodyListening()
    {
        QVERIFY(!SingleInstance::activateRunning(uniqueName(), 1000));
    }

    void silentHolderIsNotAnActivation()
    {
        // Something holds the name but never answers: the later start goes on.
        const QString name = uniqueName();
        QLocalServer silent;
        QVERIFY(silent.listen(name));
        QVERIFY(!SingleInstance::activateRunning(name, 500));
    }

    void staleSocketIsReplaced()
    {
        const QString name = uniqueName();
        {
            // A server that goes away without removing its socket file, as after a crash.
            QLocalServer crashed;
            crashed.setSocketOptions(QLocalServer::UserAccessOption);
            QVERIFY(crashed.listen(name));
            const QString path = crashed.fullServerName();
            crashed.close();
            QFile stale(path);
            QVERIFY(stale.open(QIODevice::WriteOnly)); // the file left behind
        }
        SingleInstance instance(name);
        QVERIFY(instance.listen());
        QSignalSpy activations(&instance, &SingleInstance::activationRequested);
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(2000));
        client.write("activate\n");
        QVERIFY(QTest::qWaitFor([&] { return activations.count() == 1; }, 5000));
    }
};

QTEST_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"
