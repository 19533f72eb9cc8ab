// An application that starts one tunnel with the program given as its argument and then
// only runs its event loop: the tests kill it to see what becomes of the child.
#include "Services/TunnelProcess.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    TunnelProcess tunnel({QUuid::createUuid(), QStringLiteral("host"), TunnelKind::port, QStringLiteral("3000"), {}});
    tunnel.start(QString::fromLocal8Bit(argv[1]), QStringLiteral("https://portal.test"), QStringLiteral("k"));
    return app.exec();
}
