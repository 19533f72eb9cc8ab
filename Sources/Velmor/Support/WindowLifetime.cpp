#include "Support/WindowLifetime.h"

#include <QWindow>

void deleteWhenHidden(QWindow *window)
{
    // Also reached from ~QWindow for a window still shown: the deferred delete it posts
    // then goes with the object (~QObject drops the events posted to it).
    QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        if (!visible)
            window->deleteLater();
    });
}
