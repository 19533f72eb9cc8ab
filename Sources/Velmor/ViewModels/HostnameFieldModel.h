#pragma once

#include "ViewModels/HostnameChoice.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class PortalStore;

// The hostname field of the creation sheets: a picker of where the hostname lives (the
// service's base domain first, then every custom domain of the store in its order) and
// the label, both written into the choice the host sheet owns here. No validation
// while typing; the host resolves the choice when the user goes on.
class HostnameFieldModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its creation sheet")
    Q_PROPERTY(QString subdomain READ subdomain WRITE setSubdomain NOTIFY choiceChanged)
    // Picker texts, in order; entry 0 is the base domain.
    Q_PROPERTY(QStringList domainEntries READ domainEntries NOTIFY domainEntriesChanged)
    // The entry of the chosen domain; -1 when the chosen custom domain is no longer listed.
    Q_PROPERTY(int domainIndex READ domainIndex WRITE setDomainIndex NOTIFY domainIndexChanged)
    Q_PROPERTY(bool customDomainSelected READ customDomainSelected NOTIFY choiceChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY choiceChanged)
    Q_PROPERTY(QString suffix READ suffix NOTIFY suffixChanged)
    Q_PROPERTY(QString rootCaption READ rootCaption CONSTANT)
    Q_PROPERTY(QString moreDomainsCaption READ moreDomainsCaption CONSTANT)

public:
    explicit HostnameFieldModel(PortalStore &store, QObject *parent = nullptr);

    const HostnameChoice &choice() const { return m_choice; }
    void setChoice(HostnameChoice choice);

    QString subdomain() const { return m_choice.subdomain; }
    void setSubdomain(const QString &text);
    QStringList domainEntries() const;
    int domainIndex() const;
    void setDomainIndex(int index);
    bool customDomainSelected() const { return m_choice.customDomain.has_value(); }
    QString placeholder() const;
    QString suffix() const;
    static QString rootCaption();
    static QString moreDomainsCaption();

signals:
    void choiceChanged();
    void domainEntriesChanged();
    void domainIndexChanged();
    void suffixChanged();

private:
    PortalStore &m_store;
    HostnameChoice m_choice;
};
