#pragma once

#include "Models/AppConfig.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

// An AppConfig over a settings file in dir that the last test's values are removed from,
// so each test starts from the defaults.
inline std::unique_ptr<AppConfig> freshConfig(const QTemporaryDir &dir)
{
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    QFile::remove(file);
    return std::make_unique<AppConfig>(std::make_unique<QSettings>(file, QSettings::IniFormat));
}
