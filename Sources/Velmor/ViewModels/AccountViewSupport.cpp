/*
 * Connects one callback to the change signals of a session or a tunnel manager and returns the
 * connections, which Followed keeps so that it can cut them when it moves to another object.
 */
#include "ViewModels/AccountViewSupport.h"

QList<QMetaObject::Connection> AccountViewSupport::watch(Session *session, QObject *receiver,
                                                         const std::function<void()> &changed)
{
    QList<QMetaObject::Connection> out;
    // The braced list compiles only while the four signals have the same pointer-to-member type;
    // one with other parameters would need its own connect.
    for (auto signal : {&Session::apiKeyChanged, &Session::isAuthenticatingChanged, &Session::accountChanged,
                        &Session::accountStatusChanged})
        out << QObject::connect(session, signal, receiver, changed);
    return out;
}

QList<QMetaObject::Connection> AccountViewSupport::watch(TunnelManager *tunnels, QObject *receiver,
                                                         const std::function<void()> &changed)
{
    return {QObject::connect(tunnels, &TunnelManager::changed, receiver, changed)};
}
