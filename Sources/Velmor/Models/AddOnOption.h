#pragma once

#include <QString>

class JsonReader;

// One level of an add-on with its price (once or per month, as the add-on says).
struct AddOnOption {
    qint64 value = 0;
    QString label;
    double price = 0;

    static AddOnOption read(JsonReader &reader);
    bool operator==(const AddOnOption &) const = default;
};

size_t qHash(const AddOnOption &option, size_t seed = 0);
