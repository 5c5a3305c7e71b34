// Interruption on Windows: Ctrl-C, Ctrl-Break, closing the console window,
// logging off and shutting down.
//
// Windows runs a console control handler in a thread of its own.  It notes
// the event under the number of the POSIX signal it stands for, so that the
// exit status is the same as on Linux: 130 for Ctrl-C (and Ctrl-Break),
// 129 for closing the window (a hang-up), 143 for logging off or shutting
// down.  The main thread sees the note in its next wait, a few milliseconds
// at most; a read of standard input that it is blocked in is cancelled.
#include <windows.h>

#include <atomic>

#include "interrupt.hpp"
#include "platform.hpp"

namespace bklink {

namespace {

constexpr int SIGNAL_HANGUP = 1;
constexpr int SIGNAL_INTERRUPT = 2;
constexpr int SIGNAL_TERMINATE = 15;

std::atomic<int> pending_signal{0};
HANDLE main_thread = nullptr;  // set once, before the handler is installed

BOOL WINAPI note_event(DWORD event) {
    int signal_number = SIGNAL_INTERRUPT;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            signal_number = SIGNAL_INTERRUPT;
            break;
        case CTRL_CLOSE_EVENT:
            signal_number = SIGNAL_HANGUP;
            break;
        default:  // CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT
            signal_number = SIGNAL_TERMINATE;
            break;
    }
    int none = 0;
    pending_signal.compare_exchange_strong(none, signal_number);
    // recvel may be blocked reading its standard input; the read fails with
    // ERROR_OPERATION_ABORTED and the program looks at the note.  Waits on
    // the port are short and see the note by themselves.
    if (main_thread != nullptr) {
        ::CancelSynchronousIo(main_thread);
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this handler returns from one
        // of these (and after about 5 s in any case); the main thread needs
        // that time to flush and close the received file.  Its return from
        // main() ends the process and this thread with it.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handlers() {
    // A real handle for the handler's thread: GetCurrentThread() is a
    // pseudo-handle that would name the handler's own thread there.
    HANDLE self = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                          0, FALSE, DUPLICATE_SAME_ACCESS) != 0) {
        main_thread = self;
    }
    // Fails only without memory for the handler list; then Ctrl-C ends the
    // process at once, as without a handler.
    ::SetConsoleCtrlHandler(note_event, TRUE);
}

// The console's handler runs on a thread of the system's own: a thread of
// ours has nothing to keep away.
std::thread start_quiet_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

int pending_interrupt() {
    return pending_signal.load();
}

}  // namespace bklink
