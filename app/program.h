#pragma once

#include <QString>

#include <functional>
#include <memory>

class QCoreApplication;

namespace zarvel {

class OperatorFront;

// What the program with windows adds to the headless one. The headless program runs without
// it; the window program gives one, and so the windows sit on top of the program and nothing
// below them knows they exist.
class WindowFront {
public:
    virtual ~WindowFront() = default;

    // The application object for a run with windows. It ends the process with one line when no
    // display can be had.
    virtual std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv) = 0;
    // Shows the hint of a port that needs a privilege, beside the server log.
    virtual void showListenHint(OperatorFront& core, const QString& hint) = 0;
    // Makes the operator window, which lives until the process ends; quit ends the program.
    virtual void makeWindows(OperatorFront& core, std::function<void()> quit) = 0;
    // Shows it, once the server's other parts are set up.
    virtual void showWindows() = 0;
};

// Runs the program named name (as it names itself in what it prints) with the command line
// argc and argv: a task such as --init, or the server, headless, or with windows when front is
// given and --headless is not.
int runProgram(int argc, char* argv[], const QString& name, WindowFront* front);

} // namespace zarvel
