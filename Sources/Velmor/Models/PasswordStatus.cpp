/*
 * Reads a PasswordStatus, keeping the hours in an optional so that no value differs from 0.
 */
#include "Models/PasswordStatus.h"

#include "Support/JsonReader.h"

PasswordStatus PasswordStatus::read(JsonReader &r)
{
    PasswordStatus p;
    p.set = r.boolean("set");
    p.jwtTTLHours = r.optionalInteger("jwt_ttl_hours");
    return p;
}
