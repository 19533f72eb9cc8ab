#include "Support/ResourceBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString bundleName() { return QString::fromLatin1(ResourceBundle::kBundleName); }

// The application's resource folder: "../Resources" in a macOS application bundle, the
// executable's own folder elsewhere.
QString resourceFolder()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    if (appDir.isEmpty())
        return {};
    const QString macResources = QDir(appDir).absoluteFilePath(QStringLiteral("../Resources"));
    return QFileInfo(macResources).isDir() ? QDir::cleanPath(macResources) : appDir;
}

} // namespace

QStringList ResourceBundle::candidates()
{
    QStringList out;
    const QString resources = resourceFolder();
    if (!resources.isEmpty())
        out << QDir(resources).filePath(bundleName());
    const QString appDir = QCoreApplication::applicationDirPath();
    if (!appDir.isEmpty() && appDir != resources)
        out << QDir(appDir).filePath(bundleName());
    // The copy compiled into the application always exists unless the build dropped it.
    out << QStringLiteral(":/") + bundleName();
    return out;
}

std::optional<QString> ResourceBundle::find(const QStringList &candidates)
{
    for (const QString &c : candidates) {
        if (!c.isEmpty() && QFileInfo(c).isDir())
            return c;
    }
    return std::nullopt;
}

const ResourceBundle &ResourceBundle::velmorResources()
{
    // A function-local static: created exactly once even when two threads ask together.
    static const ResourceBundle bundle = [] {
        std::optional<QString> found = find(candidates());
        if (!found)
            qFatal("unable to find bundle named Velmor_Velmor");
        return ResourceBundle(*found);
    }();
    return bundle;
}

QString ResourceBundle::imagePath(const QString &name) const
{
    return QDir(m_path).filePath(name + QStringLiteral(".png"));
}

QImage ResourceBundle::image(const QString &name) const
{
    return QImage(imagePath(name));
}
