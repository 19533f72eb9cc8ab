#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QNetworkAccessManager;

// The test portal (program test_portal) as a child process: HTTPS on 127.0.0.1 with a
// CA of its own, which start() adds to this test process's default TLS configuration,
// the one the application's requests read. Also the tests' control channel: the
// requests it recorded and its route switches.
class TestPortal {
public:
    // One request as the portal got it.
    struct Request {
        QByteArray method;
        QByteArray path;  // as sent, with any base path
        QByteArray query; // raw, without "?"
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    enum class Trust { yes, no };

    TestPortal();
    ~TestPortal();
    TestPortal(const TestPortal &) = delete;
    TestPortal &operator=(const TestPortal &) = delete;

    // Starts test_portal with these arguments and waits for its ready line. Every start
    // gets a fresh state folder, so the portal's data starts from its fixture again.
    bool start(const QStringList &arguments = {}, Trust trust = Trust::yes);
    void stop();
    QString errorString() const { return m_error; }

    QString url() const { return m_url; }   // the portal address, with its base path
    QString root() const { return m_root; } // scheme, host and port only

    // Everything recorded so far, oldest first; or those of one method and path, from
    // the `from`-th recorded request on.
    QList<Request> requests() const;
    QList<Request> requests(const QByteArray &method, const QByteArray &path, qsizetype from = 0) const;

    // Route switches: {"method", "path", "status", "body", "content_type", "delay_ms",
    // "times"}, the path below the base path.
    bool addSwitch(const QJsonObject &routeSwitch);
    bool clearSwitches();

    // One request straight to the portal, outside the code under test (a setup step);
    // the reply's status, or 0 when none came.
    int call(const QByteArray &method, const QString &path, const QString &apiKey,
             const QJsonObject &body = {});

private:
    int send(const QByteArray &method, const QString &url, const QByteArray &authorization,
             const QByteArray &body, const QByteArray &contentType);

    QTemporaryDir m_dir;
    int m_starts = 0;
    QProcess m_process;
    std::unique_ptr<QNetworkAccessManager> m_net;
    QString m_error;
    QString m_url;
    QString m_root;
    QString m_requestsFile;
};
