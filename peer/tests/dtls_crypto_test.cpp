/*
 * Tests the peer's crypto set for the WebRTC stack from three sides: the DTLS certificate it
 * makes, the DTLS instances it builds, and the SRTP ciphers it offers. Certificates are written to
 * disk or parsed with OpenSSL, so a second reader judges the bytes. The DTLS tests join two
 * instances in memory: outputs are polled into a Side, and its datagrams are handed to the other
 * one until both report connected. Cipher tests compare results with fixed vectors and fill output
 * buffers with 0xEE to show which bytes were written. The tests share one reference to the set,
 * and one of them installs it as the process default.
 */
#include "rtc/dtls_crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include <openssl/x509.h>

#include "support/parsed_certificate.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using peer_test::TempDir;
using webrtc::Bytes;
using webrtc::ByteView;

// Reads two digits per byte, so "2b7e" gives 0x2b, 0x7e. An odd last digit is dropped, and a pair
// that does not start as a hex number makes stoi throw.
Bytes unhex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}
// Gives lowercase digits with a leading zero per byte, the form the expected strings below are
// written in. Comparing text rather than bytes makes a failed check readable.
std::string hex(ByteView bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}
// The result borrows the characters, so the text must outlive the view.
ByteView text_bytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  // Error output is merged into the same text, so a failed check can print what the command
  // complained about.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose gives the wait status, not the bare exit code: on Linux an exit code of 1 arrives as
  // 256. Callers therefore compare with 0 and nothing else.
  return {out, pclose(pipe)};
}

// Bound by reference, since the tests of the set compare the addresses of its members with those
// in the stack.
const webrtc::CryptoProviderSet& set = peer::crypto_provider_set();

// --- Certificate ---------------------------------------------------------

TEST(DtlsCertificate, AnIndependentReaderSeesVersionOneNamesInOrderAndAValidSignature) {
  TempDir dir;
  // Taken once and handed in, so the start of validity can be compared with a known time further
  // down instead of a range.
  const auto before = std::chrono::system_clock::now();
  auto cert = peer::make_dtls_certificate(before);
  ASSERT_TRUE(cert) << cert.error().display();
  EXPECT_TRUE(cert->fingerprint.empty());
  // Certificate and key go to files as raw DER because the openssl command reads them from there.
  // The directory object must stay alive until the last command has run.
  peer_test::write_file(dir / "c.der", cert->der);
  peer_test::write_file(dir / "k.der", cert->private_key);
  const std::string c = (dir / "c.der").string(), k = (dir / "k.der").string(), pem = (dir / "c.pem").string();

  auto [text, status] = run("openssl x509 -inform DER -in " + c + " -noout -text");
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  EXPECT_EQ(text.find("X509v3"), std::string::npos) << text;
  // The match runs to the line end, so the name must hold CN first, O second and nothing after
  // them.
  EXPECT_NE(text.find("Issuer: CN = DTLS Peer, O = DTLS\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = DTLS Peer, O = DTLS\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;

  // The body holds no [0] version, no unique ids and no [3] extensions; the
  // signature algorithm has no parameters, inside and around the body.
  auto [tree, tree_status] = run("openssl asn1parse -inform DER -in " + c);
  ASSERT_EQ(tree_status, 0) << tree;
  // asn1parse prints context-specific tags as "cont [", so one search covers the version, the
  // unique ids and the extensions.
  EXPECT_EQ(tree.find("cont ["), std::string::npos) << tree;
  const size_t cn = tree.find(":commonName"), o = tree.find(":organizationName");
  EXPECT_LT(cn, o) << tree;
  size_t algorithms = 0;
  // The search resumes one character past the last hit, which keeps it from finding the same entry
  // again. One hit is expected inside the signed body and one beside the signature.
  for (size_t at = tree.find(":ecdsa-with-SHA256"); at != std::string::npos; at = tree.find(":ecdsa-with-SHA256", at + 1))
    ++algorithms;
  EXPECT_EQ(algorithms, 2u) << tree;
  EXPECT_EQ(tree.find("NULL"), std::string::npos) << tree;

  // Self-signed: the certificate verifies under its own key.
  ASSERT_EQ(run("openssl x509 -inform DER -in " + c + " -out " + pem).second, 0);
  // The same PEM file serves as the trusted certificate and as the one to check, as there is no
  // other issuer.
  auto [verified, verify_status] = run("openssl verify -CAfile " + pem + " " + pem);
  EXPECT_EQ(verify_status, 0) << verified;
  EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;

  // The key is PKCS #8 around an id-ecPublicKey P-256 key, and it is the
  // certificate's own.
  auto [key_tree, key_status] = run("openssl asn1parse -inform DER -in " + k);
  ASSERT_EQ(key_status, 0) << key_tree;
  EXPECT_NE(key_tree.find(":id-ecPublicKey"), std::string::npos) << key_tree;
  EXPECT_NE(key_tree.find(":prime256v1"), std::string::npos) << key_tree;
  // Both commands print the public key in the same PEM form, so equal text means equal keys. If
  // the second command failed, its error text would differ and the comparison would fail too.
  auto key_public = run("openssl pkey -inform DER -in " + k + " -pubout");
  auto cert_public = run("openssl x509 -inform DER -in " + c + " -noout -pubkey");
  ASSERT_EQ(key_public.second, 0) << key_public.first;
  EXPECT_EQ(key_public.first, cert_public.first);

  // Valid from the time handed in, for exactly 365 days.
  const auto parsed = base_test::parse_certificate(cert->der);
  ASSERT_NE(parsed.get(), nullptr);
  // The certificate's time is in UTC, hence timegm rather than mktime, which would apply the
  // machine's time zone. It holds whole seconds, so the clock value is compared as a time_t.
  struct tm start {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(parsed.get()), &start), 1);
  EXPECT_EQ(timegm(&start), std::chrono::system_clock::to_time_t(before));
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(parsed.get()), X509_get0_notAfter(parsed.get())), 1);
  // The difference comes back split into days and seconds, so both parts are joined: 365 * 86400 +
  // 0 = 31536000.
  EXPECT_EQ(days * 86400 + seconds, 31536000);
}

