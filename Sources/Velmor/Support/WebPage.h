#pragma once

#include <QUrl>

// Portal pages open in the user's browser. Only http and https addresses leave the
// application: a portal address of another scheme (file:, a custom handler) would hand
// the desktop's opener something that is not a web page.
namespace WebPage {

bool isWebAddress(const QUrl &url);
// Asks the desktop to open the page; false, and nothing opened, for any other address.
bool open(const QUrl &url);

} // namespace WebPage
