// The Zarvel server with its operator window, or headless with --headless.

#include "core_access.h"
#include "display_guard.h"
#include "operator_window.h"
#include "program.h"

#include <QApplication>
#include <QMessageBox>

#include <memory>

namespace {

// The hooks through which runProgram gets its application object and its windows.
class Windows final : public zarvel::WindowFront {
public:
    // The display check comes before QApplication, whose constructor aborts the program when it
    // cannot connect to one. The guard lives until the return, so it covers that construction.
    // QApplication keeps a reference to argc, which must outlive it.
    std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv) override {
        if (!zarvel::environmentNamesDisplay()) {
            zarvel::exitForLackOfDisplay();
        }
        const zarvel::DisplayGuard guard;
        return std::make_unique<QApplication>(argc, argv);
    }

    void showListenHint(zarvel::OperatorFront& core, const QString& hint) override {
        core.logLine(hint.toLocal8Bit());
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Zarvel"), hint,
                                    QMessageBox::Ok, QApplication::activeWindow());
        // open() returns at once, so the box has to delete itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    void makeWindows(zarvel::OperatorFront& core, std::function<void()> quit) override {
        window_ = std::make_unique<zarvel::OperatorWindow>(core, std::move(quit));
    }

    // makeWindows must have run first; until then window_ is null.
    void showWindows() override { window_->show(); }

private:
    std::unique_ptr<zarvel::OperatorWindow> window_;
};

} // namespace

int main(int argc, char* argv[]) {
    Windows windows;
    return zarvel::runProgram(argc, argv, QStringLiteral("zarvel-server"), &windows);
}
