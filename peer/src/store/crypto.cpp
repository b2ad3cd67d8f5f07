// OpenSSL 3.0 has no deterministic ECDSA. Signing derives the RFC 6979 nonce
// here and hands k^-1 and r to ECDSA_do_sign_ex, so the secret arithmetic
// (s = k^-1 (z + r d)) stays in OpenSSL's hardened code. That call and
// EC_KEY are deprecated in 3.0 but have no replacement that takes a nonce.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "peer/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include "base/base64.h"
#include "base/openssl_ptr.h"
#include "store/crypto_detail.h"
#include "text.h"

namespace peer {

namespace {

// The P-256 group order n, big-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

using BnPtr = base::OpenSslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = base::OpenSslPtr<BN_CTX, BN_CTX_free>;
using PointPtr = base::OpenSslPtr<EC_POINT, EC_POINT_free>;
using SigPtr = base::OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using MdCtxPtr = base::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = base::OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using PkeyCtxPtr = base::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// A failure inside OpenSSL on valid input is a broken library or no memory.
[[noreturn]] void crypto_failure() { std::abort(); }
// Turns a null from an OpenSSL constructor into an abort, so callers can use the result in place
// without a test.
template <class T>
T* checked(T* p) {
  if (!p) crypto_failure();
  return p;
}
// OpenSSL reports failure as 0 or a negative number, so both abort. Comparisons can be passed too,
// since false converts to 0.
void check(int ok) {
  if (ok <= 0) crypto_failure();
}

// Built on first use, then shared by every caller and kept for the life of the process, so nobody
// frees it.
const EC_GROUP* p256() {
  static const EC_GROUP* group = checked(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group;
}

// With secret set, the number is asked for from OpenSSL's secure heap and flagged so that OpenSSL
// picks its constant-time routines. BnPtr clears the number when it frees it in either case.
BnPtr bn_from(ByteView bytes, bool secret) {
  BnPtr bn(checked(secret ? BN_secure_new() : BN_new()));
  check(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) != nullptr);
  if (secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

std::array<uint8_t, 32> bn_bytes32(const BIGNUM* bn) {
  std::array<uint8_t, 32> out{};
  // Pads on the left with zeros: the number 1 becomes 31 zero bytes and then 01. A plain BN_bn2bin
  // would drop leading zeros and shift the fixed 32-byte fields.
  check(BN_bn2binpad(bn, out.data(), 32) == 32);
  return out;
}

ByteView as_bytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Newlines go between fields only, so {"a", "b"} gives "a\nb" with none at the end. Both sides
// must build the same bytes, or signatures and MACs stop matching.
std::string join_lines(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += '\n';
    out += f;
    first = false;
  }
  return out;
}

// a - b over 32 big-endian bytes into out; the final borrow (1 when a < b).
unsigned subtract32(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b, uint8_t* out) {
  unsigned borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Unsigned wrap-around carries the borrow: 0x01 - 0x02 gives 0xFFFFFFFF, so the byte is 0xFF
    // and bit 8 is set, while 0x05 - 0x03 gives 2 and leaves bit 8 clear. The loop visits all 32
    // bytes whatever their values.
    const unsigned d = static_cast<unsigned>(a[i]) - b[i] - borrow;
    if (out) out[i] = static_cast<uint8_t>(d);
    borrow = (d >> 8) & 1;
  }
  return borrow;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  size_t n = 0;
  // The size is summed first so the buffer never grows while it is filled. A reallocation would
  // free a partial copy of key material that the caller's later wipe could not reach.
  for (ByteView p : parts) n += p.size();
  out.reserve(n);
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The scalar is kept as bytes for the nonce derivation and for storing the key, and again inside
// an EC_KEY for the signing call. Copying is deleted so that no further copy of the scalar appears
// unnoticed.
struct PrivateKey::State {
  std::array<uint8_t, 32> scalar{};
  std::array<uint8_t, 65> point{};
  base::OpenSslPtr<EC_KEY, EC_KEY_free> ec;  // the same scalar; EC_KEY_free clears it

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { OPENSSL_cleanse(scalar.data(), scalar.size()); }
};

// The raw point is what key_id hashes; pkey is the same key in the form EVP_DigestVerifyInit
// takes.
struct PublicKey::State {
  std::array<uint8_t, 65> point{};
  base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free> pkey;
};

// Lets the signing and verifying functions reach the OpenSSL handles inside the keys.
struct KeyAccess {
  static const PrivateKey::State& of(const PrivateKey& k) { return *k.state_; }
  static const PublicKey::State& of(const PublicKey& k) { return *k.state_; }
};

namespace detail {

bool in_scalar_range(std::span<const uint8_t, 32> value) {
  uint8_t any = 0;
  for (uint8_t b : value) any |= b;
  // A final borrow means value < n. Zero also borrows but fails on any, n itself gives no borrow,
  // and n-1 passes both tests. The results are joined with & so that neither is skipped.
  const unsigned below_order = subtract32(value, kOrder, nullptr);
  return (static_cast<unsigned>(any != 0) & below_order) != 0;
}

Rfc6979Nonce::Rfc6979Nonce(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> digest) {
  // bits2octets(h1): with a 256-bit order and digest, h1 mod n is at most
  // one subtraction.
  std::array<uint8_t, 32> h{};
  std::array<uint8_t, 32> reduced{};
  // n is above 2^255, so a 256-bit digest is below 2n. A digest of n+5 gives no borrow and is
  // replaced by 5; a smaller one borrows and is kept as it is.
  const unsigned below = subtract32(digest, kOrder, reduced.data());
  for (size_t i = 0; i < 32; ++i) h[i] = below ? digest[i] : reduced[i];

  v_.fill(0x01);
  k_.fill(0x00);
  // Two rounds mix the private key and the digest into K and V, told apart by the separator byte.
  // V must be recomputed with the new K before the next round uses it.
  for (uint8_t sep : {uint8_t{0x00}, uint8_t{0x01}}) {
    Bytes msg = concat({v_, ByteView(&sep, 1), key, h});
    k_ = hmac_sha256(k_, msg);
    // msg holds a copy of the private key.
    OPENSSL_cleanse(msg.data(), msg.size());
    v_ = hmac_sha256(k_, v_);
  }
}

Rfc6979Nonce::~Rfc6979Nonce() {
  OPENSSL_cleanse(k_.data(), k_.size());
  OPENSSL_cleanse(v_.data(), v_.size());
}

std::array<uint8_t, 32> Rfc6979Nonce::next() {
  for (;;) {
    // K and V move on only after a candidate has been used. The flag is set before the range test,
    // so a candidate rejected below also goes through this step on the next pass instead of coming
    // up again.
    if (started_) {
      const uint8_t zero = 0x00;
      k_ = hmac_sha256(k_, concat({v_, ByteView(&zero, 1)}));
      v_ = hmac_sha256(k_, v_);
    }
    started_ = true;
    // One HMAC block is exactly qlen bits.
    v_ = hmac_sha256(k_, v_);
    if (in_scalar_range(v_)) return v_;
  }
}

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  // The block counter is one byte, which limits the output to 255 blocks of 32 bytes, or 8160
  // bytes. Asking for more is a caller's mistake and aborts.
  if (length > 255 * 32) crypto_failure();
  std::array<uint8_t, 32> prk = hmac_sha256(salt, ikm);
  Bytes okm;
  // Whole blocks are appended, so okm can overshoot length by up to 31 bytes. The spare room
  // avoids a reallocation that would leave key bytes behind.
  okm.reserve(length + 32);
  std::array<uint8_t, 32> t{};
  // Zero for the first round, because the first block has no previous block to chain from.
  size_t t_len = 0;
  for (uint8_t counter = 1; okm.size() < length; ++counter) {
    Bytes block = concat({ByteView(t.data(), t_len), info, ByteView(&counter, 1)});
    t = hmac_sha256(prk, block);
    t_len = t.size();
    OPENSSL_cleanse(block.data(), block.size());
    okm.insert(okm.end(), t.begin(), t.end());
  }
  // Shrinking a vector doesn't erase what it drops. For length 40, two blocks make 64 bytes, and
  // the last 24 are wiped here before the resize.
  OPENSSL_cleanse(okm.data() + length, okm.size() - length);
  okm.resize(length);
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t.data(), t.size());
  return okm;
}

}  // namespace detail

std::string auth_text(std::string_view vantry_id, std::string_view nonce) {
  return join_lines({kAuthLabel, vantry_id, nonce});
}
std::string pair_text(std::string_view vantry_id, std::string_view device_id, std::string_view phone_name) {
  return join_lines({kPairLabel, vantry_id, device_id, phone_name});
}
std::string pair_ok_text(std::string_view vantry_id, std::string_view device_id) {
  return join_lines({kPairOkLabel, vantry_id, device_id});
}
// The order of the two ids gives the direction, so text for A to B differs from text for B to A.
// An envelope sent back to its sender therefore fails its signature check.
std::string sig_text(std::string_view sender_id, std::string_view receiver_id) {
  return join_lines({kSigLabel, sender_id, receiver_id});
}

// The public point is computed from the scalar, so it needn't be stored and can't disagree with
// it. Zero and values from n upwards are refused before any curve arithmetic.
base::Result<PrivateKey> PrivateKey::from_bytes(std::span<const uint8_t, 32> scalar) {
  if (!detail::in_scalar_range(scalar)) return base::fail("the stored identity key is invalid");
  auto state = std::make_shared<State>();
  std::copy(scalar.begin(), scalar.end(), state->scalar.begin());

  BnCtxPtr ctx(checked(BN_CTX_secure_new()));
  BnPtr d = bn_from(scalar, true);
  PointPtr pub(checked(EC_POINT_new(p256())));
  // The scalar in this position multiplies the curve's generator: pub = d * G.
  check(EC_POINT_mul(p256(), pub.get(), d.get(), nullptr, nullptr, ctx.get()));
  // The uncompressed form is 0x04, then 32 bytes of x and 32 bytes of y, 65 in all.
  check(EC_POINT_point2oct(p256(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, state->point.data(),
                           state->point.size(), ctx.get()) == state->point.size());
  state->ec.reset(checked(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1)));
  // The EC_KEY takes its own copies of the scalar and the point, so d and pub can be freed on
  // return.
  check(EC_KEY_set_private_key(state->ec.get(), d.get()));
  check(EC_KEY_set_public_key(state->ec.get(), pub.get()));
  return PrivateKey(std::move(state));
}

// Returns a copy of the secret, which the caller must wipe.
std::array<uint8_t, 32> PrivateKey::scalar() const { return state_->scalar; }
const std::array<uint8_t, 65>& PrivateKey::public_point() const { return state_->point; }

base::Result<PublicKey> PublicKey::from_point(std::span<const uint8_t, 65> point) {
  // oct2point refuses coordinates not below p and points off the curve; the
  // cofactor is 1, so every curve point is in the group.
  BnCtxPtr ctx(checked(BN_CTX_new()));
  PointPtr p(checked(EC_POINT_new(p256())));
  // The first byte is tested separately because oct2point also accepts a 65-byte hybrid form
  // starting with 0x06 or 0x07. Since key_id hashes the bytes, one key must have one encoding.
  if (point[0] != 0x04 || EC_POINT_oct2point(p256(), p.get(), point.data(), point.size(), ctx.get()) != 1) {
    // A refused key is ordinary bad input. Its errors are dropped from the thread's queue so that
    // they don't get blamed on a later OpenSSL call.
    ERR_clear_error();
    return base::fail("not a P-256 public key");
  }
  auto state = std::make_shared<State>();
  std::copy(point.begin(), point.end(), state->point.begin());
  // An array rather than a literal, because the parameter constructor takes a pointer to non-const
  // char.
  char group[] = "prime256v1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, state->point.data(), state->point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr pctx(checked(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)));
  check(EVP_PKEY_fromdata_init(pctx.get()));
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    ERR_clear_error();
    return base::fail("not a P-256 public key");
  }
  state->pkey.reset(pkey);
  return PublicKey(std::move(state));
}

