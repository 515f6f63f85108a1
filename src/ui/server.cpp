// Creation, routing, the page and the static files of the window server. The HTTP transport
// is in listener.cpp and connection.cpp, the JSON API in api.cpp.
#include "ui/server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "json/json.hpp"
#include "ui/embedded.hpp"
#include "ui/exchange.hpp"
#include "ui/http_util.hpp"
#include "ui/page.hpp"

extern char** environ;

namespace corvane::ui {
namespace {

constexpr std::string_view kTokenPlaceholder = "%%TOKEN%%";
constexpr std::string_view kNoncePlaceholder = "%%NONCE%%";

// What the catalogue calls the text of the page that a browser gets for "/" without this run's
// token, typically a tab left over from an earlier run: a page that carries nothing of the window.
constexpr std::string_view kOutdatedKey = "address.outdated";

// For a tab that may be the window's own, reloaded after its script took the token out of the
// address: the refusal page asks again, once, with the token of this tab's session storage.
constexpr std::string_view kAskAgainScript =
    "try{var t=sessionStorage.getItem(\"corvane.t\");if(t&&!/[?&]t=/.test(location.search))"
    "{document.documentElement.hidden=true;location.replace(\"/?t=\"+encodeURIComponent(t))}"
    "else if(t){sessionStorage.removeItem(\"corvane.t\")}}catch(e){}";

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The value of the attribute `name` in the start tag `tag` ("<link rel=stylesheet href=a.css>"),
// quoted or not; empty when it has none.
std::string_view attrValue(std::string_view tag, std::string_view name) {
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const std::size_t eq = at + name.size();
    if (eq >= tag.size() || tag[eq] != '=' || (tag[at - 1] != ' ' && tag[at - 1] != '\n' && tag[at - 1] != '\t')) {
      continue;
    }
    std::string_view rest = tag.substr(eq + 1);
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const std::size_t close = rest.find(rest.front(), 1);
      return close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find_first_of(" \t\n/>"));
  }
  return {};
}

// The page's own style sheet and script, written into it under the page's nonce: nothing the
// window runs or wears is then fetched on its own, so no copy that an earlier occupant of the
// address left in the browser's cache can stand in for it. Each <link rel=stylesheet href=NAME>
// and <script src=NAME></script> naming a file of `files` gives way to its content, the script
// as a module: a module runs once the page is parsed, so the first paint waits for it no more
// than it waited for the file. Fails when a file would end its element early, since the page
// would then run what follows as markup.
Result<std::string> inlineAssets(std::string_view page, const FileTree& files) {
  std::string out;
  out.reserve(page.size());
  std::size_t from = 0;
  for (std::size_t lt = page.find('<'); lt != std::string_view::npos; lt = page.find('<', lt + 1)) {
    const bool style = page.substr(lt).starts_with("<link ");
    if (!style && !page.substr(lt).starts_with("<script ")) continue;
    const std::size_t gt = page.find('>', lt);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = page.substr(lt, gt + 1 - lt);
    std::size_t end = gt + 1;
    std::string_view name;
    if (style) {
      if (attrValue(tag, "rel") != "stylesheet") continue;
      name = attrValue(tag, "href");
    } else {
      name = attrValue(tag, "src");
      std::size_t close = page.find_first_not_of(" \t\n", end);
      if (close == std::string_view::npos || !page.substr(close).starts_with("</script>")) continue;
      end = close + 9;
    }
    auto file = name.empty() ? std::nullopt : files("web/" + std::string(name));
    if (!file) continue;  // not ours: left as it stands, for the policy to refuse
    // A script's "<!--" can keep a later "</script>" from ending it.
    const std::string lowered = ToLowerASCII(*file);
    for (std::string_view bad : {style ? "</style" : "</script", style ? "</style" : "<!--",
                                 kNoncePlaceholder.data(), kTokenPlaceholder.data()}) {
      if (lowered.find(ToLowerASCII(bad)) != std::string::npos) {
        return Fail("ui: web/" + std::string(name) + " cannot be written into the page: it holds " + std::string(bad));
      }
    }
    out.append(page.substr(from, lt - from));
    out += style ? "<style nonce=\"%%NONCE%%\">" : "<script type=\"module\" nonce=\"%%NONCE%%\">";
    out.append(*file);
    out += style ? "</style>" : "</script>";
    from = end;
    lt = end - 1;
  }
  out.append(page.substr(from));
  return out;
}

// What the catalogue calls the text for a launch address that was used already.
constexpr std::string_view kLaunchUsedKey = "launch.used";
constexpr std::string_view kLaunchTitleKey = "launch.title";

