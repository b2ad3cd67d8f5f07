/*
 * Tests the cryptography of the phone link, from published vectors for the primitives up to sealed
 * signals. Hashes, nonces and signatures are held against RFC values or rebuilt from simpler
 * calls, so a change in any byte of a format shows. Checks of keys, pairing MACs and envelopes are
 * given one altered input at a time, with the exact error where there is one. SignalPair supplies
 * the two parties for the envelope tests and can edit or re-sign an envelope, so that a case gets
 * past the earlier checks and reaches the one it is for.
 */
#include "peer/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "store/crypto_detail.h"
#include "peer/identity.h"

namespace peer {
namespace {

// Takes two digits at a time in either case, so 00AB gives the bytes 0 and 171. An odd last digit
// is dropped.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// Reports a wrong length as a test failure, while the copy stays within both buffers. EXPECT is
// needed here because ASSERT works only in functions that return void.
template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view hex) {
  const Bytes b = unhex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy(b.begin(), b.begin() + std::min(N, b.size()), out.begin());
  return out;
}
// Only a view: the text must outlive it.
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// RFC 6979 A.2.5: the P-256 key and its public point.
constexpr std::string_view kRfcKey = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr std::string_view kRfcUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr std::string_view kRfcUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
// The order n of the P-256 group; private scalars and both signature halves must lie from 1 to n -
// 1.
constexpr std::string_view kOrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

PrivateKey rfc_key() { return *PrivateKey::from_bytes(unhex_array<32>(kRfcKey)); }

// The labels are part of what is signed or authenticated, so changing one breaks agreement with
// the other side.
TEST(ContextLabels, AreFixedTextsOfTheirLengths) {
  // The phone web app and the meeting point hold the same texts.
  EXPECT_EQ(kAuthLabel, "vt-meet-login");
  EXPECT_EQ(kPairLabel, "vt-pairing");
  EXPECT_EQ(kPairOkLabel, "vt-pair-reply");
  EXPECT_EQ(kKeyLabel, "vt-phone-key-k");
  EXPECT_EQ(kSigLabel, "vt-signal");
  // Only visible ASCII, so a label never contains the newline that separates the fields in the
  // texts below.
  for (std::string_view label : {kAuthLabel, kPairLabel, kPairOkLabel, kKeyLabel, kSigLabel})
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7F) << label;

  EXPECT_EQ(auth_text("v", "n"), "vt-meet-login\nv\nn");
  EXPECT_EQ(pair_text("v", "d", "My phone"), "vt-pairing\nv\nd\nMy phone");
  EXPECT_EQ(pair_ok_text("v", "d"), "vt-pair-reply\nv\nd");
  EXPECT_EQ(sig_text("from", "to"), "vt-signal\nfrom\nto");
}