const std::array<uint8_t, 65>& PublicKey::point() const { return state_->point; }

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // carries on from done. Any other error aborts, as there is no other source to fall back on.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      crypto_failure();
    }
    done += static_cast<size_t>(n);
  }
}

PrivateKey generate_identity_key() {
  std::array<uint8_t, 32> bytes{};
  // About one draw in 2^32 is not below n. Drawing again, rather than reducing modulo n, keeps all
  // keys equally likely. The bytes are wiped after each draw, whether it was accepted or not.
  for (;;) {
    fill_random(bytes);
    auto key = PrivateKey::from_bytes(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (key) return std::move(*key);
  }
}

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The exact size is reserved because this also writes the private key's digits, and growth would
  // leave partial copies in freed memory.
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string key_id(const std::array<uint8_t, 65>& point) {
  const auto digest = sha256(point);
  // The id is the first 16 of the 32 digest bytes, which makes 32 hex digits.
  return hex_lower(ByteView(digest.data(), 16));
}

std::string encode_base64url(ByteView bytes) {
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                             base::Base64::url);
}

base::Result<Bytes> decode_base64url(std::string_view text) {
  const auto decoded = base::base64_decode(text, base::Base64::url);
  if (!decoded) return base::fail("bad base64url");
  return Bytes(decoded->begin(), decoded->end());
}

