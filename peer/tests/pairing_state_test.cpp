/*
 * Checks the bookkeeping of pairing codes and waiting requests directly on PairingState, with no
 * link or phone. A code enters through start() and a request through admit(); take() or
 * take_to_allow() removes the request, put_back() returns it, and end_code(), expire() and
 * cancel() end what is left. Times are passed in as arguments, so nothing here sleeps and
 * deadlines can be tested to the millisecond.
 */
#include "pairing/pairing_state.h"

#include <gtest/gtest.h>

namespace peer {
namespace {

using namespace std::chrono_literals;

const std::string kVantry(32, 'a');
const std::string kPhone(32, 'b');
const std::array<uint8_t, 16> kSecret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Instant kStart = Instant{} + 1h;

// The text covers the vantry, the phone and the name, so a MAC made for one phone or name doesn't
// fit another. Callers that change the phone must pass it here as well, as admit() does.
std::array<uint8_t, 32> mac_for(const std::array<uint8_t, 16>& secret, const std::string& name,
                                const std::string& phone = kPhone) {
  const std::string text = pair_text(kVantry, phone, name);
  return hmac_sha256(secret, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

PairingState::Admission admit(PairingState& p, Instant at, const std::string& name = "Phone",
                              const std::array<uint8_t, 16>& secret = kSecret, const std::string& phone = kPhone) {
  // The request may wait 120 s from `at`, whatever time the code has left. The 7 is the phone's
  // own request id and comes back as req_id.
  return p.admit(at, 120s, kVantry, phone, "pub", name, mac_for(secret, name, phone), 7);
}

TEST(PairingState, ACodeTakesRequestsUntilItsDeadlineWhateverWrongMacsCame) {
  struct Case {
    const char* what;
    std::chrono::milliseconds after_start;
    bool right_mac;
    PairingState::Verdict verdict;
    bool code_stays;
  };
  // The deadline itself is already too late: 299,999 ms is admitted and 300 s is not.
  const Case cases[] = {
      {"at once", 0ms, true, PairingState::Verdict::Waiting, true},
      {"the last moment", 299'999ms, true, PairingState::Verdict::Waiting, true},
      {"at the deadline", 300s, true, PairingState::Verdict::Expired, true},
      {"wrong mac", 1s, false, PairingState::Verdict::BadCode, true},
  };
  for (const Case& c : cases) {
    PairingState p;
    p.start(kSecret, kStart + 300s);
    auto other = kSecret;
    other[0] ^= 1;
    const auto got = admit(p, kStart + c.after_start, "Phone", c.right_mac ? kSecret : other);
    EXPECT_EQ(got.verdict, c.verdict) << c.what;
    // An admitted request gets an id of 36 characters, the length of a UUID's text; a refused one
    // gets an empty id.
    EXPECT_EQ(got.request_id.size(), c.verdict == PairingState::Verdict::Waiting ? 36u : 0u) << c.what;
    // Whether the code still takes a good request.
    const auto next = admit(p, kStart + 1s, "Phone", kSecret, std::string(32, 'c'));
    // The second request comes from another phone, so the one that may already wait for kPhone
    // can't affect it. It is made at 1 s even after the row at 300 s, which shows that a late
    // request doesn't itself remove the code.
    EXPECT_EQ(next.verdict == PairingState::Verdict::Waiting, c.code_stays) << c.what;
  }
  PairingState never_started;
  EXPECT_EQ(admit(never_started, kStart).verdict, PairingState::Verdict::Expired);
}

TEST(PairingState, AWaitingRequestKeepsTheSecretItCameWithAndGoesBackUnchanged) {
  PairingState p;
  p.start(kSecret, kStart + 300s);
  const auto first = admit(p, kStart, "Phone");
  auto newer = kSecret;
  newer[15] = 99;
  // Replaces the code while the first request waits. That request must still carry the old secret,
  // because its phone knows no other.
  p.start(newer, kStart + 400s);
  auto req = p.take(first.request_id);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->secret, kSecret);
  EXPECT_EQ(req->deadline, kStart + 120s);
  EXPECT_EQ(req->req_id, 7);
  // take() removes the request, so a second answer to the same id finds nothing.
  EXPECT_FALSE(p.take(first.request_id));
  p.put_back(first.request_id, *req);
  EXPECT_EQ(p.take(first.request_id)->deadline, kStart + 120s);
}

// Two Allows at once for requests of one code: the second waits for the
// first to end, which pairs one phone (end_code) or gives up (put_back).
// Another code's Allow and any denial go ahead.
TEST(PairingState, OneAllowAtATimePerCode) {
  PairingState p;
  p.start(kSecret, kStart + 300s);
  const auto first = admit(p, kStart, "Phone");
  const auto second = admit(p, kStart, "Phone", kSecret, std::string(32, 'c'));
  const auto third = admit(p, kStart, "Phone", kSecret, std::string(32, 'e'));
  auto newer = kSecret;
  newer[15] = 99;
  p.start(newer, kStart + 400s);
  // Three requests now wait for the first code and one for the newer code.
  const auto other_code = admit(p, kStart, "Phone", newer, std::string(32, 'd'));

  auto allowing = p.take_to_allow(first.request_id);
  ASSERT_TRUE(allowing);
  auto other = p.take_to_allow(other_code.request_id);
  ASSERT_TRUE(other);
  // The first request is out for an Allow, so the second, of the same code, is held back until
  // that Allow ends.
  EXPECT_FALSE(p.take_to_allow(second.request_id));
  p.put_back(other_code.request_id, *other);
  EXPECT_FALSE(p.take_to_allow(second.request_id)) << "the other code's end changes nothing";
  EXPECT_TRUE(p.take(third.request_id)) << "denied meanwhile";
  p.put_back(first.request_id, *allowing);
  allowing = p.take_to_allow(second.request_id);
  ASSERT_TRUE(allowing);
  EXPECT_FALSE(p.take_to_allow(first.request_id));
  // Spends the first code and hands back the requests still waiting for it. Only the first is
  // left: the second is the one being allowed and the third was taken as denied.
  const auto spent = p.end_code(allowing->secret);
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0].phone_id, kPhone);
  EXPECT_TRUE(p.take_to_allow(other_code.request_id));
}

TEST(PairingState, TheSweepEndsAnIdleCodeButNotOneWithARequestWaiting) {
  PairingState p;
  p.start(kSecret, kStart + 300s);
  const auto waiting = admit(p, kStart + 250s);
  // The code's time is over, but a request waits: nothing ends yet.
  auto ended = p.expire(kStart + 300s);
  EXPECT_FALSE(ended.any);
  // The waiting request keeps the code from being swept but doesn't extend it, so a new request is
  // still refused.
  EXPECT_EQ(admit(p, kStart + 301s).verdict, PairingState::Verdict::Expired);
  // The request's own time (250 s + 120 s): it goes, and the idle code with it at the next sweep.
  ended = p.expire(kStart + 370s - 1ms);
  EXPECT_FALSE(ended.any);
  ended = p.expire(kStart + 370s);
  EXPECT_TRUE(ended.any);
  ASSERT_EQ(ended.requests.size(), 1u);
  EXPECT_FALSE(p.take(waiting.request_id));
  ended = p.expire(kStart + 370s + 250ms);
  EXPECT_TRUE(ended.any);
  EXPECT_TRUE(ended.requests.empty());
  EXPECT_FALSE(p.expire(kStart + 371s).any);
}

TEST(PairingState, CancelTakesEverythingAndSaysWhetherAnythingWasActive) {
  PairingState p;
  EXPECT_FALSE(p.cancel().any);
  p.start(kSecret, kStart + 300s);
  (void)admit(p, kStart, "One");
  (void)admit(p, kStart, "Two", kSecret, std::string(32, 'c'));
  const auto ended = p.cancel();
  EXPECT_TRUE(ended.any);
  EXPECT_EQ(ended.requests.size(), 2u);
  EXPECT_FALSE(p.cancel().any);
  EXPECT_EQ(admit(p, kStart + 1s).verdict, PairingState::Verdict::Expired);
}

}  // namespace
}  // namespace peer
