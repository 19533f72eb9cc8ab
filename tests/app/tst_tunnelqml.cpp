// What the views see of tunnel supervision: the manager's tunnels, a tunnel's status
// fields and its two lists as models.
#include "QmlProbe.h"
#include "ViewModels/TunnelManager.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Gives two tunnels their state by direct calls and reads it back through QML expressions, so the
// checks see the values a binding would see. One tunnel is fed output lines until it is online,
// the other is failed by hand; neither is started here. The manager and both ids then become
// context properties of an engine, and a table of expressions is evaluated against them in turn.
// The import links in the static QML module's plugin, whose types the expressions need.
Q_IMPORT_QML_PLUGIN(Velmor_CorePlugin)

class TunnelQml : public QObject {
    Q_OBJECT

private slots:
    void managerAndProcess()
    {
        QTemporaryDir dir;
        TunnelManager manager(std::make_unique<QSettings>(dir.filePath("t.ini"), QSettings::IniFormat));
        const TunnelConfig web{QUuid::createUuid(), "Web", TunnelKind::port, "3000", "web.velmor.dev"};
        const TunnelConfig site{QUuid::createUuid(), "Site", TunnelKind::folder, "/srv", ""};
        manager.addTunnel(web);
        manager.addTunnel(site);
        // The second line adds a request without touching the status. Together the two leave one
        // entry in requestModel and one in logModel.
        manager.process(web.id)->handleOutputLines(
            {"{\"event\":\"status\",\"state\":\"online\",\"url\":\"https://web.velmor.dev\",\"hostname\":\"web.velmor.dev\"}",
             "{\"event\":\"request\",\"method\":\"GET\",\"path\":\"/a\",\"status\":200}"});
        manager.process(site.id)->fail("Velmor CLI not found", QString("Set a path"));

        QQmlEngine engine;
        // The engine does not own a context property; the manager is declared earlier in the
        // function and so outlives it.
        engine.rootContext()->setContextProperty("manager", &manager);
        engine.rootContext()->setContextProperty("webId", web.idText());
        engine.rootContext()->setContextProperty("siteId", site.idText());
        const struct {
            const char *expression;
            QVariant expected;
        } cases[] = {
            {"manager.configs.length", 2},
            {"manager.configs[0].name", "Web"},
            {"manager.configs[0].id === webId", true},
            
            {"TunnelKind.TunnelKind.folder + \" \" + manager.configs[1].kind", "1 1"},
            {"manager.configs[1].kindRawValue", "folder"},
            {"manager.configs[0].hostname", "web.velmor.dev"},
            {"manager.runningCount", 1},
            {"manager.processFor(webId).isRunning", true},
            {"manager.processFor(webId).status.kindName", "online"},
            {"manager.processFor(webId).status.url", "https://web.velmor.dev"},
            {"manager.processFor(webId).status.forwardTo", "3000"},
            {"manager.processes[webId].id === webId", true},
            {"manager.processFor(webId).requestModel.count", 1},
            {"manager.processFor(webId).logModel.count", 1},
            {"manager.processFor(siteId).status.kindName", "failed"},
            {"manager.processFor(siteId).status.message", "Velmor CLI not found"},
            {"manager.processFor(siteId).status.hasHint", true},
            {"manager.processFor(siteId).status.hint", "Set a path"},
            {"manager.processFor(siteId).isRunning", false},
        };
        for (const auto &c : cases) {
            // Both sides are compared as text: 2 matches "2" and true matches "true".
            const QString got = evaluateQml(engine, QString::fromUtf8(c.expression)).toString();
            QVERIFY2(got == c.expected.toString(), qPrintable(QString::fromUtf8(c.expression) + " gave " + got));
        }
    }
};

QTEST_MAIN(TunnelQml)
#include "tst_tunnelqml.moc"
