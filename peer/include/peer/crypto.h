#pragma once
// The phone link's message cryptography: P-256 keys and deterministic
// signatures, HMAC-SHA256, the pairing MAC and the per-phone key, the checks
// on a phone's key, and the sealed signal envelope.
//
// Every function here is a plain function without shared state, callable
// from any thread. None of them logs anything.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace peer {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Context labels: each binds a MAC, key or signature to one purpose. The
// phone web app uses the same PAIR, PAIR_OK, KEY and SIG labels and the
// meeting point the same AUTH label, so these texts never change.
inline constexpr std::string_view kAuthLabel = "vt-meet-login";     // 13 bytes: meeting-point login
inline constexpr std::string_view kPairLabel = "vt-pairing";        // 10 bytes: pair-request MAC
inline constexpr std::string_view kPairOkLabel = "vt-pair-reply";   // 13 bytes: pair-accept proof and signature
inline constexpr std::string_view kKeyLabel = "vt-phone-key-k";     // 14 bytes: HKDF info of the phone key
inline constexpr std::string_view kSigLabel = "vt-signal";          //  9 bytes: signal envelopes
static_assert(kAuthLabel.size() == 13 && kPairLabel.size() == 10 && kPairOkLabel.size() == 13 &&
              kKeyLabel.size() == 14 && kSigLabel.size() == 9);

// The texts the labels start: fields joined by one line feed, nothing after
// the last one.
std::string auth_text(std::string_view vantry_id, std::string_view nonce);
std::string pair_text(std::string_view vantry_id, std::string_view device_id, std::string_view phone_name);
std::string pair_ok_text(std::string_view vantry_id, std::string_view device_id);
// The sender's id comes first.
std::string sig_text(std::string_view sender_id, std::string_view receiver_id);

// A P-256 private scalar. Copies share one value, which is overwritten with
// zeros when the last copy goes.
class PrivateKey {
 public:
  // The key for a 32-byte big-endian scalar; "the stored identity key is
  // invalid" when it is zero or not below the group order.
  static base::Result<PrivateKey> from_bytes(std::span<const uint8_t, 32> scalar);
  // The scalar as 32 big-endian bytes. The caller wipes its copy.
  std::array<uint8_t, 32> scalar() const;
  // The public point, uncompressed: 0x04, X, Y.
  const std::array<uint8_t, 65>& public_point() const;

 private:
  struct State;
  friend struct KeyAccess;
  explicit PrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A P-256 public key known to be a point on the curve. Copies share one value.
class PublicKey {
 public:
  // "not a P-256 public key" unless X and Y give a point on P-256.
  static base::Result<PublicKey> from_point(std::span<const uint8_t, 65> point);
  const std::array<uint8_t, 65>& point() const;

 private:
  struct State;
  friend struct KeyAccess;
  explicit PublicKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A fresh key from the system random source (redrawn while zero or not below
// the group order).
PrivateKey generate_identity_key();

// Bytes from the system random source; aborts only if the kernel refuses.
void fill_random(std::span<uint8_t> out);

// Lowercase hexadecimal, two digits a byte; empty for no bytes.
std::string hex_lower(ByteView bytes);
// Lowercase hex of the first 16 bytes of SHA-256 over the 65-byte point: the
// vantry id of the desktop, the device id of a phone.
std::string key_id(const std::array<uint8_t, 65>& point);

// Base64url (RFC 4648 URL-safe alphabet) without "=" padding.
std::string encode_base64url(ByteView bytes);
// Removes every "=" at the end, then decodes strictly: a character outside
// the alphabet (an inner "=" included), a lone last character, or non-zero
// bits after the data give "bad base64url".
base::Result<Bytes> decode_base64url(std::string_view text);

std::array<uint8_t, 32> sha256(ByteView data);
// HMAC (RFC 2104) with SHA-256; a key of any length.
std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView message);

// ECDSA P-256 over SHA-256 of `message` with the RFC 6979 nonce: one key
// signs one text always to the same 64 bytes, r then s, big-endian.
std::array<uint8_t, 64> sign_with_identity(const PrivateKey& key, ByteView message);
std::array<uint8_t, 64> sign_with_identity(const PrivateKey& key, std::string_view message);
// False unless `signature` is 64 bytes, r and s both in [1, n-1], and valid.
bool verify_signature(const PublicKey& key, ByteView message, ByteView signature);

// The pair-request MAC check: HMAC-SHA256 keyed with the 16-byte pairing
// secret over the PAIR text; false unless `mac` is exactly 32 bytes. All 32
// bytes are compared whatever the first difference.
bool verify_pair_mac(ByteView secret, std::string_view vantry_id, std::string_view device_id,
                     std::string_view phone_name, ByteView mac);

// The phone key k: HKDF-SHA256 with salt "vantry id LF phone id", the pairing
// secret as input key material and the KEY label as info; 32 bytes.
std::array<uint8_t, 32> derive_phone_key(ByteView secret, std::string_view vantry_id, std::string_view phone_id);

// A phone's public-key text: "bad base64url", "public key must be a 65-byte
// uncompressed P-256 point" or "not a P-256 public key".
base::Result<PublicKey> parse_phone_public_key(std::string_view text);
// As parse_phone_public_key, then "device id doesn't match its key" unless
// the id is the key's id, byte for byte.
base::Result<PublicKey> check_device_key(std::string_view device_id, std::string_view public_key_text);

// The envelope "iv.ct.sig": AES-256-GCM under k with the SIG text as
// associated data, signed by `key` over SIG text, iv and ct. Callers draw a
// fresh iv for every envelope.
std::string seal_signal(ByteView k, const PrivateKey& key, std::string_view sender_id,
                        std::string_view receiver_id, std::string_view plaintext, std::span<const uint8_t, 12> iv);
// Checks, in this order, and fails with the first that does not hold:
// "signal body must be iv.ct.sig", "bad base64url" (iv, then ct, then sig),
// "signal iv must be 12 bytes", "signal signature doesn't verify", "signal
// doesn't decrypt", "signal isn't UTF-8" (a context). Nothing is decrypted
// before the signature has been verified.
base::Result<std::string> open_signal(ByteView k, const PublicKey& sender_key, std::string_view sender_id,
                                      std::string_view receiver_id, std::string_view envelope);

}  // namespace peer
