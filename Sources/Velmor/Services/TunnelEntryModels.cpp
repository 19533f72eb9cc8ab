/*
 * Exposes tunnel log entries and visitor requests to views, one role per value. Rows come from the
 * capped list in the base class, whose at() returns null for an index outside it; data() then
 * answers with an empty value. roleNames() gives the names QML delegates bind to, so a role added
 * to data() needs a name there as well.
 */
#include "Services/TunnelEntryModels.h"

QVariant TunnelLogModel::data(const QModelIndex &index, int role) const
{
    const TunnelLogEntry *e = at(index);
    if (!e)
        return {};
    switch (role) {
    case IdRole: return e->id;
    case TimestampRole: return e->timestamp;
    case LevelRole: return QVariant::fromValue(e->level);
    case IsErrorRole: return e->level == TunnelLogLevel::error;
    // Views that ask for the standard display text get the message too.
    case Qt::DisplayRole:
    case MessageRole: return e->message;
    default: return {};
    }
}

QHash<int, QByteArray> TunnelLogModel::roleNames() const
{
    return {{IdRole, "entryId"},       {TimestampRole, "timestamp"}, {LevelRole, "level"},
            {IsErrorRole, "isError"},  {MessageRole, "message"}};
}

QVariant TunnelRequestModel::data(const QModelIndex &index, int role) const
{
    const TunnelRequestLogEntry *e = at(index);
    if (!e)
        return {};
    switch (role) {
    case IdRole: return e->id;
    case TimestampRole: return e->timestamp;
    case MethodRole: return e->method;
    case PathRole: return e->path;
    case StatusRole: return e->status;
    case DurationRole: return e->durationMS;
    default: return {};
    }
}

QHash<int, QByteArray> TunnelRequestModel::roleNames() const
{
    return {{IdRole, "entryId"}, {TimestampRole, "timestamp"}, {MethodRole, "method"},
            {PathRole, "path"},  {StatusRole, "status"},       {DurationRole, "durationMS"}};
}
