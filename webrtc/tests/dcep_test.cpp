/*
 * Checks the data channel establishment messages against fixed bytes. decode_open turns a message
 * into an Open, encode_open must give back the same bytes, and to_event turns an Open plus a
 * stream id into the ChannelOpened event. The malformed cases are made by altering one known good
 * message.
 */
#include <gtest/gtest.h>

#include "dcep.h"

namespace webrtc::dcep {
namespace {

// An ordered, reliable "ctl" channel with protocol "v1", priority 256.
const Bytes ctl_open{0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
                     0x00, 0x02, 'c',  't',  'l',  'v',  '1'};

TEST(Dcep, DecodesAKnownOpen) {
  auto open = decode_open(ctl_open);
  ASSERT_TRUE(open) << open.error().display();
  EXPECT_EQ(open->type, ChannelType::Reliable);
  EXPECT_EQ(open->priority, 256);
  EXPECT_EQ(open->reliability, 0u);
  EXPECT_EQ(open->label, "ctl");
  EXPECT_EQ(open->protocol, "v1");
  EXPECT_EQ(encode_open(*open), ctl_open);
  EXPECT_EQ(encode_ack(), Bytes{0x02});
}

TEST(Dcep, ChannelTypesGiveOrderAndReliability) {
  struct Case {
    uint8_t type;
    bool ordered;
    std::optional<uint32_t> retransmits, lifetime;
  };
  for (const Case& c : {Case{0x00, true, {}, {}}, Case{0x80, false, {}, {}}, Case{0x01, true, 7, {}},
                        Case{0x81, false, 7, {}}, Case{0x02, true, {}, 7}, Case{0x82, false, {}, 7}}) {
    // The bare 12-byte header with reliability 7; both length fields are 0, so an empty label and
    // protocol are accepted.
    Bytes message{0x03, c.type, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0};
    auto open = decode_open(message);
    ASSERT_TRUE(open) << int(c.type);
    ChannelOpened event = to_event(4, *open);
    EXPECT_EQ(event.id, 4);
    // The high bit of the type means unordered. The low bits decide whether 7 counts retransmits
    // (1) or milliseconds (2); for a reliable channel it is ignored.
    EXPECT_EQ(event.ordered, c.ordered) << int(c.type);
    EXPECT_EQ(event.max_retransmits, c.retransmits) << int(c.type);
    EXPECT_EQ(event.max_packet_life_time_ms, c.lifetime) << int(c.type);
  }
}

TEST(Dcep, RefusesMalformedOpens) {
  auto with = [](size_t at, uint8_t value) {
    Bytes b = ctl_open;
    b[at] = value;
    return b;
  };
  Bytes truncated(ctl_open.begin(), ctl_open.end() - 1);
  Bytes trailing = ctl_open;
  trailing.push_back(0);
  Bytes short_header(ctl_open.begin(), ctl_open.begin() + 11);
  // The header is 12 bytes, so 11 are too few. Setting byte 8 claims a label of 0xFF03 bytes and
  // byte 10 a protocol of 0xFF02; one surplus byte is refused as well.
  for (const Bytes& bad : {Bytes{}, short_header, truncated, trailing, with(0, 0x02), with(1, 0x03),
                           with(1, 0x7F), with(8, 0xFF), with(10, 0xFF)}) {
    EXPECT_FALSE(decode_open(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace webrtc::dcep
