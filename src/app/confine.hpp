// The agent confining itself once it runs.
//
// The agent parses what any program on this computer and any machine on the network sends it.
// Should a slip in that code ever let a sender run code of its own in the agent, the confinement
// limits what that code can do as the customer's account: it cannot start a program, trace or
// read another process, load kernel modules or filters, mount, or write a file outside the state
// folder (where the kernel offers Landlock). Reading stays open, because a join loads the HTTP
// library, the trust store and the resolver's files when it first runs.
//
// Start-up confines the process once its listeners are bound and the browser opener is started,
// while the process still has its one thread: Landlock binds the calling thread and what it
// creates afterwards, so the loop and the pool, started next, inherit it, and the browser,
// started before, does not.
#pragma once

#include <string>

#include "base/error.hpp"

namespace corvane::app {

// What `Confine` put in force beside no_new_privs and the system-call filter.
struct Confinement {
  // The Landlock ABI version whose write rule is in force; 0 when the kernel offers no Landlock,
  // and file writes are then not confined.
  int landlockABI = 0;
};

// The Landlock ABI version of the running kernel; 0 when it offers none (too old, or turned off
// at boot).
int LandlockABI();

// Confines the calling process for the rest of its life, in this order:
// 1. no_new_privs, so that nothing it starts (were anything left to start) gains privileges;
// 2. a system-call filter under which starting programs (execve, execveat), ptrace,
//    process_vm_readv/writev and calls the agent never makes (mounting, kernel modules and
//    kexec, bpf, perf events, keyrings, userfaultfd, personality, swap, reboot, namespaces,
//    io_uring, ...) fail with EPERM; the process is never killed for trying. In a build with
//    AddressSanitizer, ptrace stays allowed: LeakSanitizer stops the threads with it at exit;
// 3. where the kernel offers Landlock: writing, creating, renaming and removing files is
//    allowed only beneath `writableDir`; files already open stay writable.
// Must be called while the process has exactly one thread; otherwise it fails with "confine:
// N threads are running; confinement needs exactly one" and changes nothing. Fails with
// "confine: no_new_privs: ..." or "confine: system-call filter: ..." when step 1 or 2 could
// not be done (nothing or only no_new_privs is then in force), and with "confine: landlock:
// ..." when step 3 could not be done (the filter is then in force, the write rule is not).
Result<Confinement> Confine(const std::string& writableDir);

}  // namespace corvane::app
