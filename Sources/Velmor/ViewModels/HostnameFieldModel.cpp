/*
 * Edits one HostnameChoice through a label and a domain picker whose entries come from the store.
 * Both field setters copy the current choice, change one member and pass it to setChoice, which
 * alone writes m_choice and emits its signals. Store changes leave the choice untouched and
 * announce only the values derived from the store.
 */
#include "ViewModels/HostnameFieldModel.h"

#include "ViewModels/PortalStore.h"

HostnameFieldModel::HostnameFieldModel(PortalStore &store, QObject *parent) : QObject(parent), m_store(store)
{
    connect(&store, &PortalStore::customDomainsChanged, this, [this] {
        emit domainEntriesChanged();
        // The index is a position in the store's list, so it can move while the chosen domain
        // stays the same.
        emit domainIndexChanged();
    });
    connect(&store, &PortalStore::tunnelBaseDomainChanged, this, [this] {
        emit domainEntriesChanged();
        emit suffixChanged();
    });
}

void HostnameFieldModel::setChoice(HostnameChoice choice)
{
    if (choice == m_choice)
        return;
    // Compared before the move below overwrites the old choice; typing in the label therefore
    // leaves index and suffix bindings alone.
    const bool domainChanged = choice.customDomain != m_choice.customDomain;
    m_choice = std::move(choice);
    emit choiceChanged();
    if (domainChanged) {
        emit domainIndexChanged();
        emit suffixChanged();
    }
}

void HostnameFieldModel::setSubdomain(const QString &text)
{
    HostnameChoice next = m_choice;
    next.subdomain = text;
    setChoice(std::move(next));
}

QStringList HostnameFieldModel::domainEntries() const
{
    QStringList entries{m_store.tunnelBaseDomain() + QStringLiteral(" (Velmor)")};
    // Any status other than "active" is marked pending, yet the entry can still be selected.
    for (const CustomDomain &d : m_store.customDomains())
        entries.append(d.status == u"active" ? d.domain : d.domain + QStringLiteral(" (pending)"));
    return entries;
}

int HostnameFieldModel::domainIndex() const
{
    if (!m_choice.customDomain)
        return 0;
    const QList<CustomDomain> &domains = m_store.customDomains();
    for (qsizetype i = 0; i < domains.size(); ++i)
        if (domains[i].domain == *m_choice.customDomain)
            return int(i) + 1;
    return -1;
}

void HostnameFieldModel::setDomainIndex(int index)
{
    const QList<CustomDomain> &domains = m_store.customDomains();
    // An index equal to the size is valid because of that shift. A picker reporting -1 changes
    // nothing.
    if (index < 0 || index > domains.size())
        return;
    HostnameChoice next = m_choice; // the typed label stays
    next.customDomain = index == 0 ? std::nullopt : std::optional<QString>(domains[index - 1].domain);
    setChoice(std::move(next));
}

QString HostnameFieldModel::placeholder() const
{
    return m_choice.customDomain ? QStringLiteral("optional") : QStringLiteral("my-app");
}

QString HostnameFieldModel::suffix() const
{
    return m_choice.customDomain ? u'.' + *m_choice.customDomain : QStringLiteral(".via.") + m_store.tunnelBaseDomain();
}

QString HostnameFieldModel::rootCaption()
{
    return QStringLiteral("Leave blank to serve the whole domain at its root.");
}

QString HostnameFieldModel::moreDomainsCaption()
{
    return QStringLiteral("Need another domain? Register one under Custom Domains.");
}