std::array<uint8_t, 32> sha256(ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr));
  return out;
}

std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
  // Fetched once (a fetched algorithm is shared between threads): an
  // implicit fetch on every call costs more than the MAC itself.
  static EVP_MAC* const mac = checked(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  static const uint8_t empty = 0;
  base::OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(checked(EVP_MAC_CTX_new(mac)));
  // A null key pointer would tell EVP_MAC_init that no key is being given. An empty view may hold
  // null, so it is replaced by a real address with length 0.
  check(EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params));
  check(EVP_MAC_update(ctx.get(), message.data(), message.size()));
  std::array<uint8_t, 32> out{};
  size_t len = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()));
  return out;
}

std::array<uint8_t, 64> sign_with_identity(const PrivateKey& key, ByteView message) {
  const auto& st = KeyAccess::of(key);
  // The same digest feeds the nonce derivation and the signature, so one key and message always
  // give the same signature.
  const std::array<uint8_t, 32> digest = sha256(message);
  detail::Rfc6979Nonce nonces(st.scalar, digest);

  BnCtxPtr ctx(checked(BN_CTX_secure_new()));
  const BIGNUM* order = EC_GROUP_get0_order(p256());
  // n is prime, so k^(n-2) is the inverse of k modulo n. With small numbers, n = 7 and k = 3 give
  // 3^5 = 243, which is 5 modulo 7, and 3 * 5 = 15 is 1 modulo 7.
  BnPtr order_minus_2(checked(BN_dup(order)));
  check(BN_sub_word(order_minus_2.get(), 2));
  PointPtr point(checked(EC_POINT_new(p256())));
  BnPtr x(checked(BN_new()));
  BnPtr r(checked(BN_new()));
  BnPtr kinv(checked(BN_secure_new()));
  for (;;) {
    std::array<uint8_t, 32> k_bytes = nonces.next();
    BnPtr k = bn_from(k_bytes, true);
    OPENSSL_cleanse(k_bytes.data(), k_bytes.size());
    // r = x(kG) mod n; k^-1 by Fermat, both as OpenSSL's own sign setup does.
    check(EC_POINT_mul(p256(), point.get(), k.get(), nullptr, nullptr, ctx.get()));
    check(EC_POINT_get_affine_coordinates(p256(), point.get(), x.get(), nullptr, ctx.get()));
    // x is reduced modulo the field prime, which is slightly larger than n, so it can still be n
    // or more.
    check(BN_nnmod(r.get(), x.get(), order, ctx.get()));
    if (BN_is_zero(r.get())) continue;
    check(BN_mod_exp_mont_consttime(kinv.get(), k.get(), order_minus_2.get(), order, ctx.get(),
                                    EC_GROUP_get_mont_data(p256())));
    SigPtr sig(ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), kinv.get(), r.get(), st.ec.get()));
    if (!sig) {
      // s came out zero: RFC 6979 continues with the next candidate.
      ERR_clear_error();
      continue;
    }
    const BIGNUM* sr = nullptr;
    const BIGNUM* ss = nullptr;
    // sr and ss point into sig and are valid only while it lives, so they are copied out below.
    ECDSA_SIG_get0(sig.get(), &sr, &ss);
    // The format is r then s, 32 padded bytes each, not DER, whose length varies. verify_signature
    // accepts exactly this layout.
    std::array<uint8_t, 64> out{};
    const auto rb = bn_bytes32(sr);
    const auto sb = bn_bytes32(ss);
    std::copy(rb.begin(), rb.end(), out.begin());
    std::copy(sb.begin(), sb.end(), out.begin() + 32);
    return out;
  }
}

