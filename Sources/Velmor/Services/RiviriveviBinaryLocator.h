#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Finds the rivirivevi executable to launch. No cache: every call looks again, so an
// executable installed or removed meanwhile is noticed at once.
namespace RiviriveviBinaryLocator {

// The first executable file among candidates(), as tested (links not resolved).
std::optional<QString> resolve(const QString &configuredPath);

// The places searched, in order: the configured path when not empty; "rivirivevi" in
// the folder of the running application; four fixed install places; then "velmor" and
// "rivirivevi" in each absolute directory of pathValue (":"-separated). Empty and
// relative entries are skipped: they would name whatever the current folder holds.
QStringList candidates(const QString &configuredPath, const QString &resourcesDirectory, const QString &pathValue);

// The first candidate that exists, is not a directory and may be executed by this user.
std::optional<QString> firstExecutable(const QStringList &candidates);

// The folder that holds the running application's executable (its resources directory).
QString resourcesDirectory();

} // namespace RiviriveviBinaryLocator
