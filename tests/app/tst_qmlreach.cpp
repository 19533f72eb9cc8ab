// What QML sees of the C++ layer: records as value types with their fields (absent
// optionals undefined), the store's lists as models, and the indicator rules called
// with what a binding holds before the account is fetched.
#include "Models/Account.h"
#include "Models/Endpoint.h"
#include "ViewModels/RecordListModel.h"

#include "QmlProbe.h"

#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Velmor_CorePlugin)

class QmlReach : public QObject {
    Q_OBJECT

private slots:
    void recordsAndLists()
    {
        Endpoint endpoint;
        endpoint.id = 7;
        endpoint.hostname = QStringLiteral("shop.velmor.dev");
        endpoint.connected = true;
        Account account;
        account.name = QStringLiteral("Ada Lovelace");

        RecordListModel list(Endpoint::staticMetaObject);
        list.setRecords(QList<Endpoint>{endpoint});

        QQmlEngine engine;
        engine.rootContext()->setContextProperty(QStringLiteral("endpoint"), QVariant::fromValue(endpoint));
        engine.rootContext()->setContextProperty(QStringLiteral("account"), QVariant::fromValue(account));
        engine.rootContext()->setContextProperty(QStringLiteral("list"), &list);

        const struct {
            const char *expression;
            QVariant expected;
        } cases[] = {
            {"endpoint.hostname", QStringLiteral("shop.velmor.dev")},
            {"endpoint.connected", true},
            {"endpoint.certCN === undefined", true},
            {"account.initials", QStringLiteral("AL")},
            {"account.subscription === undefined", true},
            {"list.count", 1},
            {"list.get(0).id", 7},
            {"list.get(1) === undefined", true},
            // What the indicator components call while no account (or plan) is there.
            {"AccountIndicators.badgeTooltipOf(undefined)", QString()},
            {"AccountIndicators.badgeTooltipOf(account.subscription)", QString()},
            {"AccountIndicators.badgeColorOf(undefined, \"#102030\") == \"#102030\"", true},
            {"AccountIndicators.avatarInitials(undefined)", QString()},
            {"AccountIndicators.avatarInitials(account)", QStringLiteral("AL")},
        };
        for (const auto &c : cases)
            QCOMPARE(evaluateQml(engine, QString::fromUtf8(c.expression)).toString(), c.expected.toString());
    }
};

QTEST_MAIN(QmlReach)
#include "tst_qmlreach.moc"
