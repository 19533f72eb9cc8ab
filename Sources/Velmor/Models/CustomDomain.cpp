/*
 * Reads a domain from JSON, words its state for the user, and hashes it over all ten fields that
 * equality compares. A field added to the struct also belongs in qHash, or domains that differ
 * only there will collide.
 */
#include "Models/CustomDomain.h"

#include "Support/JsonReader.h"

#include <QHashFunctions>

CustomDomain CustomDomain::read(JsonReader &r)
{
    CustomDomain d;
    d.id = r.integer("id");
    d.domain = r.text("domain");
    d.domainType = r.text("domain_type");
    d.status = r.text("status");
    d.stage = r.text("stage");
    d.statusMsg = r.optionalText("status_msg");
    d.cnameTarget = r.optionalText("cname_target");
    d.nameservers = r.optionalTextList("nameservers");
    d.createdAt = r.date("created_at");
    d.updatedAt = r.date("updated_at");
    return d;
}

QString CustomDomain::statusDescription() const
{
    // The stage matters only while pending; any value but "tls" reads as waiting for DNS.
    if (status == u"pending")
        return stage == u"tls" ? QStringLiteral("Verifying certificate\u2026")
                               : QStringLiteral("Awaiting DNS verification");
    if (status == u"issuing")
        return QStringLiteral("Issuing certificate\u2026");
    if (status == u"active")
        return QStringLiteral("Active");
    if (status == u"error")
        return statusMsg && !statusMsg->isEmpty() ? *statusMsg : QStringLiteral("Error");
    // An unknown status is shown as received.
    return status;
}

namespace {
template <class T> size_t hashOptional(const std::optional<T> &v, size_t seed)
{
    // The presence flag is mixed in, so an absent value and a present but empty one are hashed
    // differently, as they also compare unequal.
    return v ? qHashMulti(seed, true, *v) : qHash(false, seed);
}
} // namespace

size_t qHash(const CustomDomain &d, size_t seed)
{
    seed = qHashMulti(seed, d.id, d.domain, d.domainType, d.status, d.stage);
    seed = hashOptional(d.statusMsg, seed);
    seed = hashOptional(d.cnameTarget, seed);
    seed = hashOptional(d.nameservers, seed);
    return qHashMulti(seed, d.createdAt, d.updatedAt);
}
