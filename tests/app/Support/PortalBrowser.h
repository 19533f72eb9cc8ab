#pragma once

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QUrl>

// Stands in for the system browser in front of a real portal: registered for http and
// https, it loads each page it is asked to open over HTTPS (trusting what the test
// trusts) and follows the portal's redirect to the loopback callback, as a user who
// signs in would. What it saw stays for the test to check.
class PortalBrowser : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    int authorizeStatus = 0;
    QUrl redirectedTo;
    QByteArray callbackPage;

    PortalBrowser()
    {
        m_net.setProxy(QNetworkProxy::NoProxy);
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~PortalBrowser() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void forget()
    {
        opened.clear();
        authorizeStatus = 0;
        redirectedTo.clear();
        callbackPage.clear();
    }

public slots:
    void open(const QUrl &url)
    {
        opened.append(url);
        QNetworkRequest page(url);
        page.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = m_net.get(page);
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            authorizeStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            redirectedTo = QUrl::fromEncoded(reply->rawHeader("Location"));
            if (!redirectedTo.isValid() || redirectedTo.isEmpty())
                return;
            QNetworkReply *callback = m_net.get(QNetworkRequest(redirectedTo));
            connect(callback, &QNetworkReply::finished, this, [this, callback] {
                callback->deleteLater();
                callbackPage = callback->readAll();
            });
        });
    }

private:
    QNetworkAccessManager m_net;
};
