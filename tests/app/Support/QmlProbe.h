#pragma once

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QVariant>

#include <memory>

// The value of one QML expression in the engine's root context, with Velmor.Core
// imported; "<error>" (and the component's errors on the log) when it does not compile.
inline QVariant evaluateQml(QQmlEngine &engine, const QString &expression)
{
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Velmor.Core\nQtObject { property var value: " + expression.toUtf8() + " }",
                      QUrl(QStringLiteral("qrc:/probe.qml")));
    std::unique_ptr<QObject> object(component.create(engine.rootContext()));
    if (!object) {
        qWarning() << component.errorString();
        return QStringLiteral("<error>");
    }
    return object->property("value");
}
