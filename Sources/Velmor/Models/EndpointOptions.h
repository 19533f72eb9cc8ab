#pragma once

#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

class JsonReader;

// The service's base domain for permanent URLs and the prices of creating one.
struct EndpointOptions {
    Q_GADGET
    QML_VALUE_TYPE(endpointOptions)
    Q_PROPERTY(QString tunnelBaseDomain MEMBER tunnelBaseDomain)
    Q_PROPERTY(double stableHostnamePrice MEMBER stableHostnamePrice)
    Q_PROPERTY(double customDomainPrice MEMBER customDomainPrice)

public:
    QString tunnelBaseDomain;
    double stableHostnamePrice = 0;
    double customDomainPrice = 0;

    static EndpointOptions read(JsonReader &reader);
    bool operator==(const EndpointOptions &) const = default;
};

Q_DECLARE_METATYPE(EndpointOptions)