// The nonce is tested apart from the signature, so a failure shows whether the derivation of k or
// the signing went wrong.
TEST(Rfc6979, NoncesAndSignaturesMatchThePublishedP256Vectors) {
  struct Case {
    std::string_view message, k, r, s;
  };
  const Case cases[] = {
      {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  const PrivateKey key = rfc_key();
  const auto scalar = unhex_array<32>(kRfcKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto digest = sha256(bytes_of(c.message));
    detail::Rfc6979Nonce nonce(scalar, digest);
    EXPECT_EQ(nonce.next(), unhex_array<32>(c.k));

    const auto sig = sign_with_identity(key, c.message);
    // The signature is r followed by s, 32 bytes each, with leading zeros kept: s for the message
    // test begins with 01.
    EXPECT_EQ(hex_lower(ByteView(sig).first(32)), hex_lower(unhex(c.r)));
    EXPECT_EQ(hex_lower(ByteView(sig).last(32)), hex_lower(unhex(c.s)));
    EXPECT_EQ(sign_with_identity(key, c.message), sig);  // deterministic
  }
}

// The point is the byte 04 and then X and Y, 65 bytes in all. Base64url without padding makes 84
// characters of the first 63 bytes and 3 of the last two, hence 87.
TEST(Identity, OfTheRfcKeyIsDerivedFromItsPublicPoint) {
  const Identity id = identity_from_key(rfc_key());
  EXPECT_EQ(hex_lower(rfc_key().public_point()), "04" + hex_lower(unhex(kRfcUx)) + hex_lower(unhex(kRfcUy)));
  EXPECT_EQ(id.vantry_id, "b18b86ce1389e46de87aa4a5131ce83c");
  EXPECT_EQ(id.public_key, "BGD-1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p-2eQP-EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk");
  EXPECT_EQ(id.public_key.size(), 87u);
  EXPECT_EQ(stored_identity_text(rfc_key()), hex_lower(unhex(kRfcKey)));
}

// Random keys have no expected values, so the test checks that two differ and that a signature
// verifies with the public key after a trip through its text form.
TEST(Identity, GeneratedKeysAreFreshAndUsable) {
  const PrivateKey a = generate_identity_key();
  const PrivateKey b = generate_identity_key();
  EXPECT_NE(a.scalar(), b.scalar());
  const auto pub = parse_phone_public_key(identity_from_key(a).public_key);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(verify_signature(*pub, bytes_of("hello"), sign_with_identity(a, "hello")));
}

// Tests both edges: 0 and n are out, 1 and n - 1 are in. The last byte of n is 51 in hex, so
// subtracting 1 needs no borrow.
TEST(ScalarRange, RejectsZeroAndValuesFromTheOrderUp) {
  std::array<uint8_t, 32> v{};
  EXPECT_FALSE(detail::in_scalar_range(v));
  v[31] = 1;
  EXPECT_TRUE(detail::in_scalar_range(v));
  auto n = unhex_array<32>(kOrderHex);
  EXPECT_FALSE(detail::in_scalar_range(n));
  n[31] -= 1;
  EXPECT_TRUE(detail::in_scalar_range(n));
  v.fill(0xFF);
  EXPECT_FALSE(detail::in_scalar_range(v));
}

// Starts from a signature that verifies and changes one thing per case, so a refusal can be put
// down to that change.
TEST(VerifySignature, RefusesAlteredAndMalformedSignatures) {
  const PrivateKey key = rfc_key();
  const PublicKey pub = *parse_phone_public_key(identity_from_key(key).public_key);
  const auto good = sign_with_identity(key, "sample");
  const Bytes good_bytes(good.begin(), good.end());
  EXPECT_TRUE(verify_signature(pub, bytes_of("sample"), good_bytes));
  EXPECT_FALSE(verify_signature(pub, bytes_of("samplf"), good_bytes));

  const Bytes order = unhex(kOrderHex);
  const Bytes zeros(32, 0);
  struct Case {
    const char* what;
    Bytes sig;
  };
  // Joins two halves into one signature, so that a valid half can be paired with one out of range.
  auto with = [&](ByteView r, ByteView s) {
    Bytes b(r.begin(), r.end());
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  Bytes flipped = good_bytes;
  // Bytes 32 to 63 hold s, so this changes s and leaves r as it was.
  flipped[40] ^= 1;
  const Case cases[] = {
      {"63 bytes", Bytes(good.begin(), good.end() - 1)},
      {"65 bytes", [&] { Bytes b = good_bytes; b.push_back(0); return b; }()},
      {"r zero", with(zeros, ByteView(good).last(32))},
      {"s zero", with(ByteView(good).first(32), zeros)},
      {"r = n", with(order, ByteView(good).last(32))},
      {"s = n", with(ByteView(good).first(32), order)},
      {"s altered", flipped},
      {"empty", {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(verify_signature(pub, bytes_of("sample"), c.sig)) << c.what;
}

// The block of SHA-256 is 64 bytes; HMAC replaces a longer key with its hash.
TEST(Hmac, LongKeysAreHashedFirst) {
  // RFC 4231 test case 6: a 131-byte key.
  const Bytes key(131, 0xAA);
  EXPECT_EQ(hex_lower(hmac_sha256(key, bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The 82 bytes take three blocks of 32, 32 and 18 bytes, so both the chaining of blocks and the
// cut of the last one are tested.
TEST(Hkdf, MatchesRfc5869LongInputs) {
  // A.2: salt, key material and info of 80 bytes each, 82 bytes out.
  Bytes ikm, salt, info;
  for (int i = 0; i < 80; ++i) {
    ikm.push_back(static_cast<uint8_t>(i));
    salt.push_back(static_cast<uint8_t>(0x60 + i));
    info.push_back(static_cast<uint8_t>(0xB0 + i));
  }
  EXPECT_EQ(hex_lower(detail::hkdf_sha256(salt, ikm, info, 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
            "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
            "cc30c58179ec3e87c14c01d5c1f3434f1d87");
}

// Rebuilds the key from HMAC alone: the salt and the secret give prk, then prk over the label and
// the byte 1 gives the first output block. The key is 32 bytes, so one block is enough.
TEST(PhoneKey, IsOneHkdfBlockOverTheIdsAndTheKeyLabel) {
  const Bytes secret = unhex("009e604a6e419cd6a010ed980eea3d8a");
  const std::string vid(32, 'a'), did(32, 'b');
  const auto k = derive_phone_key(secret, vid, did);
  // The salt is 65 bytes, longer than a block: HMAC hashes it first.
  const std::string salt = vid + "\n" + did;
  const auto prk = hmac_sha256(sha256(bytes_of(salt)), secret);
  const std::string info = std::string(kKeyLabel) + '\x01';
  EXPECT_EQ(k, hmac_sha256(prk, bytes_of(info)));
  // The order of the ids counts: swapping desktop and phone changes the salt and so the key.
  EXPECT_NE(derive_phone_key(secret, did, vid), k);
}

// The MAC covers both ids in their order and the exact name, so one trailing space in the name is
// enough for a refusal.
TEST(PairMac, AcceptsOnlyTheExact32Bytes) {
  const Bytes secret(16, 7);
  const std::string vid(32, 'a'), did(32, 'b');
  const auto mac = hmac_sha256(secret, bytes_of(pair_text(vid, did, "Ana's phone")));
  const Bytes good(mac.begin(), mac.end());
  EXPECT_TRUE(verify_pair_mac(secret, vid, did, "Ana's phone", good));
  EXPECT_FALSE(verify_pair_mac(secret, vid, did, "Ana's phone ", good));
  EXPECT_FALSE(verify_pair_mac(secret, did, vid, "Ana's phone", good));
  // The first and the last byte, to show that the comparison covers the whole length.
  for (size_t at : {size_t{0}, size_t{31}}) {
    Bytes bad = good;
    bad[at] ^= 0x80;
    EXPECT_FALSE(verify_pair_mac(secret, vid, did, "Ana's phone", bad)) << at;
  }
  EXPECT_FALSE(verify_pair_mac(secret, vid, did, "Ana's phone", Bytes(good.begin(), good.end() - 1)));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(verify_pair_mac(secret, vid, did, "Ana's phone", longer));
  EXPECT_FALSE(verify_pair_mac(secret, vid, did, "Ana's phone", {}));  // a field that did not decode
}

// One, two and three bytes give 2, 3 and 4 characters. The bytes FB FF use both characters in
// which this alphabet differs from plain base64, where they would be +/8.
TEST(Base64url, EncodesWithoutPadding) {
  EXPECT_EQ(encode_base64url({}), "");
  EXPECT_EQ(encode_base64url(bytes_of("f")), "Zg");
  EXPECT_EQ(encode_base64url(bytes_of("fo")), "Zm8");
  EXPECT_EQ(encode_base64url(bytes_of("foo")), "Zm9v");
  EXPECT_EQ(encode_base64url(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(hex_lower(Bytes{0x00, 0xAB, 0xFF}), "00abff");
}

// The rules are base's (its table of cases); here the phone link's text.
TEST(Base64url, DecodesStrictlyWithOneErrorText) {
  // Padding is accepted at the end. The bad texts have it in the middle, use the plain base64
  // alphabet, hold a single character, which is too few bits for a byte, or leave non-zero bits
  // over: Zg is the letter f, and Zh has one extra bit set.
  EXPECT_EQ(hex_lower(*decode_base64url("-_8=")), "fbff");
  for (const char* bad : {"Z=g", "+_8", "Z", "Zh"}) {
    const auto got = decode_base64url(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().display(), "bad base64url") << bad;
  }
}

// The errors follow the order of the checks: the base64url text, the form of the point, the curve,
// and last whether the id belongs to the key.
TEST(PhoneKeyChecks, RefuseEachKindOfBadKey) {
  const PrivateKey key = rfc_key();
  const Identity phone = identity_from_key(key);
  Bytes point(key.public_point().begin(), key.public_point().end());
  Bytes compressed(point.begin(), point.begin() + 33);
  // The prefix is 02 or 03 by the parity of Y, so this is a proper compressed point, refused only
  // because the uncompressed form is required.
  compressed[0] = 0x02 + (point[64] & 1);
  Bytes off_curve = point;
  off_curve[64] ^= 1;
  Bytes x_too_big = point;
  // An X of all FF bytes is larger than the field prime, so it is no coordinate at all.
  std::fill(x_too_big.begin() + 1, x_too_big.begin() + 33, 0xFF);
  Bytes wrong_prefix = point;
  wrong_prefix[0] = 0x05;
  std::string upper = phone.vantry_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string device_id;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // Two padding signs pass although 87 characters call for one. The id in capitals is refused, so
  // ids are compared exactly and not as hex values.
  const Case cases[] = {
      {phone.vantry_id, phone.public_key, nullptr},
      {phone.vantry_id, phone.public_key + "==", nullptr},
      {phone.vantry_id, "BGD+1Lol", "bad base64url"},
      {phone.vantry_id, encode_base64url(compressed), "public key must be a 65-byte uncompressed P-256 point"},
      {phone.vantry_id, encode_base64url(wrong_prefix), "public key must be a 65-byte uncompressed P-256 point"},
      {phone.vantry_id, encode_base64url(Bytes(point.begin(), point.end() - 1)),
       "public key must be a 65-byte uncompressed P-256 point"},
      {phone.vantry_id, encode_base64url(off_curve), "not a P-256 public key"},
      {phone.vantry_id, encode_base64url(x_too_big), "not a P-256 public key"},
      {upper, phone.public_key, "device id doesn't match its key"},
      {std::string(32, '0'), phone.public_key, "device id doesn't match its key"},
  };
  for (const Case& c : cases) {
    const auto got = check_device_key(c.device_id, c.text);
    if (!c.error) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().display();
      EXPECT_EQ(got->point(), rfc_key().public_point());
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().display(), c.error) << c.text;
    }
  }
  EXPECT_TRUE(parse_phone_public_key(phone.public_key));
  EXPECT_EQ(parse_phone_public_key(encode_base64url(off_curve)).error().display(), "not a P-256 public key");
}

// A desktop and a phone that share a phone key.
struct SignalPair {
  // Members are initialised in the order of declaration: the ids need the keys and k needs the
  // ids, so the order must stay.
  PrivateKey desktop = generate_identity_key();
  PrivateKey phone = generate_identity_key();
  std::string desktop_id = key_id(desktop.public_point());
  std::string phone_id = key_id(phone.public_point());
  std::array<uint8_t, 32> k = derive_phone_key(Bytes(16, 3), desktop_id, phone_id);
  PublicKey desktop_pub = *PublicKey::from_point(desktop.public_point());

  // The iv is one repeated byte chosen by the test, so seals with different iv_byte differ, and a
  // test knows the iv it used.
  std::string seal(std::string_view text, uint8_t iv_byte = 1) {
    std::array<uint8_t, 12> iv{};
    iv.fill(iv_byte);
    return seal_signal(k, desktop, desktop_id, phone_id, text, iv);
  }
  // The envelope's fields re-joined after `edit`.
  std::string edited(const std::string& envelope, const std::function<void(Bytes&, Bytes&, Bytes&)>& edit) {
    // Expects an envelope with exactly two dots whose fields decode; a refused envelope must not
    // be passed in.
    const size_t a = envelope.find('.'), b = envelope.find('.', a + 1);
    Bytes iv = *decode_base64url(envelope.substr(0, a));
    Bytes ct = *decode_base64url(envelope.substr(a + 1, b - a - 1));
    Bytes sig = *decode_base64url(envelope.substr(b + 1));
    edit(iv, ct, sig);
    return encode_base64url(iv) + "." + encode_base64url(ct) + "." + encode_base64url(sig);
  }
  // Signs SIG text, iv, ct again with the desktop key, as a sender with k would.
  std::string resigned(const Bytes& iv, const Bytes& ct) {
    // The signature covers the label text with both ids, then the iv, then the ciphertext, in this
    // order. With a matching signature an altered iv or ciphertext gets as far as decryption.
    const std::string aad = sig_text(desktop_id, phone_id);
    Bytes msg(aad.begin(), aad.end());
    msg.insert(msg.end(), iv.begin(), iv.end());
    msg.insert(msg.end(), ct.begin(), ct.end());
    const auto sig = sign_with_identity(desktop, msg);
    return encode_base64url(iv) + "." + encode_base64url(ct) + "." + encode_base64url(sig);
  }
};

// The same text under two ivs gives different envelopes, and both open to that text.
TEST(SignalEnvelope, SealsAndOpensWithFreshIvs) {
  SignalPair p;
  const std::string text = R"({"t":"ice","sid":"s1","candidate":null,"ts":1})";
  const std::string one = p.seal(text, 1);
  const std::string two = p.seal(text, 2);
  EXPECT_NE(one, two);
  const size_t a = one.find('.'), b = one.find('.', a + 1);
  EXPECT_EQ(a, 16u);                              // 12-byte iv
  // Unpadded base64url needs 4n / 3 characters, rounded up. The text has 46 bytes and the tag 16,
  // so 62 bytes give 83 characters.
  EXPECT_EQ(b - a - 1, (4 * (text.size() + 16) + 2) / 3);  // ct and tag
  EXPECT_EQ(one.size() - b - 1, 86u);             // 64-byte signature
  for (const std::string& env : {one, two}) {
    const auto opened = open_signal(p.k, p.desktop_pub, p.desktop_id, p.phone_id, env);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, text);
  }
  // An empty text still has its tag, so it opens as an empty text and not as an error.
  const auto empty = open_signal(p.k, p.desktop_pub, p.desktop_id, p.phone_id, p.seal(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Fixes which error comes first when more than one applies: the number of fields, base64url in all
// three, the iv length, the signature, the decryption, and last UTF-8. The order of these checks
// in open_signal can't change without failing here.
TEST(SignalEnvelope, RefusesInTheFixedOrder) {
  SignalPair p;
  const std::string good = p.seal("{}");
  const size_t a = good.find('.'), b = good.find('.', a + 1);
  const std::string iv_f = good.substr(0, a), ct_f = good.substr(a + 1, b - a - 1), sig_f = good.substr(b + 1);
  const std::string iv11 = encode_base64url(Bytes(11, 1));

  SignalPair other;
  const std::string other_k = [&] {
    // Validly signed by the desktop, but encrypted under another k.
    std::array<uint8_t, 12> iv{};
    // Uses the desktop's own key and ids, so the signature verifies and only the wrong k can make
    // it fail.
    return seal_signal(other.k, p.desktop, p.desktop_id, p.phone_id, "{}", iv);
  }();
  const Bytes iv_bytes = *decode_base64url(iv_f);
  const Bytes ct_bytes = *decode_base64url(ct_f);
  Bytes ct_flipped = ct_bytes;
  ct_flipped[0] ^= 1;
  Bytes iv_flipped = iv_bytes;
  iv_flipped[0] ^= 1;
  // The byte FF follows one valid character, so the error must name byte 1.
  const std::string not_utf8 = [&] {
    std::array<uint8_t, 12> iv{};
    return seal_signal(p.k, p.desktop, p.desktop_id, p.phone_id, "{\xff}", iv);
  }();

  struct Case {
    const char* what;
    std::string envelope;
    // Opens with sender and receiver exchanged. The ids are part of the signed text, so this fails
    // at the signature, before any decryption.
    bool swap_ids;
    std::string error;
  };
  // Three empty fields decode to nothing, so they fail on the iv length and not as base64url. An
  // 11-byte iv with an undecodable signature reports the encoding, which shows that all fields are
  // decoded before the length is checked. The 15-byte ciphertext is signed properly but can't even
  // hold the 16-byte tag.
  const Case cases[] = {
      {"two fields", "a.b", false, "signal body must be iv.ct.sig"},
      {"four fields", good + ".x", false, "signal body must be iv.ct.sig"},
      {"no dot", "abc", false, "signal body must be iv.ct.sig"},
      {"three empty fields", "..", false, "signal iv must be 12 bytes"},
      {"bad iv field", fmt::format("+{}.{}.{}", iv_f.substr(1), ct_f, sig_f), false, "bad base64url"},
      {"bad ct field", iv_f + ".Z." + sig_f, false, "bad base64url"},
      {"bad sig with an 11-byte iv", iv11 + "." + ct_f + ".a/b", false, "bad base64url"},
      {"11-byte iv", iv11 + "." + ct_f + "." + sig_f, false, "signal iv must be 12 bytes"},
      {"ids swapped", good, true, "signal signature doesn't verify"},
      {"63-byte sig", p.edited(good, [](Bytes&, Bytes&, Bytes& s) { s.pop_back(); }), false,
       "signal signature doesn't verify"},
      {"65-byte sig", p.edited(good, [](Bytes&, Bytes&, Bytes& s) { s.push_back(0); }), false,
       "signal signature doesn't verify"},
      {"ct altered", p.edited(good, [](Bytes&, Bytes& c, Bytes&) { c[0] ^= 1; }), false,
       "signal signature doesn't verify"},
      {"another k", other_k, false, "signal doesn't decrypt"},
      {"ct altered, signed again", p.resigned(iv_bytes, ct_flipped), false, "signal doesn't decrypt"},
      {"iv altered, signed again", p.resigned(iv_flipped, ct_bytes), false, "signal doesn't decrypt"},
      {"ct shorter than the tag", p.resigned(iv_bytes, Bytes(15, 0)), false, "signal doesn't decrypt"},
      {"not UTF-8", not_utf8, false, "signal isn't UTF-8: invalid UTF-8 at byte 1"},
  };
  for (const Case& c : cases) {
    const auto got = c.swap_ids ? open_signal(p.k, p.desktop_pub, p.phone_id, p.desktop_id, c.envelope)
                                : open_signal(p.k, p.desktop_pub, p.desktop_id, p.phone_id, c.envelope);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().display(), c.error) << c.what;
  }
  // A signature by another key than the sender's does not verify either.
  const auto wrong_sender = open_signal(p.k, other.desktop_pub, p.desktop_id, p.phone_id, good);
  ASSERT_FALSE(wrong_sender);
  // The envelope and k are right here, so only the sender's public key can cause the refusal.
  EXPECT_EQ(wrong_sender.error().display(), "signal signature doesn't verify");
}

}  // namespace
}  // namespace peer