// Makes 40 certificates and collects keys, serials and whole certificates in sets. A set drops
// duplicates, so a size of 40 at the end means that nothing repeated.
TEST(DtlsCertificate, EveryCertificateHasItsOwnKeyAndAnOddPositiveSerial) {
  std::set<std::string> keys, serials, ders;
  for (int i = 0; i < 40; ++i) {
    auto cert = set.dtls.make_certificate(std::chrono::system_clock::now());
    ASSERT_TRUE(cert);
    const auto parsed = base_test::parse_certificate(cert->der);
    ASSERT_NE(parsed.get(), nullptr);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(parsed.get());
    ASSERT_EQ(serial->length, 16);
    // OpenSSL keeps the sign in the type: a negative serial would be V_ASN1_NEG_INTEGER, with its
    // magnitude in the data.
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
    // data[0] is the most significant byte, so the low bit checked here belongs to the first byte
    // of the serial, not to the last. The range 1 to 127 keeps the DER integer at exactly 16
    // bytes: a leading zero would be dropped, and a set top bit would need an extra byte in front.
    EXPECT_EQ(serial->data[0] & 1, 1);
    EXPECT_GE(serial->data[0], 1);
    EXPECT_LE(serial->data[0], 127);
    keys.insert(hex(cert->private_key));
    // The text is a copy, so the sets hold nothing that points into the parsed certificate, which
    // is freed at the end of the round.
    serials.insert(hex(ByteView(serial->data, static_cast<size_t>(serial->length))));
    ders.insert(hex(cert->der));
  }
  EXPECT_EQ(keys.size(), 40u);
  EXPECT_EQ(serials.size(), 40u);
  EXPECT_EQ(ders.size(), 40u);
}

