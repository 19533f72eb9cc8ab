#pragma once

#include "Models/Endpoint.h"
#include "ViewModels/AddOnPurchaseSheetModel.h"
#include "ViewModels/DataTransferSectionModel.h"
#include "ViewModels/EndpointDetailModel.h"
#include "ViewModels/PasswordSheetModel.h"
#include "ViewModels/PendingAddOnChange.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/RateLimitSheetModel.h"
#include "ViewModels/RowListModel.h"
#include "ViewModels/Session.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>


// The detail screen of one permanent URL below its view: it owns the screen's
// EndpointDetailModel, finds its record in the portal store on every change, routes each
// add-on change the user makes (at once, through the purchase sheet or through a removal
// confirmation, then to the password or rate-limit sheet where needed), holds the open
// sheets and confirmations, the notes editor's text and the deletion. Every text, row and
// enable rule the form draws is here.
class EndpointDetailScreenModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(PortalStore *store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(qint64 endpointID READ endpointID WRITE setEndpointID NOTIFY endpointChanged)
    Q_PROPERTY(EndpointDetailModel *model READ model CONSTANT)
    Q_PROPERTY(DataTransferSectionModel *transferSection READ transferSection CONSTANT)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)

    Q_PROPERTY(bool hasEndpoint READ hasEndpoint NOTIFY endpointChanged)
    Q_PROPERTY(QString title READ title NOTIFY endpointChanged)
    Q_PROPERTY(QString hostname READ hostname NOTIFY endpointChanged)
    Q_PROPERTY(bool isTemporary READ isTemporary NOTIFY endpointChanged)
    Q_PROPERTY(QString shareCaption READ shareCaption NOTIFY endpointChanged)
    Q_PROPERTY(QString activeConnections READ activeConnections NOTIFY endpointChanged)
    Q_PROPERTY(bool hasActiveConnections READ hasActiveConnections NOTIFY endpointChanged)
    Q_PROPERTY(QString createdText READ createdText NOTIFY endpointChanged)
    Q_PROPERTY(QString updatedText READ updatedText NOTIFY endpointChanged)

    Q_PROPERTY(bool showsCustomDomainNote READ showsCustomDomainNote NOTIFY addOnsChanged)
    Q_PROPERTY(RowListModel *addOnRows READ addOnRows CONSTANT)
    Q_PROPERTY(bool addOnsLoading READ addOnsLoading NOTIFY addOnsChanged)
    Q_PROPERTY(QString addOnsFooter READ addOnsFooter NOTIFY addOnsChanged)
    Q_PROPERTY(bool showsTransfer READ showsTransfer NOTIFY transferChanged)
    Q_PROPERTY(bool showsPassword READ showsPassword NOTIFY addOnsChanged)
    Q_PROPERTY(bool showsRateLimit READ showsRateLimit NOTIFY addOnsChanged)
    Q_PROPERTY(bool showsLogs READ showsLogs NOTIFY addOnsChanged)

    Q_PROPERTY(bool passwordIsSet READ passwordIsSet NOTIFY passwordChanged)
    Q_PROPERTY(QString sessionDuration READ sessionDuration NOTIFY passwordChanged)
    Q_PROPERTY(bool rateLimitConfigured READ rateLimitConfigured NOTIFY rateLimitChanged)
    Q_PROPERTY(QString overallLimit READ overallLimit NOTIFY rateLimitChanged)
    Q_PROPERTY(RowListModel *rateLimitRules READ rateLimitRules CONSTANT)

    Q_PROPERTY(RowListModel *usageRows READ usageRows CONSTANT)
    Q_PROPERTY(RowListModel *eventRows READ eventRows CONSTANT)

    Q_PROPERTY(QString notes READ notes WRITE setNotes NOTIFY notesChanged)
    Q_PROPERTY(bool notesSaved READ notesSaved NOTIFY notesSavedChanged)
    Q_PROPERTY(bool canSaveNotes READ canSaveNotes NOTIFY notesChanged)

    Q_PROPERTY(AddOnPurchaseSheetModel *purchaseSheet READ purchaseSheet NOTIFY purchaseChanged)
    Q_PROPERTY(bool removalShown READ removalShown NOTIFY removalChanged)
    Q_PROPERTY(QString removalTitle READ removalTitle NOTIFY removalChanged)
    Q_PROPERTY(QString removalMessage READ removalMessage NOTIFY removalChanged)
    Q_PROPERTY(QString removalButton READ removalButton NOTIFY removalChanged)
    Q_PROPERTY(PasswordSheetModel *passwordSheet READ passwordSheet NOTIFY passwordSheetChanged)
    Q_PROPERTY(RateLimitSheetModel *rateLimitSheet READ rateLimitSheet NOTIFY rateLimitSheetChanged)
    Q_PROPERTY(bool showNewTunnel READ showNewTunnel NOTIFY showNewTunnelChanged)
    Q_PROPERTY(QString newTunnelHostname READ newTunnelHostname NOTIFY showNewTunnelChanged)
    Q_PROPERTY(bool confirmDelete READ confirmDelete NOTIFY confirmDeleteChanged)

