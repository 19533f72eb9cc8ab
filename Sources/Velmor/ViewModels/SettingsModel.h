#pragma once

#include "ViewModels/AccountViewSupport.h"
#include "Models/AppConfig.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

// The settings screen: the portal address and its submit, the rivirivevi path with the
// executable a tunnel start would use, and the account section. The two fields edit
// AppConfig directly; the screen keeps only the executable it last looked up.
class SettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppConfig *config READ config WRITE setConfig NOTIFY configChanged)
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(TunnelManager *tunnels READ tunnels WRITE setTunnels NOTIFY tunnelsChanged)

    // Empty while no executable was found (or none looked up yet).
    Q_PROPERTY(QString resolvedBinary READ resolvedBinary NOTIFY resolvedBinaryChanged)
    Q_PROPERTY(QString binaryStatusText READ binaryStatusText NOTIFY resolvedBinaryChanged)
    Q_PROPERTY(QColor binaryStatusColor READ binaryStatusColor NOTIFY resolvedBinaryChanged)
    Q_PROPERTY(bool binaryFound READ binaryFound NOTIFY resolvedBinaryChanged)

    Q_PROPERTY(QString accountLine READ accountLine NOTIFY accountChanged)
    Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY accountChanged)
    Q_PROPERTY(QVariant subscription READ subscription NOTIFY accountChanged)
    // The colour of the sign-out buttons.
    Q_PROPERTY(QColor destructiveColor READ destructiveColor CONSTANT)

public:
    static QColor destructiveColor();

    explicit SettingsModel(QObject *parent = nullptr);

    AppConfig *config() const { return m_config; }
    void setConfig(AppConfig *config);
    Session *session() const { return m_session; }
    void setSession(Session *session);
    TunnelManager *tunnels() const { return m_tunnels; }
    void setTunnels(TunnelManager *tunnels);

    QString resolvedBinary() const { return m_resolvedBinary.value_or(QString()); }
    bool binaryFound() const { return m_resolvedBinary.has_value(); }
    QString binaryStatusText() const;
    QColor binaryStatusColor() const;
    static QString noBinaryText();

    QString accountLine() const;
    bool hasPlan() const;
    QVariant subscription() const;

    // Looks the executable up afresh for the configured path (empty: automatic search).
    // The screen calls it when shown and on "Re-check".
    Q_INVOKABLE void refreshResolvedBinary();
    // The portal field's Return: every tunnel stops, the key of the new address is read
    // and the account fetched again (not awaited).
    Q_INVOKABLE void submitPortal();
    // "Manage Account…": the portal's account page in the user's browser.
    Q_INVOKABLE void openAccountSettings();
    // "Sign Out": no question asked here.
    Q_INVOKABLE void signOut();

signals:
    void configChanged();
    void sessionChanged();
    void tunnelsChanged();
    void resolvedBinaryChanged();
    void accountChanged();

private:
    QPointer<AppConfig> m_config;
    AccountViewSupport::Followed<Session> m_session;
    QPointer<TunnelManager> m_tunnels;
    std::optional<QString> m_resolvedBinary;
};
