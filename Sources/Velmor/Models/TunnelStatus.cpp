/*
 * Builds the non-stopped states of a tunnel and names each state for display. Each factory starts
 * from a default TunnelStatus, which is stopped with an empty payload, and sets the case together
 * with the fields that belong to it. Since the setters are these factories alone, a status changes
 * by being replaced as a whole.
 */
#include "Models/TunnelStatus.h"

TunnelStatus TunnelStatus::connecting()
{
    TunnelStatus s;
    s.m_kind = Kind::connecting;
    return s;
}

TunnelStatus TunnelStatus::waitingForService(const QString &port)
{
    TunnelStatus s;
    s.m_kind = Kind::waitingForService;
    s.m_port = port;
    return s;
}

TunnelStatus TunnelStatus::online(const QString &url, const QString &hostname, const QString &forwardTo)
{
    TunnelStatus s;
    s.m_kind = Kind::online;
    s.m_url = url;
    s.m_hostname = hostname;
    s.m_forwardTo = forwardTo;
    return s;
}

TunnelStatus TunnelStatus::reconnecting(qint64 attempt)
{
    TunnelStatus s;
    s.m_kind = Kind::reconnecting;
    s.m_attempt = attempt;
    return s;
}

// The hint is kept as an optional: an empty hint still makes hasHint() true, though hintText()
// gives empty text for both.
TunnelStatus TunnelStatus::failed(const QString &message, const std::optional<QString> &hint)
{
    TunnelStatus s;
    s.m_kind = Kind::failed;
    s.m_message = message;
    s.m_hint = hint;
    return s;
}

QString TunnelStatus::kindName() const
{
    // There is no default branch, so a compiler can warn when a new Kind has no name here.
    switch (m_kind) {
    case Kind::stopped: return QStringLiteral("stopped");
    case Kind::connecting: return QStringLiteral("connecting");
    case Kind::waitingForService: return QStringLiteral("waitingForService");
    case Kind::online: return QStringLiteral("online");
    case Kind::reconnecting: return QStringLiteral("reconnecting");
    case Kind::failed: return QStringLiteral("failed");
    }
    return {};
}
