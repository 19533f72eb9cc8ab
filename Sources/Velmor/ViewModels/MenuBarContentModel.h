#pragma once

#include "ViewModels/AccountViewSupport.h"
#include "Models/AppConfig.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

class TunnelStatus;

// One row per saved tunnel that has a process, in the manager's order: its name, the
// status dot and the Start/Stop title.
class MenuBarTunnelRows : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of MenuBarContentModel")

public:
    enum Role { idRole = Qt::UserRole + 1, nameRole, dotColorRole, statusNameRole, buttonTitleRole };

    explicit MenuBarTunnelRows(QObject *parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Rows again from the manager: a different set of tunnels resets the model, the same
    // one only announces new data, so a row being clicked stays alive.
    void update(const TunnelManager *tunnels);

    static QColor dotColor(const TunnelStatus &status);
    // The dot's word for a screen reader ("Online", "Failed", ...).
    static QString statusName(const TunnelStatus &status);
    // "Start" for a stopped or failed tunnel, "Stop" while it runs or tries to.
    static QString buttonTitle(const TunnelStatus &status);

private:
    struct Row {
        QUuid id;
        QString name;
        QColor dot;
        QString statusName;
        QString button;
    };
    QList<Row> m_rows;
};

// The menu-bar panel next to the tray icon: the account row, the tunnel rows and the
// commands "Open Velmor", "Sign Out" and "Quit Velmor". Quitting and signing out from
// here stop every tunnel first and ask nothing.
class MenuBarContentModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(AppConfig *config READ config WRITE setConfig NOTIFY configChanged)
    Q_PROPERTY(TunnelManager *tunnels READ tunnels WRITE setTunnels NOTIFY tunnelsChanged)

    // Account row: form A (avatar, name, dot, plan) while signed in with a working key,
    // else form B (dot, a short status, the sign-in button).
    Q_PROPERTY(AccountForm accountForm READ accountForm NOTIFY accountChanged)
    Q_PROPERTY(bool showsAccount READ showsAccount NOTIFY accountChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY accountChanged)
    // "<plan> plan", empty without a subscription.
    Q_PROPERTY(QString planLine READ planLine NOTIFY accountChanged)
    Q_PROPERTY(QString signedOutText READ signedOutText NOTIFY accountChanged)
    Q_PROPERTY(QString signInTitle READ signInTitle NOTIFY accountChanged)
    Q_PROPERTY(bool signInEnabled READ signInEnabled NOTIFY accountChanged)

    Q_PROPERTY(bool showsTunnelRows READ showsTunnelRows NOTIFY contentChanged)
    Q_PROPERTY(bool showsNoTunnels READ showsNoTunnels NOTIFY contentChanged)
    Q_PROPERTY(bool showsSignOut READ showsSignOut NOTIFY contentChanged)
    Q_PROPERTY(MenuBarTunnelRows *rows READ rows CONSTANT)

public:
    enum class AccountForm { signedIn, signedOut };
    Q_ENUM(AccountForm)

    static constexpr double staleAfterSeconds = 60;

    explicit MenuBarContentModel(QObject *parent = nullptr);

    Session *session() const { return m_session; }
    void setSession(Session *session);
    AppConfig *config() const { return m_config; }
    void setConfig(AppConfig *config);
    TunnelManager *tunnels() const { return m_tunnels; }
    void setTunnels(TunnelManager *tunnels);

    AccountForm accountForm() const;
    bool showsAccount() const { return accountForm() == AccountForm::signedIn; }
    QString displayName() const;
    QString planLine() const;
    QString signedOutText() const;
    QString signInTitle() const;
    bool signInEnabled() const;

    bool showsTunnelRows() const;
    bool showsNoTunnels() const;
    bool showsSignOut() const;
    MenuBarTunnelRows *rows() const { return m_rows; }

    // Each showing of the panel: the keychain read again, a stale account fetched again.
    Q_INVOKABLE void panelShown();
    // A row's Start/Stop, judged by the tunnel's status at the moment of the click.
    Q_INVOKABLE void toggleTunnel(const QString &id);
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void openVelmor();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void quit();

signals:
    void sessionChanged();
    void configChanged();
    void tunnelsChanged();
    void accountChanged();
    void contentChanged();
    // "Open Velmor": the main window to the front, built again when it was closed.
    void openMainWindowRequested();
    // "Quit Velmor", after every tunnel was told to stop.
    void quitRequested();

private:
    void tunnelsUpdated();

    AccountViewSupport::Followed<Session> m_session;
    QPointer<AppConfig> m_config;
    AccountViewSupport::Followed<TunnelManager> m_tunnels;
    MenuBarTunnelRows *m_rows;
};
