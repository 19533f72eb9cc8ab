#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <memory>

class QPalette;
class QSystemTrayIcon;

// The application's icon in the desktop's tray: the "MenuBarLogo" template image drawn
// in the tray's own text colour, re-drawn when the palette turns light or dark.
// Activating it asks for the menu-bar panel. On a desktop without a tray there is no
// icon: the application goes on with its main window and says once in its log why.
class TrayIcon : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ isAvailable CONSTANT)

public:
    // Shows the icon at once when the desktop has a tray. Needs a QApplication.
    explicit TrayIcon(QObject *parent = nullptr);
    ~TrayIcon() override;

    bool isAvailable() const { return m_icon != nullptr; }

    // Top-left corner for a panel of that size next to the icon, kept on the screen.
    Q_INVOKABLE QPoint panelPosition(const QSize &panelSize) const;

    // The template's shape (its alpha channel) filled with one colour.
    static QImage tinted(const QImage &templateImage, const QColor &colour);
    // The colour that stands out on the tray: its text colour in the current palette.
    static QColor trayColour(const QPalette &palette);
    // Below an icon at the top of the screen, above one at the bottom; without a known
    // icon place (the status-notifier tray tells none), at the pointer.
    static QPoint panelPosition(const QRect &iconRect, const QPoint &pointer, const QSize &panelSize,
                                const QRect &screen);
    // Why this desktop shows no tray icon, for the log.
    static QString noTrayReason();

signals:
    // The user clicked the icon.
    void activated();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateIcon();

    std::unique_ptr<QSystemTrayIcon> m_icon;
};
