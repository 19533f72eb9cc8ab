#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

// The application's two user settings, kept in QSettings under "portalURL" and
// "riviriveviBinaryPath" and published to the screens. Values are stored exactly as
// assigned; whoever uses them judges whether they are good.
class AppConfig : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("one shared instance, made by the application")
    Q_PROPERTY(QString portalURL READ portalURL WRITE setPortalURL NOTIFY portalURLChanged)
    Q_PROPERTY(QString riviriveviBinaryPath READ riviriveviBinaryPath WRITE setRiviriveviBinaryPath
                   NOTIFY riviriveviBinaryPathChanged)

public:
    // The application's one instance, over the default QSettings of the application's
    // organisation and name. Created on first use, never released.
    static AppConfig &shared();

    // A settings object over the given store (the shared one, or a test's own file).
    explicit AppConfig(std::unique_ptr<QSettings> settings, QObject *parent = nullptr);
    ~AppConfig() override;

    QString portalURL() const { return m_portalURL; }
    QString riviriveviBinaryPath() const { return m_riviriveviBinaryPath; }

    // A new value notifies and is stored; assigning the current value does nothing.
    void setPortalURL(const QString &value);
    void setRiviriveviBinaryPath(const QString &value);

    // The "VelmorDefaultPortalURL" property when it is non-empty text, else the built-in
    // portal address.
    static QString bundledDefaultPortalURL();
    static QString bundledDefaultPortalURL(const QVariant &propertyValue);

signals:
    void portalURLChanged();
    void riviriveviBinaryPathChanged();

private:
    std::unique_ptr<QSettings> m_settings;
    QString m_portalURL;
    QString m_riviriveviBinaryPath;
};
