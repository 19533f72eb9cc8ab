/*
 * Lets an address through only with a host and an http or https scheme; true from open() means it
 * was handed over, not that a page appeared.
 */
#include "Support/WebPage.h"

#include <QDesktopServices>

bool WebPage::isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https");
}

bool WebPage::open(const QUrl &url)
{
    if (!isWebAddress(url))
        return false;
    QDesktopServices::openUrl(url);
    return true;
}