// Compares every byte whatever the first difference, so the time taken tells nothing about
// how much of a guessed secret was right.
bool sameSecret(std::string_view candidate, std::string_view secret) {
  if (candidate.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(candidate[i] ^ secret[i]);
  }
  return diff == 0;
}

// The plain-text error answer: the text and a line feed, and no length from an earlier step.
void plainError(Response& r, int status, std::string_view text) {
  r.Del("Content-Length");
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.status = status;
  r.body = std::string(text) + "\n";
}

}  // namespace

Server::Server(Options options, std::string token, std::string launch, std::string rendezvous,
               std::string index, bool useNonce, FileTree files, Catalogue catalogue)
    : opts_(std::move(options)),
      token_(std::move(token)),
      launch_(std::move(launch)),
      index_(std::move(index)),
      rendezvous_(std::move(rendezvous)),
      useNonce_(useNonce),
      files_(std::move(files)),
      catalogue_(std::move(catalogue)) {}

Result<std::shared_ptr<Server>> Server::New(Options options) {
  auto page = EmbeddedFile("web/index.html");
  if (!page) {
    return Fail(Error::Wrap("ui: the window's page is missing from this build: ",
                            Error("open web/index.html: file does not exist")));
  }
  return newWithIndex(*page, std::move(options));
}

Result<std::shared_ptr<Server>> Server::newWithIndex(std::string_view page, Options options,
                                                     FileTree files) {
  if (!options.Runtime) return Fail("ui: Options.Runtime is required");
  if (!options.State) return Fail("ui: Options.State is required");
  if (!options.Logger) options.Logger = std::make_shared<log::DiscardLogger>();
  if (page.find(kTokenPlaceholder) == std::string_view::npos) {
    return Fail("ui: index.html carries no " + std::string(kTokenPlaceholder) + " placeholder");
  }
  auto token = randomToken(24);
  if (!token) return Fail(Error::Wrap("ui: no random token: ", token.error()));
  auto launch = randomToken(16);
  if (!launch) return Fail(Error::Wrap("ui: no random token: ", launch.error()));
  auto rendezvous = randomToken(24);
  if (!rendezvous) return Fail(Error::Wrap("ui: no random token: ", rendezvous.error()));
  const bool compiledIn = !files;
  if (compiledIn) files = EmbeddedFile;
  auto inlined = inlineAssets(page, files);
  if (!inlined) return Fail(inlined.error());
  std::string index = std::move(*inlined);
  bool useNonce = pageCarriesNonceAttribute(index);
  // A catalogue that cannot be read leaves the page as it stands, for the script to fill, and
  // the used launch address says its key.
  Catalogue catalogue;
  if (auto file = files("web/i18n.json")) catalogue = Catalogue::Parse(*file);
  ViewTable views;
  if (auto file = files("web/views.json")) views = ViewTable::Parse(*file);
  std::shared_ptr<Server> s(new Server(std::move(options), std::move(*token), std::move(*launch),
                                       std::move(*rendezvous), std::move(index), useNonce,
                                       std::move(files), std::move(catalogue)));
  s->views_ = std::move(views);
  if (compiledIn) s->stored_ = EmbeddedStored;
  s->loadPersisted();
  return s;
}

bool Server::pageCarriesNonceAttribute(std::string_view page) {
  return page.find("nonce=\"%%NONCE%%\"") != std::string_view::npos ||
         page.find("nonce='%%NONCE%%'") != std::string_view::npos;
}

void Server::loadPersisted() {
  // The agent's own files: read only as regular files, never through a link, and no more than a
  // small file holds, so that a planted pipe or device cannot hold the start. A missing file
  // says nothing; a refused one says why once.
  const auto readOwn = [this](const char* what, const std::string& path) -> std::optional<std::string> {
    auto data = fs::ReadRegularFile(path);
    if (data) return std::move(*data);
    if (data.error().Errno() == 0) {
      logf("ui: the " + std::string(what) + " " + path + " was not used (" + data.error().message() + ")");
    }
    return std::nullopt;
  };
  if (auto lang = readOwn("language file", opts_.LangPath)) {
    std::string_view code = TrimSpace(*lang);
    if (IsLangCode(code)) {
      opts_.State->SetLang(std::string(code));
      langChosen_ = true;
    }
  }
  if (auto record = readOwn("terms record", opts_.TermsAcceptedPath)) {
    // Only "accepted" counts: a record of another agent or terms version is accepted alike.
    bool accepted = false;
    if (json::DecodeRecord(*record, false, {{"accepted", &accepted}}) && accepted) {
      opts_.State->SetAcceptedTerms(true);
    }
  }
}

