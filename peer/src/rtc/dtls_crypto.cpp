/*
 * Gives the WebRTC stack its DTLS certificates and SRTP ciphers, built on OpenSSL.
 * install_crypto_provider registers the set from crypto_provider_set, whose SRTP provider hands
 * out factories that make one cipher object per key, and whose DTLS provider makes certificates
 * and endpoints. The counter cipher sets up a new context for each packet, while the GCM cipher
 * keeps two keyed contexts and changes only the nonce. OpenSSL failures come back as a base error,
 * a null key or an empty optional.
 */
#include "rtc/dtls_crypto.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include "base/openssl_ptr.h"
#include "peer/crypto.h"
#include "webrtc/self_signed.h"

namespace peer {
namespace {

using webrtc::ByteView;
using webrtc::Certificate;

using PkeyPtr = base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = base::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BnPtr = base::OpenSslPtr<BIGNUM, BN_clear_free>;
using ParamBldPtr = base::OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
// The secret parameter sits in secure memory (the BIGNUM is a secure one),
// which OSSL_PARAM_free clears as it frees.
using ParamsPtr = base::OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using CipherCtxPtr = base::OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Bytes of the GCM tag, which follows the ciphertext directly in a sealed packet.
constexpr size_t gcm_tag = 16;
constexpr size_t min_aad = 12;

// The identity key as an OpenSSL key; the scalar's copy is wiped here.
PkeyPtr openssl_key(const PrivateKey& key) {
  std::array<uint8_t, 32> scalar = key.scalar();
  BnPtr secret(BN_secure_new());
  // The result is kept in loaded so that the scalar's copy is wiped before the failure return as
  // well.
  const bool loaded = secret && BN_bin2bn(scalar.data(), scalar.size(), secret.get());
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!loaded) return nullptr;
  const auto& point = key.public_point();
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  // prime256v1 is OpenSSL's name for P-256. The builder stores the point and the BIGNUM by
  // reference until OSSL_PARAM_BLD_to_param, so key and secret must live at least that long.
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) != 1)
    return nullptr;
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Raw until EVP_PKEY_fromdata succeeds; the PkeyPtr in the return then takes ownership.
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return PkeyPtr(made);
}

// --- DTLS -------------------------------------------------------------

class CryptoDtlsProvider final : public webrtc::DtlsProvider {
 public:
  std::string_view debug_text() const override { return "CryptoDtlsProvider"; }
  std::optional<Certificate> make_certificate(std::chrono::system_clock::time_point valid_from) const override {
    auto made = make_dtls_certificate(valid_from);
    // The interface has room only for "no certificate", so the error text ends here.
    if (!made) return std::nullopt;
    return std::move(*made);
  }
  base::Result<std::unique_ptr<webrtc::DtlsInstance>> new_instance(const Certificate& certificate,
                                                                   webrtc::Instant now, webrtc::DtlsVersion version,
                                                                   std::optional<size_t> mtu) const override {
    const webrtc::DtlsEndpointConfig config = dtls_config(mtu);
    // Checked before the endpoint is made, so a bad configuration, such as one from an unusable
    // mtu, is reported as such.
    if (auto s = webrtc::check_dtls_config(config); !s)
      return base::fail("creating the DTLS configuration failed: {}", s.error().display());
    return webrtc::make_dtls_endpoint(config, certificate, now, version);
  }
  bool is_test() const override { return false; }
};

// --- SRTP -------------------------------------------------------------

// AES-128 in counter mode over the whole 128-bit counter; the key schedule
// is expanded again for every packet.
class Aes128CmSha1_80Cipher final : public webrtc::SrtpCounterCipher {
 public:
  explicit Aes128CmSha1_80Cipher(std::span<const uint8_t, 16> key) { std::copy(key.begin(), key.end(), key_.begin()); }
  // The key lives as long as the cipher because each packet needs it again, so it is wiped only
  // here.
  ~Aes128CmSha1_80Cipher() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  std::string_view debug_text() const override { return "Aes128CmSha1_80Cipher"; }
  base::Status encrypt(std::span<const uint8_t, 16> iv, ByteView input, std::span<uint8_t> output) override {
    // Counter mode XORs the data with a key stream, so the same transform both encrypts and
    // decrypts.
    return transform(iv, input, output);
  }
  base::Status decrypt(std::span<const uint8_t, 16> iv, ByteView input, std::span<uint8_t> output) override {
    return transform(iv, input, output);
  }

