#pragma once

#include "Models/CustomDomain.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QVariantList>
#include <QVariantMap>

class PortalStore;

// The sheet that registers one of the user's domains, as a zone or a single hostname.
// It checks only that the domain is not blank; the portal judges the rest. Success asks
// the presenter to close the sheet (the store already lists the domain); failure leaves
// an error line and the input as typed.
class NewCustomDomainSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the custom-domain list for each presentation")
    Q_PROPERTY(QString domain READ domain WRITE setDomain NOTIFY domainChanged)
    // "zone" or "single"; other values are ignored.
    Q_PROPERTY(QString domainType READ domainType WRITE setDomainType NOTIFY domainTypeChanged)
    Q_PROPERTY(QString helpText READ helpText NOTIFY domainTypeChanged)
    Q_PROPERTY(bool isCreating READ isCreating NOTIFY isCreatingChanged)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY canCreateChanged)
    // Empty while there is no error line.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    // The type picker's entries, in order: {"label", "value"}.
    Q_PROPERTY(QVariantList typeChoices READ typeChoices CONSTANT)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    // Fixed texts by name: title, domain, type, add.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    explicit NewCustomDomainSheetModel(PortalStore &store, QObject *parent = nullptr);

    QString domain() const { return m_domain; }
    void setDomain(const QString &domain);
    QString domainType() const { return m_domainType; }
    void setDomainType(const QString &type);
    QString helpText() const;
    bool isCreating() const { return m_isCreating; }
    bool canCreate() const;
    QString errorMessage() const { return m_errorMessage; }
    static QVariantList typeChoices();
    static QString placeholder();
    static QVariantMap texts();

    // The domain as it is sent: without the spaces and tabs around it.
    QString trimmedDomain() const;

    // "Add Domain"; does nothing while it cannot be pressed.
    Q_INVOKABLE QFuture<void> create();

    static QString fallbackErrorText();

signals:
    void domainChanged();
    void domainTypeChanged();
    void isCreatingChanged();
    void canCreateChanged();
    void errorMessageChanged();
    // The domain is registered: the presenter closes the sheet.
    void dismissRequested();

private:
    void setCreating(bool creating);
    void setErrorMessage(const QString &text);

    QPointer<PortalStore> m_store;
    QString m_domain;
    QString m_domainType = QStringLiteral("zone");
    bool m_isCreating = false;
    QString m_errorMessage;
};