bool Server::tokenMatches(std::string_view candidate) const {
  std::lock_guard lock(secretsMu_);
  return !revoked_ && sameSecret(candidate, token_);
}

std::string Server::Token() const {
  std::lock_guard lock(secretsMu_);
  return token_;
}

std::string Server::URL() const { return "http://" + hostWant_ + "/?t=" + Token(); }

std::string Server::LaunchURL() const {
  std::lock_guard lock(secretsMu_);
  return "http://" + hostWant_ + "/open/" + launch_;
}

Result<std::string> Server::MintLaunch() {
  auto fresh = randomToken(16);
  if (!fresh) return Fail(Error::Wrap("ui: no random token: ", fresh.error()));
  {
    std::lock_guard lock(secretsMu_);
    launch_ = std::move(*fresh);
    launchUse_ = LaunchUse::kFresh;
  }
  if (opts_.LaunchFilePath.empty()) return Fail("ui: the browser's forwarding file: none is configured");
  // A page of the customer's own, readable by the customer alone, that sends the browser on:
  // the browser is given only the file's name. The address is ours and needs no escaping.
  const std::string address = LaunchURL();
  const std::string page = "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer>"
                           "<meta http-equiv=refresh content=\"0;url=" + address + "\">"
                           "<title>KEST Corvane</title><a href=\"" + address + "\">KEST Corvane</a>\n";
  if (auto written = fs::WriteWhole(opts_.LaunchFilePath, page, {.mode = 0600}); !written) {
    return Fail(Error::Wrap("ui: the browser's forwarding file: ", written.error()));
  }
  return opts_.LaunchFilePath;
}

void Server::ServeHTTP(const ExchangePtr& ex) {
  const Request& req = ex->request();
  if (req.host != hostWant_) {
    Response r;
    securityHeaders(r, "");
    plainError(r, 403, "forbidden");
    ex->Reply(std::move(r));
    return;
  }
  std::string path = fs::CleanPath("/" + req.path);
  // What a page of another site (or of another port of this address) asks for is refused before
  // anything is served, so that no page can find the window by loading its files. Only a
  // top-level navigation to the page or the launch route is let through: that is how the
  // browser is sent here, and a page learns nothing from sending it.
  if (req.secFetchSite == "cross-site" || req.secFetchSite == "same-site") {
    const bool topLevel = req.secFetchMode == "navigate" && (req.secFetchDest.empty() || req.secFetchDest == "document");
    if (!topLevel || !(path == "/" || path == "/index.html" || path.starts_with("/open/"))) {
      Response r;
      securityHeaders(r, "");
      plainError(r, 403, "forbidden");
      ex->Reply(std::move(r));
      return;
    }
  }
  if (path == "/" || path == "/index.html") {
    serveIndex(ex);
    return;
  }
  if (path.starts_with("/api/")) {
    serveAPI(ex, std::string_view(path).substr(5));
    return;
  }
  if (path.starts_with("/open/")) {
    serveLaunch(ex, std::string_view(path).substr(6));
    return;
  }
  if (path == "/reopen") {
    serveReopen(ex);
    return;
  }
  if (path == "/favicon.ico") {
    Response r;
    securityHeaders(r, "");
    r.status = 204;
    ex->Reply(std::move(r));
    return;
  }
  serveStatic(ex, std::string_view(path).substr(1));
}

void Server::serveIndex(const ExchangePtr& ex) {
  const Request& req = ex->request();
  Response r;
  if (req.method != "GET" && req.method != "HEAD") {
    securityHeaders(r, "");
    r.Set("Allow", "GET, HEAD");
    plainError(r, 405, "method not allowed");
    ex->Reply(std::move(r));
    return;
  }
  if (!tokenMatches(QueryValue(req.query, "t"))) {
    // The window's own tab, reloaded after its script took the token out of the address, keeps
    // the token in its session storage: this answer asks again with it, once. Any other tab has
    // none, or the one that was just refused, which it forgets; either way it shows the refusal.
    std::string nonce;
    if (auto n = randomToken(16)) nonce = std::move(*n);
    securityHeaders(r, nonce);
    r.Set("Content-Type", "text/html; charset=utf-8");
    r.status = 403;
    r.body = SmallPage(catalogue_, windowLang(req), kOutdatedKey, {}, nonce, nonce.empty() ? "" : kAskAgainScript);
    ex->Reply(std::move(r));
    return;
  }
  ex->MarkCustomer();
  std::string nonce;
  if (useNonce_) {
    // Without a nonce the page still works under the policy without one.
    if (auto n = randomToken(16)) nonce = std::move(*n);
  }
  // The page comes with its first view shown and written in the customer's language, so that the
  // browser's first paint is already the window's look; a reload shows the state of now. The
  // nonce goes into the template, before the fill brings in texts from elsewhere.
  std::string page = replaceAll(index_, kTokenPlaceholder, Token());
  if (!nonce.empty()) page = replaceAll(page, kNoncePlaceholder, nonce);
  r.body = FillPage(page, catalogue_, views_, windowLang(req), opts_.State->Snapshot());
  securityHeaders(r, nonce);
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.Set("Content-Length", std::to_string(r.body.size()));
  r.status = 200;
  ex->Reply(std::move(r));
}

