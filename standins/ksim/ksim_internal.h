// What ksim's registry and its kernel services share.
#pragma once

#include <ucontext.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <kavro/moduleparam.h>

#include "kavro_release.h"  // generated: KAVRO_VERMAGIC
#define KSIM_VERMAGIC KAVRO_VERMAGIC

namespace ksim {

void log_message(int level, const std::string& text);
void reset_services();
void reset_thunk_counts();
// Interrupts on or off for the running context (an interrupt handler runs
// with them off); returns the previous state.
bool set_irqs_off(bool off);
bool irqs_off();
// The CPU operations (cpu.cpp), the device model (device.cpp) and the id
// allocator (idr.cpp) start over.
void reset_cpu();
void reset_devices();
void reset_idr();
// The network-device core (netdev.cpp) and interrupt lines (irq.cpp) start
// over; lines waiting for local interrupts are served when they come back.
void reset_net();
void reset_irq();
void interrupts_enabled();
// The one SIGSEGV handler (fault.cpp) offers a fault in module code to each
// emulator added (once each) until one takes it; an emulator returns whether
// it did, having stepped the registers past the instruction.
using fault_emulator = bool (*)(greg_t* regs);
void add_fault_emulator(fault_emulator emulate);
// Port I/O emulation (ports.cpp): its emulator is added once; the attached
// devices are dropped.
void reset_ports();
// Whether the running thread is inside an emulated port access (an
// interrupt raised by it waits for the next moment it may be taken).
bool in_port_access();
// Runs a module's init or exit and checks that it returns in process
// context with no lock held.
int call_module_entry(const std::string& module, const char* which, const std::function<int()>& fn);
// Records a violation when the caller may not sleep.
void might_sleep(const char* what);

// The registry's lock: held while modules load and go, and by the
// live-patching facility (which runs inside module init).
std::recursive_mutex& registry_lock();

// Live patching (livepatch.cpp): a target module coming (before its init;
// an error fails the load) and gone (after its exit, or after a failed
// init), and the facility's reset before the registry's.
int klp_module_coming(struct module* mod);
void klp_module_going(struct module* mod, const void* base, uint64_t size);
void klp_reset();

// Work queues (workqueue.cpp): a module's work items must be done before
// its memory goes; the queue is empty after a reset.
void workqueue_module_going(const void* base, uint64_t size);
void workqueue_reset();

// The crypto framework (crypto.cpp) and the register-map interrupt facility
// (regmap_irq.cpp) forget everything registered.
void reset_crypto();
void reset_regmap_irq();
// Link kinds, pernet_ops_rwsem, per-CPU data and random bytes (rtnl.cpp).
void reset_rtnl();

}  // namespace ksim
