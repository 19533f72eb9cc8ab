// An application that starts one tunnel with the program given as its argument and then
// only runs its event loop: the tests kill it to see what becomes of the child. With
// "--locate" it prints the executable that the tunnel manager would launch instead.
#include "Services/RiviriveviBinaryLocator.h"
#include "Services/TunnelProcess.h"

#include <QCoreApplication>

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
    TunnelProcess tunnel({QUuid::createUuid(), QStringLiteral("host"), TunnelKind::port, QStringLiteral("3000"), {}});
    tunnel.start(QString::fromLocal8Bit(argv[1]), QStringLiteral("https://portal.test"), QStringLiteral("k"));
    return app.exec();
}
