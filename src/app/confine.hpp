// The agent confining itself once it runs.
//
// The agent parses what any program on this computer and any machine on the network sends it.
// Should a slip in that code ever let a sender run code of its own in the agent, the confinement
// limits what that code can do as the customer's account. It cannot start a program, trace or
// read another process, load kernel modules or filters, mount, make a Unix socket (and with it
// reach the session bus, the display, ssh-agent or the user's service manager), push input into
// a terminal, or change the permissions, owner or attributes of a file. Where the kernel offers
// Landlock it also cannot read a file outside what the agent itself reads, write one outside the
// state folder, bind a TCP port, connect over TCP to any port but the portal's, the proxy's and
// DNS, signal a process outside its own, or reach an abstract Unix socket; each of these on the
// Landlock versions that have it (the ABI numbers below).
//
// What such code could still do: read what the rules leave readable (the system's folders, the
// state folder, the files the resolver and the trust store point to), talk to the portal's and
// the proxy's port and to DNS anywhere, send and receive UDP, and write within the state folder.
// Without Landlock it can read and write every file the account can, and connect anywhere.
//
// Start-up confines the process once its listeners are bound and the browser opener is started,
// while the process still has its one thread: Landlock binds the calling thread and what it
// creates afterwards, so the loop and the pool, started next, inherit it, and the browser,
// started before, does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace corvane::app {

// What the confined agent keeps.
struct Rules {
  std::string stateDir;                     // read and written beneath
  std::vector<std::uint16_t> connectPorts;  // the only TCP ports it connects to (Landlock ABI 4+)
};

// What `Confine` put in force beside no_new_privs and the system-call filter.
struct Confinement {
  // The Landlock ABI version whose rules are in force; 0 when the kernel offers no Landlock, and
  // files and TCP ports are then not confined.
  int landlockABI = 0;
  // Set when TCP connections reach only the ports of `Rules::connectPorts` (Landlock ABI 4 on).
  bool tcpConnectLimited = false;
  // Set when the state folder could not be opened: the rules are in force without it, so no file
  // can be written or created anywhere ("confine: landlock: open DIR: ...").
  std::optional<Error> stateDirUnwritable;
};

// The Landlock ABI version of the running kernel; 0 when it offers none (too old, or turned off
// at boot).
int LandlockABI();

// The usual web ports, which a portal's front end redirects to (the upgrade from http to https
// on 443, a portal that moved to another port of its host): reachable beside the configured
// ones, so that such a redirect can be followed under the confinement.
inline constexpr std::uint16_t kUsualWebPorts[] = {80, 443, 8080, 8443};

// The TCP ports a portal call may connect to: the usual web ports, the port of `portalURL` (443
// for https, 80 for http when it names none), the port of the proxy libcurl takes from the environment for that
// scheme ("http_proxy" for http; "https_proxy", "HTTPS_PROXY" for https; then "all_proxy",
// "ALL_PROXY"; 1080 when the proxy names none, 443 for an https proxy), and 53, which a
// resolver uses when a DNS answer is too long for UDP. Sorted, without repeats;
// a port that cannot be read from an address is left out. Pure; any thread.
std::vector<std::uint16_t> PortsToConnect(std::string_view portalURL,
                                          const config::EnvLookup& env = config::ProcessEnv());

// Closes every descriptor above standard error that the process inherited from whoever started
// it (a shell's open files, a parent's sockets). To be called first thing in `main`, before
// anything opens a descriptor of its own. Does nothing on a kernel without close_range.
void CloseInheritedDescriptors();

// Confines the calling process for the rest of its life, in this order:
// 1. no_new_privs, so that nothing it starts (were anything left to start) gains privileges;
// 2. a system-call filter, for every thread of the process, under which these fail with EPERM
//    (the process is never killed for trying): starting programs (execve, execveat), ptrace,
//    process_vm_readv/writev, calls the agent never makes (mounting, kernel modules and kexec,
//    bpf, perf events, keyrings, userfaultfd, personality, swap, reboot, namespaces, io_uring,
//    ...), the terminal ioctls TIOCSTI and TIOCLINUX (compared on the request's low 32 bits, as
//    the kernel reads it), chmod, fchmodat, fchmodat2, the chown calls, the calls that set or
//    remove extended attributes, and fchmod to a mode with any group or other bit (fchmod to
//    owner-only modes, which the agent's own writes use, stays). socket(AF_UNIX, ...) fails with
//    EACCES, which a name lookup through a local service (nscd, systemd-resolved, mdns) takes as
//    that service being unavailable, going on to DNS; socketpair stays. In a build with
//    AddressSanitizer, ptrace stays allowed: LeakSanitizer stops the threads with it at exit;
// 3. where the kernel offers Landlock, a ruleset under which
//    - files and folders can be read only beneath /usr, /lib, /lib64, /etc, /proc/self,
//      /sys/devices/system/cpu, the state folder, the running executable's own file, /dev/null
//      and /dev/urandom, and where the files the agent reads under /etc (resolv.conf, the trust
//      store, ...) and the trust store named by SSL_CERT_FILE or SSL_CERT_DIR lead: the folder a
//      link leads to, or the folder of the file it leads to, as these files are replaced to be
//      updated; never a folder that holds the state folder, and with it the customer's home (a
//      file there is readable alone). A path missing on this computer is left out;
//    - writing, creating, renaming and removing files (and truncating, ABI 3+) is allowed only
//      beneath the state folder (and /dev/null); files already open stay readable and writable;
//    - device ioctls (ABI 5+) only on /dev/null and /dev/urandom and on devices opened before;
//    - binding a TCP port is refused and connecting over TCP is allowed only to
//      `rules.connectPorts` (ABI 4+; UDP is not affected);
//    - signals to processes outside the agent's own and connections to abstract Unix sockets
//      made outside it are refused (ABI 6+).
//    When the state folder cannot be opened, the ruleset is put in force without it and
//    `stateDirUnwritable` says why.
// Must be called while the process has exactly one thread; otherwise it fails with "confine:
// N threads are running; confinement needs exactly one" and changes nothing. Fails with
// "confine: no_new_privs: ..." or "confine: system-call filter: ..." when step 1 or 2 could
// not be done (nothing or only no_new_privs is then in force), and with "confine: landlock:
// ..." when step 3 could not be done (the filter is then in force, the Landlock rules are not).
Result<Confinement> Confine(const Rules& rules);

}  // namespace corvane::app
