#include "portal/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/limits.hpp"
#include "base/strings.hpp"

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

// Loaded, with libcurl's process-wide set-up (which is not thread-safe), exactly once on first
// use under the guarantee of a function-local static. The package depends on libcurl4, but the
// dynamic loader never checks a library opened this late: a computer without it learns here,
// and the log line names the package that brings it.
const CurlLoad& curlLoad() {
  static const CurlLoad load = []() -> CurlLoad {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return {nullptr, std::string("HTTP library could not be loaded (install the package libcurl4): ") +
                           (why != nullptr ? why : "libcurl.so.4")};
    }
    static CurlApi a;
    const bool bound = bindSymbol(lib, "curl_global_init", a.global_init) &&
                       bindSymbol(lib, "curl_easy_init", a.easy_init) &&
                       bindSymbol(lib, "curl_easy_setopt", a.easy_setopt) &&
                       bindSymbol(lib, "curl_easy_perform", a.easy_perform) &&
                       bindSymbol(lib, "curl_easy_getinfo", a.easy_getinfo) &&
                       bindSymbol(lib, "curl_easy_cleanup", a.easy_cleanup) &&
                       bindSymbol(lib, "curl_easy_strerror", a.easy_strerror) &&
                       bindSymbol(lib, "curl_slist_append", a.slist_append) &&
                       bindSymbol(lib, "curl_slist_free_all", a.slist_free_all);
    if (!bound) {
      return {nullptr, "HTTP library libcurl.so.4 is incomplete (install a current libcurl4)"};
    }
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return {nullptr, "HTTP library could not be initialised"};
    }
    return {&a, ""};
  }();
  return load;
}

const CurlApi* curl() { return curlLoad().api; }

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

}  // namespace

std::string PortalAddress(std::string_view portalURL, std::string_view path) {
  while (portalURL.ends_with('/')) portalURL.remove_suffix(1);
  return std::string(portalURL) + std::string(path);
}

std::string UserAgent(std::string_view version) { return "KEST-Corvane/" + std::string(version); }

Result<HttpAnswer> PostJSON(std::string_view url, std::string_view body, std::string_view user_agent,
                            std::chrono::nanoseconds timeout, std::size_t max_body,
                            std::stop_token stop) {
  std::string url_text(url);
  std::string context = "Post " + Quote(url) + ": ";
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
    return Fail(Error::OfKind(kSendFailed, context + "unsupported protocol scheme " + Quote(scheme)));
  }
  // Without the library the request itself is sound; it just cannot be sent.
  const CurlLoad& load = curlLoad();
  const CurlApi* const lib = load.api;
  if (lib == nullptr) return Fail(Error::OfKind(kSendFailed, context + load.problem));
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultHTTPTimeout;
  long timeout_ms = static_cast<long>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));

  Transfer t;
  t.max_body = max_body;
  t.deadline = std::chrono::steady_clock::now() + timeout;
  t.stop = &stop;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&headers, lib](const std::string& line) {
    curl_slist* head = lib->slist_append(headers.get(), line.c_str());
    if (head != nullptr && !headers) headers.reset(head);
    return head != nullptr;
  };
  // "Expect:" keeps libcurl from announcing "100-continue" and waiting for the server's go-ahead.
  if (!addHeader("Content-Type: application/json") ||
      !addHeader("User-Agent: " + std::string(user_agent)) || !addHeader("Expect:")) {
    return Fail(Error::OfKind(kRequestUnusable, context + "out of memory"));
  }

  // Declared last so that the handle is cleaned up before anything it points into.
  std::unique_ptr<CURL, EasyDeleter> easy(lib->easy_init());
  if (!easy) {
    return Fail(Error::OfKind(kSendFailed, context + "HTTP transfer could not be created"));
  }
  CURL* h = easy.get();

  lib->easy_setopt(h, CURLOPT_URL, url_text.c_str());
  lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  lib->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  lib->easy_setopt(h, CURLOPT_POSTREDIR, 0L);  // 301/302/303 become a GET; 307/308 stay POST
  lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  lib->easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  lib->easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Signals would be process-wide; the time-out must not rely on them in a threaded program.
  lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT, trailers included, passes through `onHeader` and so counts
  // against the same bound as the portal's own fields.
  lib->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  lib->easy_setopt(h, CURLOPT_HEADERDATA, &t);
  lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  lib->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  lib->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib->easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  lib->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // libcurl reads its built-in bundle only; the usual variables name another trust store, as
  // they do for other programs on the system (a private CA of a company, a test CA).
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    lib->easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    lib->easy_setopt(h, CURLOPT_CAPATH, dir);
  }

  CURLcode rc = lib->easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : lib->easy_strerror(rc);
    if (t.headers_too_large) {
      reason = "the answer's header fields passed " +
               std::to_string(limits::kPortalHeaderBytes / limits::kKiB) + " KiB";
    } else if (t.deadline_passed) {
      reason = "no whole answer within " + std::to_string(timeout_ms) + " ms";
    }
    if (rc == CURLE_URL_MALFORMAT && t.status == 0) {
      return Fail(Error::OfKind(kRequestUnusable, context + reason));
    }
    if (t.headers_done && t.status >= 200 && !isFollowedRedirect(t)) {
      return Fail(Error::OfKind(kReadFailed, context + reason));
    }
    return Fail(Error::OfKind(kSendFailed, context + reason));
  }

  HttpAnswer answer;
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t.body);
  answer.truncated = t.truncated;
  return answer;
}

}  // namespace corvane::portal
