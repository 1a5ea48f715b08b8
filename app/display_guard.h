#pragma once

namespace zarvel {

// The window needs a display, and Qt aborts the process when its platform plugin cannot reach
// one. These turn that into one line on standard error and exit status 1.

// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY) or a platform plugin
// (QT_QPA_PLATFORM, which may need none, such as offscreen). When it names none, the program
// says so and exits before it makes the window's application.
bool environmentNamesDisplay();

// Prints the no-display line and exits with status 1.
[[noreturn]] void exitForLackOfDisplay();

// While one exists, a fatal message from Qt (the platform plugin could not open the display
// it was given) prints the no-display line and exits with status 1 instead of aborting. Other
// messages wait, and go to the previous handler when the guard ends, so that a failed attempt
// shows the one line only.
class DisplayGuard {
public:
    DisplayGuard();
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;
};

} // namespace zarvel
