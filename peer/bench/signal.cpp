// Sealing and opening a 1 KiB signal envelope, signing and verifying.
// Compare with `openssl speed ecdsap256` on the same machine.

#include <benchmark/benchmark.h>

#include "peer/crypto.h"

namespace {

using namespace peer;

// Members initialise in declaration order and later ones read earlier ones: key gives id and pub,
// and id with phone feeds k. Moving key or id further down would read an unbuilt member.
struct Fixture {
  PrivateKey key = generate_identity_key();
  std::string id = key_id(key.public_point());
  PublicKey pub = *PublicKey::from_point(key.public_point());
  std::string phone = std::string(32, 'b');
  std::array<uint8_t, 32> k = derive_phone_key(Bytes(16, 1), id, phone);
  std::string text = std::string(1024, 'x');
  // Fixed for every envelope, so drawing random bytes is not part of the timing.
  std::array<uint8_t, 12> iv{};
};

// Built on the first call and then shared; each benchmark calls this before its loop, so key
// generation stays untimed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void SealSignal1KiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(seal_signal(f.k, f.key, f.id, f.phone, f.text, f.iv));
}
BENCHMARK(SealSignal1KiB)->Unit(benchmark::kMicrosecond);

void OpenSignal1KiB(benchmark::State& state) {
  Fixture& f = fixture();
  // Sealed once, outside the loop. Opening must pass the same sender and receiver order, since
  // both ids are in the signed text.
  const std::string env = seal_signal(f.k, f.key, f.id, f.phone, f.text, f.iv);
  for (auto _ : state) {
    auto opened = open_signal(f.k, f.pub, f.id, f.phone, env);
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(OpenSignal1KiB)->Unit(benchmark::kMicrosecond);

void Sign(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(sign_with_identity(f.key, f.text));
}
BENCHMARK(Sign)->Unit(benchmark::kMicrosecond);

void Verify(benchmark::State& state) {
  Fixture& f = fixture();
  const auto sig = sign_with_identity(f.key, f.text);
  // verify_signature takes bytes only, so this views the fixture's text without copying it.
  const ByteView msg(reinterpret_cast<const uint8_t*>(f.text.data()), f.text.size());
  for (auto _ : state) {
    if (!verify_signature(f.pub, msg, sig)) state.SkipWithError("did not verify");
  }
}
BENCHMARK(Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
