/*
 * Runs the portal as a child process and learns its addresses, request log and CA file from one
 * JSON line it prints when ready. After a successful start(), requests() reads that log from disk,
 * while the switches and call() go over HTTPS through send(), which blocks in a local event loop.
 * A later start() stops the running portal and replaces these addresses, so values read from an
 * earlier run no longer apply.
 */
#include "TestPortal.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>

namespace {

constexpr int readyLimitMs = 20000;
constexpr int requestLimitMs = 20000;

} // namespace

TestPortal::TestPortal()
{
    m_process.setProgram(QStringLiteral(TEST_PORTAL_BIN));
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that dies must not leave its portal behind.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

TestPortal::~TestPortal()
{
    stop();
}

bool TestPortal::start(const QStringList &arguments, Trust trust)
{
    // QProcess does not start a second program while one is running.
    stop();
    m_error.clear();
    // The counter gives each start its own directory, portal-1, portal-2 and so on, so a restart
    // does not pick up the state of the run before.
    const QString stateDir = m_dir.filePath(QStringLiteral("portal-%1").arg(++m_starts));
    m_process.setArguments(QStringList{QStringLiteral("--state-dir"), stateDir} + arguments);
    m_process.start();
    if (!m_process.waitForStarted(readyLimitMs)) {
        m_error = QStringLiteral("test_portal did not start: ") + m_process.errorString();
        return false;
    }

    QElapsedTimer clock;
    clock.start();
    QJsonObject ready;
    while (ready.isEmpty()) {
        // A line that is already buffered is used first, because waitForReadyRead() reports only
        // new data.
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(readyLimitMs - int(clock.elapsed()))) {
            m_error = QStringLiteral("test_portal printed no ready line");
            stop();
            return false;
        }
        while (m_process.canReadLine()) {
            const QJsonDocument line = QJsonDocument::fromJson(m_process.readLine());
            // Other output before the ready line is read and dropped; only an object whose "ready"
            // is true ends the outer loop.
            if (line.isObject() && line.object().value(QLatin1String("ready")).toBool())
                ready = line.object();
        }
    }
    m_url = ready.value(QLatin1String("url")).toString();
    m_root = QStringLiteral("https://") + ready.value(QLatin1String("addr")).toString();
    m_requestsFile = ready.value(QLatin1String("requests")).toString();

    // Trust its CA the way the tests do everywhere: in this process's default
    // configuration, never in the application's code.
    const auto certificates = QSslCertificate::fromPath(ready.value(QLatin1String("server_ca")).toString());
    // The CA must be readable even when the caller asked for no trust, so a test of an untrusted
    // portal cannot pass on a broken setup.
    if (certificates.isEmpty()) {
        m_error = QStringLiteral("test_portal wrote no readable server CA");
        stop();
        return false;
    }
    if (trust == Trust::yes) {
        // The default configuration is extended, not replaced, and stop() does not undo it: a CA
        // trusted once stays trusted for the rest of the process.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(certificates);
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    return true;
}

void TestPortal::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The portal gets 10 seconds to end by itself before it is killed, and the wait after the kill
    // lets QProcess collect it so that start() can run again.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QList<TestPortal::Request> TestPortal::requests() const
{
    QList<Request> all;
    // The file is read anew on each call and its path outlives stop(), so the log can still be
    // checked after the portal has ended. A file that cannot be opened gives an empty list.
    QFile file(m_requestsFile);
    if (!file.open(QIODevice::ReadOnly))
        return all;
    while (!file.atEnd()) {
        const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
        // Lines that do not parse as an object are skipped.
        if (line.isEmpty())
            continue;
        Request r;
        r.method = line.value(QLatin1String("method")).toString().toUtf8();
        r.path = line.value(QLatin1String("path")).toString().toUtf8();
        r.query = line.value(QLatin1String("query")).toString().toUtf8();
        const QJsonObject headers = line.value(QLatin1String("headers")).toObject();
        // Names are lowered here, so look headers up in lower case.
        for (auto it = headers.begin(); it != headers.end(); ++it)
            r.headers.insert(it.key().toLower().toUtf8(), it.value().toString().toUtf8());
        r.body = line.value(QLatin1String("body")).toString().toUtf8();
        all.append(r);
    }
    return all;
}

QList<TestPortal::Request> TestPortal::requests(const QByteArray &method, const QByteArray &path,
                                                qsizetype from) const
{
    QList<Request> found;
    // The offset counts all requests, not just the matching ones. A test that notes
    // requests().size() as 3 and later passes 3 sees only what came after that moment.
    for (const Request &r : requests().mid(from))
        if (r.method == method && r.path == path)
            found.append(r);
    return found;
}

bool TestPortal::addSwitch(const QJsonObject &routeSwitch)
{
    // Switches live under the server's root, while call() builds on the URL the portal announced.
    // Any status but 204, including 0 for no answer, counts as failure.
    return send("POST", m_root + QStringLiteral("/__test/routes"), {},
                QJsonDocument(routeSwitch).toJson(QJsonDocument::Compact), "application/json")
        == 204;
}

bool TestPortal::clearSwitches()
{
    return send("DELETE", m_root + QStringLiteral("/__test/routes"), {}, {}, {}) == 204;
}

int TestPortal::call(const QByteArray &method, const QString &path, const QString &apiKey, const QJsonObject &body)
{
    // An empty object means no body at all, so neither "{}" nor a content type is sent.
    const bool hasBody = !body.isEmpty();
    return send(method, m_url + path, "Bearer " + apiKey.toUtf8(),
                hasBody ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray(),
                hasBody ? QByteArray("application/json") : QByteArray());
}

int TestPortal::send(const QByteArray &method, const QString &url, const QByteArray &authorization,
                     const QByteArray &body, const QByteArray &contentType)
{
    if (!m_net) {
        m_net = std::make_unique<QNetworkAccessManager>();
        // Requests go straight to the portal even where a system proxy is configured.
        m_net->setProxy(QNetworkProxy::NoProxy);
    }
    QNetworkRequest request{QUrl(url)};
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QNetworkReply *reply = m_net->sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The timer has the loop as its context, so it is dropped with the loop when the reply comes
    // first. Other events of this thread are still handled while the loop runs.
    QTimer::singleShot(requestLimitMs, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    if (!reply->isFinished())
        reply->abort();
    // Without an HTTP response the attribute is empty and the result is 0, which covers refused
    // connections, TLS failures and timeouts before the headers.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The reply is deleted later, from the event loop, and not inside this call.
    reply->deleteLater();
    return status;
}
