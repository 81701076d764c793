// What happens to a device on the line, as the journal keeps it and run's events tell it.
#pragma once

enum class Event { PLUGGED, BOUND, STORED, REFUSED, FAILED, REMOVED };

// The event's word on the record and in the events: "plugged", "bound", ...
constexpr const char *event_name(Event event) {
    switch (event) {
    case Event::PLUGGED:
        return "plugged";
    case Event::BOUND:
        return "bound";
    case Event::STORED:
        return "stored";
    case Event::REFUSED:
        return "refused";
    case Event::FAILED:
        return "failed";
    case Event::REMOVED:
        return "removed";
    }
    return "";
}
