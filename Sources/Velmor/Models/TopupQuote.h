#pragma once

#include <QtGlobal>

class JsonReader;

// The terms of a data-transfer top-up.
struct TopupQuote {
    qint64 chunkGB = 0;
    double chunkPrice = 0;
    double pricePerGB = 0;

    static TopupQuote read(JsonReader &reader);
    bool operator==(const TopupQuote &) const = default;
};