// X.509 writes dates through 2049 as UTCTime, with a two-digit year, and later ones as
// GeneralizedTime. The two ends of the validity are encoded separately, so one certificate can
// carry both types.
TEST(DtlsCertificate, ValidityTimesSwitchFromUtcTimeToGeneralizedTimeIn2050) {
  struct Case {
    int64_t start;  // seconds since 1970
    int before_type, after_type;
  };
  // The year 2050 starts at 2524608000. The first case ends at 2506291200 + 31536000 = 2537827200,
  // past that point; the second ends at 2506118400, before it. The third starts exactly on the
  // boundary, which already counts as the later form.
  const Case cases[] = {
      {2506291200, V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME},          // 2049-06-01: ends in 2050
      {2474582400, V_ASN1_UTCTIME, V_ASN1_UTCTIME},                  // 2048-06-01: ends in 2049
      {2524608000, V_ASN1_GENERALIZEDTIME, V_ASN1_GENERALIZEDTIME},  // 2050-01-01
  };
  for (const Case& c : cases) {
    auto cert = peer::make_dtls_certificate(std::chrono::system_clock::from_time_t(c.start));
    ASSERT_TRUE(cert);
    const auto parsed = base_test::parse_certificate(cert->der);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(parsed.get())), c.before_type) << c.start;
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(parsed.get())), c.after_type) << c.start;
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(parsed.get()), X509_get0_notAfter(parsed.get())), 1);
    // The length stays 365 days whichever encoding either end uses.
    EXPECT_EQ(days * 86400 + seconds, 31536000);
  }
}

// --- DTLS ----------------------------------------------------------------

TEST(DtlsConfig, EveryInstanceGetsTheTableAndAPassedMtuReplaces1150) {
  // No MTU is passed here, so the default of 1150 must show. The other values are pinned as well,
  // so a change to the table has to be made here too.
  const webrtc::DtlsEndpointConfig config = peer::dtls_config(std::nullopt);
  EXPECT_EQ(config.mtu, 1150u);
  EXPECT_EQ(config.receive_queue, 30u);
  EXPECT_EQ(config.transmit_queue, 10u);
  EXPECT_TRUE(config.request_peer_certificate);
  EXPECT_FALSE(config.cookie_exchange);
  EXPECT_EQ(config.first_retransmission, 1s);
  EXPECT_EQ(config.max_retransmissions, 4);
  EXPECT_EQ(config.handshake_timeout, 40s);
  EXPECT_EQ(config.aead_limit, 8388608u);
  // Comparing vectors makes the order part of the check, not just the membership.
  EXPECT_EQ(config.srtp_profiles, (std::vector<uint16_t>{0x0008, 0x0007, 0x0001}));
  EXPECT_TRUE(webrtc::check_dtls_config(config));
  EXPECT_EQ(peer::dtls_config(600).mtu, 600u);
}

// One end of an in-memory DTLS connection, together with what its instance has reported so far.
// The optionals stay empty until the matching output is polled, and sent holds datagrams not yet
// passed to the other end.
struct Side {
  webrtc::Certificate certificate;
  std::unique_ptr<webrtc::DtlsInstance> dtls;
  std::vector<Bytes> sent;
  std::optional<Bytes> peer_certificate;
  std::optional<webrtc::DtlsSrtpKeyingMaterial> srtp;
  bool connected = false;
};

// Builds an end with a fresh certificate and keeps that certificate, so a test can compare it with
// what the other end received. If the instance is refused, the failure is recorded and dtls stays
// null.
Side side(const webrtc::DtlsProvider& provider, std::optional<size_t> mtu = {}) {
  Side s;
  s.certificate = *provider.make_certificate(std::chrono::system_clock::now());
  auto made = provider.new_instance(s.certificate, webrtc::Instant{}, webrtc::DtlsVersion::V1_2, mtu);
  EXPECT_TRUE(made) << made.error().display();
  if (made) s.dtls = std::move(*made);
  return s;
}

// Polls until the instance has nothing more to say and sorts the outputs into the Side. An output
// holds one alternative at a time, so at most one branch acts, and kinds not named here are
// dropped.
void drain(Side& s) {
  while (auto out = s.dtls->poll_output()) {
    if (auto* t = std::get_if<webrtc::DtlsTransmit>(&*out)) s.sent.push_back(t->datagram);
    if (auto* c = std::get_if<webrtc::DtlsPeerCertificate>(&*out)) s.peer_certificate = c->der;
    if (auto* k = std::get_if<webrtc::DtlsSrtpKeyingMaterial>(&*out)) s.srtp = *k;
    if (std::holds_alternative<webrtc::DtlsConnected>(*out)) s.connected = true;
  }
}

