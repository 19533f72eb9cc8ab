/*
 * Reads a permanent URL from JSON. Certificate name and connection state go through the optional
 * readers, so a reply without them leaves them unset.
 */
#include "Models/Endpoint.h"

#include "Support/JsonReader.h"

Endpoint Endpoint::read(JsonReader &r)
{
    Endpoint e;
    e.id = r.integer("id");
    e.hostname = r.text("hostname");
    e.notes = r.text("notes");
    e.ephemeral = r.boolean("ephemeral");
    e.certCN = r.optionalText("cert_cn");
    e.createdAt = r.date("created_at");
    e.updatedAt = r.date("updated_at");
    e.connected = r.optionalBoolean("connected");
    e.connectedCount = r.optionalInteger("connected_count");
    return e;
}
