/*
 * Reads a TopupQuote from one JSON object, the chunk size as an integer and both prices as
 * floating-point numbers.
 */
#include "Models/TopupQuote.h"

#include "Support/JsonReader.h"

TopupQuote TopupQuote::read(JsonReader &r)
{
    TopupQuote q;
    q.chunkGB = r.integer("chunk_gb");
    q.chunkPrice = r.number("chunk_price");
    q.pricePerGB = r.number("price_per_gb");
    return q;
}
