#pragma once
// minisign public keys and signatures, checked with OpenSSL's Ed25519.
// Both signature forms are read, but only "ED" (which signs the message's
// BLAKE2b-512 digest) is checked: the legacy "Ed" signs the message itself,
// which would have to be held whole in memory. The trusted comment is bound
// to the signature by the global signature, which is checked too.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/openssl_ptr.h"

namespace quillmate_updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the message
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment: " line and the key
// line (Base64 of "Ed", the key id and the 32-byte key), each ending in a line
// feed (the last one may be missing).
base::Result<PublicKey> parse_public_key(std::string_view file_text);
// The configured form: the Base64 encoding of a public-key file.
base::Result<PublicKey> parse_public_key_base64(std::string_view encoded);

// The text of a signature file: untrusted comment line, signature line,
// trusted comment line, global signature line.
base::Result<Signature> parse_signature(std::string_view file_text);

// Streams the message in pieces, keeping only its running digest.
class Verifier {
 public:
  // Fails with "the update is signed by another key" when the key ids differ,
  // and with "the update's signature is in the legacy form" for that form.
  static base::Result<Verifier> start(const PublicKey& key, const Signature& signature);

  void update(std::string_view piece);
  // "the update's signature is not valid" when the signature or the global
  // signature does not verify.
  base::Status finish();
  // After finish(): the message's BLAKE2b-512 digest in lowercase hex.
  const std::string& digest_hex() const { return digest_hex_; }

 private:
  Verifier() = default;
  PublicKey key_;
  Signature signature_;
  base::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> blake_;  // the running digest
  std::string digest_hex_;
};

// Convenience for a message held in memory.
base::Status verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace quillmate_updater::minisign
