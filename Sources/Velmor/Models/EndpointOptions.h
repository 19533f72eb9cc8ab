#pragma once

#include <QMetaType>
#include <QString>

class JsonReader;

// The service's base domain for permanent URLs and the prices of creating one.
struct EndpointOptions {
    QString tunnelBaseDomain;
    double stableHostnamePrice = 0;
    double customDomainPrice = 0;

    static EndpointOptions read(JsonReader &reader);
    bool operator==(const EndpointOptions &) const = default;
};

Q_DECLARE_METATYPE(EndpointOptions)
