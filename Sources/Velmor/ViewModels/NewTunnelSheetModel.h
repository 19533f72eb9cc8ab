#pragma once

#include "Models/Endpoint.h"
#include "Models/AppConfig.h"
#include "Models/TunnelConfig.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class EndpointConfirmationModel;
class HostnameFieldModel;

// The new-tunnel sheet: what to expose (a port or a folder), the tunnel's name and its
// public URL (temporary, an existing permanent URL, or a new one created on the portal
// after the price confirmation). One model per presentation; the sheet closes when
// dismissRequested is emitted. A creation that is running when the sheet goes away still
// adds its tunnel when it succeeds, with the inputs as they were when it went.
class NewTunnelSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(TunnelManager *tunnels READ tunnels WRITE setTunnels NOTIFY sharedChanged)
    Q_PROPERTY(PortalStore *store READ store WRITE setStore NOTIFY sharedChanged)
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sharedChanged)
    Q_PROPERTY(AppConfig *config READ config WRITE setConfig NOTIFY sharedChanged)
    // Absent (undefined) for a sheet opened from the tunnel list.
    Q_PROPERTY(QVariant preselectedHostname READ preselectedHostnameValue WRITE setPreselectedHostnameValue
                   NOTIFY sharedChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(int kindIndex READ kindIndex WRITE setKindIndex NOTIFY kindChanged)
    Q_PROPERTY(bool isFolder READ isFolder NOTIFY kindChanged)
    Q_PROPERTY(QString port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(QString folderPath READ folderPath WRITE setFolderPath NOTIFY folderPathChanged)
    Q_PROPERTY(QStringList urlModeLabels READ urlModeLabels CONSTANT)
    Q_PROPERTY(QStringList kindLabels READ kindLabels CONSTANT)
    // The form's fixed texts, by name.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(int urlModeIndex READ urlModeIndex WRITE setUrlModeIndex NOTIFY urlModeChanged)
    Q_PROPERTY(QString urlModeCaption READ urlModeCaption NOTIFY urlModeCaptionChanged)
    Q_PROPERTY(bool showsExistingPicker READ showsExistingPicker NOTIFY urlModeCaptionChanged)
    Q_PROPERTY(bool showsHostnameField READ showsHostnameField NOTIFY urlModeChanged)
    // The existing-URL picker: "Choose a permanent URL", then the registered hostnames.
    Q_PROPERTY(QStringList existingEntries READ existingEntries NOTIFY existingEntriesChanged)
    // 0: none chosen; -1: a chosen hostname that is not listed.
    Q_PROPERTY(int existingIndex READ existingIndex WRITE setExistingIndex NOTIFY existingHostnameChanged)
    Q_PROPERTY(QVariant existingHostname READ existingHostnameValue NOTIFY existingHostnameChanged)
    Q_PROPERTY(HostnameFieldModel *newHostname READ newHostname NOTIFY sharedChanged)
    Q_PROPERTY(bool startImmediately READ startImmediately WRITE setStartImmediately NOTIFY startImmediatelyChanged)
    Q_PROPERTY(bool isCreating READ isCreating NOTIFY isCreatingChanged)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue NOTIFY errorMessageChanged)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY canCreateChanged)
    // Present while the confirmation replaces the form.
    Q_PROPERTY(EndpointConfirmationModel *confirmation READ confirmation NOTIFY confirmingChanged)

