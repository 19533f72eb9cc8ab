/*
 * Reads one connection log entry from JSON; all four fields use the non-optional readers.
 */
#include "Models/ConnectionEvent.h"

#include "Support/JsonReader.h"

ConnectionEvent ConnectionEvent::read(JsonReader &r)
{
    ConnectionEvent e;
    e.id = r.integer("id");
    e.eventType = r.text("event_type");
    e.cn = r.text("cn");
    e.createdAt = r.date("created_at");
    return e;
}
