#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>

#include <functional>

class Session;
class TunnelManager;

// What the account screens (menu-bar panel, settings, footer, popover) share: following
// the session and the tunnel manager.
namespace AccountViewSupport {

// Calls `changed` on every published change of the session; the connections end with
// `receiver`. Disconnect the returned list before following another session.
QList<QMetaObject::Connection> followSession(Session *session, QObject *receiver, std::function<void()> changed);

// Calls `changed` on every change of the manager or of any of its processes.
QMetaObject::Connection followTunnels(TunnelManager *tunnels, QObject *receiver, std::function<void()> changed);

void disconnectAll(QList<QMetaObject::Connection> &connections);

} // namespace AccountViewSupport
