#pragma once

#include <QString>

#include <optional>

// One line of a tunnel child's standard output, read as an event of rivirivevi.
struct RiviriveviEvent {
    QString event;
    std::optional<QString> state;
    std::optional<qint64> attempt;
    std::optional<QString> hostname;
    std::optional<QString> url;
    std::optional<QString> forwardTo;
    std::optional<QString> portalURL;
    std::optional<QString> method;
    std::optional<QString> path;
    std::optional<qint64> status;
    std::optional<qint64> durationMS;
    std::optional<QString> remoteIP;
    std::optional<QString> code;
    std::optional<QString> message;
    std::optional<QString> hint;
};


// The event of one line: one JSON object whose "event" is text and whose other known
// keys, when present and not null, have their types (integers whole, within 64 bits).
// Nothing for any other line. Unknown keys are ignored.
std::optional<RiviriveviEvent> decodeRiviriveviEvent(const QString &line);

// A line of standard output with its event, decoded where the line was read.
struct TunnelOutputLine {
    QString text;
    std::optional<RiviriveviEvent> event;

    static TunnelOutputLine read(const QString &line) { return {line, decodeRiviriveviEvent(line)}; }
};
