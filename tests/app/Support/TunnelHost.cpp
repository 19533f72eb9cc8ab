// An application that starts one tunnel with the program given as its argument and then
// only runs its event loop: the tests kill it to see what becomes of the child. With
// "--locate" it prints the executable that the tunnel manager would launch instead; with
// "--quit PROGRAM" it starts a tunnel through a tunnel manager, stops it and quits.
#include "Services/RiviriveviBinaryLocator.h"
#include "Services/TunnelProcess.h"
#include "ViewModels/TunnelManager.h"
#include "Models/AppConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    if (QByteArray(argv[1]) == "--locate") {
        std::printf("%s\n", qPrintable(RiviriveviBinaryLocator::resolve(QString()).value_or(QString())));
        return 0;
    }
    if (QByteArray(argv[1]) == "--quit" && argc > 2) {
        const QString dir = QDir::currentPath();
        AppConfig config(std::make_unique<QSettings>(dir + QStringLiteral("/app.ini"), QSettings::IniFormat));
        config.setRiviriveviBinaryPath(QString::fromLocal8Bit(argv[2]));
        TunnelManager manager(std::make_unique<QSettings>(dir + QStringLiteral("/tunnels.ini"), QSettings::IniFormat));
        const TunnelConfig t{QUuid::createUuid(), QStringLiteral("host"), TunnelKind::port, QStringLiteral("3000"), {}};
        manager.addTunnel(t);
        manager.start(t, config, QStringLiteral("k"));
        QTimer::singleShot(300, [&] {
            manager.stopAll();
            QCoreApplication::quit();
        });
        return app.exec();
    }
    TunnelProcess tunnel({QUuid::createUuid(), QStringLiteral("host"), TunnelKind::port, QStringLiteral("3000"), {}});
    tunnel.start(QString::fromLocal8Bit(argv[1]), QStringLiteral("https://portal.test"), QStringLiteral("k"));
    return app.exec();
}
