// ksim's live-patching facility seen from the tests: the control a patch's
// "enabled" file would offer, and the state of transitions.
//
// Model (the facility's own choices):
// - Enabling a patch calls each loaded object's pre_patch callback and at
//   once redirects the entry of every replaced function (its 5-byte
//   `__fentry__` site) to the replacement: new calls run new code.
// - The transition then completes when no task is still inside a function
//   that the redirect replaced (see ksim_tasks.h: a sleeping task's stack
//   is searched for return addresses into it; a running worker defers the
//   decision). Until then it is retried every few milliseconds; on
//   completion the post_patch callbacks run. Disabling works the same way
//   backwards (pre_unpatch, entries restored, transition, post_unpatch).
// - A target module loading while a patch is enabled is patched before its
//   init (pre_patch, redirect, post_patch, with the module COMING); a
//   failing pre_patch callback fails the module's load with its error. A
//   target going away is unpatched after its exit (pre_unpatch, entries
//   restored, post_unpatch, with the module GOING).
// - An atomic replace retires every earlier patch when its transition
//   completes: their functions that the new patch does not replace run the
//   original code again, and their callbacks are not called.
// - Only one transition at a time: enabling or disabling meanwhile is
//   refused with -16. An enabled patch holds its module (removal: -16).
//
// Messages, all prefixed "livepatch: " (info level unless noted):
//   "enabling patch '<patch>'"
//   "'<patch>': patching started" / "'<patch>': patching complete"
//   "'<patch>': unpatching started" / "'<patch>': unpatching complete"
//   "'<patch>': patching module '<module>' as it loads"
//   "'<patch>': unpatching module '<module>' as it goes"
//   "'<patch>': replaced by '<patch>'"
//   errors (level 3): "<module> is not marked as a live patch",
//   "'<patch>': refused while a transition is in progress" (enabling or
//   disabling), "'<patch>': no function
//   '<name>' in <object>", "'<patch>': '<name>' in <object> has no entry
//   site", "'<patch>': replacement of '<name>' is not a function of the
//   patch", "'<patch>': pre-patch callback of <object> failed with error
//   <n>", "'<patch>': patch records are malformed"
// where <object> is "vmkavro" for the kernel proper.
#pragma once

#include <string>

namespace ksim {

// Disables the patch that module `patch_module` enabled: 0, -22 when that
// module has no enabled patch, -16 while a transition is in progress.
int klp_disable(const std::string& patch_module);
bool klp_enabled(const std::string& patch_module);
bool klp_in_transition();
// Waits until no transition is in progress; false when the time ran out.
bool klp_wait_transition(unsigned timeout_ms);

}  // namespace ksim
