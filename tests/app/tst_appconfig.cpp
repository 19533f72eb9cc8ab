// The two settings and where their defaults come from.
#include "Models/AppConfig.h"
#include "Support/BuildSettings.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Checks that the two settings survive a restart unchanged, that defaults are not written to disk,
// and that change signals fire on real changes. A restart is imitated by destroying one AppConfig
// and building another on the same INI file in a temporary folder. That file is the state the
// tests share, and it is deleted after each one. The last test covers the choice of the default
// address separately, from a property value alone.
class AppConfigTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString file() const { return m_dir.filePath(QStringLiteral("settings.ini")); }
    // A new object on the same file each time, because AppConfig takes ownership of the one it is
    // given. The explicit file and INI format keep the tests away from the user's own settings.
    std::unique_ptr<QSettings> settings() const { return std::make_unique<QSettings>(file(), QSettings::IniFormat); }

private slots:
    // Also runs between data rows, so each row starts as a first launch.
    void cleanup() { QFile::remove(file()); }

    void firstLaunchWritesNothing()
    {
        {
            // The inner scope ends the AppConfig and its QSettings before the file is examined, so
            // anything they had pending would have been written by then.
            AppConfig config(settings());
            QCOMPARE(config.portalURL(), AppConfig::bundledDefaultPortalURL());
            QCOMPARE(config.riviriveviBinaryPath(), QString());
        }
        const QSettings stored(file(), QSettings::IniFormat);
        QVERIFY(!stored.contains(QStringLiteral("portalURL")));
        QVERIFY(!stored.contains(QStringLiteral("riviriveviBinaryPath")));
    }

    // An empty address is a stored value and not a missing one: it must read back as empty instead
    // of turning into the default. Surrounding spaces are kept, so any trimming has to happen
    // where the value is used.
    void valuesPersistExactly_data()
    {
        QTest::addColumn<QString>("portal");
        QTest::addColumn<QString>("binary");
        QTest::newRow("ordinary") << "https://portal.example" << "/opt/velmor/rivirivevi";
        QTest::newRow("cleared address stays empty") << "" << "";
        QTest::newRow("spaces kept") << "  https://p.example/ " << " /x ";
    }

    void valuesPersistExactly()
    {
        QFETCH(QString, portal);
        QFETCH(QString, binary);
        {
            AppConfig config(settings());
            config.setPortalURL(portal);
            config.setRiviriveviBinaryPath(binary);
        }
        AppConfig reopened(settings());
        QCOMPARE(reopened.portalURL(), portal);
        QCOMPARE(reopened.riviriveviBinaryPath(), binary);
    }

    // Setting address a, a again and then b gives 2 signals, not 3. Setting the binary path to the
    // empty value it already has gives none, and "/x" then gives the first.
    void onlyRealChangesNotify()
    {
        AppConfig config(settings());
        QSignalSpy portalSpy(&config, &AppConfig::portalURLChanged);
        QSignalSpy binarySpy(&config, &AppConfig::riviriveviBinaryPathChanged);
        config.setPortalURL(QStringLiteral("https://a.example"));
        config.setPortalURL(QStringLiteral("https://a.example"));
        config.setRiviriveviBinaryPath(QString()); // already empty
        QCOMPARE(portalSpy.count(), 1);
        QCOMPARE(binarySpy.count(), 0);
        config.setPortalURL(QStringLiteral("https://b.example"));
        config.setRiviriveviBinaryPath(QStringLiteral("/x"));
        QCOMPARE(portalSpy.count(), 2);
        QCOMPARE(binarySpy.count(), 1);
    }

    // The built-in address is used unless the property is a non-empty string. The number matters
    // because a QVariant would readily convert 42 to the text "42", which must not be taken as an
    // address.
    void defaultPortalProperty_data()
    {
        QTest::addColumn<QVariant>("property");
        QTest::addColumn<QString>("portal");
        QTest::newRow("missing") << QVariant() << BuildSettings::builtInPortalURL();
        QTest::newRow("empty") << QVariant(QString()) << BuildSettings::builtInPortalURL();
        QTest::newRow("a number") << QVariant(42) << BuildSettings::builtInPortalURL();
        QTest::newRow("text") << QVariant(QStringLiteral("https://staging.example")) << "https://staging.example";
    }

    // Uses the overload that takes the property as an argument, so each case can be tried without
    // changing the application's real one.
    void defaultPortalProperty()
    {
        QFETCH(QVariant, property);
        QFETCH(QString, portal);
        QCOMPARE(AppConfig::bundledDefaultPortalURL(property), portal);
    }
};

QTEST_MAIN(AppConfigTest)
#include "tst_appconfig.moc"
