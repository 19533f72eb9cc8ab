/*
 * Plain value type for one billing period's transfer allowance and use, filled by read and
 * compared field by field.
 */
#pragma once

#include "Models/TopupQuote.h"

#include <QDateTime>

#include <optional>

class JsonReader;

// The reply to GET "/v1/endpoints/{id}/data-transfer".
struct DataTransferStatus {
    QDateTime periodStart;
    QDateTime periodEnd;
    qint64 allowanceBytes = 0;
    qint64 usedBytes = 0;
    qint64 creditBytes = 0;
    // Held as its own figure; nothing here ties it to the other byte counts.
    qint64 remainingBytes = 0;
    bool exhausted = false;
    bool autoTopup = false;
    std::optional<TopupQuote> topup;

    static DataTransferStatus read(JsonReader &reader);
    bool operator==(const DataTransferStatus &) const = default;
};
