/*
 * Relays the session's sign-in state to the screen and forwards the user's actions to it. Error
 * and progress are read from the session on each call, not stored here. Without a session there is
 * no error, sign-in is unavailable and both actions do nothing.
 */
#include "ViewModels/LoginModel.h"

#include "Models/AppConfig.h"
#include "Support/ResourceBundle.h"
#include "ViewModels/Session.h"

LoginModel::LoginModel(QObject *parent) : QObject(parent) {}

void LoginModel::setSession(Session *session)
{
    if (session == m_session)
        return;
    // Without this, a replaced session that is still alive would keep triggering this model's
    // signals.
    for (const auto &watch : m_watches)
        disconnect(watch);
    m_watches.clear();
    m_session = session;
    if (m_session) {
        m_watches << connect(m_session, &Session::lastErrorChanged, this, &LoginModel::errorChanged)
                  << connect(m_session, &Session::isAuthenticatingChanged, this, &LoginModel::isSigningInChanged);
    }
    emit sessionChanged();
    emit errorChanged();
    emit isSigningInChanged();
}

void LoginModel::setConfig(AppConfig *config)
{
    if (config == m_config)
        return;
    m_config = config;
    emit configChanged();
}

QString LoginModel::portalPlaceholder()
{
    return AppConfig::bundledDefaultPortalURL();
}

QUrl LoginModel::logoSource()
{
    const QString path = ResourceBundle::velmorResources().imagePath(QStringLiteral("AppLogo"));
    // QML needs a URL, so a resource path such as ":/a.png" becomes "qrc:/a.png"; other paths are
    // treated as local files.
    if (path.startsWith(QLatin1Char(':')))
        return QUrl(QStringLiteral("qrc") + path);
    return QUrl::fromLocalFile(path);
}

bool LoginModel::showsError() const
{
    return m_session && m_session->lastError().has_value();
}

QString LoginModel::errorText() const
{
    return showsError() ? *m_session->lastError() : QString();
}

bool LoginModel::isSigningIn() const
{
    return m_session && m_session->isAuthenticating();
}

void LoginModel::signIn()
{
    // A second click while signing in is ignored.
    if (canSignIn())
        (void)m_session->login();
}

void LoginModel::submitPortal()
{
    if (m_session)
        m_session->reloadForCurrentPortal();
}
