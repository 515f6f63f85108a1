// kest-devportal: a development portal on loopback that speaks the support portal's side of the
// agent's contract, for tests and demos. See --help.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devportal/portal.hpp"
#include "devportal/server.hpp"
#include "devportal/signer.hpp"

namespace {

using namespace corvane;
using namespace corvane::devportal;

// Goes to standard error with exit status 2 after a bad flag, and to standard output with status 0
// for `--help`.
constexpr std::string_view kUsage =
    "usage: kest-devportal [flags]\n"
    "  --listen HOST:PORT     loopback address to serve (default 127.0.0.1:0)\n"
    "  --key-file PATH        Ed25519 seed (Base64); created 0600 when missing\n"
    "  --tls-cert PEM --tls-key PEM   serve HTTPS\n"
    "  --code CODE[,CASE[,COMPANY[,CAPABILITY]]]   accept a code (repeatable)\n"
    "  --issue-code           accept one random nine-digit code and print it\n"
    "  --update-version V     version offered by /api/v1/update\n";

// An empty string stands for a flag that was not given, so `--key-file=` behaves as if the flag
// were absent. The code texts are kept raw here and are parsed in main.
struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string key_file;
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> codes;
  bool issue_code = false;
  std::string update_version;
  bool help = false;
};

// Reads --name VALUE and --name=VALUE. Fails with the message to show.
Result<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Optional, so that `--name=` with an empty value differs from `--name`, which takes the next
    // argument.
    std::optional<std::string> inline_value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      // The split is at the first equals sign, so further ones stay in the value. The value is
      // copied before `arg` is cut down to the name, because the cut discards it.
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Taking the next argument moves the loop index, so the loop does not read the value as a
    // flag. The next word is taken whatever it looks like, even when it starts with dashes.
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) return Fail("flag " + arg + " needs a value");
      return std::string(argv[++i]);
    };
    std::string* target = nullptr;
    if (arg == "--listen") target = &f.listen;
    else if (arg == "--key-file") target = &f.key_file;
    else if (arg == "--tls-cert") target = &f.tls_cert;
    else if (arg == "--tls-key") target = &f.tls_key;
    else if (arg == "--update-version") target = &f.update_version;
    // Flags with a single value share this branch, and a repeated one overwrites the earlier
    // value. `--code` collects its values instead.
    if (target != nullptr) {
      auto v = value();
      if (!v) return Fail(v.error());
      *target = *v;
    } else if (arg == "--code") {
      auto v = value();
      if (!v) return Fail(v.error());
      f.codes.push_back(*v);
    } else if (arg == "--issue-code" && !inline_value) {
      // With an inline value, as in `--issue-code=x`, the switch falls through to the unknown-flag
      // error instead of ignoring the value.
      f.issue_code = true;
    } else if ((arg == "--help" || arg == "-h") && !inline_value) {
      f.help = true;
    } else {
      return Fail("unknown flag " + std::string(argv[i]));
    }
  }
  if (f.tls_cert.empty() != f.tls_key.empty()) return Fail("--tls-cert and --tls-key go together");
  return f;
}

// Status 1 marks a failure while starting up, such as a key or server problem. Status 2 is
// reserved for a command line that was rejected.
int fail(const Error& e) {
  std::cerr << e.message() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = parseFlags(argc, argv);
  if (!flags) {
    std::cerr << "kest-devportal: " << flags.error().message() << "\n" << kUsage;
    return 2;
  }
  if (flags->help) {
    std::cout << kUsage;
    return 0;
  }
  auto endpoint = ParseListenAddress(flags->listen);
  if (!endpoint) {
    std::cerr << endpoint.error().message() << std::endl;
    return 2;
  }
  // The codes are parsed before the key is loaded, so a bad command line ends the program without
  // having created a key file.
  std::vector<CodeEntry> codes;
  for (const auto& text : flags->codes) {
    auto entry = ParseCodeFlag(text);
    if (!entry) {
      std::cerr << entry.error().message() << std::endl;
      return 2;
    }
    codes.push_back(*entry);
  }
  if (flags->issue_code) {
    auto code = RandomCode();
    if (!code) return fail(code.error());
    // Fields other than the code keep the defaults of CodeEntry. Being appended last, the issued
    // code is also printed last.
    codes.push_back(CodeEntry{.code = *code});
  }

  auto key = flags->key_file.empty() ? SigningKey::Generate() : LoadOrCreateKeyFile(flags->key_file);
  if (!key) return fail(key.error());
  // This key is made afresh on each run and its public half is not printed. It backs the
  // `sign_with_other_key` knob, whose answers must fail against the announced key.
  auto other_key = SigningKey::Generate();
  if (!other_key) return fail(other_key.error());
  Portal portal(*key, *other_key, flags->update_version);
  for (const auto& c : codes) portal.AddCode(c);

  // The hint of 1 tells Asio that one thread runs this context, namely main's call to `run` below.
  boost::asio::io_context ioc(1);
  std::optional<TlsFiles> tls;
  if (!flags->tls_cert.empty()) tls = TlsFiles{flags->tls_cert, flags->tls_key};
  // The server is opened before anything is printed, because with port 0 the real port is known
  // only once the socket is bound, and the listening line has to show it.
  auto server = Server::Open(ioc, portal, *endpoint, tls);
  if (!server) return fail(server.error());

  // Signals are caught before the startup lines appear: a parent may stop the portal as soon as
  // it has read them.
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The handler captures locals of main by reference. They outlive it because it runs inside
  // `ioc.run()`.
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->Stop();
    ioc.stop();
  });
  (*server)->Start();

  // Each line is flushed on its own: a parent process reads them while the portal runs.
  std::cout << "public-key: " << portal.key().PublicKeyB64() << std::endl;
  std::cout << "listening: " << (*server)->BaseURL() << std::endl;
  for (const auto& c : codes) std::cout << "code: " << c.code << " case: " << c.case_id << std::endl;
  // Blocks until the signal handler stops the context; main then returns 0, whichever of the two
  // signals arrived.
  ioc.run();
  return 0;
}
