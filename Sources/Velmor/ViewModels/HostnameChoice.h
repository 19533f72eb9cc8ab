#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

// Why a hostname choice does not give a hostname; the hosts show the text as it is.
struct HostnameError {
    QString message;
    bool operator==(const HostnameError &) const = default;
};

// The full hostname of a choice, or why there is none.
class HostnameResolution {
public:
    HostnameResolution(QString hostname) : m_hostname(std::move(hostname)) {}
    HostnameResolution(HostnameError error) : m_error(std::move(error)) {}

    bool ok() const { return m_hostname.has_value(); }
    const QString &hostname() const { return *m_hostname; }
    const HostnameError &error() const { return m_error; }

private:
    std::optional<QString> m_hostname;
    HostnameError m_error;
};

// Where a new permanent URL lives: under the service's base domain (no custom domain)
// or under one of the user's custom domains, and the label typed for it. The label is
// kept as typed; only resolve() trims it.
struct HostnameChoice {
    std::optional<QString> customDomain;
    QString subdomain;

    bool operator==(const HostnameChoice &) const = default;

    // A DNS label as the portal accepts it: lower-case ASCII letters, digits and
    // hyphens, not starting with a hyphen. No length limit.
    static bool isValidLabel(const QString &label);

    // The hostname for this choice; baseDomain and the custom domain are used verbatim.
    HostnameResolution resolve(const QString &baseDomain) const;
};

Q_DECLARE_METATYPE(HostnameChoice)

// The text without the spaces and tabs (any horizontal white space) at either end; line
// breaks stay.
QString trimmedHorizontally(const QString &text);