std::array<uint8_t, 64> sign_with_identity(const PrivateKey& key, std::string_view message) {
  return sign_with_identity(key, as_bytes(message));
}

bool verify_signature(const PublicKey& key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  const auto r_bytes = signature.first<32>();
  const auto s_bytes = signature.subspan<32, 32>();
  // Rejects r or s that is zero or not below n before OpenSSL sees them.
  if (!detail::in_scalar_range(r_bytes) || !detail::in_scalar_range(s_bytes)) return false;

  SigPtr sig(checked(ECDSA_SIG_new()));
  BIGNUM* r = bn_from(r_bytes, false).release();
  BIGNUM* s = bn_from(s_bytes, false).release();
  // On success sig owns r and s. That is why they were released from their smart pointers above;
  // otherwise they would be freed twice.
  check(ECDSA_SIG_set0(sig.get(), r, s));
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects DER, so the fixed 64-byte form is converted. With der null, OpenSSL
  // allocates the buffer, and it must be freed on the way out.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) crypto_failure();
  MdCtxPtr md(checked(EVP_MD_CTX_new()));
  // Only 1 means verified. Zero is a mismatch and a negative value an error, and both give false.
  bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, KeyAccess::of(key).pkey.get()) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len), message.data(), message.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

bool verify_pair_mac(ByteView secret, std::string_view vantry_id, std::string_view device_id,
                     std::string_view phone_name, ByteView mac) {
  // The comparison below reads 32 bytes from mac, so the length has to be settled first.
  if (mac.size() != 32) return false;
  const std::string text = pair_text(vantry_id, device_id, phone_name);
  std::array<uint8_t, 32> expected = hmac_sha256(secret, as_bytes(text));
  // Takes the same time wherever the first difference lies, so timing doesn't show how many
  // leading bytes were right.
  const bool equal = CRYPTO_memcmp(expected.data(), mac.data(), expected.size()) == 0;
  OPENSSL_cleanse(expected.data(), expected.size());
  return equal;
}

