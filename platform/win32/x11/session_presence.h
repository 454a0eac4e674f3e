#pragma once
// Whether the user is present at this session, from the session's own services over D-Bus:
// the screen saver's active state (org.freedesktop.ScreenSaver on the session bus) and logind's
// session record (LockedHint, Active) on the system bus. Both are followed by their change
// signals on a thread of its own, so a query is only an atomic load. That thread starts on the
// buses once the toolkit start gate is open (src/common/start_gate.h).
//
// A bus or service that is missing counts as "present"; it is logged once.
#include <memory>

namespace ori::win32::x11 {

class SessionPresence {
public:
    SessionPresence();
    ~SessionPresence();
    SessionPresence(const SessionPresence&) = delete;
    SessionPresence& operator=(const SessionPresence&) = delete;

    // The screen saver runs, the session is locked, or another session has the seat.
    bool away() const;
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ori::win32::x11
