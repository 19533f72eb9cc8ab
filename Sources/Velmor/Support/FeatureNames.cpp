/*
 * Translates a feature key into its display text through one fixed table.
 */
#include "Support/FeatureNames.h"

#include <QHash>

QString FeatureNames::label(const QString &feature)
{
    // Built on the first call and only read afterwards. Labels need not resemble their keys, as
    // "stable_hostname" shows; the key itself serves as the default for lookups that miss.
    static const QHash<QString, QString> labels = {
        {QStringLiteral("data_transfer"), QStringLiteral("Data Transfer")},
        {QStringLiteral("concurrent_servers"), QStringLiteral("Concurrent Servers")},
        {QStringLiteral("custom_domain"), QStringLiteral("Custom Domain")},
        {QStringLiteral("stable_hostname"), QStringLiteral("Permanent URL")},
        {QStringLiteral("password_protection"), QStringLiteral("Password Protection")},
        {QStringLiteral("google_sso"), QStringLiteral("Google SSO")},
        {QStringLiteral("logs"), QStringLiteral("Logs")},
        {QStringLiteral("rate_limiting"), QStringLiteral("Rate Limiting")},
    };
    return labels.value(feature, feature);
}
