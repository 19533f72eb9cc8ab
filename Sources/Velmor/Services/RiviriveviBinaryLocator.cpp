/*
 * Builds an ordered list of possible executable paths and returns the first that can be run.
 * resolve() gathers the inputs, candidates() composes paths without checking that they exist, and
 * firstExecutable() tests them on disk. List order is priority, so a usable configured path wins
 * over the rest.
 */
#include "Services/RiviriveviBinaryLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace RiviriveviBinaryLocator {

std::optional<QString> resolve(const QString &configuredPath)
{
    return firstExecutable(
        candidates(configuredPath, resourcesDirectory(), QString::fromLocal8Bit(qgetenv("PATH"))));
}

QString resourcesDirectory()
{
    // applicationDirPath() needs an application object; without one the empty result makes
    // candidates() leave this place out.
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
}

QStringList candidates(const QString &configuredPath, const QString &resourcesDirectory, const QString &pathValue)
{
    QStringList list;
    if (!configuredPath.isEmpty())
        list << configuredPath;
    if (!resourcesDirectory.isEmpty())
        list << QDir(resourcesDirectory).filePath(QStringLiteral("rivirivevi"));
    list << QStringLiteral("/usr/local/bin/velmor") << QStringLiteral("/opt/homebrew/bin/velmor")
         << QStringLiteral("/usr/local/bin/rivirivevi") << QStringLiteral("/opt/homebrew/bin/rivirivevi");
    for (const QString &dir : pathValue.split(u':', Qt::SkipEmptyParts)) {
        if (!QDir::isAbsolutePath(dir))
            continue;
        const QDir d(dir);
        list << d.filePath(QStringLiteral("velmor")) << d.filePath(QStringLiteral("rivirivevi"));
    }
    return list;
}

std::optional<QString> firstExecutable(const QStringList &candidates)
{
    for (const QString &path : candidates) {
        const QByteArray native = QFile::encodeName(path);
        struct stat st{};
        // stat() follows links, so a dangling link fails. Directories need their own test because
        // X_OK on them means permission to enter.
        if (::stat(native.constData(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(native.constData(), X_OK) == 0)
            return path;
    }
    return std::nullopt;
}

} // namespace RiviriveviBinaryLocator
