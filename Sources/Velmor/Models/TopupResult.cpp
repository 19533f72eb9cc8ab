/*
 * Leaves the nested data_transfer object to DataTransferStatus and wraps what comes back.
 */
#include "Models/TopupResult.h"

#include "Support/JsonReader.h"

TopupResult TopupResult::read(JsonReader &r)
{
    return TopupResult{r.object<DataTransferStatus>("data_transfer")};
}
