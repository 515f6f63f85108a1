// What trusting a join answer costs beyond the Ed25519 check itself: VerifyResponse on a typical
// signed answer against libsodium's bare verification of the same canonical bytes.
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/codec.hpp"
#include "base/time.hpp"
#include "envelope/envelope.hpp"

namespace {

struct SignedAnswer {
  std::string body;       // the envelope as the portal sends it
  std::string canonical;  // the bytes its signature covers
  std::string publicKeyB64;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_BYTES> sig;
};

// A join answer laid out the way a portal might send it (spaced, unsorted), about 400 bytes in
// all, with a server time of now so that it stays fresh for the whole run.
const SignedAnswer& answer() {
  static const SignedAnswer a = [] {
    if (sodium_init() < 0) std::abort();
    SignedAnswer out;
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    seed.fill(0x5c);
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_seed_keypair(out.pk.data(), sk.data(), seed.data());
    out.publicKeyB64 =
        corvane::Base64Encode(std::string_view(reinterpret_cast<const char*>(out.pk.data()), 32));

    const std::string now = corvane::FormatRFC3339(corvane::Now());
    const std::string data =
        "{ \"state\": \"joined\", \"case\": \"C-2026-004211\", \"session_id\": "
        "\"9f1c2e7a-41b3-4c55-8d0e-2b7f6a9c3d10\", \"company\": \"Acme Support <India> & Co\", "
        "\"capability\": \"control\", \"engineer\": \"R. Iyer\", \"queue\": \"L2-Linux\", "
        "\"ticket_url\": \"https://portal.example/cases/C-2026-004211\", \"server_time\": \"" +
        now + "\" }";
    corvane::Result<std::string> canonical = corvane::envelope::canonicalJSON(data);
    if (!canonical) std::abort();
    out.canonical = *canonical;
    crypto_sign_detached(out.sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(out.canonical.data()),
                         out.canonical.size(), sk.data());
    out.body = "{\"data\":" + data + ",\n \"signature\": \"" +
               corvane::Base64Encode(
                   std::string_view(reinterpret_cast<const char*>(out.sig.data()), 64)) +
               "\"}";
    if (!corvane::envelope::VerifyResponse(out.body, out.publicKeyB64)) std::abort();
    return out;
  }();
  return a;
}

void BM_BareEd25519Verify(benchmark::State& state) {
  const SignedAnswer& a = answer();
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(
        a.sig.data(), reinterpret_cast<const unsigned char*>(a.canonical.data()),
        a.canonical.size(), a.pk.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(a.canonical.size()) + " canonical bytes");
}
BENCHMARK(BM_BareEd25519Verify);

void BM_VerifyResponse(benchmark::State& state) {
  const SignedAnswer& a = answer();
  for (auto _ : state) {
    corvane::Result<corvane::json::Value> v =
        corvane::envelope::VerifyResponse(a.body, a.publicKeyB64);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(a.body.size()) + " body bytes");
}
BENCHMARK(BM_VerifyResponse);

// Roughly the codec's share of VerifyResponse (read the envelope, write the canonical form, read
// it back), to see where any gap to the bare check comes from.
void BM_CodecShare(benchmark::State& state) {
  const SignedAnswer& a = answer();
  for (auto _ : state) {
    corvane::Result<corvane::json::Value> env = corvane::json::Parse(a.body);
    corvane::Result<std::string> c = corvane::envelope::canonicalJSON(a.canonical);
    benchmark::DoNotOptimize(env);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecShare);

}  // namespace
