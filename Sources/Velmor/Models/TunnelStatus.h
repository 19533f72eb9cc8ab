#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The state of one tunnel's child as the application sees it. A value: the case and the
// payload fields of that case; fields of other cases stay empty.
class TunnelStatus {
    Q_GADGET
    QML_VALUE_TYPE(tunnelStatus)
    Q_PROPERTY(Kind kind READ kind)
    Q_PROPERTY(QString kindName READ kindName)
    Q_PROPERTY(bool isRunning READ isRunning)
    Q_PROPERTY(QString port READ port)
    Q_PROPERTY(QString url READ url)
    Q_PROPERTY(QString hostname READ hostname)
    Q_PROPERTY(QString forwardTo READ forwardTo)
    Q_PROPERTY(qint64 attempt READ attempt)
    Q_PROPERTY(QString message READ message)
    Q_PROPERTY(QString hint READ hintText)
    Q_PROPERTY(bool hasHint READ hasHint)

public:
    enum class Kind { stopped, connecting, waitingForService, online, reconnecting, failed };
    Q_ENUM(Kind)

    TunnelStatus() = default; // stopped

    static TunnelStatus stopped() { return {}; }
    static TunnelStatus connecting();
    static TunnelStatus waitingForService(const QString &port);
    static TunnelStatus online(const QString &url, const QString &hostname, const QString &forwardTo);
    static TunnelStatus reconnecting(qint64 attempt);
    static TunnelStatus failed(const QString &message, const std::optional<QString> &hint);

    Kind kind() const { return m_kind; }
    // The case's name ("stopped", "online", ...), for the views.
    QString kindName() const;
    // Every case but failed and stopped: the one rule behind Start/Stop and the running count.
    bool isRunning() const { return m_kind != Kind::failed && m_kind != Kind::stopped; }

    QString port() const { return m_port; }
    QString url() const { return m_url; }
    QString hostname() const { return m_hostname; }
    QString forwardTo() const { return m_forwardTo; }
    qint64 attempt() const { return m_attempt; }
    QString message() const { return m_message; }
    const std::optional<QString> &hint() const { return m_hint; }
    bool hasHint() const { return m_hint.has_value(); }
    QString hintText() const { return m_hint.value_or(QString()); }

    // Same case and equal payload; an absent hint equals only an absent hint.
    bool operator==(const TunnelStatus &) const = default;

private:
    Kind m_kind = Kind::stopped;
    QString m_port;
    QString m_url;
    QString m_hostname;
    QString m_forwardTo;
    qint64 m_attempt = 0;
    QString m_message;
    std::optional<QString> m_hint;
};

Q_DECLARE_METATYPE(TunnelStatus)
