// The tunnel manager with the real rivirivevi against the dev stack (test portal and test
// conduit on loopback, started by scripts/devstack): port and folder tunnels go online,
// report a visitor's request, and stop by deregistering rather than being killed.
#include "FreshConfig.h"
#include "ScriptedChildRun.h"
#include "ViewModels/TunnelManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <future>

namespace {

struct HttpReply {
    int status = 0;
    QByteArray body;
};

// One plain HTTP/1.1 GET with the given Host header, on a socket of its own (blocking,
// so it runs off the main thread while the main thread serves the local service).
HttpReply get(const QString &addr, const QString &host, const QString &path)
{
    const QStringList hp = addr.split(u':');
    QTcpSocket s;
    s.connectToHost(hp.value(0), quint16(hp.value(1).toUInt()));
    if (!s.waitForConnected(10000))
        return {};
    s.write("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nConnection: close\r\n\r\n");
    QByteArray all;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(15000))
        all += s.readAll();
    all += s.readAll();
    const qsizetype headEnd = all.indexOf("\r\n\r\n");
    const QList<QByteArray> statusLine = all.left(all.indexOf("\r\n")).split(' ');
    return {statusLine.value(1).toInt(), headEnd < 0 ? QByteArray() : all.mid(headEnd + 4)};
}

// Runs get() away from the main thread and keeps the event loop turning meanwhile.
HttpReply visit(const QString &addr, const QString &host, const QString &path)
{
    auto reply = std::async(std::launch::async, get, addr, host, path);
    QTest::qWaitFor([&] { return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 30000);
    return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ? reply.get() : HttpReply{};
}

} // namespace

class TunnelEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_envFile;
    QMap<QString, QString> m_stack;
    QTcpServer m_service; // the local HTTP server that a port tunnel shares

    bool deregistered(const QString &hostname)
    {
        const HttpReply r = visit(m_stack["DEVSTACK_CONTROL_ADDR"], m_stack["DEVSTACK_CONTROL_ADDR"], "/state");
        for (const QJsonValue &d : QJsonDocument::fromJson(r.body).object().value("deletes").toArray())
            if (d.toObject().value("hostname").toString() == hostname)
                return true;
        return false;
    }

    // Starts the tunnel, waits for it online, sends one visitor request through the
    // conduit and stops it; the conduit must then see the hostname released.
    void runThrough(TunnelManager &m, const TunnelConfig &t, const AppConfig &config, const QString &path)
    {
        m.addTunnel(t);
        TunnelProcess *p = m.process(t.id);
        m.start(t, config, m_stack["DEVSTACK_API_KEY"]);
        QCOMPARE(p->status(), TunnelStatus::connecting());
        QVERIFY2(QTest::qWaitFor([&] { return p->status().kind() == TunnelStatus::Kind::online; }, 30000),
                 qPrintable(logTexts(p->log()).join('\n')));
        const QString hostname = p->status().hostname();
        QVERIFY(hostname.endsWith(".tunnel.test"));
        QCOMPARE(p->status().url(), "https://" + hostname);
        QVERIFY(p->status().forwardTo().startsWith("localhost:"));
        QVERIFY(logTexts(p->log()).contains(QStringLiteral(u"Connected — https://") + hostname + QStringLiteral(u" → ") +
                                            p->status().forwardTo()));

        const HttpReply reply = visit(m_stack["DEVSTACK_VISITOR_ADDR"], hostname, path);
        QCOMPARE(reply.status, 200);
        QVERIFY(QTest::qWaitFor([&] { return !p->recentRequests().isEmpty(); }, 10000));
        const TunnelRequestLogEntry r = p->recentRequests().first();
        QCOMPARE(r.method, "GET");
        QCOMPARE(r.path, path);
        QCOMPARE(r.status, 200);

        m.stopAll();
        QCOMPARE(p->status(), TunnelStatus::stopped());
        QCOMPARE(p->log().first().message, QStringLiteral(u"Stopping tunnel…"));
        // The child releases its hostname and exits on its own with status 0.
        QVERIFY(QTest::qWaitFor([&] { return deregistered(hostname); }, 20000));
        QVERIFY(QTest::qWaitFor([&] { return p->log().first().message == "rivirivevi exited"; }, 20000));
        QCOMPARE(p->status(), TunnelStatus::stopped());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_envFile = m_dir.filePath("stack.env");
        QProcess devstack;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TEST_PORTAL", TEST_PORTAL_BIN);
        env.insert("TEST_CONDUIT", TEST_CONDUIT_BIN);
        devstack.setProcessEnvironment(env);
        devstack.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        devstack.start(QStringLiteral(DEVSTACK_SCRIPT), {"start", m_envFile});
        QVERIFY(devstack.waitForFinished(120000));
        QCOMPARE(devstack.exitCode(), 0);
        QFile f(m_envFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        for (const QByteArray &line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                m_stack.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }

        // The child trusts both peers' authorities, and reads no configuration of the user.
        QFile bundle(m_dir.filePath("ca.pem"));
        QVERIFY(bundle.open(QIODevice::WriteOnly));
        for (const QString &key : {"DEVSTACK_PORTAL_CA", "DEVSTACK_CONDUIT_CA"}) {
            QFile ca(m_stack[key]);
            QVERIFY(ca.open(QIODevice::ReadOnly));
            bundle.write(ca.readAll());
        }
        bundle.close();
        qputenv("SSL_CERT_FILE", QFile::encodeName(bundle.fileName()));
        QDir(m_dir.path()).mkpath("home");
        qputenv("HOME", QFile::encodeName(m_dir.filePath("home")));
        qunsetenv("VELMOR_API_KEY");
        qunsetenv("VELMOR_DOMAIN");

        QVERIFY(m_service.listen(QHostAddress::LocalHost));
        connect(&m_service, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *c = m_service.nextPendingConnection()) {
                connect(c, &QTcpSocket::readyRead, c, [c] {
                    if (c->peek(65536).contains("\r\n\r\n")) {
                        c->readAll();
                        c->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                        c->disconnectFromHost();
                    }
                });
                connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
            }
        });
    }

    void cleanupTestCase()
    {
        if (m_envFile.isEmpty() || !QFile::exists(m_envFile))
            return;
        QProcess::execute(QStringLiteral(DEVSTACK_SCRIPT), {"stop", m_envFile});
    }

    void portAndFolderTunnels()
    {
        QTemporaryDir configDir;
        auto config = freshConfig(configDir);
        config->setPortalURL(m_stack["DEVSTACK_PORTAL_URL"]);
        config->setRiviriveviBinaryPath(RIVIRIVEVI_BIN);
        TunnelManager m(std::make_unique<QSettings>(m_dir.filePath("tunnels.ini"), QSettings::IniFormat));

        runThrough(m, {QUuid::createUuid(), "Web", TunnelKind::port, QString::number(m_service.serverPort()), {}},
                   *config, "/hello?x=1");

        const QString site = m_dir.filePath("site");
        QDir(m_dir.path()).mkpath("site");
        QFile page(site + "/index.html");
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<p>hi</p>");
        page.close();
        runThrough(m, {QUuid::createUuid(), "Site", TunnelKind::folder, site, {}}, *config, "/index.html");
    }
};

QTEST_GUILESS_MAIN(TunnelEndToEndTest)
#include "tst_tunnelendtoend.moc"
