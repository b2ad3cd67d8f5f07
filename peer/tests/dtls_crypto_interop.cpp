// The browser interop suite run again with the phone link's crypto set
// installed before any test: the stack's built-in set serves nothing in
// this program. Linked with the suite's own tests, plus what only this set
// shows the browser: DTLS 1.2 with an agreed SRTP profile.

#include <gtest/gtest.h>

#include "rtc/dtls_crypto.h"
#include "interop_rerun.h"
#include "interop_session.h"

using namespace interop;

namespace {

// Remembers the page's peer connection, which page.js keeps to itself.
constexpr const char* kRememberConnection =
    "(() => { const Original = RTCPeerConnection;"
    " window.RTCPeerConnection = function (...args) { window.lastConnection = new Original(...args);"
    " return window.lastConnection; };"
    " window.RTCPeerConnection.prototype = Original.prototype; return true; })()";

constexpr const char* kTransportStats =
    "(async () => { const report = await window.lastConnection.getStats(); const out = [];"
    " report.forEach((s) => { if (s.type === 'transport') out.push({tls: s.tlsVersion || null,"
    " srtp: s.srtpCipher || null, dtls: s.dtlsState || null}); }); return out; })()";

}  // namespace

TEST(InstalledCrypto, ChromiumSeesDtls12AndTheAgreedSrtpProfile) {
  if (!inside_namespace()) return run_in_namespace();
  ASSERT_TRUE(set_up_network()) << "ip could not set up the namespace";
  Session s(false);
  ASSERT_TRUE(s.wait_ready()) << "the driver did not start";
  ASSERT_EQ(s.eval(kRememberConnection), true) << s.last_error();
  json offer_text = s.eval("rtc.offer()");
  ASSERT_TRUE(offer_text.is_string()) << s.last_error();
  auto offer = s.answer(offer_text.get<std::string>());
  ASSERT_TRUE(offer) << offer.error().display();
  ASSERT_TRUE(s.pump_until(
      [&] {
        return s.has_event([](const RtcEvent& e) { return std::holds_alternative<event::Connected>(e); }) &&
               s.page_event("open", "ctl");
      },
      30s))
      << s.failure().value_or("no failure");
  EXPECT_EQ(s.eval("rtc.echo('ctl', 1000, false)"), (json{{"sent", true}, {"same", true}}));

  json stats = s.eval(kTransportStats);
  ASSERT_TRUE(stats.is_array() && !stats.empty()) << stats.dump() << " " << s.last_error();
  ::testing::Test::RecordProperty("transport_stats", stats.dump());
  EXPECT_EQ(stats[0]["dtls"], "connected") << stats.dump();
  EXPECT_EQ(stats[0]["tls"], "FEFD") << stats.dump();
  EXPECT_EQ(stats[0]["srtp"], "SRTP_AEAD_AES_256_GCM") << stats.dump();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  peer::install_crypto_provider();
  if (&webrtc::default_crypto_provider().dtls != &peer::crypto_provider_set().dtls) {
    fprintf(stderr, "the phone link's crypto set is not the default\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
