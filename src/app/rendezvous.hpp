// How a new start of the program finds the copy that already runs for the same account, so that
// starting the program again brings back the window with the customer's session and its Stop
// button, instead of a second copy with an empty window.
//
// The running copy keeps a file in its state folder, readable by its own account alone, that
// names its window's address and a random secret. A new start reads it, connects to that
// address, makes sure the window there belongs to its own account, and presents the secret to
// the window's "POST /reopen", which mints a fresh one-time launch address and writes the
// browser's forwarding file to it; the new start gives the browser that file. Neither the
// secret nor any address ever appears on a command line or in the log. Whatever goes wrong on the way (no file, a file
// left by a copy that was killed, no answer, a wrong answer) means no copy can be reached, and
// the new start runs as a copy of its own.
//
// The running copy is confined by then (app/confine.hpp): it can bind nothing new and open no
// Unix socket, but its window already listens, and it can still write and remove files in its
// state folder, which is all it does here.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "base/limits.hpp"

namespace corvane::app {

// What the file says: the window's "127.x.y.z:PORT" and the secret its "/reopen" wants.
struct Rendezvous {
  std::string host;
  std::string secret;
  friend bool operator==(const Rendezvous&, const Rendezvous&) = default;
};

// Writes `r` to `path` as one JSON line, whole and with mode 0600: a new file renamed over the
// old, so a symbolic link planted in its place is replaced, never followed. Fails with
// "write PATH: ...". Any thread.
Result<void> WriteRendezvous(const std::string& path, const Rendezvous& r);

// Reads the file at `path`: a regular file, never through a link, of at most
// limits::kRendezvousFileBytes, holding a host that is an IPv4 loopback address with a port and
// a secret of base64url characters. Fails with the read's error (errno ENOENT when there is no
// file) or with "reopen: PATH does not name a window". Any thread.
Result<Rendezvous> ReadRendezvous(const std::string& path);

// Removes the file at `path` when it still holds `r`; a later copy that replaced it keeps its
// own. Nothing to remove is success. Any thread.
void RemoveRendezvous(const std::string& path, const Rendezvous& r);

// Asks the window that the file at `path` names to come back, within `timeout` from connecting
// to the last byte of the answer. On success that window has minted a fresh one-time launch
// address and written its forwarding file (config::LaunchFilePath of the same state folder),
// which is what the caller gives the browser. Blocks; for start-up, before the loop runs. Fails
// as ReadRendezvous does when the file cannot be used, and with "reopen: the window at HOST: "
// and the reason when the window cannot be reached, belongs to another account (or the kernel
// cannot tell whose it is), or does not answer that it opened (a wrong secret included).
Result<void> AskForWindow(const std::string& path,
                          std::chrono::milliseconds timeout = limits::kRendezvousTimeout);

}  // namespace corvane::app
