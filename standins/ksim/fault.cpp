// One SIGSEGV handler for the emulators of instructions module code may not
// execute in a user process (cli/sti, port I/O): a fault in a loaded module's
// code is offered to each in turn; one none of them takes, or any other fault,
// keeps the meaning it had before ksim.
#include <csignal>
#include <cstring>
#include <ucontext.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"

namespace ksim {
namespace {

constexpr int MAX_EMULATORS = 4;
fault_emulator emulators[MAX_EMULATORS];
int n_emulators = 0;
struct sigaction previous;

void on_fault(int sig, siginfo_t* info, void* uctx)
{
    greg_t* g = static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs;
    if (in_module_code(static_cast<uint64_t>(g[REG_RIP]))) {
        for (int i = 0; i < n_emulators; i++)
            if (emulators[i](g))
                return;
    }
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(sig, info, uctx);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void add_fault_emulator(fault_emulator emulate)
{
    for (int i = 0; i < n_emulators; i++)
        if (emulators[i] == emulate)
            return;
    if (n_emulators == 0) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &previous);
    }
    if (n_emulators < MAX_EMULATORS)
        emulators[n_emulators++] = emulate;
}

}  // namespace ksim
