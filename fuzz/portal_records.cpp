// The application's portal records: every record type through the strict decoder, as a
// whole reply and as a list. The first byte picks the type.
#include <QByteArray>

#include "Support/JsonReader.h"
#include "Models/Account.h"
#include "Models/AccountSubscription.h"
#include "Models/AddOn.h"
#include "Models/AddOnOption.h"
#include "Models/ConnectionEvent.h"
#include "Models/CustomDomain.h"
#include "Models/DailyUsage.h"
#include "Models/DataTransferStatus.h"
#include "Models/Endpoint.h"
#include "Models/EndpointAddOns.h"
#include "Models/EndpointOptions.h"
#include "Models/PasswordStatus.h"
#include "Models/PaymentMethod.h"
#include "Models/PaymentMethodStatus.h"
#include "Models/RateLimitConfig.h"
#include "Models/RateLimitRule.h"
#include "Models/TopupQuote.h"
#include "Models/TopupResult.h"

namespace {

// Both results are thrown away: a refused record is a normal outcome here, so only a crash or a
// sanitizer report counts as a finding. Each instance has the same signature, which lets one table
// hold them all.
template <class T>
void decodeBoth(const QByteArray& json) {
  (void)JsonReader::decode<T>(json);
  (void)JsonReader::decodeList<T>(json);
}

using Decoder = void (*)(const QByteArray&);
// A position in this table is what the selector byte means, so reordering or adding entries makes
// saved inputs reach other types.
const Decoder kDecoders[] = {
    decodeBoth<Account>,
    decodeBoth<AccountSubscription>,
    decodeBoth<AddOn>,
    decodeBoth<AddOnOption>,
    decodeBoth<ConnectionEvent>,
    decodeBoth<CustomDomain>,
    decodeBoth<DailyUsage>,
    decodeBoth<DataTransferStatus>,
    decodeBoth<Endpoint>,
    decodeBoth<EndpointAddOns>,
    decodeBoth<EndpointOptions>,
    decodeBoth<PasswordStatus>,
    decodeBoth<PaymentMethod>,
    decodeBoth<PaymentMethodStatus>,
    decodeBoth<RateLimitConfig>,
    decodeBoth<RateLimitRule>,
    decodeBoth<TopupQuote>,
    decodeBoth<TopupResult>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no type to pick, and size - 1 below would wrap around.
  if (size < 1) return 0;
  // Copies the text after the selector; a one-byte input gives an empty document, which is still
  // decoded.
  QByteArray json(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  // The remainder keeps every byte value in range: with 18 entries, 20 picks index 2, AddOn.
  kDecoders[data[0] % std::size(kDecoders)](json);
  return 0;
}
