// Where the resource bundle is found and what it holds.
#include "Support/ResourceBundle.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

// Checks where the resource bundle is found and which images it serves. Two tests read images
// through the shared instance, which here resolves to the compiled-in copy. The last test hands
// the path search its own candidate lists, built in a temporary directory, so it needs no
// installed bundle.
class ResourceBundleTest : public QObject {
    Q_OBJECT

private slots:
    void compiledInCopyServesWithoutABundleBesideTheApp()
    {
        const ResourceBundle &bundle = ResourceBundle::velmorResources();
        QCOMPARE(bundle.path(), QStringLiteral(":/Velmor_Velmor.bundle"));
        // Compares addresses, not contents: repeated calls must return the same object.
        QCOMPARE(&bundle, &ResourceBundle::velmorResources());

        const QImage logo = bundle.image(QStringLiteral("AppLogo"));
        QVERIFY(!logo.isNull());
        QVERIFY(logo.width() >= 64 && logo.height() >= 64);
        QVERIFY(bundle.image(QStringLiteral("NoSuchImage")).isNull());
    }

    void menuBarLogoIsATemplateImage()
    {
        const QImage img = ResourceBundle::velmorResources().image(QStringLiteral("MenuBarLogo"))
                               .convertToFormat(QImage::Format_ARGB32);
        QVERIFY(!img.isNull());
        bool anyOpaque = false, anyClear = false;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                // The OR of the three channels is 0 only if each one is 0, so every pixel must be
                // pure black, transparent ones included, and alpha alone draws the shape.
                QCOMPARE(qRed(p) | qGreen(p) | qBlue(p), 0);
                anyOpaque |= qAlpha(p) == 255;
                anyClear |= qAlpha(p) == 0;
            }
        }
        QVERIFY(anyOpaque && anyClear);
    }

    void aBundleBesideTheResourcesWins()
    {
        QTemporaryDir dir;
        const QString beside = QDir(dir.path()).filePath(QStringLiteral("Velmor_Velmor.bundle"));
        QVERIFY(QDir().mkpath(beside));
        const QString missing = QDir(dir.path()).filePath(QStringLiteral("missing/Velmor_Velmor.bundle"));

        // Both candidates exist here, so the result shows that list order decides.
        QCOMPARE(ResourceBundle::find({beside, QStringLiteral(":/Velmor_Velmor.bundle")}), beside);
        QCOMPARE(ResourceBundle::find({missing, QStringLiteral(":/Velmor_Velmor.bundle")}),
                 QStringLiteral(":/Velmor_Velmor.bundle"));
        // An empty candidate and one that does not exist are both passed over, and a list with no
        // match gives nullopt, not an empty path.
        QCOMPARE(ResourceBundle::find({QString(), missing}), std::nullopt);
        // The application's own resource folder is always tried first.
        QVERIFY(ResourceBundle::candidates().first().startsWith(QCoreApplication::applicationDirPath()));
        QCOMPARE(ResourceBundle::candidates().last(), QStringLiteral(":/Velmor_Velmor.bundle"));
    }
};

QTEST_MAIN(ResourceBundleTest)
#include "tst_resourcebundle.moc"
