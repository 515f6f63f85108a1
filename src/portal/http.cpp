#include "portal/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/limits.hpp"
#include "base/strings.hpp"
#include "portal/resolve.hpp"

namespace corvane::portal {

const ErrorKind kRequestUnusable{"portal: request unusable"};
const ErrorKind kSendFailed{"portal: send failed"};
const ErrorKind kReadFailed{"portal: read failed"};

namespace {

// The part of libcurl this module uses. libcurl brings some thirty libraries of its own, which
// the dynamic loader would otherwise bind at every start of the agent, even a start that never
// calls the portal; loading it on the first call keeps the start fast.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* handle);
  CURLUcode (*url_set)(CURLU* handle, CURLUPart what, const char* part, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* handle, CURLUPart what, char** part, unsigned int flags);
  void (*free)(void* p);
};

template <typename Fn>
bool bindSymbol(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

// The library, or why it cannot be had.
struct CurlLoad {
  const CurlApi* api = nullptr;
  std::string problem;  // set when api is null
};

// Why the library could not be opened, and what would help: a computer without it needs the
// package (the dynamic loader never checks a library opened this late, whatever the package's
// dependencies say); a process out of descriptors or memory only needs the next call.
std::string loadProblem(const char* why) {
  const std::string text = why != nullptr ? why : "libcurl.so.4: unknown error";
  std::string hint = "try again later";
  if (text.find("No such file") != std::string::npos) {
    hint = "install the package libcurl4";
  } else if (text.find("Too many open files") != std::string::npos) {
    hint = "the agent has run out of file descriptors; the next call tries again";
  } else if (text.find("Cannot allocate memory") != std::string::npos) {
    hint = "the agent is out of memory; the next call tries again";
  }
  return "HTTP library could not be loaded (" + hint + "): " + text;
}

std::mutex loadMu;
CurlApi loadedApi;               // guarded by loadMu until `loaded` is set, read-only after
std::atomic<bool> loaded{false};

// The library, with libcurl's process-wide set-up (which is not thread-safe), on first use and
// again on every call after one that failed: a lack of descriptors or memory at the first call
// must not leave every later join failing for the rest of the run.
CurlLoad curlLoad() {
  if (loaded.load(std::memory_order_acquire)) return {&loadedApi, ""};
  std::lock_guard lock(loadMu);
  if (loaded.load(std::memory_order_relaxed)) return {&loadedApi, ""};
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return {nullptr, loadProblem(::dlerror())};
  CurlApi& a = loadedApi;
  const bool bound = bindSymbol(lib, "curl_global_init", a.global_init) &&
                     bindSymbol(lib, "curl_easy_init", a.easy_init) &&
                     bindSymbol(lib, "curl_easy_setopt", a.easy_setopt) &&
                     bindSymbol(lib, "curl_easy_perform", a.easy_perform) &&
                     bindSymbol(lib, "curl_easy_getinfo", a.easy_getinfo) &&
                     bindSymbol(lib, "curl_easy_cleanup", a.easy_cleanup) &&
                     bindSymbol(lib, "curl_easy_strerror", a.easy_strerror) &&
                     bindSymbol(lib, "curl_slist_append", a.slist_append) &&
                     bindSymbol(lib, "curl_slist_free_all", a.slist_free_all) &&
                     bindSymbol(lib, "curl_url", a.url) &&
                     bindSymbol(lib, "curl_url_cleanup", a.url_cleanup) &&
                     bindSymbol(lib, "curl_url_set", a.url_set) &&
                     bindSymbol(lib, "curl_url_get", a.url_get) &&
                     bindSymbol(lib, "curl_free", a.free);
  if (!bound) {
    ::dlclose(lib);
    return {nullptr, "HTTP library libcurl.so.4 is incomplete (install a current libcurl4)"};
  }
  // A set-up that failed is tried again at the next call, which libcurl allows.
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return {nullptr, "HTTP library could not be initialised (the next call tries again)"};
  }
  // Kept open for the rest of the run: transfers point into it.
  loaded.store(true, std::memory_order_release);
  return {&loadedApi, ""};
}

// Only once a load has succeeded, which every transfer handle proves.
const CurlApi* curl() { return &loadedApi; }

constexpr int kMaxRedirects = limits::kPortalRedirects;

std::mutex reachableMu;
std::vector<std::uint16_t> reachablePorts;  // guarded by reachableMu; empty: any

bool portReachable(long port) {
  std::lock_guard lock(reachableMu);
  return reachablePorts.empty() ||
         std::find(reachablePorts.begin(), reachablePorts.end(), port) != reachablePorts.end();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl()->easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl()->slist_free_all(l); }
};

