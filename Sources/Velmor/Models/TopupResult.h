#pragma once

#include "Models/DataTransferStatus.h"

class JsonReader;

// The reply to POST "/v1/endpoints/{id}/data-transfer/topups".
struct TopupResult {
    DataTransferStatus dataTransfer;

    static TopupResult read(JsonReader &reader);
};