 private:
  base::Status transform(std::span<const uint8_t, 16> iv, ByteView input, std::span<uint8_t> output) const {
    if (output.size() < input.size()) return base::fail("the output is shorter than the input");
    // The data is copied first and then encrypted in place. Output beyond input.size() is left as
    // it was.
    std::copy(input.begin(), input.end(), output.begin());
    // Nothing to transform, so no context is made; an empty packet succeeds.
    if (input.empty()) return {};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // OpenSSL's counter mode carries over all 16 bytes of the block.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key_.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), output.data(), &length, output.data(), static_cast<int>(input.size())) != 1)
      return base::fail("AES counter mode failed");
    return {};
  }
  std::array<uint8_t, 16> key_{};
};

// AES-GCM with the key schedule and hash key prepared once, per direction.
class AeadGcmCipher final : public webrtc::SrtpAeadCipher {
 public:
  // Keys one context per direction and leaves the nonce for each packet. A constructor can't
  // return a failure, so ready_ carries it to encrypt and decrypt. The key length isn't checked
  // here: OpenSSL reads as many bytes as the cipher needs, and the factories below pair each
  // cipher with a span of that size. name is kept as a view, so it must outlive the object, as the
  // factories' literals do.
  AeadGcmCipher(std::string_view name, const EVP_CIPHER* cipher, ByteView key)
      : name_(name), seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()) {
    ready_ = seal_ && open_ && EVP_EncryptInit_ex(seal_.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
             EVP_DecryptInit_ex(open_.get(), cipher, nullptr, key.data(), nullptr) == 1;
  }
  std::string_view debug_text() const override { return name_; }

  base::Status encrypt(std::span<const uint8_t, 12> iv, ByteView aad, ByteView input,
                       std::span<uint8_t> output) override {
    if (aad.size() < min_aad) return base::fail("Associated data length MUST be at least 12 octets");
    if (output.size() < input.size() + gcm_tag) return base::fail("the output is too short for the sealed packet");
    int length = 0;
    // A null cipher and key keep the prepared key schedule and set only the nonce; 12 bytes is
    // GCM's default nonce length. The associated data goes in with a null output, before the
    // plaintext. For 100 bytes of input the ciphertext fills output bytes 0 to 99 and the tag
    // bytes 100 to 115.
    bool ok = ready_ && EVP_EncryptInit_ex(seal_.get(), nullptr, nullptr, nullptr, iv.data()) == 1 &&
              EVP_EncryptUpdate(seal_.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(seal_.get(), output.data(), &length, input.data(), static_cast<int>(input.size())) ==
                  1 &&
              EVP_EncryptFinal_ex(seal_.get(), output.data() + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(seal_.get(), EVP_CTRL_GCM_GET_TAG, gcm_tag, output.data() + input.size()) == 1;
    if (!ok) return base::fail("AES-GCM encrypt failed: {}", "Error");
    return {};
  }

  base::Result<size_t> decrypt(std::span<const uint8_t, 12> iv, std::span<const ByteView> aad, ByteView input,
                               std::span<uint8_t> output) override {
    if (input.size() < gcm_tag) return base::fail("the sealed packet is shorter than its tag");
    // The last 16 bytes are the tag, so 116 sealed bytes open to 100.
    const size_t plain = input.size() - gcm_tag;
    if (output.size() < plain) return base::fail("the output is too short for the packet");
    // Opened aside first: a packet that fails its tag writes nothing.
    std::vector<uint8_t> opened(plain);
    int length = 0;
    bool ok = ready_ && EVP_DecryptInit_ex(open_.get(), nullptr, nullptr, nullptr, iv.data()) == 1;
    // The pieces are authenticated as if joined: 12 bytes and then 4 give the same tag as one
    // piece of 16, so their order matters.
    for (ByteView piece : aad)
      ok = ok && EVP_DecryptUpdate(open_.get(), nullptr, &length, piece.data(), static_cast<int>(piece.size())) == 1;
    // The tag must be set before EVP_DecryptFinal_ex, which is the call that compares it. The
    // const_cast is there because the control call takes a plain pointer; setting the tag only
    // reads from it.
    ok = ok && EVP_DecryptUpdate(open_.get(), opened.data(), &length, input.data(), static_cast<int>(plain)) == 1 &&
         EVP_CIPHER_CTX_ctrl(open_.get(), EVP_CTRL_GCM_SET_TAG, gcm_tag,
                             const_cast<uint8_t*>(input.data() + plain)) == 1 &&
         EVP_DecryptFinal_ex(open_.get(), opened.data() + length, &length) == 1;
    if (!ok) {
      // EVP_DecryptUpdate puts out plaintext before the tag is checked, so on failure opened may
      // hold unverified data.
      OPENSSL_cleanse(opened.data(), opened.size());
      return base::fail("AES-GCM decrypt failed: {}", "Error");
    }
    std::copy(opened.begin(), opened.end(), output.begin());
    OPENSSL_cleanse(opened.data(), opened.size());
    // The number of bytes written, which may be less than output.size().
    return plain;
  }

 private:
  std::string_view name_;
  CipherCtxPtr seal_;
  CipherCtxPtr open_;
  bool ready_ = false;
};

class Aes128CmSha1_80Factory final : public webrtc::SrtpCounterCipherFactory {
 public:
  std::string_view debug_text() const override { return "Aes128CmSha1_80Factory"; }
  std::unique_ptr<webrtc::SrtpCounterCipher> make_cipher(std::span<const uint8_t, 16> key) const override {
    return std::make_unique<Aes128CmSha1_80Cipher>(key);
  }
};

class AeadAes128GcmFactory final : public webrtc::SrtpAead128CipherFactory {
 public:
  std::string_view debug_text() const override { return "AeadAes128GcmFactory"; }
  // The fixed span size ties the key length to the cipher: 16 bytes for AES-128 here, 32 for
  // AES-256 in the factory below.
  std::unique_ptr<webrtc::SrtpAeadCipher> make_cipher(std::span<const uint8_t, 16> key) const override {
    return std::make_unique<AeadGcmCipher>("AeadAes128GcmCipher", EVP_aes_128_gcm(), key);
  }
};

class AeadAes256GcmFactory final : public webrtc::SrtpAead256CipherFactory {
 public:
  std::string_view debug_text() const override { return "AeadAes256GcmFactory"; }
  std::unique_ptr<webrtc::SrtpAeadCipher> make_cipher(std::span<const uint8_t, 32> key) const override {
    return std::make_unique<AeadGcmCipher>("AeadAes256GcmCipher", EVP_aes_256_gcm(), key);
  }
};

// AES(key, input) then AES(key, 0x10 x 16): ECB with PKCS #7 completion
// of a one-block message gives exactly these two blocks.
base::Status aes_block(const EVP_CIPHER* cipher, size_t key_length, ByteView key, ByteView input,
                       std::span<uint8_t> output) {
  // OpenSSL gets only a pointer to the key and reads the cipher's full length from it, so a
  // shorter key has to be refused here.
  if (key.size() != key_length) return base::fail("{} bytes is not a valid AES key length here", key.size());
  if (input.size() != 16) return base::fail("the input must be one 16-byte block");
  if (output.size() < 32) return base::fail("the output must hold 32 bytes");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::array<uint8_t, 32> blocks{};
  int first = 0, second = 0;
  // Padding is on by default: the 16 input bytes give first = 16, and the final call adds a whole
  // padding block, second = 16. A caller that wants the plain one-block result uses the first 16
  // bytes of output.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), blocks.data(), &first, input.data(), 16) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), blocks.data() + first, &second) == 1 && first + second == 32;
  if (!ok) return base::fail("AES block encryption failed");
  std::copy(blocks.begin(), blocks.end(), output.begin());
  OPENSSL_cleanse(blocks.data(), blocks.size());
  return {};
}

// The factories are members handed out by reference, so the provider must outlive their users; the
// static one in crypto_provider_set does so until the process ends.
class CryptoSrtpProvider final : public webrtc::SrtpProvider {
 public:
  std::string_view debug_text() const override { return "CryptoSrtpProvider"; }
  const webrtc::SrtpCounterCipherFactory& aes128_cm_sha1_80() const override { return counter_; }
  const webrtc::SrtpAead128CipherFactory& aead_aes_128_gcm() const override { return aead128_; }
  const webrtc::SrtpAead256CipherFactory& aead_aes_256_gcm() const override { return aead256_; }
  base::Status aes128_block(ByteView key, ByteView input, std::span<uint8_t> output) const override {
    return aes_block(EVP_aes_128_ecb(), 16, key, input, output);
  }
  base::Status aes256_block(ByteView key, ByteView input, std::span<uint8_t> output) const override {
    return aes_block(EVP_aes_256_ecb(), 32, key, input, output);
  }

 private:
  Aes128CmSha1_80Factory counter_;
  AeadAes128GcmFactory aead128_;
  AeadAes256GcmFactory aead256_;
};

}  // namespace

base::Result<Certificate> make_dtls_certificate(std::chrono::system_clock::time_point now) {
  // Each call makes a new key, so two certificates never share one by way of this function. The
  // temporary PrivateKey lives until openssl_key has returned.
  PkeyPtr key = openssl_key(generate_identity_key());
  if (!key) return base::fail("loading the new P-256 key failed");
  return webrtc::make_self_signed_certificate(key.get(), now);
}

// The one place for the DTLS settings, used by new_instance for each endpoint. Only the mtu
// varies: a given value is taken as it is, and none means 1150.
webrtc::DtlsEndpointConfig dtls_config(std::optional<size_t> mtu) {
  using namespace std::chrono_literals;
  webrtc::DtlsEndpointConfig config;
  config.mtu = mtu.value_or(1150);
  config.receive_queue = 30;
  config.transmit_queue = 10;
  config.request_peer_certificate = true;
  config.cookie_exchange = false;
  config.first_retransmission = 1s;
  config.max_retransmissions = 4;
  config.handshake_timeout = 40s;
  // 2^23, which is 8,388,608.
  config.aead_limit = uint64_t{1} << 23;
  // The AES-256 GCM profile is listed first and counter mode last. Each profile named here needs a
  // matching factory in CryptoSrtpProvider.
  config.srtp_profiles = {webrtc::srtp_aead_aes_256_gcm, webrtc::srtp_aead_aes_128_gcm,
                          webrtc::srtp_aes128_cm_sha1_80};
  return config;
}

const webrtc::CryptoProviderSet& crypto_provider_set() {
  // Function statics are set up once, on the first call, even with several threads calling. They
  // are destroyed in reverse order, so srtp and dtls outlive the set built from them.
  static const CryptoSrtpProvider srtp;
  static const CryptoDtlsProvider dtls;
  // The hashes are the stack's own: one home for them and their vectors.
  static const webrtc::CryptoProviderSet& stack = webrtc::builtin_crypto_provider();
  static const webrtc::CryptoProviderSet set{srtp, stack.hmac_sha1, stack.sha1, stack.sha256, dtls};
  return set;
}

void install_crypto_provider() {
  static std::once_flag once;
  // Repeated calls do nothing more, and a call made at the same time as the first waits until the
  // provider is installed.
  std::call_once(once, [] { webrtc::install_default_crypto_provider(crypto_provider_set()); });
}

}  // namespace peer
