/*
 * Presents the store's custom domains as list rows. data() looks the record up afresh for each
 * request and derives captions, icons, colours and setup instructions through the helpers at the
 * end, which depend only on their arguments. Deleting is split: deletion() supplies the store call
 * and a failure text, and the StoreListModel base takes it from there. Without a store, lookups
 * find no record, refresh() finishes at once and no sheet is made.
 */
#include "ViewModels/CustomDomainsModel.h"

#include "Support/Palette.h"

namespace {

bool isSingle(const CustomDomain &domain)
{
    return domain.domainType == u"single";
}

} // namespace

CustomDomainsModel::CustomDomainsModel(QObject *parent) : StoreListModel(parent) {}

CustomDomainsModel::CustomDomainsModel(PortalStore &store, QObject *parent) : StoreListModel(parent)
{
    // This form starts with a store, while the default constructor sets none; hence the null
    // checks on store() in the functions below.
    setStore(&store);
}

std::optional<CustomDomain> CustomDomainsModel::domainAt(int row) const
{
    return store() ? recordAt(row, store()->customDomains()) : std::nullopt;
}

QVariant CustomDomainsModel::data(const QModelIndex &index, int role) const
{
    const auto domain = domainAt(index.row());
    // An invalid index reports row -1 and is looked up like any other row, but nothing is read
    // from the record until both tests have passed.
    if (!index.isValid() || !domain)
        return {};
    switch (role) {
    case DomainIdRole:
        return domain->id;
    case Qt::DisplayRole:
    case DomainRole:
        return domain->domain;
    case CaptionRole:
        return caption(*domain);
    case StatusIconRole:
        return statusIconName(domain->status);
    case StatusColorRole:
        return statusColor(domain->status);
    case ExpandedRole:
        return isExpanded(index.row());
    case InstructionsTitleRole:
        // A domain without instructions gives an empty title here and an empty list in the next
        // role, so a delegate gets the same types for every row. Both roles call instructions(),
        // which keeps the title and its values in agreement.
        return instructions(*domain).value_or(Instructions()).title;
    case InstructionValuesRole:
        return instructions(*domain).value_or(Instructions()).values;
    case DeleteTitleRole:
        return deleteTitle(domain->domain);
    case ConfirmingDeleteRole:
        return isConfirmingDelete(index.row());
    case DeleteErrorRole:
        // An empty string stands for no error, as the role has no separate value for that.
        return deleteError(index.row()).value_or(QString());
    default:
        return {};
    }
}

QHash<int, QByteArray> CustomDomainsModel::roleNames() const
{
    // Delegates bind to these names, so renaming one breaks the QML that uses it. The map replaces
    // the default one, which leaves Qt::DisplayRole answered by data() but without a name here.
    return {
        {DomainIdRole, "domainId"},
        {DomainRole, "domain"},
        {CaptionRole, "caption"},
        {StatusIconRole, "statusIcon"},
        {StatusColorRole, "statusColor"},
        {ExpandedRole, "expanded"},
        {InstructionsTitleRole, "instructionsTitle"},
        {InstructionValuesRole, "instructionValues"},
        {DeleteTitleRole, "deleteTitle"},
        {ConfirmingDeleteRole, "confirmingDelete"},
        {DeleteErrorRole, "deleteError"},
    };
}

void CustomDomainsModel::toggleExpanded(int row)
{
    // Writes the opposite of the current state and names ExpandedRole as the one role affected.
    setRowFlag(row, !isExpanded(row), {ExpandedRole});
}

std::optional<StoreListModel::Deletion> CustomDomainsModel::deletion(int row)
{
    const auto domain = domainAt(row);
    if (!domain || !store())
        return std::nullopt;
    // The lambda outlives this function, so it takes its own copy of the domain. It also names the
    // record rather than the row, which may hold another domain by the time it runs.
    return Deletion{[s = store(), d = *domain] { return s->deleteCustomDomain(d); },
                    deleteFallbackText(domain->domain)};
}

QFuture<void> CustomDomainsModel::refresh()
{
    // A finished future lets callers wait in the same way with or without a store.
    return store() ? store()->refreshCustomDomains() : QtFuture::makeReadyFuture();
}