public:
    enum class PublicURLMode { temporary, existing, new_ };

    explicit NewTunnelSheetModel(QObject *parent = nullptr);
    NewTunnelSheetModel(TunnelManager &tunnels, PortalStore &store, Session &session, AppConfig &config,
                        std::optional<QString> preselectedHostname = std::nullopt, QObject *parent = nullptr);
    ~NewTunnelSheetModel() override;

    TunnelManager *tunnels() const { return m_tunnels; }
    void setTunnels(TunnelManager *tunnels);
    PortalStore *store() const { return m_store; }
    void setStore(PortalStore *store);
    Session *session() const { return m_session; }
    void setSession(Session *session);
    AppConfig *config() const { return m_config; }
    void setConfig(AppConfig *config);
    QVariant preselectedHostnameValue() const;
    void setPreselectedHostnameValue(const QVariant &value);

    QString name() const { return m_name; }
    void setName(const QString &value);
    TunnelKind kind() const { return m_kind; }
    void setKind(TunnelKind kind);
    int kindIndex() const { return int(m_kind); }
    void setKindIndex(int index);
    bool isFolder() const { return m_kind == TunnelKind::folder; }
    QString port() const { return m_port; }
    void setPort(const QString &value);
    QString folderPath() const { return m_folderPath; }
    void setFolderPath(const QString &value);
    PublicURLMode urlMode() const { return m_urlMode; }
    void setUrlMode(PublicURLMode mode);
    static QStringList urlModeLabels();
    static QStringList kindLabels();
    static QVariantMap texts();
    int urlModeIndex() const { return int(m_urlMode); }
    void setUrlModeIndex(int index);
    QString urlModeCaption() const;
    bool showsExistingPicker() const;
    bool showsHostnameField() const { return m_urlMode == PublicURLMode::new_; }
    QStringList existingEntries() const;
    int existingIndex() const;
    void setExistingIndex(int index);
    const std::optional<QString> &existingHostname() const { return m_existingHostname; }
    void setExistingHostname(std::optional<QString> hostname);
    HostnameFieldModel *newHostname() const { return m_newHostname; }
    bool startImmediately() const { return m_startImmediately; }
    void setStartImmediately(bool value);
    bool isCreating() const { return m_isCreating; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    const std::optional<QString> &confirming() const { return m_confirming; }
    EndpointConfirmationModel *confirmation() const { return m_confirmation; }

    // The permanent URLs of the account that can be chosen (not the temporary ones).
    QList<Endpoint> registeredEndpoints() const;
    bool canCreate() const;

    // The rule for the port text: a whole decimal number, optionally signed, nothing
    // around it; any value passes (the child judges it).
    static bool isPortText(const QString &text);

    // When the sheet is shown: the preselection, and the creation context loaded while the
    // sheet lives. Runs once.
    Q_INVOKABLE void appear();
    // The primary button.
    Q_INVOKABLE void next();
    // The folder dialog's choice.
    Q_INVOKABLE void chooseFolder(const QUrl &location);
    // The form's Cancel.
    Q_INVOKABLE void cancel();
    QFuture<void> registerAndCreate(const QString &hostname);
    void addTunnel(const QString &hostname);

    static QString creationFallbackText();

signals:
    void nameChanged();
    void kindChanged();
    void portChanged();
    void folderPathChanged();
    void urlModeChanged();
    void urlModeCaptionChanged();
    void existingEntriesChanged();
    void existingHostnameChanged();
    void startImmediatelyChanged();
    void isCreatingChanged();
    void errorMessageChanged();
    void canCreateChanged();
    void confirmingChanged();
    void sharedChanged();
    void dismissRequested();

private:
    QVariant existingHostnameValue() const { return m_existingHostname ? QVariant(*m_existingHostname) : QVariant(); }
    QVariant errorMessageValue() const { return m_errorMessage ? QVariant(*m_errorMessage) : QVariant(); }
    void setErrorMessage(std::optional<QString> text);
    void setCreating(bool creating);
    void setConfirming(std::optional<QString> hostname);
    void updateCanCreate();

    // What adding the tunnel needs of the sheet.
    struct Draft {
        TunnelKind kind;
        QString port;
        QString folderPath;
        QString name;
        bool startImmediately;
        QPointer<TunnelManager> tunnels;
        QPointer<Session> session;
        QPointer<AppConfig> config;
    };
    Draft draft() const;
    static void add(const Draft &draft, const QString &hostname);

    QPointer<TunnelManager> m_tunnels;
    QPointer<PortalStore> m_store;
    QPointer<Session> m_session;
    QPointer<AppConfig> m_config;
    std::optional<QString> m_preselectedHostname;

    QString m_name;
    TunnelKind m_kind = TunnelKind::port;
    QString m_port;
    QString m_folderPath;
    PublicURLMode m_urlMode = PublicURLMode::temporary;
    std::optional<QString> m_existingHostname;
    HostnameFieldModel *m_newHostname = nullptr;
    bool m_startImmediately = true;
    bool m_isCreating = false;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_confirming;
    QPointer<EndpointConfirmationModel> m_confirmation;

    bool m_appeared = false;
    // Filled when the model goes while a creation runs: that creation's inputs.
    std::shared_ptr<std::optional<Draft>> m_orphan = std::make_shared<std::optional<Draft>>();
    bool m_canCreate = false;
    QFuture<void> m_contextLoad;
};
