// KeychainStore against a real Secret Service (run through scripts/with-keyring).
#include "Services/KeychainStore.h"
#include "Await.h"

#include <QDirIterator>
#include <QFile>
#include <QTest>

// Runs KeychainStore's blocking and asynchronous calls against the real keyring. Entries outlive a
// test function, so each one removes what it saved as its last step. The check stops at the first
// failed assertion, which can leave an entry behind, and saveReadDelete starts by expecting none
// for its address.
class KeychainTest : public QObject {
    Q_OBJECT

    const QString service = QStringLiteral("dev.velmor.Velmor.tests");

private slots:
    // A failure in initTestCase keeps the other test functions from running, so a missing bus
    // shows up as one clear failure instead of many.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QFAIL("needs a session bus with a Secret Service: run through scripts/with-keyring");
    }

    void saveReadDelete()
    {
        const KeychainStore store(service);
        const QString portal = QStringLiteral("https://portal.example");
        QVERIFY(!store.read(portal));

        QVERIFY(store.save(portal, QStringLiteral("key-one")).ok());
        QCOMPARE(store.read(portal), std::optional<QString>(QStringLiteral("key-one")));

        // A second save for the same address replaces the key; it neither fails nor leaves the
        // first one readable.
        QVERIFY(store.save(portal, QStringLiteral("key-two")).ok());
        QCOMPARE(store.read(portal), std::optional<QString>(QStringLiteral("key-two")));

        QVERIFY(store.remove(portal).ok());
        QVERIFY(!store.read(portal));
        // Deleting what is not there is not a failure.
        QVERIFY(store.remove(portal).ok());
    }

    // The asynchronous forms against the real service; no nested loop, so the test's
    // own loop (await) is the one that runs while the keyring works.
    void asyncSaveReadDelete()
    {
        const KeychainStore store(service);
        const QString portal = QStringLiteral("https://async.example");
        // The non-ASCII letter also checks that the key's encoding survives the round trip.
        auto pending = store.saveAsync(portal, QStringLiteral("key-é"));
        QVERIFY(!pending.isFinished()); // the answer comes from the bus, later
        QVERIFY(await(pending).ok());
        QCOMPARE(await(store.readAsync(portal)), std::optional<QString>(QStringLiteral("key-é")));
        // The blocking read must find what the asynchronous save stored, so both forms have to
        // address the same entry.
        QCOMPARE(store.read(portal), std::optional<QString>(QStringLiteral("key-é")));
        QVERIFY(await(store.removeAsync(portal)).ok());
        QVERIFY(!await(store.readAsync(portal)));
        QVERIFY(await(store.removeAsync(portal)).ok());
    }

    // The two addresses differ only by the final slash and still count as different. Normalising
    // addresses in the store would merge their keys.
    void eachAddressKeepsItsOwnKey()
    {
        const KeychainStore store(service);
        const QString bare = QStringLiteral("https://p.example");
        const QString slash = QStringLiteral("https://p.example/");
        QVERIFY(store.save(bare, QStringLiteral("bare-key")).ok());
        QVERIFY(!store.read(slash));
        QVERIFY(store.save(slash, QStringLiteral("slash-key")).ok());
        QCOMPARE(store.read(bare), std::optional<QString>(QStringLiteral("bare-key")));
        QCOMPARE(store.read(slash), std::optional<QString>(QStringLiteral("slash-key")));

        QVERIFY(store.remove(slash).ok());
        QCOMPARE(store.read(bare), std::optional<QString>(QStringLiteral("bare-key")));
        QVERIFY(store.remove(bare).ok());
    }

    void servicesAreSeparate()
    {
        const KeychainStore mine(service);
        const KeychainStore other(service + QStringLiteral(".other"));
        const QString portal = QStringLiteral("https://shared.example");
        QVERIFY(mine.save(portal, QStringLiteral("mine")).ok());
        QVERIFY(!other.read(portal));
        // Removing from the other service succeeds because nothing is there, and it must not touch
        // the entry of the same address under the first service.
        QVERIFY(other.remove(portal).ok());
        QCOMPARE(mine.read(portal), std::optional<QString>(QStringLiteral("mine")));
        QVERIFY(mine.remove(portal).ok());
    }

    void keyNeverLandsInAPlainFile()
    {
        const KeychainStore store(service);
        // The key is pure ASCII, so its Latin-1 and UTF-8 bytes are the same and a raw byte search
        // finds it in either encoding.
        const QByteArray secret = "sk-plaintext-canary-6c1f";
        QVERIFY(store.save(QStringLiteral("https://canary.example"), QString::fromLatin1(secret)).ok());
        // The keyring encrypts its file; a plaintext fallback would leave the key in HOME.
        QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        // Each file under HOME must open for reading or the test fails, so it needs a HOME made
        // for the run. The Hidden filter matters because programs usually keep their data in dot
        // directories.
        while (files.hasNext()) {
            QFile f(files.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains(secret), qPrintable(f.fileName()));
        }
        // The key is removed only after the scan, since the search proves something only while the
        // key is stored.
        QVERIFY(store.remove(QStringLiteral("https://canary.example")).ok());
    }

    void errorDescriptions()
    {
        // The code appears only when there is no message; with a message, the code is left out.
        QCOMPARE((KeychainStore::KeychainError{-25300, QString()}.errorDescription()), QStringLiteral("Keychain error -25300"));
        QCOMPARE((KeychainStore::KeychainError{3, QStringLiteral("Access denied")}.errorDescription()), QStringLiteral("Access denied"));
    }
};

QTEST_MAIN(KeychainTest)
#include "tst_keychain.moc"
