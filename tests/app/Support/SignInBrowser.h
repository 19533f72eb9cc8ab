#pragma once

#include "Browser.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <QUrlQuery>

#include <memory>
#include <vector>

// Stands in for the system browser: registered for http and https, it follows every
// authorize page it is asked to open straight to the loopback redirect, as a user who
// approves (or, with `deny`, refuses) would.
class SignInBrowser : public QObject {
    Q_OBJECT
public:
    bool deny = false;
    int opened = 0;

    SignInBrowser()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~SignInBrowser() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

public slots:
    void open(const QUrl &url)
    {
        ++opened;
        const QUrlQuery query(url);
        const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        const QByteArray params = deny ? QByteArray("error=access_denied")
                                       : "code=granted&state=" + query.queryItemValue(QStringLiteral("state")).toLatin1();
        auto browser = std::make_unique<Browser>(redirect.port());
        browser->send("GET /callback?" + params + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        m_tabs.push_back(std::move(browser));
    }

private:
    std::vector<std::unique_ptr<Browser>> m_tabs;
};