QVariantMap CustomDomainsModel::colors()
{
    return {{QStringLiteral("green"), Palette::green()},
            {QStringLiteral("orange"), Palette::orange()},
            {QStringLiteral("red"), Palette::red()}};
}

QVariantMap CustomDomainsModel::texts()
{
    return {
        {QStringLiteral("title"), QStringLiteral("Custom Domains")},
        {QStringLiteral("emptyIcon"), QStringLiteral("network-workgroup-symbolic")},
        {QStringLiteral("emptyTitle"), QStringLiteral("No Custom Domains Yet")},
        {QStringLiteral("emptyDescription"),
         QStringLiteral("Click Add Domain to register your first one. Register a domain here first, then create a "
                        "permanent URL under it from Permanent URLs.")},
        {QStringLiteral("footer"),
         QStringLiteral("Register a domain here first, then create a permanent URL under it from Permanent URLs. A "
                        "subdomain of a domain you've already verified is covered automatically \u2014 no separate "
                        "registration needed.")},
        {QStringLiteral("add"), QStringLiteral("Add Domain")},
        {QStringLiteral("refresh"), QStringLiteral("Refresh")},
        {QStringLiteral("deleteMenu"), QStringLiteral("Delete Domain\u2026")},
        {QStringLiteral("deleteMessage"), QStringLiteral("A domain can't be deleted while a permanent URL still uses it.")},
        {QStringLiteral("deleteButton"), QStringLiteral("Delete Domain")},
        {QStringLiteral("deleteErrorTitle"), QStringLiteral("Couldn't Delete Domain")},
    };
}

NewCustomDomainSheetModel *CustomDomainsModel::makeNewDomainSheet() const
{
    // No parent: QML owns what an invokable hands it.
    return store() ? new NewCustomDomainSheetModel(*store()) : nullptr;
}

QString CustomDomainsModel::caption(const CustomDomain &domain)
{
    // Any type other than exactly "single" is captioned as a zone, matching the branch that
    // instructions() takes.
    return (isSingle(domain) ? QStringLiteral("Single") : QStringLiteral("Zone")) + QStringLiteral(" \u00b7 ")
        + domain.statusDescription();
}

// Uses the same two exact comparisons as statusColor(), so icon and colour agree. Any other
// status, including an unknown one, gets the alarm icon and orange.
QString CustomDomainsModel::statusIconName(const QString &status)
{
    if (status == u"active")
        return QStringLiteral("emblem-ok-symbolic");
    if (status == u"error")
        return QStringLiteral("dialog-warning-symbolic");
    return QStringLiteral("alarm-symbolic");
}

QColor CustomDomainsModel::statusColor(const QString &status)
{
    if (status == u"active")
        return Palette::green();
    if (status == u"error")
        return Palette::red();
    return Palette::orange();
}

std::optional<CustomDomainsModel::Instructions> CustomDomainsModel::instructions(const CustomDomain &domain)
{
    // The records to create do not depend on the status: an active domain keeps its.
    if (isSingle(domain)) {
        // A single domain needs one CNAME target, returned as a list of one so that both kinds of
        // instructions share a shape. Its nameservers, if present, are ignored.
        if (domain.cnameTarget)
            return Instructions{QStringLiteral("Point a CNAME record at:"), {*domain.cnameTarget}};
        return std::nullopt;
    }
    // A missing list and an empty one are treated alike, so the heading never appears with no
    // nameservers under it.
    if (domain.nameservers && !domain.nameservers->isEmpty())
        return Instructions{QStringLiteral("Delegate these nameservers at your registrar:"), *domain.nameservers};
    return std::nullopt;
}

QString CustomDomainsModel::deleteTitle(const QString &domainName)
{
    return QStringLiteral("Delete ") + domainName + u'?';
}

// For "example.com" this gives "Could not delete example.com."; deletion() passes it along with
// the store call.
QString CustomDomainsModel::deleteFallbackText(const QString &domainName)
{
    return QStringLiteral("Could not delete ") + domainName + u'.';
}
