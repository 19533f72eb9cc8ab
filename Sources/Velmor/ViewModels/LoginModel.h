#pragma once

#include "Models/AppConfig.h"
#include "ViewModels/Session.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// The sign-in screen: its texts, the error line, the button's state, and the two actions
// (the browser sign-in, and re-reading the keyring for a submitted portal address). The
// portal field edits AppConfig.portalURL directly.
class LoginModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(AppConfig *config READ config WRITE setConfig NOTIFY configChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString tagline READ tagline CONSTANT)
    Q_PROPERTY(QString signInLabel READ signInLabel CONSTANT)
    Q_PROPERTY(QString signingInLabel READ signingInLabel CONSTANT)
    Q_PROPERTY(QString advancedLabel READ advancedLabel CONSTANT)
    Q_PROPERTY(QString portalCaption READ portalCaption CONSTANT)
    Q_PROPERTY(QString portalPlaceholder READ portalPlaceholder CONSTANT)
    Q_PROPERTY(QUrl logoSource READ logoSource CONSTANT)
    Q_PROPERTY(bool showsError READ showsError NOTIFY errorChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool isSigningIn READ isSigningIn NOTIFY isSigningInChanged)
    Q_PROPERTY(bool canSignIn READ canSignIn NOTIFY isSigningInChanged)

public:
    explicit LoginModel(QObject *parent = nullptr);

    Session *session() const { return m_session; }
    void setSession(Session *session);
    AppConfig *config() const { return m_config; }
    void setConfig(AppConfig *config);

    static QString title() { return QStringLiteral("Velmor"); }
    static QString tagline() { return QStringLiteral("Share apps and files instantly on a public HTTPS URL."); }
    static QString signInLabel() { return QStringLiteral("Sign in with Velmor"); }
    // What the spinner that replaces the button's text says to a screen reader.
    static QString signingInLabel() { return QStringLiteral("Signing in"); }
    static QString advancedLabel() { return QStringLiteral("Advanced"); }
    static QString portalCaption() { return QStringLiteral("Portal URL"); }
    static QString portalPlaceholder();
    static QUrl logoSource();

    // The error line shows whenever the session has an error, also an empty one.
    bool showsError() const;
    QString errorText() const;
    bool isSigningIn() const;
    bool canSignIn() const { return m_session && !isSigningIn(); }

    // Starts the browser sign-in and returns; the session reports how it went.
    Q_INVOKABLE void signIn();
    // The portal field's Return: re-reads the keyring for the address, nothing else.
    Q_INVOKABLE void submitPortal();

signals:
    void sessionChanged();
    void configChanged();
    void errorChanged();
    void isSigningInChanged();

private:
    QPointer<Session> m_session;
    QPointer<AppConfig> m_config;
    QList<QMetaObject::Connection> m_watches;
};