public:
    static constexpr int maxUsageRows = 30;

    explicit EndpointDetailScreenModel(QObject *parent = nullptr);
    EndpointDetailScreenModel(Session &session, PortalStore &store, qint64 endpointID, QObject *parent = nullptr);
    ~EndpointDetailScreenModel() override;

    Session *session() const { return m_session; }
    void setSession(Session *session);
    PortalStore *store() const { return m_store; }
    void setStore(PortalStore *store);
    // Fixed for the screen's life once it is shown.
    void setEndpointID(qint64 id);

    EndpointDetailModel *model() const { return m_model; }
    DataTransferSectionModel *transferSection() const { return m_transferSection; }
    qint64 endpointID() const { return m_endpointID; }
    bool isLoading() const;
    QString errorMessage() const;
    bool hasError() const;

    // The record of this screen's id in the store, now.
    std::optional<Endpoint> endpoint() const;
    bool hasEndpoint() const { return endpoint().has_value(); }
    QString title() const;
    QString hostname() const;
    bool isTemporary() const;
    QString shareCaption() const;
    QString activeConnections() const;
    bool hasActiveConnections() const;
    QString createdText() const;
    QString updatedText() const;

    bool showsCustomDomainNote() const;
    RowListModel *addOnRows() const { return m_addOnRows; }
    bool addOnsLoading() const;
    QString addOnsFooter() const;
    bool showsTransfer() const;
    bool showsPassword() const;
    bool showsRateLimit() const;
    bool showsLogs() const;

    bool passwordIsSet() const;
    QString sessionDuration() const;
    bool rateLimitConfigured() const;
    QString overallLimit() const;
    RowListModel *rateLimitRules() const { return m_rateLimitRules; }
    RowListModel *usageRows() const { return m_usageRows; }
    RowListModel *eventRows() const { return m_eventRows; }

    const QString &notes() const { return m_notes; }
    void setNotes(const QString &text);
    bool notesSaved() const { return m_notesSaved; }
    bool canSaveNotes() const;

    AddOnPurchaseSheetModel *purchaseSheet() const { return m_purchaseSheet; }
    const std::optional<PendingAddOnChange> &removal() const { return m_removal; }
    bool removalShown() const { return m_removal.has_value(); }
    QString removalTitle() const;
    QString removalMessage() const;
    QString removalButton() const;
    PasswordSheetModel *passwordSheet() const { return m_passwordSheet; }
    RateLimitSheetModel *rateLimitSheet() const { return m_rateLimitSheet; }
    bool showNewTunnel() const { return m_showNewTunnel; }
    const std::optional<QString> &newTunnelHostnameValue() const { return m_newTunnelHostname; }
    QString newTunnelHostname() const { return m_newTunnelHostname.value_or(QString()); }
    bool confirmDelete() const { return m_confirmDelete; }

    // Each time the screen is shown: a fresh client from the session, the record's notes,
    // then the model's reload.
    Q_INVOKABLE QFuture<void> load();
    // "Refresh": the store's list, then the model.
    Q_INVOKABLE QFuture<void> refresh();

    // An add-on row asked for another level. Ends when a change made at once (and the
    // step after it) has ended; at once when a sheet or confirmation opened instead.
    QFuture<void> request(const AddOn &addOn, qint64 newValue);
    // The same for the row of `feature` as the form last drew it.
    Q_INVOKABLE void request(const QString &feature, qint64 newValue);
    // What follows a change that took effect: the first password, the rate-limit editor.
    void followUp(const PendingAddOnChange &change);

    Q_INVOKABLE QFuture<void> confirmRemoval();
    Q_INVOKABLE void cancelRemoval();

    Q_INVOKABLE void openPasswordSheet(const QString &mode);
    Q_INVOKABLE void closePasswordSheet();
    Q_INVOKABLE void openRateLimitEditor();
    Q_INVOKABLE void closeRateLimitEditor();
    Q_INVOKABLE QFuture<void> removePassword();
    Q_INVOKABLE QFuture<void> removeRateLimit();

    Q_INVOKABLE void startSharing();
    Q_INVOKABLE void closeNewTunnel();

    Q_INVOKABLE void askDelete();
    Q_INVOKABLE void cancelDelete();
    // The confirmation's "Delete Permanent URL"; dismissRequested on success.
    Q_INVOKABLE QFuture<void> deleteEndpoint();

    Q_INVOKABLE QFuture<void> saveNotes();
    // The portal's page of this URL, or nothing when the portal address does not parse.
    QUrl portalPageURL() const;
    Q_INVOKABLE void openPortalPage() const;
    // "https://" and the hostname, as the copy button puts it on the clipboard.
    Q_INVOKABLE QString shareURL() const;
    Q_INVOKABLE void copyURL() const;

