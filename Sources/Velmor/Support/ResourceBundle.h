#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

// The application's resource bundle "Velmor_Velmor.bundle", which holds the images
// "MenuBarLogo" (a template image: black, its shape in the alpha channel) and "AppLogo".
// A bundle beside the application's resources wins; otherwise the copy compiled into the
// application is used.
class ResourceBundle {
public:
    static constexpr const char *kBundleName = "Velmor_Velmor.bundle";

    // Found once on first use and kept for the life of the process; stops the process
    // with "unable to find bundle named Velmor_Velmor" when no candidate opens.
    static const ResourceBundle &velmorResources();

    // The bundle's folder ("…/Velmor_Velmor.bundle" or ":/Velmor_Velmor.bundle").
    const QString &path() const { return m_path; }
    // The image by name; a null image when the bundle lacks it.
    QImage image(const QString &name) const;
    QString imagePath(const QString &name) const;

    // The folders tried, in order: the application's resource folder first, then the
    // candidates of the compiled-in bundle.
    static QStringList candidates();
    // The first candidate that opens as a folder.
    static std::optional<QString> find(const QStringList &candidates);

private:
    explicit ResourceBundle(QString path) : m_path(std::move(path)) {}
    QString m_path;
};
