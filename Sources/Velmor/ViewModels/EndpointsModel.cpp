/*
 * Serves the store's endpoint records to QML as list rows and carries out the row actions. Row
 * reads go through endpointAt, which looks the record up in the store at that moment, so this
 * class keeps no copy that could go stale. While no store is set, lookups give empty values,
 * refresh gives a finished future and makeNewEndpointSheet gives null. For a deletion, this class
 * supplies the request and the fallback text; the confirming and error state comes from the base
 * class and reaches QML through two roles in data().
 */
#include "ViewModels/EndpointsModel.h"

#include "Support/Palette.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

EndpointsModel::EndpointsModel(QObject *parent) : StoreListModel(parent) {}

EndpointsModel::EndpointsModel(PortalStore &store, QObject *parent) : StoreListModel(parent)
{
    // Called from this body rather than the base constructor, so virtual calls made inside
    // setStore reach this class's overrides, such as storeIds and watchList.
    setStore(&store);
}

std::optional<Endpoint> EndpointsModel::endpointAt(int row) const
{
    return store() ? recordAt(row, store()->endpoints()) : std::nullopt;
}

QVariant EndpointsModel::data(const QModelIndex &index, int role) const
{
    const auto endpoint = endpointAt(index.row());
    // An invalid index has row -1, for which endpointAt already gives nothing; either test ends in
    // an empty QVariant.
    if (!index.isValid() || !endpoint)
        return {};
    switch (role) {
    case EndpointIdRole:
        return endpoint->id;
    case Qt::DisplayRole:
    case HostnameRole:
        return endpoint->hostname;
    case NotesRole:
        return endpoint->notes;
    case TemporaryRole:
        return endpoint->ephemeral;
    case ConnectedRole:
        // An unknown connection state counts as not connected, in line with the tooltip below.
        return endpoint->connected.value_or(false);
    case ConnectionTooltipRole:
        return connectionTooltip(endpoint->connected);
    case ConnectionCountTextRole:
        return connectionCountText(endpoint->connectedCount);
    case ConfirmingDeleteRole:
        return isConfirmingDelete(index.row());
    case DeleteErrorRole:
        // QML receives a string even when no error exists, so a text binding never sees undefined.
        return deleteError(index.row()).value_or(QString());
    default:
        return {};
    }
}

QHash<int, QByteArray> EndpointsModel::roleNames() const
{
    // This map replaces Qt's default names, so delegates reach the hostname as "hostname" and not
    // as "display". A new role needs an entry here as well as a case in data().
    return {
        {EndpointIdRole, "endpointId"},
        {HostnameRole, "hostname"},
        {NotesRole, "notes"},
        {TemporaryRole, "temporary"},
        {ConnectedRole, "connected"},
        {ConnectionTooltipRole, "connectionTooltip"},
        {ConnectionCountTextRole, "connectionCountText"},
        {ConfirmingDeleteRole, "confirmingDelete"},
        {DeleteErrorRole, "deleteError"},
    };
}

void EndpointsModel::copyURL(int row) const
{
    const auto endpoint = endpointAt(row);
    // A row without a record leaves the clipboard as it was.
    if (!endpoint)
        return;
    // A fresh mime object replaces whatever the clipboard held, in every format.
    auto *mime = new QMimeData;
    mime->setText(urlText(endpoint->hostname));
    // The clipboard takes ownership of the mime object, so it must not be deleted here.
    QGuiApplication::clipboard()->setMimeData(mime);
}

std::optional<StoreListModel::Deletion> EndpointsModel::deletion(int row)
{
    const auto endpoint = endpointAt(row);
    if (!endpoint || !store())
        return std::nullopt;
    // The closure holds its own copy of the record. If rows move between the question and the
    // confirmation, the request still names the endpoint the user picked, not whatever now sits at
    // that row. The store has to be alive when the closure runs.
    return Deletion{[s = store(), e = *endpoint] { return s->deleteEndpoint(e); }, deleteFallbackText()};
}

NewEndpointSheetModel *EndpointsModel::makeNewEndpointSheet() const
{
    // No parent: QML owns what an invokable hands it.
    return store() ? new NewEndpointSheetModel(*store()) : nullptr;
}

QFuture<void> EndpointsModel::refresh()
{
    // The finished future lets callers wait or attach a continuation without testing for a store
    // first.
    return store() ? store()->refreshEndpoints() : QtFuture::makeReadyFuture();
}

QVariantMap EndpointsModel::colors()
{
    return {{QStringLiteral("green"), Palette::green()},
            {QStringLiteral("orange"), Palette::orange()},
            {QStringLiteral("red"), Palette::red()}};
}

QVariantMap EndpointsModel::texts()
{
    // The temporary wording comes from the same static functions that C++ callers can use, so both
    // show identical text.
    return {
        {QStringLiteral("title"), QStringLiteral("Permanent URLs")},
        {QStringLiteral("emptyIcon"), QStringLiteral("web-browser-symbolic")},
        {QStringLiteral("emptyTitle"), QStringLiteral("No Permanent URLs Yet")},
        {QStringLiteral("emptyDescription"),
         QStringLiteral("A permanent URL stays the same every time you share on it. Click Add Permanent URL to "
                        "create your first one, or add one when you create a tunnel.")},
        {QStringLiteral("add"), QStringLiteral("Add Permanent URL")},
        {QStringLiteral("refresh"), QStringLiteral("Refresh")},
        {QStringLiteral("copyURL"), QStringLiteral("Copy URL")},
        {QStringLiteral("deleteMenu"), QStringLiteral("Delete\u2026")},
        {QStringLiteral("deleteTitle"), QStringLiteral("Delete this permanent URL?")},
        {QStringLiteral("deleteMessage"),
         QStringLiteral("Deleting this URL is permanent; the name becomes available to others.")},
        {QStringLiteral("deleteButton"), QStringLiteral("Delete Permanent URL")},
        {QStringLiteral("deleteErrorTitle"), QStringLiteral("Couldn't Delete Permanent URL")},
        {QStringLiteral("temporary"), temporaryWord()},
        {QStringLiteral("temporaryTooltip"), temporaryTooltip()},
    };
}

// Searches by id instead of row, so the answer stays right when the list is reordered. The scan is
// linear and the first match wins.
QString EndpointsModel::hostnameFor(qint64 endpointId) const
{
    if (store())
        for (const Endpoint &e : store()->endpoints())
            if (e.id == endpointId)
                return e.hostname;
    return {};
}

QString EndpointsModel::urlText(const QString &hostname)
{
    // The hostname is neither checked nor escaped; an empty one yields just the scheme prefix.
    return QStringLiteral("https://") + hostname;
}

QString EndpointsModel::connectionTooltip(std::optional<bool> connected)
{
    // Three states become two texts: false and unknown both read "Not connected".
    return connected.value_or(false) ? QStringLiteral("Connected") : QStringLiteral("Not connected");
}

QString EndpointsModel::connectionCountText(std::optional<qint64> count)
{
    // No count, 0 and negative counts give an empty text; 1 gives "1 active connection" and 3
    // gives "3 active connections".
    if (!count || *count < 1)
        return {};
    if (*count == 1)
        return QStringLiteral("1 active connection");
    return QString::number(*count) + QStringLiteral(" active connections");
}

QString EndpointsModel::temporaryWord()
{
    return QStringLiteral("temporary");
}

QString EndpointsModel::temporaryTooltip()
{
    return QStringLiteral(
        "This URL is randomly generated and changes when you restart velmor. Buy a permanent URL to keep one.");
}

QString EndpointsModel::deleteFallbackText()
{
    return QStringLiteral("Could not delete this permanent URL.");
}