// Passes datagrams back and forth until both ends are connected or 20 rounds are over. An ASSERT
// in here leaves this helper but not the calling test, so the caller must check the connected
// flags itself. Every call gets the same Instant{}, so no time passes for the instances.
void handshake(Side& client, Side& server) {
  ASSERT_TRUE(server.dtls->set_active(false, webrtc::Instant{}));
  ASSERT_TRUE(client.dtls->set_active(true, webrtc::Instant{}));
  for (int round = 0; round < 20 && !(client.connected && server.connected); ++round) {
    drain(client);
    drain(server);
    // The exchange empties sent and loops over the old batch, so each datagram is delivered once
    // and the next drain starts with an empty list.
    for (const Bytes& d : std::exchange(client.sent, {})) ASSERT_TRUE(server.dtls->handle_packet(d, webrtc::Instant{}));
    for (const Bytes& d : std::exchange(server.sent, {})) ASSERT_TRUE(client.dtls->handle_packet(d, webrtc::Instant{}));
  }
  // Handling the last batch may have produced further outputs after the drains of that round, so
  // both ends are polled once more.
  drain(client);
  drain(server);
}

TEST(CryptoDtls, TwoInstancesAgreeOnAeadAes256GcmAndHandOverEachCertificate) {
  Side client = side(set.dtls), server = side(set.dtls);
  EXPECT_FALSE(client.dtls->debug_text().empty());
  EXPECT_FALSE(client.dtls->connected_pending() || client.dtls->connected_idle());
  handshake(client, server);
  ASSERT_TRUE(client.connected && server.connected);
  EXPECT_TRUE(client.dtls->is_active());
  EXPECT_FALSE(server.dtls->is_active());
  // 0xFEFD is how DTLS 1.2 is written on the wire.
  EXPECT_EQ(client.dtls->protocol_version(), 0xFEFD);
  // An optional without a value is unequal to any certificate, so this also fails if none was
  // reported.
  EXPECT_EQ(client.peer_certificate, server.certificate.der);
  EXPECT_EQ(server.peer_certificate, client.certificate.der);
  ASSERT_TRUE(client.srtp && server.srtp);
  EXPECT_EQ(client.srtp->profile, webrtc::srtp_aead_aes_256_gcm);
  EXPECT_EQ(client.srtp->material, server.srtp->material);
  EXPECT_TRUE(client.dtls->connected_idle());
  // Nothing drains the client after this send, so its data is still waiting to be polled. That is
  // what moves it from idle to pending.
  ASSERT_TRUE(client.dtls->send_application_data(Bytes{1, 2, 3}));
  EXPECT_TRUE(client.dtls->connected_pending());
  EXPECT_FALSE(client.dtls->connected_idle());
}

TEST(CryptoDtls, RefusesWhatItCannotMakeWithATextAndAnswersFalse) {
  auto cert = set.dtls.make_certificate(std::chrono::system_clock::now());
  ASSERT_TRUE(cert);
  auto tiny = set.dtls.new_instance(*cert, webrtc::Instant{}, webrtc::DtlsVersion::V1_2, 100);
  ASSERT_FALSE(tiny);
  // rfind with position 0 is a prefix test: the wording after the colon is left open.
  EXPECT_EQ(tiny.error().text().rfind("creating the DTLS configuration failed: ", 0), 0u) << tiny.error().text();
  for (auto version : {webrtc::DtlsVersion::V1_3, webrtc::DtlsVersion::Negotiate})
    EXPECT_FALSE(set.dtls.new_instance(*cert, webrtc::Instant{}, version, {}));
  webrtc::Certificate broken = *cert;
  // The length is kept and the rest of the certificate is untouched, so the key's contents are the
  // only reason for the refusal.
  broken.private_key.assign(broken.private_key.size(), 0);
  EXPECT_FALSE(set.dtls.new_instance(broken, webrtc::Instant{}, webrtc::DtlsVersion::V1_2, {}));
  EXPECT_FALSE(set.dtls.is_test());
}

