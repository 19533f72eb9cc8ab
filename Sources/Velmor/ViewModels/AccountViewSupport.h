#pragma once

#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>

// What the account screens (menu-bar panel, settings, footer, popover) share: following
// the session and the tunnel manager that QML hands them.
namespace AccountViewSupport {

// Calls `changed` on every published change of the session (key, sign-in, account, status).
QList<QMetaObject::Connection> watch(Session *session, QObject *receiver, const std::function<void()> &changed);
// Calls `changed` on every change of the manager's lists or of any of its tunnels.
QList<QMetaObject::Connection> watch(TunnelManager *tunnels, QObject *receiver, const std::function<void()> &changed);

// One followed shared object: the pointer, and the connections that report its changes.
template <class T> class Followed {
public:
    T *get() const { return m_object; }
    T *operator->() const { return m_object; }
    operator T *() const { return m_object; }

    // Follows `object` instead and calls `changed` once now and on each of its changes;
    // false, and nothing called, when it is the one already followed.
    bool follow(T *object, QObject *receiver, const std::function<void()> &changed)
    {
        if (m_object == object)
            return false;
        for (const auto &c : std::as_const(m_watch))
            QObject::disconnect(c);
        m_object = object;
        m_watch = object ? watch(object, receiver, changed) : QList<QMetaObject::Connection>();
        changed();
        return true;
    }

private:
    QPointer<T> m_object;
    QList<QMetaObject::Connection> m_watch;
};

} // namespace AccountViewSupport
