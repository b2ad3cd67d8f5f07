// The process-wide default crypto provider set and the stack's built-in one.

#include <atomic>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <base/openssl_ptr.h>

#include "webrtc/crypto.h"

namespace webrtc {
namespace {

// Holds no state and runs a separate digest for each call, so one shared object can serve
// concurrent callers.
class BuiltinSha1 final : public Sha1Provider {
 public:
  std::string_view debug_text() const override { return "BuiltinSha1"; }
  std::array<uint8_t, 20> sha1(ByteView data) const override {
    std::array<uint8_t, 20> digest{};
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
    return digest;
  }
};

// Certificate fingerprints go through this class unless another provider set was installed.
class BuiltinSha256 final : public Sha256Provider {
 public:
  std::string_view debug_text() const override { return "BuiltinSha256"; }
  std::array<uint8_t, 32> sha256(ByteView data) const override {
    std::array<uint8_t, 32> digest{};
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
  }
};

class BuiltinHmacSha1 final : public HmacSha1Provider {
 public:
  std::string_view debug_text() const override { return "BuiltinHmacSha1"; }
  // The pieces are fed in order, so the result equals the HMAC over their concatenation and
  // callers need not join buffers first.
  std::array<uint8_t, 20> hmac_sha1(ByteView key, std::span<const ByteView> pieces) const override {
    // Fetched once and kept for the process, because a fetch is a costly lookup. The context below
    // is made anew for each call, so calls share no changing state.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    std::array<uint8_t, 20> out{};
    const base::OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> owned(EVP_MAC_CTX_new(mac));
    EVP_MAC_CTX* ctx = owned.get();
    // A writable array, since the parameter constructor takes a plain char pointer; the size 0
    // passed with it means the string's own length.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A null key would mean "keep the last one": an empty key needs an address.
    static constexpr uint8_t no_key = 0;
    size_t length = 0;
    // ok carries the first failure onward: the short circuits skip the later steps, so a null
    // context is not used.
    bool ok = ctx && EVP_MAC_init(ctx, key.empty() ? &no_key : key.data(), key.size(), params) == 1;
    for (ByteView piece : pieces) ok = ok && EVP_MAC_update(ctx, piece.data(), piece.size()) == 1;
    ok = ok && EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1;
    // Only allocation can fail here; a zero MAC then never matches.
    if (!ok) out.fill(0);
    return out;
  }
};

// Data channels never use SRTP: every cipher call is refused.
class NoSrtpCipher final : public SrtpCounterCipher, public SrtpAeadCipher {
 public:
  std::string_view debug_text() const override { return "NoSrtpCipher"; }
  // Both base interfaces call their methods encrypt and decrypt; the fixed size of the first
  // argument, 16 or 12 bytes, keeps the overloads apart.
  base::Status encrypt(std::span<const uint8_t, 16>, ByteView, std::span<uint8_t>) override { return refused(); }
  base::Status decrypt(std::span<const uint8_t, 16>, ByteView, std::span<uint8_t>) override { return refused(); }
  base::Status encrypt(std::span<const uint8_t, 12>, ByteView, ByteView, std::span<uint8_t>) override {
    return refused();
  }
  base::Result<size_t> decrypt(std::span<const uint8_t, 12>, std::span<const ByteView>, ByteView,
                               std::span<uint8_t>) override {
    // refused() holds an error in every case, so taking error() from it is valid; it is rewrapped
    // because this overload returns a size.
    return tl::unexpected(refused().error());
  }
  // Static, so that NoSrtp can return the same error from its block functions without a cipher
  // object.
  static base::Status refused() { return base::fail("SRTP is not available in the built-in crypto set"); }
};

// make_cipher returns a bare pointer with no room for an error, so it hands out a cipher that
// refuses on use. The key is ignored.
class NoSrtpCounter final : public SrtpCounterCipherFactory {
 public:
  std::string_view debug_text() const override { return "NoSrtpCounter"; }
  std::unique_ptr<SrtpCounterCipher> make_cipher(std::span<const uint8_t, 16>) const override {
    return std::make_unique<NoSrtpCipher>();
  }
};
class NoSrtpAead128 final : public SrtpAead128CipherFactory {
 public:
  std::string_view debug_text() const override { return "NoSrtpAead128"; }
  std::unique_ptr<SrtpAeadCipher> make_cipher(std::span<const uint8_t, 16>) const override {
    return std::make_unique<NoSrtpCipher>();
  }
};
class NoSrtpAead256 final : public SrtpAead256CipherFactory {
 public:
  std::string_view debug_text() const override { return "NoSrtpAead256"; }
  std::unique_ptr<SrtpAeadCipher> make_cipher(std::span<const uint8_t, 32>) const override {
    return std::make_unique<NoSrtpCipher>();
  }
};

// The accessors return references to the member factories, so this object must outlive their
// users; builtin_crypto_provider keeps it in a static.
class NoSrtp final : public SrtpProvider {
 public:
  std::string_view debug_text() const override { return "NoSrtp"; }
  const SrtpCounterCipherFactory& aes128_cm_sha1_80() const override { return counter_; }
  const SrtpAead128CipherFactory& aead_aes_128_gcm() const override { return aead128_; }
  const SrtpAead256CipherFactory& aead_aes_256_gcm() const override { return aead256_; }
  base::Status aes128_block(ByteView, ByteView, std::span<uint8_t>) const override { return NoSrtpCipher::refused(); }
  base::Status aes256_block(ByteView, ByteView, std::span<uint8_t>) const override { return NoSrtpCipher::refused(); }

