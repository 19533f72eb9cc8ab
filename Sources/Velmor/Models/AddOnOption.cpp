/*
 * Reads one priced level and hashes it over the same three fields that equality compares, so equal
 * options hash alike.
 */
#include "Models/AddOnOption.h"

#include "Support/JsonReader.h"

#include <QHashFunctions>

AddOnOption AddOnOption::read(JsonReader &r)
{
    AddOnOption o;
    o.value = r.integer("value");
    o.label = r.text("label");
    o.price = r.number("price");
    return o;
}

size_t qHash(const AddOnOption &o, size_t seed)
{
    // -0.0 == 0.0, so both must hash alike.
    const double price = o.price == 0 ? 0.0 : o.price;
    return qHashMulti(seed, o.value, o.label, price);
}
