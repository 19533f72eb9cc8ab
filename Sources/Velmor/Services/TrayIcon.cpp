/*
 * Shows an icon in the system tray, recolours it with the palette and works out where its panel
 * opens. The constructor decides once whether there is a tray; without one m_icon stays null and
 * no event filter is installed. Palette changes arrive through eventFilter(), which has
 * updateIcon() build the icon again from the bundled images. The member panelPosition() gathers
 * the pointer, icon and screen geometry and leaves the arithmetic to its static overload.
 */
#include "Services/TrayIcon.h"

#include "Support/ResourceBundle.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>

namespace {

Q_LOGGING_CATEGORY(lcTray, "velmor.tray")

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

} // namespace

TrayIcon::TrayIcon(QObject *parent) : QObject(parent)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCInfo(lcTray).noquote() << "No tray icon:" << noTrayReason() << "The main window stays open instead.";
        return;
    }
    m_icon = std::make_unique<QSystemTrayIcon>();
    m_icon->setToolTip(QStringLiteral("Velmor"));
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A right click asks for a context menu, which this icon has not: the panel is
        // the icon's one menu, so every click opens it.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context
            || reason == QSystemTrayIcon::MiddleClick)
            emit activated();
    });
    // The image is set before show(), and the filter is installed only once m_icon exists, which
    // updateIcon() relies on.
    updateIcon();
    qApp->installEventFilter(this);
    m_icon->show();
}

// Defined here because unique_ptr needs the complete QSystemTrayIcon to delete it, and the header
// only declares that class.
TrayIcon::~TrayIcon() = default;

bool TrayIcon::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        updateIcon();
    return QObject::eventFilter(watched, event);
}

void TrayIcon::updateIcon()
{
    const ResourceBundle &bundle = ResourceBundle::velmorResources();
    const QColor colour = trayColour(QGuiApplication::palette());
    QIcon icon;
    for (const QString &name : {QStringLiteral("MenuBarLogo"), QStringLiteral("MenuBarLogo@2x")}) {
        const QImage image = bundle.image(name);
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(tinted(image, colour)));
    }
    // Where the platform draws template images itself, it may recolour the shape.
    icon.setIsMask(true);
    m_icon->setIcon(icon);
}

QImage TrayIcon::tinted(const QImage &templateImage, const QColor &colour)
{
    QImage out = templateImage.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    // Keeps each pixel's coverage and replaces its colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // A half-covered pixel (alpha 128) filled with opaque black ends up black at alpha 128. An
    // image with no transparency would become a solid rectangle.
    painter.fillRect(out.rect(), colour);
    painter.end();
    return out;
}

QColor TrayIcon::trayColour(const QPalette &palette)
{
    QColor colour = palette.color(QPalette::Active, QPalette::WindowText);
    // A translucent text colour would thin the whole shape, as SourceIn multiplies the two alphas.
    colour.setAlpha(255);
    return colour;
}

QPoint TrayIcon::panelPosition(const QSize &panelSize) const
{
    const QPoint pointer = QCursor::pos();
    QScreen *screen = QGuiApplication::screenAt(pointer);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // With no screen at all, an area of the panel's own size makes the clamping end at (0, 0).
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), panelSize);
    return panelPosition(m_icon ? m_icon->geometry() : QRect(), pointer, panelSize, area);
}

QPoint TrayIcon::panelPosition(const QRect &iconRect, const QPoint &pointer, const QSize &panelSize,
                               const QRect &screen)
{
    QPoint at;
    if (iconRect.isValid() && !iconRect.isEmpty()) {
        // On a 1920x1080 screen at the origin, a 24x24 icon at (1880, 0) and a 360x500 panel give
        // x = 1891 - 180 = 1711 and y = 24; the limit 1920 - 360 then moves x to 1560. QRect's
        // bottom() and right() are the last pixel inside, hence the + 1.
        const bool iconAtTop = iconRect.center().y() < screen.center().y();
        at.setX(iconRect.center().x() - panelSize.width() / 2);
        at.setY(iconAtTop ? iconRect.bottom() + 1 : iconRect.top() - panelSize.height());
    } else {
        // The panel opens towards the middle of the screen: on the same screen, a pointer at
        // (1900, 1060) puts that panel at (1540, 560).
        at = pointer;
        if (pointer.y() > screen.center().y())
            at.ry() -= panelSize.height();
        if (pointer.x() > screen.center().x())
            at.rx() -= panelSize.width();
    }
    // Kept inside the screen; a panel larger than the screen keeps its top-left corner on it.
    at.setX(qMax(screen.left(), qMin(at.x(), screen.right() + 1 - panelSize.width())));
    at.setY(qMax(screen.top(), qMin(at.y(), screen.bottom() + 1 - panelSize.height())));
    return at;
}

QString TrayIcon::noTrayReason()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QStringLiteral("there is no session bus, and no system tray on the display.");
    if (!bus.interface() || !bus.interface()->isServiceRegistered(kWatcherService))
        return QStringLiteral("no status-notifier tray (%1) on the session bus, and no system tray on the display.")
            .arg(kWatcherService);
    // Reached by elimination: the watcher is not asked about hosts, so this text holds only after
    // isSystemTrayAvailable() has said no.
    return QStringLiteral("the status-notifier tray (%1) reports no host that shows icons, and there is no "
                          "system tray on the display.")
        .arg(kWatcherService);
}
