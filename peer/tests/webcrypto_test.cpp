// Our cryptography checked by an independent implementation: a phone's side
// written against WebCrypto in Node. Catches mistakes that our own seal and
// open, or sign and verify, would make symmetrically.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "peer/crypto.h"
#include "peer/identity.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

// The view borrows the text's bytes, so the string must outlive it; a temporary such as
// pair_text's result lasts until the full call ends.
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string b64(ByteView b) { return encode_base64url(b); }

// Both directions are checked through one Node run: the desktop's values go out in input.json, and
// the values the script prints are then verified with the desktop's own functions.
TEST(WebCrypto, AgreesWithOurSignaturesKeysMacsAndEnvelopes) {
  const Identity desktop = identity_from_key(generate_identity_key());
  Bytes secret(16);
  fill_random(secret);
  const std::string phone_id = "0123456789abcdef0123456789abcdef";
  // The curly apostrophe takes three bytes in UTF-8, so the MAC matches only if both sides encode
  // the name to the same bytes.
  const std::string phone_name = "Ana’s phone";
  const auto k = derive_phone_key(secret, desktop.vantry_id, phone_id);

  nlohmann::json signatures = nlohmann::json::array();
  // The lengths 0, 6 and 1024 cover the empty message and one spanning many hash blocks.
  for (const std::string& message : {std::string(), std::string("sample"), std::string(1024, 'x')}) {
    signatures.push_back(
        {{"message", b64(bytes_of(message))}, {"signature", b64(sign_with_identity(desktop.private_key, message))}});
  }
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  // In this raw string \r\n stays as backslash escapes, so the text is valid JSON.
  const std::string plaintext = R"({"sdp":"v=0\r\n","sid":"s-9","t":"answer","ts":1767225600000})";
  const nlohmann::json input = {
      {"desktopPublicKey", desktop.public_key},
      {"vantryId", desktop.vantry_id},
      {"signatures", signatures},
      {"secret", b64(secret)},
      {"phoneId", phone_id},
      {"phoneName", phone_name},
      {"k", b64(k)},
      {"mac", b64(hmac_sha256(secret, bytes_of(pair_text(desktop.vantry_id, phone_id, phone_name))))},
      {"proof", b64(hmac_sha256(k, bytes_of(pair_ok_text(desktop.vantry_id, phone_id))))},
      {"envelope", seal_signal(k, desktop.private_key, desktop.vantry_id, phone_id, plaintext, iv)},
      {"plaintext", plaintext},
  };
  peer_test::TempDir tmp;
  peer_test::write_file(tmp / "input.json", input.dump());

  const auto run = base::run_captured(
      "node", {PEER_TESTS_DIR "/webcrypto_crosscheck.mjs", (tmp / "input.json").string()});
  // A run that couldn't be made is told apart from a script that ran and failed, whose stderr is
  // shown.
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_TRUE(run->status.success()) << run->err;
  const auto phone = nlohmann::json::parse(run->out);

  // What the phone made, taken as the desktop takes it.
  const std::string device_id = phone["deviceId"];
  // This yields the public key that open_signal needs below, so a rejected key ends the test here.
  const auto phone_key = check_device_key(device_id, phone["phonePublicKey"].get<std::string>());
  ASSERT_TRUE(phone_key) << phone_key.error().display();
  const auto mac = decode_base64url(phone["mac"].get<std::string>());
  ASSERT_TRUE(mac);
  EXPECT_TRUE(verify_pair_mac(secret, desktop.vantry_id, device_id, phone["phoneName"].get<std::string>(), *mac));
  // Derived anew because k above is bound to phone_id, while these values belong to the device id
  // the script returned.
  const auto phone_k = derive_phone_key(secret, desktop.vantry_id, device_id);
  EXPECT_EQ(b64(phone_k), phone["k"].get<std::string>());
  // The sender's id comes before the receiver's, so the two are swapped compared with the
  // desktop's seal_signal call above.
  const auto opened =
      open_signal(phone_k, *phone_key, device_id, desktop.vantry_id, phone["envelope"].get<std::string>());
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, phone["plaintext"].get<std::string>());
}

}  // namespace
}  // namespace peer