void Server::serveLaunch(const ExchangePtr& ex, std::string_view key) {
  Response r;
  securityHeaders(r, "");
  if (ex->request().method != "GET") {
    r.Set("Allow", "GET");
    plainError(r, 405, "method not allowed");
    ex->Reply(std::move(r));
    return;
  }
  // An unknown key never uses up the real one, so guessing cannot lock the customer out.
  std::optional<LaunchUse> was;
  std::string token;
  {
    std::lock_guard lock(secretsMu_);
    if (sameSecret(key, launch_)) {
      was = launchUse_;
      if (launchUse_ == LaunchUse::kFresh) {
        launchUse_ = LaunchUse::kUsed;
        token = token_;
      } else if (launchUse_ == LaunchUse::kUsed) {
        // Whoever asked first, the other one knows the key: whatever it opened is shut out.
        launchUse_ = LaunchUse::kAlarmed;
        if (auto fresh = randomToken(24)) {
          token_ = std::move(*fresh);
        } else {
          revoked_ = true;
        }
      }
    }
  }
  if (was == LaunchUse::kFresh) {
    r.status = 303;
    r.Set("Location", "/?t=" + token);
    // Whatever the browser keeps for this origin is gone before the window loads: should an
    // earlier run have had the same address, nothing of it (or of whoever had it) stays.
    r.Set("Clear-Site-Data", "\"cache\", \"storage\"");
    ex->Reply(std::move(r));
    return;
  }
  if (was == LaunchUse::kUsed) {
    logf("ui: the one-time launch address was used a second time, which the customer's browser "
         "never does, so another program knows it; the window's token was replaced and the window "
         "opened with the old one no longer works (starting the agent again opens a new one)");
  } else {
    logLaunchRefused();
  }
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.status = 403;
  // Its own title, so that in the browser's history it is never taken for the live window.
  r.body = SmallPage(catalogue_, windowLang(ex->request()), kLaunchUsedKey, kLaunchTitleKey);
  ex->Reply(std::move(r));
}

void Server::serveReopen(const ExchangePtr& ex) {
  if (ex->request().method != "POST") {
    Response r;
    securityHeaders(r, "");
    r.Set("Allow", "POST");
    plainError(r, 405, "method not allowed");
    ex->Reply(std::move(r));
    return;
  }
  auto secret = std::make_shared<std::string>();
  readJSON(
      ex, [secret](const json::Value& v) { return json::DecodeRecord(v, {{"secret", secret.get()}}); },
      [this, ex, secret] {
        if (!sameSecret(*secret, rendezvous_)) {
          if (auto left = reopenRefusals_.Allow(std::chrono::steady_clock::now())) {
            logf("ui: a request for the window carried a wrong secret and was refused" +
                 (*left > 0 ? " (" + std::to_string(*left) + " more since the last such line)" : std::string()) +
                 " (at most one such line a minute)");
          }
          writeJSON(ex, 403, json::Value::Object({{"ok", json::Value::Bool(false)},
                                                  {"message", json::Value::String("forbidden")}}));
          return;
        }
        // The forwarding file is written to disk, which the loop never waits for.
        onPool([this, ex] {
          auto minted = MintLaunch();
          if (!minted) {
            logf("ui: the program was started again, but its window could not be opened for it: " +
                 minted.error().message());
            writeJSON(ex, 500, json::Value::Object({{"ok", json::Value::Bool(false)},
                                                    {"message", json::Value::String("not opened")}}));
            return;
          }
          logf("ui: the program was started again; the window was given a new one-time address for it");
          writeJSON(ex, 200, json::Value::Object({{"ok", json::Value::Bool(true)}}));
        });
      });
}