signals:
    void sessionChanged();
    void storeChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void endpointChanged();
    void addOnsChanged();
    void transferChanged();
    void passwordChanged();
    void rateLimitChanged();
    void notesChanged();
    void notesSavedChanged();
    void purchaseChanged();
    void removalChanged();
    void passwordSheetChanged();
    void rateLimitSheetChanged();
    void showNewTunnelChanged();
    void confirmDeleteChanged();
    // The record is gone: back to the list.
    void dismissRequested();

private:
    void setNotesSaved(bool saved);
    void setRemoval(std::optional<PendingAddOnChange> change);
    void openPurchase(const PendingAddOnChange &change);
    void closePurchase();
    void rebuildAddOnRows();
    void rebuildRateLimitRules();
    void rebuildUsageRows();
    void rebuildEventRows();

    QPointer<Session> m_session;
    QPointer<PortalStore> m_store;
    QMetaObject::Connection m_storeWatch;
    qint64 m_endpointID = 0;
    EndpointDetailModel *m_model;
    DataTransferSectionModel *m_transferSection;
    RowListModel *m_addOnRows;
    RowListModel *m_rateLimitRules;
    RowListModel *m_usageRows;
    RowListModel *m_eventRows;

    QString m_notes;
    bool m_notesSaved = false;
    QPointer<AddOnPurchaseSheetModel> m_purchaseSheet;
    std::optional<PendingAddOnChange> m_removal;
    QPointer<PasswordSheetModel> m_passwordSheet;
    QPointer<RateLimitSheetModel> m_rateLimitSheet;
    bool m_showNewTunnel = false;
    std::optional<QString> m_newTunnelHostname;
    bool m_confirmDelete = false;
};

// The formats of the detail form, in the given locale and the local time zone.
namespace DetailFormat {
// "Jan 5, 2025 at 3:04 PM"
QString dateTime(const QDateTime &when, const QLocale &locale);
// "Jan 5, 2025 at 3:04:05 PM"
QString dateTimeWithSeconds(const QDateTime &when, const QLocale &locale);
// "Jan 5, 2025"
QString day(const QDateTime &when, const QLocale &locale);
// Every word's first character upper case, the rest lower case.
QString capitalized(const QString &text);
} // namespace DetailFormat