// Runs its own exchange instead of calling handshake(), which empties the sent lists before their
// sizes could be read. Results of handle_packet are ignored; a failed exchange shows up in the
// connected check after the loop.
TEST(CryptoDtls, DatagramsStayWithinAPassedMtu) {
  Side client = side(set.dtls, 600), server = side(set.dtls, 600);
  ASSERT_TRUE(server.dtls->set_active(false, webrtc::Instant{}));
  ASSERT_TRUE(client.dtls->set_active(true, webrtc::Instant{}));
  size_t largest = 0;
  for (int round = 0; round < 20 && !(client.connected && server.connected); ++round) {
    drain(client);
    drain(server);
    for (const Bytes& d : client.sent) largest = std::max(largest, d.size());
    for (const Bytes& d : server.sent) largest = std::max(largest, d.size());
    for (const Bytes& d : std::exchange(client.sent, {})) (void)server.dtls->handle_packet(d, webrtc::Instant{});
    for (const Bytes& d : std::exchange(server.sent, {})) (void)client.dtls->handle_packet(d, webrtc::Instant{});
  }
  EXPECT_TRUE(client.connected && server.connected);
  EXPECT_LE(largest, 600u);
}

// --- The set -------------------------------------------------------------

TEST(CryptoProviderSet, HoldsTheFiveMembersInOrderAndBecomesTheStacksDefault) {
  EXPECT_EQ(set.srtp.debug_text(), "CryptoSrtpProvider");
  const webrtc::CryptoProviderSet& stack = webrtc::builtin_crypto_provider();
  // The addresses are compared, so the hash members must be the stack's own objects and not equal
  // copies.
  EXPECT_EQ(&set.hmac_sha1, &stack.hmac_sha1);
  EXPECT_EQ(&set.sha1, &stack.sha1);
  EXPECT_EQ(&set.sha256, &stack.sha256);
  EXPECT_EQ(set.dtls.debug_text(), "CryptoDtlsProvider");
  peer::install_crypto_provider();
  // A second install must be harmless, since callers need not know whether the set is already in
  // place.
  peer::install_crypto_provider();
  // The dtls member tells which set is the default; the hash members are the same objects in both
  // sets.
  EXPECT_EQ(&webrtc::default_crypto_provider().dtls, &set.dtls);
  // Once a default is installed, an attempt to put another in its place is answered with false.
  EXPECT_FALSE(webrtc::install_default_crypto_provider(webrtc::builtin_crypto_provider()));
  EXPECT_EQ(&webrtc::default_crypto_provider().hmac_sha1, &set.hmac_sha1);
}

// --- SRTP ciphers --------------------------------------------------------

const Bytes b2_key = unhex("2b7e151628aed2a6abf7158809cf4f3c");

