/*
 * Reads an endpoint's transfer figures from JSON, taking each as sent without deriving one from
 * another. The top-up quote is optional and stays unset when absent.
 */
#include "Models/DataTransferStatus.h"

#include "Support/JsonReader.h"

DataTransferStatus DataTransferStatus::read(JsonReader &r)
{
    DataTransferStatus s;
    s.periodStart = r.date("period_start");
    s.periodEnd = r.date("period_end");
    s.allowanceBytes = r.integer("allowance_bytes");
    s.usedBytes = r.integer("used_bytes");
    s.creditBytes = r.integer("credit_bytes");
    s.remainingBytes = r.integer("remaining_bytes");
    s.exhausted = r.boolean("exhausted");
    s.autoTopup = r.boolean("auto_topup");
    s.topup = r.optionalObject<TopupQuote>("topup");
    return s;
}
