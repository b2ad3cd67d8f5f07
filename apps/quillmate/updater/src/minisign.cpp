/*
 * Reads minisign key and signature files and checks a message against them in one pass. The
 * parsers cut a file into a fixed number of lines and copy fields from decoded records of exact
 * length. Verifier::start pairs a key with a signature, update feeds the running BLAKE2b-512
 * digest, and finish checks two Ed25519 signatures: one over the digest, one over that signature
 * plus the trusted comment. Until finish succeeds, nothing about the message or the comment is
 * proven.
 */
#include "minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/openssl_ptr.h"

namespace quillmate_updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kMaxCommentBytes = 1024;

// Splits into lines at "\n"; the final line feed may be missing. No "\r".
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  // "a\nb" and "a\nb\n" both give two lines, but "a\nb\n\n" gives three and fails the count, so
  // extra blank lines are refused.
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != count) return std::nullopt;
  for (auto line : lines)
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
      return std::nullopt;
  return lines;
}

// The subtraction can't wrap, because a matching prefix means the line is at least that long.
bool is_comment(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix && line.size() - prefix.size() <= kMaxCommentBytes;
}

// Copies exactly N bytes without looking at the length of `bytes`; callers check the record size
// first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

using PkeyPtr = base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = base::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// False covers both a wrong signature and a failure inside OpenSSL. `sig` must point to 64 bytes.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL takes the message in one call
  // rather than in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Errors can be negative, so only exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

base::Error damaged_signature() { return base::Error("the update's signature is damaged"); }

}  // namespace

base::Result<PublicKey> parse_public_key(std::string_view file_text) {
  base::Error damaged("the update key is damaged");
  auto lines = split_lines(file_text, 2);
  if (!lines || !is_comment((*lines)[0], kUntrusted)) return base::fail(damaged);
  auto record = base::base64_decode((*lines)[1], base::Base64::padded);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (!record || record->size() != 42 || record->substr(0, 2) != "Ed") return base::fail(damaged);
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*record).substr(2, 8));
  copy_bytes(key.key, std::string_view(*record).substr(10, 32));
  return key;
}

// Two layers of Base64: the outer one wraps the whole file, the inner one is the key line within
// it.
base::Result<PublicKey> parse_public_key_base64(std::string_view encoded) {
  auto text = base::base64_decode(encoded, base::Base64::padded);
  if (!text) return base::fail("the update key is damaged");
  return parse_public_key(*text);
}

base::Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text, 4);
  if (!lines || !is_comment((*lines)[0], kUntrusted) || !is_comment((*lines)[2], kTrusted))
    return base::fail(damaged_signature());
  auto record = base::base64_decode((*lines)[1], base::Base64::padded);
  auto global = base::base64_decode((*lines)[3], base::Base64::padded);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature line is 64 bare bytes.
  if (!record || record->size() != 74 || !global || global->size() != 64) return base::fail(damaged_signature());
  Signature sig;
  std::string_view algorithm = std::string_view(*record).substr(0, 2);
  // Both forms parse, and the flag records which one it was; Verifier::start is where the legacy
  // form is turned away.
  if (algorithm == "ED")
    sig.prehashed = true;
  else if (algorithm != "Ed")
    return base::fail(damaged_signature());
  copy_bytes(sig.key_id, std::string_view(*record).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*record).substr(10, 64));
  // Kept byte for byte without the prefix, since finish rebuilds the globally signed bytes from
  // it. Trimming it would make valid signatures fail.
  sig.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  copy_bytes(sig.global_signature, *global);
  return sig;
}

base::Result<Verifier> Verifier::start(const PublicKey& key, const Signature& signature) {
  // Equal ids only show that the right key was picked and allow a clearer message; the proof comes
  // from finish.
  if (key.key_id != signature.key_id) return base::fail("the update is signed by another key");
  if (!signature.prehashed) return base::fail("the update's signature is in the legacy form");
  Verifier v;
  v.key_ = key;
  v.signature_ = signature;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return base::fail("BLAKE2b-512 is not available");
  v.blake_ = std::move(ctx);
  return v;
}

void Verifier::update(std::string_view piece) {
  EVP_DigestUpdate(blake_.get(), piece.data(), piece.size());
}

// Ends the digest, so it comes after the last update.
base::Status Verifier::finish() {
  base::Error invalid("the update's signature is not valid");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!blake_ || EVP_DigestFinal_ex(blake_.get(), digest, &len) != 1 || len != 64)
    return base::fail(invalid);
  const std::string signed_bytes(reinterpret_cast<const char*>(digest), len);
  if (!ed25519_verify(key_.key, signature_.signature.data(), signed_bytes)) return base::fail(invalid);
  // The global signature covers the 64 raw signature bytes followed directly by the comment's
  // text, with no separator.
  std::string global(reinterpret_cast<const char*>(signature_.signature.data()), 64);
  global += signature_.trusted_comment;
  if (!ed25519_verify(key_.key, signature_.global_signature.data(), global)) return base::fail(invalid);
  static constexpr char hex[] = "0123456789abcdef";
  // Filled only once both signatures hold, so a failed check leaves no digest from this call. 64
  // bytes become 128 characters, high half first: 0xa7 gives "a7".
  digest_hex_.clear();
  for (unsigned int i = 0; i < len; ++i) {
    digest_hex_ += hex[digest[i] >> 4];
    digest_hex_ += hex[digest[i] & 15];
  }
  return {};
}

base::Status verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  auto v = VANTRY_TRY(Verifier::start(key, signature));
  v.update(message);
  return v.finish();
}

}  // namespace quillmate_updater::minisign
