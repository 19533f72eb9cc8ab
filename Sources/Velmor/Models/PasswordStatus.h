/*
 * Holds whether a password is set and an optional hour count, where no value and 0 compare as
 * different.
 */
#pragma once

#include <optional>
#include <QtGlobal>

class JsonReader;

// The reply to GET "/v1/endpoints/{id}/password".
struct PasswordStatus {
    bool set = false;
    std::optional<qint64> jwtTTLHours;

    static PasswordStatus read(JsonReader &reader);
    bool operator==(const PasswordStatus &) const = default;
};