void Server::logLaunchRefused() {
  auto left = launchRefusals_.Allow(std::chrono::steady_clock::now());
  if (!left) return;
  std::string line = "ui: a launch address was asked for that this run never gave, or one used "
                     "already; answered that it opened the window once already";
  if (*left > 0) line += " (" + std::to_string(*left) + " more since the last such line)";
  logf(line + " (at most one such line a minute)");
}

std::string Server::windowLang(const Request& req) const {
  // English is also the state's default, so only English that the customer chose counts as a
  // choice; any other language in the state was chosen.
  std::string lang = opts_.State->Snapshot().Lang;
  if (lang == "en" && !langChosen_) lang.clear();
  return WindowLang(catalogue_, lang, req.acceptLanguage);
}

void Server::serveStatic(const ExchangePtr& ex, std::string_view name) {
  const Request& req = ex->request();
  Response r;
  securityHeaders(r, "");
  if (req.method != "GET" && req.method != "HEAD") {
    r.Set("Allow", "GET, HEAD");
    plainError(r, 405, "method not allowed");
    ex->Reply(std::move(r));
    return;
  }
  // The page is only ever served with its token and nonce filled in, never raw.
  bool refused = name.empty() || name == "index.html" || name.ends_with('/') ||
                 name.starts_with('/');
  for (std::size_t start = 0; !refused && start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view elem = name.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") refused = true;
    start = end + 1;
  }
  const std::string key = "web/" + std::string(name);
  const StoredFile* stored = !refused && stored_ ? stored_(key) : nullptr;
  // Either form may be sent for the same address, so caches must keep them apart. No answer
  // carries a validator, and none is ever answered 304: every answer is "no-store", so a
  // browser that asks whether its copy is still good holds a copy that some other server gave
  // it, and must not be told that it is.
  bool gzip = false;
  if (stored) {
    gzip = AcceptsGzip(req.acceptEncoding);
    r.Set("Vary", "Accept-Encoding");
  }
  std::optional<std::string_view> file;
  if (gzip) {
    file = stored->gzip();
  } else if (!refused) {
    file = files_(key);
  }
  if (!file) {
    r.Del("Vary");
    plainError(r, 404, "404 page not found");
    ex->Reply(std::move(r));
    return;
  }
  r.Set("Content-Type", ContentTypeFor(name));
  if (gzip) r.Set("Content-Encoding", "gzip");
  r.Set("Content-Length", std::to_string(file->size()));
  r.status = 200;
  r.body = std::string(*file);
  ex->Reply(std::move(r));
}

void Server::OpenBrowser() {
  const std::string bare = "http://" + hostWant_ + "/";
  auto file = MintLaunch();
  Result<void> started = file ? openBrowser(*file) : Result<void>(Fail(file.error()));
  if (!started) {
    // The log file keeps what it is told for weeks; the one-time address goes to the terminal
    // alone, for the customer to open by hand.
    std::string line = "Open this address in your browser: " + LaunchURL() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    logf("ui: could not open the browser (" + started.error().message() +
         "). Open this address yourself: " + bare +
         " (the full address, good for one use, is shown in the terminal)");
    return;
  }
  logf("ui: browser opened at " + bare + " (through " + *file + ")");
}

Result<int> StartBrowser(const std::string& browser, const std::string& address) {
  const std::string prefix = browser + ": ";
  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return Fail(Error::FromErrno(prefix, err));
  }
  // The browser gets none of our sockets or files and no terminal output of ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The agent blocks SIGINT and SIGTERM in every thread to take them through its stop context;
  // a blocked mask survives exec, so the browser must start with an empty one or it could not
  // be stopped by those signals.
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail(Error::FromErrno(prefix, err));
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // The agent ignores SIGPIPE, and an ignored signal survives exec too: the browser gets the
  // default back, as any program started from a shell has it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = browser;
  std::string arg = address;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Fail(Error::FromErrno(prefix, err));
  return static_cast<int>(pid);
}

Result<void> Server::openBrowser(const std::string& address) {
  auto pid = StartBrowser(opts_.Browser, address);
  if (!pid) return Fail(pid.error());
  reapWhenDone(*pid);
  return {};
}

void Server::reapWhenDone(int pid) {
  // The opener usually hands the address to a running browser and exits at once. Its process
  // descriptor becomes readable when it has exited, so the loop reaps it without a thread of
  // its own. Without a descriptor the exited opener stays a zombie until we exit; harmless.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  auto watch = std::make_shared<boost::asio::posix::stream_descriptor>(opts_.Runtime->Loop(), fd);
  watch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [watch, pid](boost::system::error_code) {
                      int status = 0;
                      while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
                      }
                    });
}

}  // namespace corvane::ui
