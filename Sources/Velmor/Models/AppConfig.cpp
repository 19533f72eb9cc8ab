#include "Models/AppConfig.h"

#include "Support/BuildSettings.h"

#include <QSettings>

namespace {
const QString portalURLKey = QStringLiteral("portalURL");
const QString binaryPathKey = QStringLiteral("riviriveviBinaryPath");
} // namespace

AppConfig &AppConfig::shared()
{
    static AppConfig *instance = new AppConfig(std::make_unique<QSettings>());
    return *instance;
}

AppConfig::AppConfig(std::unique_ptr<QSettings> settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    // An empty stored address is the user's choice and stays; only a missing one
    // falls back. Nothing is written here.
    const QVariant storedPortal = m_settings->value(portalURLKey);
    m_portalURL = storedPortal.isValid() ? storedPortal.toString() : bundledDefaultPortalURL();
    m_riviriveviBinaryPath = m_settings->value(binaryPathKey).toString();
}

AppConfig::~AppConfig() = default;

// QSettings writes the file itself, soon after a change and when it goes away.
void AppConfig::setPortalURL(const QString &value)
{
    if (value == m_portalURL)
        return;
    m_portalURL = value;
    m_settings->setValue(portalURLKey, value);
    emit portalURLChanged();
}

void AppConfig::setRiviriveviBinaryPath(const QString &value)
{
    if (value == m_riviriveviBinaryPath)
        return;
    m_riviriveviBinaryPath = value;
    m_settings->setValue(binaryPathKey, value);
    emit riviriveviBinaryPathChanged();
}

QString AppConfig::bundledDefaultPortalURL()
{
    return bundledDefaultPortalURL(QVariant(BuildSettings::defaultPortalURLProperty()));
}

QString AppConfig::bundledDefaultPortalURL(const QVariant &propertyValue)
{
    if (propertyValue.typeId() == QMetaType::QString && !propertyValue.toString().isEmpty())
        return propertyValue.toString();
    return BuildSettings::builtInPortalURL();
}