std::array<uint8_t, 32> derive_phone_key(ByteView secret, std::string_view vantry_id, std::string_view phone_id) {
  // Both ids go into the salt, so one secret gives different keys for different pairs of ids. The
  // 32 bytes of output are the key length that seal_signal and open_signal demand.
  const std::string salt = join_lines({vantry_id, phone_id});
  Bytes okm = detail::hkdf_sha256(as_bytes(salt), secret, as_bytes(kKeyLabel), 32);
  std::array<uint8_t, 32> k{};
  std::copy(okm.begin(), okm.end(), k.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  return k;
}

base::Result<PublicKey> parse_phone_public_key(std::string_view text) {
  auto bytes = VANTRY_TRY(decode_base64url(text));
  // Must come before the fixed-size span below, which trusts the pointer to have 65 bytes behind
  // it.
  if (bytes.size() != 65 || bytes[0] != 0x04)
    return base::fail("public key must be a 65-byte uncompressed P-256 point");
  return PublicKey::from_point(std::span<const uint8_t, 65>(bytes.data(), 65));
}

base::Result<PublicKey> check_device_key(std::string_view device_id, std::string_view public_key_text) {
  PublicKey key = VANTRY_TRY(parse_phone_public_key(public_key_text));
  // The id is recomputed from the decoded point, so a key presented under another device's id is
  // refused.
  if (key_id(key.point()) != device_id) return base::fail("device id doesn't match its key");
  return key;
}

// The caller must never use the same iv twice with the same k: a repeat in GCM reveals relations
// between the plaintexts and breaks its authentication.
std::string seal_signal(ByteView k, const PrivateKey& key, std::string_view sender_id,
                        std::string_view receiver_id, std::string_view plaintext, std::span<const uint8_t, 12> iv) {
  if (k.size() != 32) crypto_failure();
  const std::string aad = sig_text(sender_id, receiver_id);
  // GCM ciphertext is as long as the plaintext, and the 16-byte tag follows it: 5 bytes of text
  // make 21 bytes here.
  Bytes ct(plaintext.size() + 16);
  CipherCtxPtr c(checked(EVP_CIPHER_CTX_new()));
  int len = 0;
  check(EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k.data(), iv.data()));
  // A null output pointer marks this input as associated data, which is authenticated but not
  // encrypted.
  check(EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())));
  check(EVP_EncryptUpdate(c.get(), ct.data(), &len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                          static_cast<int>(plaintext.size())));
  int tail = 0;
  check(EVP_EncryptFinal_ex(c.get(), ct.data() + len, &tail));
  // The tag exists only after the final call.
  check(EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plaintext.size()));

  // The signature covers the ids, the iv and the ciphertext with its tag, so the receiver can
  // check the sender before decrypting.
  const auto signature = sign_with_identity(key, concat({as_bytes(aad), iv, ct}));
  // The base64url alphabet has no dot, so the two separators can't be confused with data.
  return encode_base64url(iv) + "." + encode_base64url(ct) + "." + encode_base64url(signature);
}

