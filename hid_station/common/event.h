// What happens to a device on the line, as the journal keeps it and run's events tell it.
#pragma once

// A station's own run: its start and its stop.
enum class Event { PLUGGED, BOUND, STORED, REFUSED, FAILED, REMOVED, STARTED, STOPPED };

// The events' words on the record and in the events, in the order of Event.
inline constexpr const char *EVENT_NAMES[] = {"plugged", "bound",   "stored",  "refused",
                                              "failed",  "removed", "started", "stopped"};
static_assert(sizeof EVENT_NAMES / sizeof *EVENT_NAMES == static_cast<int>(Event::STOPPED) + 1);

constexpr const char *event_name(Event event) {
    return EVENT_NAMES[static_cast<int>(event)];
}