 private:
  NoSrtpCounter counter_;
  NoSrtpAead128 aead128_;
  NoSrtpAead256 aead256_;
};

// Links the provider interface to the certificate maker and the OpenSSL endpoint. It holds no
// state: each instance gets a configuration of its own.
class BuiltinDtls final : public DtlsProvider {
 public:
  std::string_view debug_text() const override { return "BuiltinDtls"; }
  std::optional<Certificate> make_certificate(std::chrono::system_clock::time_point valid_from) const override {
    // The qualifier is needed: a plain make_certificate would find this member and call itself.
    auto made = webrtc::make_certificate(valid_from);
    // The interface returns an optional, so the reason for the failure is lost here.
    if (!made) return std::nullopt;
    return std::move(*made);
  }
  base::Result<std::unique_ptr<DtlsInstance>> new_instance(const Certificate& certificate, Instant now,
                                                           DtlsVersion version,
                                                           std::optional<size_t> mtu) const override {
    DtlsEndpointConfig config;
    // Without a caller's MTU the configuration keeps its default.
    if (mtu) config.mtu = *mtu;
    // make_dtls_endpoint runs the same check; doing it here first gives configuration errors their
    // own prefix.
    if (auto s = check_dtls_config(config); !s)
      return base::fail("creating the DTLS configuration failed: {}", s.error().display());
    return make_dtls_endpoint(config, certificate, now, version);
  }
  bool is_test() const override { return false; }
};

// Null until an install succeeds, then set for good: the one write goes from null to a set, so
// references handed out from it stay valid.
std::atomic<const CryptoProviderSet*> installed{nullptr};

}  // namespace

// Built on the first call, which C++ makes thread-safe for function statics. The providers are
// declared before the set that is made from them.
const CryptoProviderSet& builtin_crypto_provider() {
  static const NoSrtp srtp;
  static const BuiltinHmacSha1 hmac;
  static const BuiltinSha1 sha1;
  static const BuiltinSha256 sha256;
  static const BuiltinDtls dtls;
  static const CryptoProviderSet set{srtp, hmac, sha1, sha256, dtls};
  return set;
}

// The first install wins and later ones return false. It should run before the stack is used,
// since earlier calls have already been served by the built-in set.
bool install_default_crypto_provider(const CryptoProviderSet& set) {
  // Kept for the whole process, like the providers it names.
  auto* copy = new CryptoProviderSet(set);
  const CryptoProviderSet* none = nullptr;
  // The release half publishes the copy's contents to the acquire load in default_crypto_provider.
  // The strong form matters: a weak exchange may fail spuriously, and the copy would be deleted
  // with nothing installed.
  if (installed.compare_exchange_strong(none, copy, std::memory_order_acq_rel)) return true;
  delete copy;
  return false;
}

const CryptoProviderSet& default_crypto_provider() {
  if (const CryptoProviderSet* set = installed.load(std::memory_order_acquire)) return *set;
  // The fallback is not stored in installed, so an install after the first use still succeeds and
  // later calls then see the new set.
  return builtin_crypto_provider();
}

}  // namespace webrtc