base::Result<std::string> open_signal(ByteView k, const PublicKey& sender_key, std::string_view sender_id,
                                      std::string_view receiver_id, std::string_view envelope) {
  const size_t dot1 = envelope.find('.');
  // When there is no first dot, npos carries over, and the one test below covers that case too.
  // Exactly two dots pass: "a.b" and "a.b.c.d" are both refused.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : envelope.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || envelope.find('.', dot2 + 1) != std::string_view::npos)
    return base::fail("signal body must be iv.ct.sig");
  const Bytes iv = VANTRY_TRY(decode_base64url(envelope.substr(0, dot1)));
  const Bytes ct = VANTRY_TRY(decode_base64url(envelope.substr(dot1 + 1, dot2 - dot1 - 1)));
  const Bytes sig = VANTRY_TRY(decode_base64url(envelope.substr(dot2 + 1)));
  if (iv.size() != 12) return base::fail("signal iv must be 12 bytes");

  const std::string aad = sig_text(sender_id, receiver_id);
  // The ids must be given in the sender's order, or the rebuilt text differs and the check fails.
  // Nothing is decrypted until it passes.
  if (!verify_signature(sender_key, concat({as_bytes(aad), iv, ct}), sig))
    return base::fail("signal signature doesn't verify");

  // A ciphertext of exactly 16 bytes is just the tag and opens to an empty text.
  if (k.size() != 32 || ct.size() < 16) return base::fail("signal doesn't decrypt");
  const size_t text_len = ct.size() - 16;
  std::string plain(text_len, '\0');
  CipherCtxPtr c(checked(EVP_CIPHER_CTX_new()));
  int len = 0;
  check(EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k.data(), iv.data()));
  check(EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())));
  // GCM writes out plaintext before the tag is compared, so plain can't be relied on until the
  // final call succeeds.
  check(EVP_DecryptUpdate(c.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, ct.data(),
                          static_cast<int>(text_len)));
  // The expected tag has to be set before the final call, which does the comparison.
  check(EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(ct.data() + text_len)));
  int tail = 0;
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &tail) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return base::fail("signal doesn't decrypt");
  }
  // The text is authentic by now but may still not be UTF-8. It is wiped and the error carries
  // only the byte position, not the content.
  if (const auto bad = first_invalid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::fail(base::Error(fmt::format("invalid UTF-8 at byte {}", *bad)).context("signal isn't UTF-8"));
  }
  return plain;
}

}  // namespace peer
