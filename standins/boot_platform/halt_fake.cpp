// Recording halt: boot_halt returns control to the innermost halt_catch.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot/extract/diag.h"
#include "standins/boot_platform/fake_platform.h"

namespace fake_platform {
namespace {
std::jmp_buf* active_catch = nullptr;
std::string last_message;
int halts = 0;
} // namespace

bool halt_catch(void (*fn)(void*), void* ctx)
{
    std::jmp_buf here;
    // Saved so that catches can nest: both ways out hand control back to the outer one. It is not
    // changed after setjmp, so its value survives the jump.
    std::jmp_buf* outer = active_catch;
    active_catch = &here;
    if (setjmp(here)) {
        active_catch = outer;
        return true;
    }
    fn(ctx);
    active_catch = outer;
    return false;
}

const std::string& halt_message() { return last_message; }
int halt_count() { return halts; }

} // namespace fake_platform

extern "C" void boot_halt(const char* msg)
{
    using namespace fake_platform;
    last_message = msg ? msg : "";
    halts++;
    // The jump makes setjmp in halt_catch return 1. It runs no destructors for the frames it
    // skips, so fn must not rely on them.
    if (active_catch)
        std::longjmp(*active_catch, 1);
    std::fprintf(stderr, "boot_halt outside a halt_catch: %s\n", last_message.c_str());
    std::abort();
}
