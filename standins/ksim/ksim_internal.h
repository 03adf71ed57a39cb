// What ksim's registry and its kernel services share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <kavro/moduleparam.h>

#include "kavro_release.h"  // generated: KAVRO_VERMAGIC
#define KSIM_VERMAGIC KAVRO_VERMAGIC

namespace ksim {

void log_message(int level, const std::string& text);
void reset_services();
void reset_thunk_counts();
// Runs a module's init or exit and checks that it returns in process
// context with no lock held.
int call_module_entry(const std::string& module, const char* which, const std::function<int()>& fn);
// Records a violation when the caller may not sleep.
void might_sleep(const char* what);

// Work queues (workqueue.cpp): a module's work items must be done before
// its memory goes; the queue is empty after a reset.
void workqueue_module_going(const void* base, uint64_t size);
void workqueue_reset();

}  // namespace ksim
