#pragma once

#include "Models/Endpoint.h"
#include "ViewModels/EndpointConfirmationModel.h"
#include "ViewModels/HostnameFieldModel.h"
#include "ViewModels/PortalStore.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The sheet that creates a permanent URL: the hostname field and the notes, then, in
// the same sheet, the price confirmation of the resolved hostname, whose confirming
// creates it. Success asks the presenter to close the sheet and hands it the record.
class NewEndpointSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the permanent-URL list for each presentation")
    Q_PROPERTY(HostnameFieldModel *hostnameField READ hostnameField CONSTANT)
    Q_PROPERTY(QString notes READ notes WRITE setNotes NOTIFY notesChanged)
    // Empty while there is no error line.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    // The confirmation shown instead of the form; null while the form is shown.
    Q_PROPERTY(EndpointConfirmationModel *confirmation READ confirmation NOTIFY confirmationChanged)
    Q_PROPERTY(QString notesPlaceholder READ notesPlaceholder CONSTANT)
    // Fixed texts by name: title, hostname, notes, optional, add.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    explicit NewEndpointSheetModel(PortalStore &store, QObject *parent = nullptr);

    HostnameFieldModel *hostnameField() { return &m_field; }
    QString notes() const { return m_notes; }
    void setNotes(const QString &notes);
    QString errorMessage() const { return m_errorMessage; }
    EndpointConfirmationModel *confirmation() const { return m_confirmation; }
    // The hostname awaiting confirmation, while the confirmation is shown.
    std::optional<QString> confirming() const;
    static QString notesPlaceholder();
    static QVariantMap texts();

    // Loads what creation depends on (options, payment status, both lists); started when
    // the sheet is shown. The form does not wait for it.
    Q_INVOKABLE QFuture<void> loadCreationContext();
    // "Add Permanent URL": resolves the choice into a hostname to confirm, or shows why not.
    Q_INVOKABLE void next();
    // Creates the confirmed hostname with the notes as typed.
    QFuture<void> create(const QString &hostname);

    static QString fallbackErrorText();

signals:
    void notesChanged();
    void errorMessageChanged();
    void confirmationChanged();
    // The permanent URL exists: the presenter closes the sheet, then receives the record.
    void dismissRequested();
    void created(qint64 endpointId);

private:
    void setErrorMessage(const QString &text);
    void leaveConfirmation();

    PortalStore &m_store;
    HostnameFieldModel m_field;
    std::optional<QString> m_shownDomain;
    QString m_notes;
    QString m_errorMessage;
    QPointer<EndpointConfirmationModel> m_confirmation;
};
