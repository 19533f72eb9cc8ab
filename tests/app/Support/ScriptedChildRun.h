#pragma once

#include "Models/TunnelLogEntry.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/types.h>

// One scripted child's script and record: prepare() points the environment that the next
// started child inherits at them. SCRIPTED_CHILD_BIN is the stand-in program.
class ScriptedChildRun {
public:
    ScriptedChildRun(const QTemporaryDir &dir, const QString &name, const QStringList &commands)
        : m_script(dir.filePath(name + QStringLiteral(".script"))), m_record(dir.filePath(name + QStringLiteral(".record")))
    {
        QFile::remove(m_record);
        QFile f(m_script);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(commands.join(u'\n').toUtf8() + '\n');
    }

#ifdef SCRIPTED_CHILD_BIN
    static QString binary() { return QStringLiteral(SCRIPTED_CHILD_BIN); }
#endif

    // The next child started reads this script and writes this record.
    void prepare() const
    {
        qputenv("SCRIPTED_CHILD_SCRIPT", QFile::encodeName(m_script));
        qputenv("SCRIPTED_CHILD_RECORD", QFile::encodeName(m_record));
    }

    // Waits for the child's record; false when it never came.
    bool started(int ms = 10000) const
    {
        return QTest::qWaitFor([&] { return QFile::exists(m_record); }, ms);
    }
    QStringList recordLines(const QString &prefix) const
    {
        QFile f(m_record);
        QStringList out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith(prefix.toUtf8() + ' '))
                out << QString::fromUtf8(line.mid(prefix.size() + 1));
        return out;
    }
    QStringList arguments() const { return recordLines(QStringLiteral("arg")); }
    QStringList environment() const { return recordLines(QStringLiteral("env")); }
    pid_t pid() const
    {
        const QStringList p = recordLines(QStringLiteral("pid"));
        return p.isEmpty() ? 0 : pid_t(p.first().toInt());
    }
    bool alive() const { return pid() > 0 && ::kill(pid(), 0) == 0; }

private:
    QString m_script;
    QString m_record;
};

// A file that a script touches.
inline bool waitForFile(const QString &path, int ms = 10000)
{
    return QTest::qWaitFor([&] { return QFile::exists(path); }, ms);
}

inline QStringList logTexts(const QList<TunnelLogEntry> &log)
{
    QStringList out;
    for (const auto &e : log)
        out << e.message;
    return out;
}
