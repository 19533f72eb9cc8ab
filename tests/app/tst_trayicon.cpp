// The tray icon: its monochrome image in the tray's colour, where the panel goes, and the
// desktop without a tray.
#include "Services/TrayIcon.h"
#include "Support/ResourceBundle.h"
#include "Support/WebPage.h"

#include <QApplication>
#include <QPalette>
#include <QTest>

// Treats tinting, colour choice and panel placement as plain functions of their arguments, so
// small hand-made images, palettes and rectangles are enough to check them. One test builds a
// TrayIcon on a platform without a tray, and the last pair checks which addresses WebPage accepts
// as web addresses. Methods ending in _data fill a table, and Qt Test runs the method of the same
// name once per row. The tests share no members, so their order does not matter.
class TrayIconTest : public QObject {
    Q_OBJECT

private slots:
    void tintKeepsTheShape()
    {
        QImage mask(3, 1, QImage::Format_ARGB32);
        // The mask is black throughout and differs only in alpha, so any white in the result comes
        // from the tint and any transparency from the mask.
        mask.setPixelColor(0, 0, QColor(0, 0, 0, 255));
        mask.setPixelColor(1, 0, QColor(0, 0, 0, 128));
        mask.setPixelColor(2, 0, QColor(0, 0, 0, 0));
        const QImage white = TrayIcon::tinted(mask, Qt::white).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(white.pixelColor(0, 0), QColor(255, 255, 255, 255));
        QCOMPARE(white.pixelColor(1, 0).alpha(), 128);
        QVERIFY(white.pixelColor(1, 0).red() >= 250); // un-premultiplied, so about white
        QCOMPARE(white.pixelColor(2, 0).alpha(), 0);
    }

    void logoFollowsLightAndDarkTrays()
    {
        const QImage logo = ResourceBundle::velmorResources().image(QStringLiteral("MenuBarLogo"));
        QVERIFY(!logo.isNull());
        for (const bool dark : {false, true}) {
            QPalette palette;
            palette.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x20) : QColor(0xf0, 0xf0, 0xf0));
            palette.setColor(QPalette::WindowText, dark ? QColor(0xee, 0xee, 0xee) : QColor(0x10, 0x10, 0x10));
            const QColor colour = TrayIcon::trayColour(palette);
            // The expected lightness follows the text colour: 0xee is 238, above 128, on the dark
            // palette, and 0x10 is 16 on the light one. Taking the window colour instead would
            // fail both rounds.
            QCOMPARE(colour.lightness() > 128, dark);
            // Every drawn pixel of the icon is that one colour: a monochrome icon.
            const QImage icon = TrayIcon::tinted(logo, colour).convertToFormat(QImage::Format_ARGB32);
            int drawn = 0;
            for (int y = 0; y < icon.height(); ++y)
                for (int x = 0; x < icon.width(); ++x) {
                    const QColor c = icon.pixelColor(x, y);
                    // Partly transparent edge pixels are skipped, as their colour can be off by
                    // rounding after the tint.
                    if (c.alpha() < 255)
                        continue;
                    ++drawn;
                    QCOMPARE(c.rgb(), colour.rgb());
                }
            // Without a minimum, a fully transparent icon would pass because the loop compared
            // nothing.
            QVERIFY(drawn > 10);
        }
    }

    void panelPlacement_data()
    {
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<QPoint>("expected");
        // A null rectangle stands for an icon whose position is unknown; those rows place the
        // panel by the pointer.
        const QRect noIcon;
        // Screen 1280x800, panel 260x200.
        QTest::newRow("icon in a top bar") << QRect(1200, 0, 24, 24) << QPoint() << QPoint(1020, 24);
        // The panel is centred on the icon and sits above it. QRect::center() of columns 600 to
        // 623 is 611, and 611 - 130 = 481; the top is 776 - 200 = 576.
        QTest::newRow("icon in a bottom bar") << QRect(600, 776, 24, 24) << QPoint() << QPoint(481, 576);
        // The panel flips to the pointer's other side rather than sliding: 1250 + 260 passes 1280,
        // so it starts at 1250 - 260 = 990, not at the 1020 a clamp would give.
        QTest::newRow("pointer top right") << noIcon << QPoint(1250, 10) << QPoint(990, 10);
        QTest::newRow("pointer bottom left") << noIcon << QPoint(20, 790) << QPoint(20, 590);
        QTest::newRow("pointer top left") << noIcon << QPoint(5, 5) << QPoint(5, 5);
        // Centring gives a negative x, which is clamped to the screen's left edge.
        QTest::newRow("icon off the left edge") << QRect(-30, 0, 24, 24) << QPoint() << QPoint(0, 24);
    }

    void panelPlacement()
    {
        QFETCH(QRect, icon);
        QFETCH(QPoint, pointer);
        QFETCH(QPoint, expected);
        QCOMPARE(TrayIcon::panelPosition(icon, pointer, QSize(260, 200), QRect(0, 0, 1280, 800)), expected);
    }

    void withoutTrayTheApplicationGoesOn()
    {
        // The offscreen platform has no tray: no icon, and one line in the log saying why.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^No tray icon: .+\\.")));
        // The expected message has to be registered before this constructor runs; Qt Test fails
        // the test if it does not arrive.
        TrayIcon tray;
        QVERIFY(!tray.isAvailable());
        QVERIFY(!TrayIcon::noTrayReason().isEmpty());
    }

    void onlyWebAddressesOpen_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://app.velmor.dev/account/profile" << true;
        QTest::newRow("http, upper-case scheme") << "HTTP://127.0.0.1:8080/account/profile" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("custom handler") << "velmor-helper://run" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("no host") << "https:///account" << false;
        QTest::newRow("empty") << "" << false;
    }

    void onlyWebAddressesOpen()
    {
        QFETCH(QString, address);
        QFETCH(bool, opens);
        QCOMPARE(WebPage::isWebAddress(QUrl(address)), opens);
    }
};

QTEST_MAIN(TrayIconTest)
#include "tst_trayicon.moc"