// What one transfer has seen so far. The header fields tell a failure while waiting for an
// answer (a send failure) from one while reading the answer's body (a read failure).
struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  bool truncated = false;
  // The agent's own bounds, whatever libcurl promises: a peer that keeps sending fields, or a
  // proxy that streams its refusal, is cut off by these and not by its own good will.
  std::size_t header_bytes = 0;  // of every answer so far, trailers included
  bool headers_too_large = false;
  std::chrono::steady_clock::time_point deadline;
  bool deadline_passed = false;
  const std::stop_token* stop = nullptr;
  long status = 0;           // of the answer whose headers arrived last
  bool has_location = false;  // that answer named a Location
  bool headers_done = false;  // that answer's header block is complete
};

bool startsWithFolded(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && ToLowerASCII(line.substr(0, prefix.size())) == prefix;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->header_bytes += line.size();
  if (t->header_bytes > limits::kPortalHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer begins: an interim 1xx, a redirect being followed, or the final one.
    t->headers_done = false;
    t->has_location = false;
    t->status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      t->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  } else if (startsWithFolded(line, "location:")) {
    t->has_location = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::size_t room = t->max_body - t->body.size();
  if (len > room) {
    // Keep what fits and stop the transfer: the rest of an oversized answer is never read.
    t->body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// libcurl asks this often while a transfer runs, also while it waits for the peer; a non-zero
// answer abandons the transfer. That is how a stopping agent gets its pool thread back, and how
// the call ends at its time-out even where libcurl's own one is not checked (a proxy that
// streams its answer to CONNECT keeps libcurl reading without ever looking at the clock).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop != nullptr && t->stop->stop_requested()) return 1;
  if (std::chrono::steady_clock::now() >= t->deadline) {
    t->deadline_passed = true;
    return 1;
  }
  return 0;
}

bool isFollowedRedirect(const Transfer& t) {
  switch (t.status) {
    case 301: case 302: case 303: case 307: case 308:
      return t.has_location;
    default:
      return false;
  }
}

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The text before "://", lower-cased, or "" when the address names no scheme.
std::string schemeOf(std::string_view url) {
  const std::size_t end = url.find("://");
  return end == std::string_view::npos ? std::string() : ToLowerASCII(url.substr(0, end));
}


// The parts of an address that a connection is made to.
struct Endpoint {
  std::string scheme;  // lower case
  std::string host;    // as libcurl reads it: lower case, an IPv6 address in brackets
  long port = 0;       // the scheme's default when none is written
};

// `url` as libcurl itself reads it, or why it cannot be used. For a proxy, an address without a
// scheme is http, and one without a port has libcurl's default for proxies, 1080 (443 for https).
Result<Endpoint> endpointOf(const CurlApi& lib, const std::string& url, bool proxy) {
  CURLU* handle = lib.url();
  if (handle == nullptr) return Fail("out of memory");
  struct Cleanup {
    const CurlApi& lib;
    CURLU* h;
    ~Cleanup() { lib.url_cleanup(h); }
  } cleanup{lib, handle};
  const std::string text = proxy && url.find("://") == std::string::npos ? "http://" + url : url;
  if (lib.url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail("URL rejected: Malformed input to a URL function");
  }
  auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (lib.url_get(handle, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    lib.free(out);
    return value;
  };
  Endpoint e;
  e.scheme = ToLowerASCII(get(CURLUPART_SCHEME, 0).value_or(""));
  e.host = ToLowerASCII(get(CURLUPART_HOST, 0).value_or(""));
  std::optional<std::string> port = get(CURLUPART_PORT, 0);
  if (!port && proxy) port = e.scheme == "https" ? "443" : "1080";
  if (!port) port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  e.port = port ? std::strtol(port->c_str(), nullptr, 10) : 0;
  if (e.host.empty() || e.port <= 0) return Fail("URL rejected: No host part in the URL");
  return e;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Whether the numeric address `host` lies in the network `cidr` ("10.0.0.0/8", "fd00::/8").
bool inNetwork(const std::string& host, const std::string& cidr) {
  const std::size_t slash = cidr.find('/');
  const std::string net = cidr.substr(0, slash);
  unsigned char a[16] = {}, b[16] = {};
  const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (::inet_pton(family, host.c_str(), a) != 1 || ::inet_pton(family, net.c_str(), b) != 1) {
    return false;
  }
  const int size = family == AF_INET6 ? 128 : 32;
  long bits = size;
  if (slash != std::string::npos) {
    char* end = nullptr;
    bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
    if (*end != '\0' || bits < 0 || bits > size) return false;
  }
  for (long i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// Whether a "no_proxy" list exempts `host`, as libcurl reads it: "*"; for a numeric host an
// entry that is that address or a network holding it ("10.0.0.0/8"); for a name, an entry that
// is the name or a domain it lies in (a leading dot changes nothing), without letter case.
bool exemptFromProxy(std::string_view host, std::string_view list) {
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string h = ToLowerASCII(host);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = ToLowerASCII(list.substr(i, end - i));
    i = end + 1;
    if (entry == "*" && list.find_first_not_of(" \t") == list.find('*')) return true;
    while (entry.starts_with('.')) entry.erase(0, 1);
    while (entry.ends_with('.')) entry.pop_back();
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.empty()) continue;
    if (IsNumericHost(h)) {
      if (inNetwork(h, entry)) return true;
      continue;
    }
    if (h == entry ||
        (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The proxy the environment names for `target`, as libcurl would pick it: "no_proxy" (or
// "NO_PROXY") first, then for plain http only the lower-case "http_proxy" (a web server's CGI
// lets a request set the upper-case one), for https "https_proxy" or "HTTPS_PROXY", then
// "all_proxy" or "ALL_PROXY". Empty: none. The call hands it to libcurl itself, so that the
// proxy whose name was looked up is the one used.
std::string proxyFor(const Endpoint& target) {
  std::string exempt = envText("no_proxy");
  if (exempt.empty()) exempt = envText("NO_PROXY");
  if (!exempt.empty() && exemptFromProxy(target.host, exempt)) return "";
  std::string proxy;
  if (target.scheme == "http") {
    proxy = envText("http_proxy");
  } else {
    proxy = envText("https_proxy");
    if (proxy.empty()) proxy = envText("HTTPS_PROXY");
  }
  if (proxy.empty()) proxy = envText("all_proxy");
  if (proxy.empty()) proxy = envText("ALL_PROXY");
  return proxy;
}

// The line of CURLOPT_RESOLVE that gives libcurl the addresses of `e`, looked up here within the
// call's deadline; nothing for a numeric host, which needs no lookup.
Result<std::optional<std::string>> lookUp(const Endpoint& e, const Transfer& t) {
  if (IsNumericHost(e.host)) return std::optional<std::string>();
  auto found = Resolve(e.host, SystemResolver(), t.deadline,
                       t.stop != nullptr ? *t.stop : std::stop_token());
  if (!found) return Fail(found.error());
  std::string line = e.host + ":" + std::to_string(e.port) + ":";
  for (std::size_t i = 0; i < found->size(); ++i) {
    const std::string& a = (*found)[i];
    if (i > 0) line += ",";
    line += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return std::optional<std::string>(std::move(line));
}

// What one request of the call brought besides the answer in its `Transfer`.
struct Hop {
  std::string redirect_url;  // where a redirect points, made absolute; empty when none
};

// One request of the call: a POST of `body`, or a GET without one when `body` is null. The
// names it needs are looked up here, before libcurl runs, so that libcurl's own lookup (a thread
// per name, which an abandoned call waits for or leaves behind) never runs.
Result<Hop> performHop(const CurlApi& lib, const std::string& url, const std::string* body,
                       std::string_view user_agent, Transfer& t, std::int64_t timeout_ms) {
  auto target = endpointOf(lib, url, false);
  if (!target) return Fail(Error::OfKind(kRequestUnusable, target.error().message()));
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  auto addResolve = [&](const Result<std::optional<std::string>>& line) -> Result<void> {
    if (!line) return Fail(line.error());
    if (!*line) return {};
    curl_slist* head = lib.slist_append(resolve.get(), (*line)->c_str());
    if (head == nullptr) return Fail("out of memory");
    if (!resolve) resolve.reset(head);
    return {};
  };
  const std::string proxy = proxyFor(*target);
  // What a redirect could lead to; the configured addresses' ports are reachable by design.
  if (proxy.empty() && !portReachable(target->port)) {
    return Fail(
        Error::OfKind(kSendFailed, "refused a redirect to port " + std::to_string(target->port) +
                                       ", which this agent's confinement does not let it reach"));
  }
  if (!proxy.empty()) {
    auto via = endpointOf(lib, proxy, true);
    if (!via) {
      return Fail(Error::OfKind(
          kSendFailed, "proxy " + Quote(MaskPassword(proxy)) + ": " + via.error().message()));
    }
    if (auto added = addResolve(lookUp(*via, t)); !added) {
      return Fail(Error::OfKind(kSendFailed, added.error().message()));
    }
    // These two kinds of SOCKS proxy are handed an address, not a name.
    if (via->scheme == "socks4" || via->scheme == "socks5") {
      if (auto added = addResolve(lookUp(*target, t)); !added) {
        return Fail(Error::OfKind(kSendFailed, added.error().message()));
      }
    }
  } else if (auto added = addResolve(lookUp(*target, t)); !added) {
    return Fail(Error::OfKind(kSendFailed, added.error().message()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&headers, &lib](const std::string& line) {
    curl_slist* head = lib.slist_append(headers.get(), line.c_str());
    if (head != nullptr && !headers) headers.reset(head);
    return head != nullptr;
  };
  // "Expect:" keeps libcurl from announcing "100-continue" and waiting for the server's go-ahead.
  if ((body != nullptr && !addHeader("Content-Type: application/json")) ||
      !addHeader("User-Agent: " + std::string(user_agent)) || !addHeader("Expect:")) {
    return Fail(Error::OfKind(kRequestUnusable, "out of memory"));
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now())
          .count();
  if (left <= 0) {
    t.deadline_passed = true;
    return Fail(
        Error::OfKind(kSendFailed, "no whole answer within " + std::to_string(timeout_ms) + " ms"));
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  // Declared last so that the handle is cleaned up before anything it points into.
  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init());
  if (!easy) return Fail(Error::OfKind(kSendFailed, "HTTP transfer could not be created"));
  CURL* h = easy.get();

  lib.easy_setopt(h, CURLOPT_URL, url.c_str());
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the call itself, one request each, so that every address is
  // looked up and checked before anything is sent to it.
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (body != nullptr) {
    lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else {
    lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  lib.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means none, whatever the environment says
  lib.easy_setopt(h, CURLOPT_NOPROXY, "");
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  // Signals would be process-wide; the time-out must not rely on them in a threaded program.
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT, trailers included, passes through `onHeader` and so counts
  // against the same bound as the portal's own fields.
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // libcurl reads its built-in bundle only; the usual variables name another trust store, as
  // they do for other programs on the system (a private CA of a company, a test CA).
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    lib.easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    lib.easy_setopt(h, CURLOPT_CAPATH, dir);
  }

  CURLcode rc = lib.easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : lib.easy_strerror(rc);
    if (t.headers_too_large) {
      reason = "the answer's header fields passed " +
               std::to_string(limits::kPortalHeaderBytes / limits::kKiB) + " KiB";
    } else if (t.deadline_passed) {
      reason = "no whole answer within " + std::to_string(timeout_ms) + " ms";
    }
    if (rc == CURLE_URL_MALFORMAT && t.status == 0) {
      return Fail(Error::OfKind(kRequestUnusable, reason));
    }
    if (t.headers_done && t.status >= 200 && !isFollowedRedirect(t)) {
      return Fail(Error::OfKind(kReadFailed, reason));
    }
    return Fail(Error::OfKind(kSendFailed, reason));
  }
  Hop hop;
  char* location = nullptr;
  if (lib.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.redirect_url = location;
  }
  return hop;
}

// Where a redirect from `from` to `to` (absolute) may go on hop `hop` (0 for the first), or why
// it must not be followed.
Result<std::string> redirectTarget(const std::string& from, const std::string& to, int hop) {
  if (hop + 1 > kMaxRedirects) {
    return Fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
  }
  const std::string scheme = schemeOf(to);
  if (scheme != "http" && scheme != "https") {
    return Fail("refused a redirect to " + Quote(MaskPassword(to)) +
                ": unsupported protocol scheme " + Quote(scheme));
  }
  if (schemeOf(from) == "https" && scheme == "http") {
    return Fail("refused a redirect from https to plain http (" + Quote(MaskPassword(to)) +
                "): the code would travel in clear");
  }
  return to;
}

}  // namespace

void SetReachablePorts(std::vector<std::uint16_t> ports) {
  std::lock_guard lock(reachableMu);
  reachablePorts = std::move(ports);
}

std::string PortalAddress(std::string_view portalURL, std::string_view path) {
  while (portalURL.ends_with('/')) portalURL.remove_suffix(1);
  return std::string(portalURL) + std::string(path);
}

std::string UserAgent(std::string_view version) { return "KEST-Corvane/" + std::string(version); }

Result<HttpAnswer> PostJSON(std::string_view url, std::string_view body, std::string_view user_agent,
                            std::chrono::nanoseconds timeout, std::size_t max_body,
                            std::stop_token stop) {
  std::string context = "Post " + Quote(MaskPassword(url)) + ": ";
  // A control character would end the address early or split a header line.
  if (hasControlChar(url)) {
    return Fail(Error::OfKind(kRequestUnusable, context + "invalid control character in URL"));
  }
  if (hasControlChar(user_agent)) {
    return Fail(Error::OfKind(kRequestUnusable, context + "invalid User-Agent header value"));
  }
  // Left to itself libcurl would guess plain http for an address without a scheme, and send
  // the code in the clear.
  if (const std::string scheme = schemeOf(url); scheme != "http" && scheme != "https") {
    return Fail(
        Error::OfKind(kSendFailed, context + "unsupported protocol scheme " + Quote(scheme)));
  }
  // Without the library the request itself is sound; it just cannot be sent.
  const CurlLoad load = curlLoad();
  const CurlApi* const lib = load.api;
  if (lib == nullptr) return Fail(Error::OfKind(kSendFailed, context + load.problem));
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultHTTPTimeout;
  const auto timeout_ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();

  Transfer t;
  t.max_body = max_body;
  t.deadline = std::chrono::steady_clock::now() + timeout;
  t.stop = &stop;
  const std::string body_text(body);
  std::string current(url);
  bool post = true;
  for (int hop = 0;; ++hop) {
    Result<Hop> done = performHop(*lib, current, post ? &body_text : nullptr, user_agent, t,
                                  timeout_ms);
    if (!done) {
      // The address named in the error is the one that failed, which may be a redirect's.
      return Fail(
          Error::OfKind(done.error().HasKind(kRequestUnusable) ? kRequestUnusable
                        : done.error().HasKind(kReadFailed)    ? kReadFailed
                                                               : kSendFailed,
                        "Post " + Quote(MaskPassword(current)) + ": " + done.error().message()));
    }
    if (!isFollowedRedirect(t) || done->redirect_url.empty()) {
      HttpAnswer answer;
      answer.status = t.status;
      answer.body = std::move(t.body);
      answer.truncated = t.truncated;
      return answer;
    }
    Result<std::string> next = redirectTarget(current, done->redirect_url, hop);
    if (!next) {
      return Fail(Error::OfKind(
          kSendFailed, "Post " + Quote(MaskPassword(current)) + ": " + next.error().message()));
    }
    // As the platform client does: 301, 302 and 303 ask again without the body, 307 and 308
    // repeat the request as it was.
    if (t.status == 301 || t.status == 302 || t.status == 303) post = false;
    current = std::move(*next);
    t.body.clear();
    t.truncated = false;
  }
}

}  // namespace corvane::portal
