#include "ViewModels/AccountViewSupport.h"

#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

QList<QMetaObject::Connection> AccountViewSupport::followSession(Session *session, QObject *receiver,
                                                                 std::function<void()> changed)
{
    QList<QMetaObject::Connection> out;
    if (!session)
        return out;
    for (auto signal : {&Session::apiKeyChanged, &Session::isAuthenticatingChanged, &Session::accountChanged,
                        &Session::accountStatusChanged})
        out << QObject::connect(session, signal, receiver, changed);
    return out;
}

QMetaObject::Connection AccountViewSupport::followTunnels(TunnelManager *tunnels, QObject *receiver,
                                                          std::function<void()> changed)
{
    if (!tunnels)
        return {};
    return QObject::connect(tunnels, &TunnelManager::changed, receiver, std::move(changed));
}

void AccountViewSupport::disconnectAll(QList<QMetaObject::Connection> &connections)
{
    for (const auto &c : connections)
        QObject::disconnect(c);
    connections.clear();
}