// Takes at most 32 digits, because the copy runs for as many bytes as the text gives. Shorter text
// leaves zeros at the end.
std::array<uint8_t, 16> block16(std::string_view text) {
  std::array<uint8_t, 16> out{};
  Bytes bytes = unhex(text);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(SrtpCounterMode, KeyStreamOfRfc3711B2AndItsCarry) {
  auto cipher = set.srtp.aes128_cm_sha1_80().make_cipher(block16(hex(b2_key)));
  EXPECT_EQ(cipher->debug_text(), "Aes128CmSha1_80Cipher");
  struct Case {
    std::string iv;
    std::string keystream;  // two blocks
  };
  // Each expected string covers two counter blocks. In the first case the counter goes from 0000
  // to 0001; in the second it goes from feff to ff00, so the last byte must carry into the one
  // before it.
  const Case cases[] = {
      {"f0f1f2f3f4f5f6f7f8f9fafbfcfd0000", "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab"},
      {"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "ec8cdf7398607cb0f2d21675ea9ea1e4362b7c3c6773516318a077d7fc5073ae"},
  };
  for (const Case& c : cases) {
    // Counter mode XORs the key stream with the input, so encrypting zeros returns the key stream
    // itself.
    Bytes zeros(32, 0), out(32, 0xEE);
    ASSERT_TRUE(cipher->encrypt(block16(c.iv), zeros, out));
    EXPECT_EQ(hex(out), c.keystream) << c.iv;
  }
  // 17 bytes use two blocks; 0x..00FF carries into 0x..0100, whose block the
  // block operation gives independently.
  const auto iv = block16("f0f1f2f3f4f5f6f7f8f9fafbfcfd00ff");
  Bytes seventeen(17, 0), out(20, 0xEE);
  ASSERT_TRUE(cipher->encrypt(iv, seventeen, out));
  // The block operation wants room for 32 bytes, though the check uses only the first byte of the
  // first block.
  Bytes second(32);
  ASSERT_TRUE(set.srtp.aes128_block(b2_key, block16("f0f1f2f3f4f5f6f7f8f9fafbfcfd0100"), second));
  EXPECT_EQ(out[16], second[0]);
  EXPECT_EQ(Bytes(out.begin() + 17, out.end()), Bytes(3, 0xEE));  // past the input: untouched
}

TEST(SrtpCounterMode, DecryptUndoesEncryptAndEmptyInputGivesNothing) {
  auto cipher = set.srtp.aes128_cm_sha1_80().make_cipher(block16(hex(b2_key)));
  const auto iv = block16("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000");
  // Covers nothing, less than a block, one full block, one byte into a second block, and 62 blocks
  // plus 8 bytes.
  for (size_t length : {0u, 1u, 16u, 17u, 1000u}) {
    Bytes plain(length);
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    Bytes sealed(length), opened(length);
    ASSERT_TRUE(cipher->encrypt(iv, plain, sealed));
    ASSERT_TRUE(cipher->decrypt(iv, sealed, opened));
    EXPECT_EQ(opened, plain) << length;
    // With length 0 both buffers are empty and therefore equal, so the difference is checked for
    // real input only.
    if (length) {
      EXPECT_NE(sealed, plain) << length;
    }
  }
  Bytes small(3);
  // Four bytes of input do not fit into three of output, which must be refused.
  EXPECT_FALSE(cipher->encrypt(iv, Bytes(4), small));
}

TEST(SrtpKeyDerivation, Rfc3711B3ThroughTheBlockOperationAndCounterMode) {
  // The label changes one byte of the salt. Byte 7 is eb, so label 0 leaves eb, label 1 gives ea
  // and label 2 gives e9, as in the three IVs below.
  const Bytes master = unhex("e1f97a0d3e018be0d64fa32c06de4139");
  // IV = (master salt XOR label at byte 7) * 2^16, for index 0 and kdr 0.
  Bytes out(32);
  ASSERT_TRUE(set.srtp.aes128_block(master, unhex("0ec675ad498afeebb6960b3aabe60000"), out));
  EXPECT_EQ(hex(ByteView(out).first(16)), "c61e7a93744f39ee10734afe3ff7a087");  // cipher key
  ASSERT_TRUE(set.srtp.aes128_block(master, unhex("0ec675ad498afee9b6960b3aabe60000"), out));
  // The salt is 14 bytes long, so the last two bytes of the block are left out.
  EXPECT_EQ(hex(ByteView(out).first(14)), "30cbbc08863d8c85d49db34a9ae1");  // cipher salt
  auto cipher = set.srtp.aes128_cm_sha1_80().make_cipher(block16(hex(master)));
  Bytes auth(32);
  // The 32 bytes checked here span two counter blocks, so this key comes from counter mode rather
  // than from a single block operation.
  ASSERT_TRUE(cipher->encrypt(block16("0ec675ad498afeeab6960b3aabe60000"), Bytes(32, 0), auth));
  EXPECT_EQ(hex(auth), "cebe321f6ff7716b6fd4ab49af256a156d38baa48f0a0acf3c34e2359e6cdbce");  // auth key
}

// The second half of the output depends on the key and not on the input: two different inputs
// under one key give the same 16 bytes, and another key gives others.
TEST(SrtpBlockOperation, SecondHalfIsThePaddingBlockAndBadLengthsWriteNothing) {
  Bytes first(32), second(32);
  ASSERT_TRUE(set.srtp.aes128_block(b2_key, unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"), first));
  ASSERT_TRUE(set.srtp.aes128_block(b2_key, Bytes(16, 0x42), second));
  EXPECT_EQ(hex(ByteView(first).first(16)), "e03ead0935c95e80e166b16dd92b4eb4");
  EXPECT_EQ(hex(ByteView(first).subspan(16)), "a254be88e037ddd9d79fb6411c3f9df8");
  EXPECT_EQ(hex(ByteView(second).subspan(16)), "a254be88e037ddd9d79fb6411c3f9df8");
  Bytes wide(32);
  ASSERT_TRUE(set.srtp.aes256_block(Bytes(32, 1), Bytes(16, 0), wide));
  EXPECT_NE(hex(ByteView(wide).subspan(16)), "a254be88e037ddd9d79fb6411c3f9df8");

  struct Case {
    bool wide;
    size_t key, input, output;
  };
  // The first three rows have a wrong key length for the chosen operation, the next two an input
  // that is not 16 bytes, and the last an output one byte short.
  const Case bad[] = {{false, 32, 16, 32}, {false, 15, 16, 32}, {true, 16, 16, 32},
                      {false, 16, 15, 32}, {false, 16, 17, 32}, {true, 32, 16, 31}};
  for (const Case& c : bad) {
    Bytes out(c.output, 0xEE);
    auto s = c.wide ? set.srtp.aes256_block(Bytes(c.key, 1), Bytes(c.input, 2), out)
                    : set.srtp.aes128_block(Bytes(c.key, 1), Bytes(c.input, 2), out);
    EXPECT_FALSE(s) << c.key << " " << c.input << " " << c.output;
    EXPECT_EQ(out, Bytes(c.output, 0xEE));
    // Only the rows with a wrong key length must name it in the error; for the others a refusal is
    // enough.
    if (c.key != (c.wide ? 32u : 16u)) {
      EXPECT_NE(s.error().text().find("valid AES key length"), std::string::npos);
    }
  }
}

// RFC 7714 16.1.1 and 16.2.1: "Gallia est omnis divisa in partes tres" behind
// its 12-byte RTP header.
struct GcmVector {
  // wide selects the 256-bit key. sealed is the ciphertext with its tag behind it: 38 + 16 = 54
  // bytes.
  bool wide;
  std::string sealed;
};
const GcmVector gcm_vectors[] = {
    {false, "f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833"
            "899d7f27beb16a9152cf765ee4390cce"},
    {true, "32b1de78a822fe12ef9f78fa332e33aab18012389a58e2f3b50b2a0276ffae0f1ba63799b87b"
           "7aa3db36dfffd6b0f9bb7878d7a76c13"},
};
const Bytes gcm_header = unhex("8040f17b8041f8d35501a0b2");
const std::string gallia = "Gallia est omnis divisa in partes tres";

// The key is the bytes 00, 01, 02 and so on: all 32 for the wide cipher, the first 16 for the
// other.
std::unique_ptr<webrtc::SrtpAeadCipher> gcm_cipher(bool wide) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  if (wide) return set.srtp.aead_aes_256_gcm().make_cipher(key);
  return set.srtp.aead_aes_128_gcm().make_cipher(std::span<const uint8_t, 16>(key.data(), 16));
}
std::array<uint8_t, 12> gcm_iv() {
  std::array<uint8_t, 12> iv{};
  Bytes bytes = unhex("51753c6580c2726f20718414");
  std::copy(bytes.begin(), bytes.end(), iv.begin());
  return iv;
}

TEST(SrtpAesGcm, SealsAndOpensTheRfc7714Vectors) {
  for (const GcmVector& v : gcm_vectors) {
    auto cipher = gcm_cipher(v.wide);
    EXPECT_EQ(cipher->debug_text(), v.wide ? "AeadAes256GcmCipher" : "AeadAes128GcmCipher");
    // 38 + 16 bytes are needed and 4 are added, so a write past the tag would change the 0xEE at
    // the end.
    Bytes sealed(gallia.size() + 16 + 4, 0xEE);
    ASSERT_TRUE(cipher->encrypt(gcm_iv(), gcm_header, text_bytes(gallia), sealed));
    EXPECT_EQ(hex(ByteView(sealed).first(gallia.size() + 16)), v.sealed);
    EXPECT_EQ(Bytes(sealed.end() - 4, sealed.end()), Bytes(4, 0xEE));

    const Bytes input = unhex(v.sealed);
    const ByteView one[] = {gcm_header};
    // Decrypt takes the associated data in pieces. Cutting the header into 5 and 7 bytes must
    // authenticate just like the whole.
    const ByteView split[] = {ByteView(gcm_header).first(5), ByteView(gcm_header).subspan(5)};
    for (std::span<const ByteView> aad : {std::span<const ByteView>(one), std::span<const ByteView>(split)}) {
      Bytes opened(input.size(), 0);
      auto length = cipher->decrypt(gcm_iv(), aad, input, opened);
      ASSERT_TRUE(length) << length.error().display();
      // The output buffer has the size of the sealed input, 54 bytes, so the returned length is
      // what tells where the 38 bytes of plaintext end.
      EXPECT_EQ(*length, gallia.size());
      EXPECT_EQ(std::string(opened.begin(), opened.begin() + *length), gallia);
    }
  }
}

TEST(SrtpAesGcm, AnyChangedByteIsRefusedAndWritesNothing) {
  for (const GcmVector& v : gcm_vectors) {
    auto cipher = gcm_cipher(v.wide);
    const Bytes input = unhex(v.sealed);
    // One byte of the associated data, the ciphertext or the tag.
    for (size_t at : {size_t{0}, size_t{11}, size_t{12}, size_t{12 + 37}, size_t{12 + 38}, size_t{12 + 53}}) {
      Bytes aad = gcm_header, body = input;
      if (at < 12) {
        aad[at] ^= 1;
      } else {
        body[at - 12] ^= 1;
      }
      const ByteView pieces[] = {aad};
      Bytes out(body.size(), 0xEE);
      auto opened = cipher->decrypt(gcm_iv(), pieces, body, out);
      ASSERT_FALSE(opened) << at;
      EXPECT_EQ(opened.error().text(), "AES-GCM decrypt failed: Error");
      // The buffer must be untouched after a refusal, so a caller never sees plaintext whose tag
      // did not match.
      EXPECT_EQ(out, Bytes(body.size(), 0xEE)) << at;
    }
  }
}

TEST(SrtpAesGcm, RefusesShortAssociatedDataShortInputAndShortOutput) {
  auto cipher = gcm_cipher(false);
  Bytes out(100);
  auto short_aad = cipher->encrypt(gcm_iv(), Bytes(11), Bytes(5), out);
  ASSERT_FALSE(short_aad);
  EXPECT_EQ(short_aad.error().text(), "Associated data length MUST be at least 12 octets");
  // Twelve bytes, the size of an RTP header without extras, is the smallest length accepted, so
  // the limit itself is tested from both sides.
  EXPECT_TRUE(cipher->encrypt(gcm_iv(), Bytes(12), Bytes(5), out));
  // Five bytes of plaintext need 5 + 16 = 21 bytes of output; this is one short.
  Bytes tight(5 + 15);
  EXPECT_FALSE(cipher->encrypt(gcm_iv(), Bytes(12), Bytes(5), tight));
  const ByteView aad[] = {gcm_header};
  // Fifteen bytes cannot even hold the 16-byte tag.
  EXPECT_FALSE(cipher->decrypt(gcm_iv(), aad, Bytes(15), out));
  // Room for 37 bytes where the plaintext has 38.
  Bytes small(gallia.size() - 1);
  EXPECT_FALSE(cipher->decrypt(gcm_iv(), aad, unhex(gcm_vectors[0].sealed), small));
  // An empty plaintext seals to its tag alone and opens to nothing.
  Bytes tag(16);
  ASSERT_TRUE(cipher->encrypt(gcm_iv(), gcm_header, {}, tag));
  auto empty = cipher->decrypt(gcm_iv(), aad, tag, out);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

}  // namespace
