#pragma once

#include "Models/TunnelLogEntry.h"
#include "Models/TunnelRequestLogEntry.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

#include <algorithm>

// A list kept newest first with a cap: new entries go in at the front as one block and
// the oldest leave from the end, so a view redraws only the rows that changed.
template <class Entry> class CappedListModel : public QAbstractListModel {
public:
    const QList<Entry> &entries() const { return m_entries; }
    qsizetype cap() const { return m_cap; }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_entries.size());
    }

    // oldestFirst: the new entries in the order they were made. True when anything changed.
    bool add(const QList<Entry> &oldestFirst)
    {
        const qsizetype taken = std::min(oldestFirst.size(), m_cap);
        if (taken == 0)
            return false;
        const qsizetype before = m_entries.size();
        beginInsertRows({}, 0, int(taken) - 1);
        for (qsizetype i = oldestFirst.size() - taken; i < oldestFirst.size(); ++i)
            m_entries.prepend(oldestFirst.at(i));
        endInsertRows();
        if (m_entries.size() > m_cap) {
            beginRemoveRows({}, int(m_cap), int(m_entries.size()) - 1);
            m_entries.resize(m_cap);
            endRemoveRows();
        }
        if (m_entries.size() != before)
            countChangedHook();
        return true;
    }

protected:
    CappedListModel(qsizetype cap, QObject *parent) : QAbstractListModel(parent), m_cap(cap) {}

    virtual void countChangedHook() = 0;

    const Entry *at(const QModelIndex &index) const
    {
        if (!index.isValid() || index.row() < 0 || index.row() >= m_entries.size())
            return nullptr;
        return &m_entries.at(index.row());
    }

private:
    QList<Entry> m_entries;
    qsizetype m_cap;
};

// A tunnel's log, newest first.
class TunnelLogModel : public CappedListModel<TunnelLogEntry> {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, TimestampRole, LevelRole, IsErrorRole, MessageRole };

    explicit TunnelLogModel(qsizetype cap, QObject *parent = nullptr) : CappedListModel(cap, parent) {}

    int count() const { return int(entries().size()); }

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    void countChangedHook() override { emit countChanged(); }
};

// A tunnel's recent visitor requests, newest first.
class TunnelRequestModel : public CappedListModel<TunnelRequestLogEntry> {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, TimestampRole, MethodRole, PathRole, StatusRole, DurationRole };

    explicit TunnelRequestModel(qsizetype cap, QObject *parent = nullptr) : CappedListModel(cap, parent) {}

    int count() const { return int(entries().size()); }

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    void countChangedHook() override { emit countChanged(); }
};
