// What happens to a device on the line, as the journal keeps it and run's events tell it.
#pragma once

enum class Event { PLUGGED, BOUND, STORED, REFUSED, FAILED, REMOVED };

// The events' words on the record and in the events, in the order of Event.
inline constexpr const char *EVENT_NAMES[] = {"plugged", "bound",  "stored",
                                              "refused", "failed", "removed"};
static_assert(sizeof EVENT_NAMES / sizeof *EVENT_NAMES == static_cast<int>(Event::REMOVED) + 1);

constexpr const char *event_name(Event event) {
    return EVENT_NAMES[static_cast<int>(event)];
}
