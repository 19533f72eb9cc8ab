/*
 * Carries an endpoint's plan and add-ons as a plain value; equality compares the add-on list
 * element by element, so order counts.
 */
#pragma once

#include "Models/AddOn.h"

#include <QList>
#include <QString>

class JsonReader;

// The reply to GET "/v1/endpoints/{id}/add-ons".
struct EndpointAddOns {
    QString plan;
    bool hasPaymentMethod = false;
    QList<AddOn> addOns;

    static EndpointAddOns read(JsonReader &reader);
    bool operator==(const EndpointAddOns &) const = default;
};
