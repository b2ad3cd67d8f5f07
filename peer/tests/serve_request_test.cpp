/*
 * Checks how one message from a phone is turned into a request, a refusal or nothing, and the
 * exact text of the replies. The cases pin down an order of checks: binary messages drop out
 * first, then come the JSON and the form of `t`, then the lookup of whether the phone is still
 * paired, then whether it has said hello, and after that the type, the id and the members. That
 * order decides which code a message with several faults gets. The Phone helper stands for the
 * caller's side and counts the lookups, since a message refused early must not cost one.
 */
#include "serve/serve_request.h"

#include <gtest/gtest.h>

#include <variant>

namespace peer {
namespace {

using Outcome = CtlReading::Outcome;

// The state that the reader is given about a phone. The defaults describe a paired phone that has
// said hello, so a test names just what differs. Designated initializers must follow the order of
// the fields, so moving one breaks the tests that set two.
struct Phone {
  bool said_hello = true;
  bool paired = true;
  int lookups = 0;

  CtlReading read(std::string_view text, bool binary = false) {
    // The pairing state goes in as a callback, not as a value, so that the reader decides whether
    // to ask. The counter shows if it did.
    return read_ctl_message(text, binary, said_hello, [this] {
      ++lookups;
      return paired;
    });
  }
};

// Builds a ping whose JSON is depth levels deep. The outer object is the first level, so nested(3)
// has two arrays: "x":[[]]. Use a depth of at least 2: with 1 nothing follows "x": and the text
// isn't JSON, and with 0 the subtraction wraps round.
std::string nested(size_t depth) {
  return R"({"t":"ping","id":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The refusal when no usable id could be read: id is present as null, not left out.
const std::string kBadNull = R"({"code":"bad_request","id":null,"t":"error"})";

// Joins copies of a piece of several bytes, which the std::string constructor can't do. The opId
// cases need it to tell a limit in bytes from one in characters.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A "correct" with a good decision and this opId, written into JSON as it is.
std::string correct(const std::string& op_id) {
  // Nothing is escaped here, so an opId with a quote or a backslash would break the JSON, and the
  // message would be refused for a reason other than the one under test.
  return R"({"t":"correct","id":6,"opId":")" + op_id + R"(","decision":{"kind":"split","assetKey":"k"}})";
}

TEST(CtlRequests, RefusalsGetTheirCodeAndId) {
  struct Case {
    std::string text;
    bool said_hello;
    std::string reply;
  };
  // Pairs that differ in one point show the order of the checks. Without an id, a ping gets
  // bad_request after hello but not_allowed before it, so hello is checked ahead of the id. A null
  // `t` gets bad_request even before hello, so the form of `t` comes earlier still. The raw NUL
  // case passes its length, 19 + 1 + 10 = 30 bytes, because a plain C string would end at the NUL
  // and leave a good ping.
  const std::vector<Case> cases = {
      // Not one JSON value, or not an object.
      {"nope", true, kBadNull},
      {"", true, kBadNull},
      {R"({"t":"ping","id":1} {})", true, kBadNull},
      {R"([{"t":"ping","id":1}])", true, kBadNull},
      {R"("ping")", true, kBadNull},
      {nested(65), true, kBadNull},
      {nested(100000), true, kBadNull},
      // JSON text holds no raw NUL: none ends the message early.
      {std::string("{\"t\":\"ping\",\"id\":1}\0{\"t\":\"get\"", 30), true, kBadNull},
      {R"({"t":"correct","id":6,"opId":"op","decision":{"kind":"split","assetKey":"k"}})" + std::string(3, '\0'),
       true, kBadNull},
      // The id rule: nothing but an unsigned integer below 2^32 counts.
      {R"({"t":"ping","id":4294967296})", true, kBadNull},
      {R"({"t":"ping","id":-1})", true, kBadNull},
      {R"({"t":"ping","id":-0})", true, kBadNull},
      {R"({"t":"ping","id":7.0})", true, kBadNull},
      {R"({"t":"ping","id":7e0})", true, kBadNull},
      {R"({"t":"ping","id":"7"})", true, kBadNull},
      {R"({"t":"ping","id":null})", true, kBadNull},
      {R"({"t":"ping","id":18446744073709551616})", true, kBadNull},
      {R"({"t":"ping"})", true, kBadNull},
      {R"({"t":"ping","id":1,"id":"x"})", true, kBadNull},
      {R"({"t":"ping"})", false, R"({"code":"not_allowed","id":null,"t":"error"})"},
      // `t`.
      {R"({"t":5,"id":3})", true, R"({"code":"bad_request","id":3,"t":"error"})"},
      {R"({"t":null,"id":3})", false, R"({"code":"bad_request","id":3,"t":"error"})"},
      {R"({"id":3})", true, R"({"code":"bad_request","id":3,"t":"error"})"},
      {R"({"t":"nope","id":3})", true, R"({"code":"unsupported","id":3,"t":"error"})"},
      {R"({"t":"nope","id":3})", false, R"({"code":"not_allowed","id":3,"t":"error"})"},
      {R"({"t":"Ping","id":3})", true, R"({"code":"unsupported","id":3,"t":"error"})"},
      {"{\"t\":\"pi\xFFng\",\"id\":3}", true, R"({"code":"unsupported","id":3,"t":"error"})"},
      {R"({"t":"ping","id":3})", false, R"({"code":"not_allowed","id":3,"t":"error"})"},
      // Hello wants the integer 1.
      {R"({"t":"hello","v":2,"id":5})", false, R"({"code":"unsupported","id":5,"t":"error"})"},
      {R"({"t":"hello","v":"1","id":5})", false, R"({"code":"unsupported","id":5,"t":"error"})"},
      {R"({"t":"hello","v":1.0,"id":5})", false, R"({"code":"unsupported","id":5,"t":"error"})"},
      {R"({"t":"hello","v":1e0,"id":5})", true, R"({"code":"unsupported","id":5,"t":"error"})"},
      {R"({"t":"hello","id":5})", false, R"({"code":"unsupported","id":5,"t":"error"})"},
      {R"({"t":"hello","v":-1})", false, R"({"code":"unsupported","id":null,"t":"error"})"},
      // Members of the wrong form.
      {R"({"t":"index.get","id":6,"key":5})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"index.get","id":6})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"compare.get","id":6,"keys":["a",1]})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"compare.get","id":6,"keys":"a"})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"correct","id":6,"opId":"op"})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"correct","id":6,"opId":17,"decision":{"kind":"split","assetKey":"k"}})", true,
       R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"correct","id":6,"opId":"op","decision":{"kind":"explode"}})", true,
       R"({"code":"bad_request","id":6,"t":"error"})"},
      // An opId over 128 bytes: kept for good, so refused before anything is looked up.
      {correct(std::string(129, 'o')), true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {correct(std::string(250000, 'o')), true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {correct(repeat("\u00e9", 65)), true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"get","id":6,"key":"k","start":"0"})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"get","id":6,"key":"k","start":1.5})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"get","id":6,"key":"k","start":-1})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"get","id":6,"key":"k"})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"get","id":6,"start":0})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"get","id":6,"key":"k","start":0,"end":-1})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
      {R"({"t":"get","id":6,"key":"k","start":0,"end":"9"})", true, R"({"code":"bad_request","id":6,"t":"error"})"},
  };
  for (const auto& c : cases) {
    Phone phone{.said_hello = c.said_hello};
    const auto r = phone.read(c.text);
    // The text is cut to 80 characters in failure messages because some cases run to hundreds of
    // thousands.
    EXPECT_EQ(r.outcome, Outcome::Refused) << c.text.substr(0, 80);
    EXPECT_EQ(r.reply, c.reply) << c.text.substr(0, 80);
    // The phone is paired in all these cases, so a refusal alone must not be reported as a
    // removal.
    EXPECT_FALSE(r.phone_removed);
    EXPECT_FALSE(r.request);
  }
}

TEST(CtlRequests, ARemovedPhoneIsRefusedAfterTheJsonAndTypeChecks) {
  // A ping, a hello and an unknown type all end the same way, with or without an earlier hello.
  // The unknown type gets not_allowed, not unsupported, so the lookup comes before the type is
  // judged.
  for (const std::string text : {R"({"t":"ping","id":4})", R"({"t":"hello","v":1,"id":4})", R"({"t":"nope","id":4})"}) {
    for (const bool said_hello : {false, true}) {
      Phone phone{.said_hello = said_hello, .paired = false};
      const auto r = phone.read(text);
      EXPECT_EQ(r.reply, R"({"code":"not_allowed","id":4,"t":"error"})") << text;
      EXPECT_TRUE(r.phone_removed);
      EXPECT_EQ(phone.lookups, 1);
    }
  }
  // The JSON and `t` come first, and cost no lookup.
  for (const std::string text : {"nope", R"({"t":5,"id":4})"}) {
    // Both messages fail before the lookup, so although this phone is no longer paired,
    // phone_removed stays false. A caller can't learn of a removal from a message that is not well
    // formed.
    Phone phone{.paired = false};
    const auto r = phone.read(text);
    EXPECT_EQ(r.outcome, Outcome::Refused);
    EXPECT_FALSE(r.phone_removed);
    EXPECT_EQ(phone.lookups, 0) << text;
  }
}

TEST(CtlRequests, BinaryMessagesAreIgnored) {
  Phone phone;
  // The text would be a good ping if it weren't binary, so the flag alone causes the silence: no
  // reply, no error and no lookup.
  const auto r = phone.read(R"({"t":"ping","id":1})", /*binary=*/true);
  EXPECT_EQ(r.outcome, Outcome::Ignored);
  EXPECT_EQ(r.reply, "");
  EXPECT_EQ(phone.lookups, 0);
}

TEST(CtlRequests, AcceptedRequestsCarryTheirMembers) {
  struct Case {
    std::string text;
    bool said_hello;
    RequestType type;
    // Optional because a hello may come without an id, whereas a ping without one is refused
    // above.
    std::optional<uint32_t> id;
  };
  // The edges that still pass: 4294967295 is 2^32 - 1, the largest id, and 64 levels is the
  // deepest nesting, one less than the refused 65. When a member appears twice the last one
  // counts, so "id":1,"id":2 reads as 2. Bad UTF-8 in a member that isn't used does no harm, and a
  // second hello is accepted.
  const std::vector<Case> cases = {
      {R"({"t":"ping","id":4294967295})", true, RequestType::Ping, 4294967295u},
      {R"( {"id":0,"t":"ping","extra":[1,{"a":null}]} )", true, RequestType::Ping, 0u},
      {R"({"t":"nope","t":"ping","id":1,"id":2})", true, RequestType::Ping, 2u},
      {"{\"t\":\"ping\",\"id\":9,\"x\":\"bad\xFF\xC0text\"}", true, RequestType::Ping, 9u},
      {nested(64), true, RequestType::Ping, 1u},
      {R"({"t":"hello","v":1})", false, RequestType::Hello, std::nullopt},
      {R"({"t":"hello","v":1,"id":8})", true, RequestType::Hello, 8u},
      {R"({"t":"library.get","id":10})", true, RequestType::LibraryGet, 10u},
      {R"({"t":"rescan","id":11})", true, RequestType::Rescan, 11u},
      {R"({"t":"cancel","id":12})", true, RequestType::Cancel, 12u},
  };
  for (const auto& c : cases) {
    Phone phone{.said_hello = c.said_hello};
    const auto r = phone.read(c.text);
    // Must be an ASSERT, since the lines below use the request, which a refused message doesn't
    // have.
    ASSERT_EQ(r.outcome, Outcome::Accepted) << c.text.substr(0, 80) << " " << r.reply;
    EXPECT_EQ(r.request->type, c.type) << c.text.substr(0, 80);
    EXPECT_EQ(r.request->id, c.id) << c.text.substr(0, 80);
    EXPECT_EQ(phone.lookups, 1);
  }

  Phone phone;
  // The start is 2^64 - 1. It has to be read as an integer: a double can't hold it and would round
  // it up to 2^64.
  auto r = phone.read(R"({"t":"get","id":1,"key":"k","start":18446744073709551615})");
  ASSERT_TRUE(r.request);
  EXPECT_EQ(r.request->key, "k");
  EXPECT_EQ(r.request->start, UINT64_MAX);
  EXPECT_EQ(r.request->end, std::nullopt);
  // An end of null means the same as no end at all, while a negative or quoted end is refused
  // above.
  r = phone.read(R"({"t":"get","id":1,"key":"k","start":0,"end":null})");
  ASSERT_TRUE(r.request);
  EXPECT_EQ(r.request->end, std::nullopt);
  r = phone.read(R"({"end":100,"t":"get","id":1,"key":"k","start":5})");
  ASSERT_TRUE(r.request);
  EXPECT_EQ(r.request->start, 5u);
  EXPECT_EQ(r.request->end, 100u);

  r = phone.read(R"({"t":"index.get","id":2,"key":"abc"})");
  ASSERT_TRUE(r.request);
  EXPECT_EQ(r.request->key, "abc");

  // The keys arrive in the order sent and with the repeat kept; the reader neither sorts nor
  // removes duplicates.
  r = phone.read(R"({"t":"compare.get","id":3,"keys":["b","a","b"]})");
  ASSERT_TRUE(r.request);
  EXPECT_EQ(r.request->keys, (std::vector<std::string>{"b", "a", "b"}));
  r = phone.read(R"({"t":"compare.get","id":3,"keys":[]})");  // the comparison refuses it, not the reader
  ASSERT_TRUE(r.request);
  EXPECT_TRUE(r.request->keys.empty());

  // A decision can be written in two forms: an object with its kind and named members, or an array
  // with the kind first and the values after it. Both must give the same Split.
  for (const std::string decision : {R"({"kind":"split","assetKey":"k1"})", R"(["split","k1"])"}) {
    r = phone.read(R"({"t":"correct","id":4,"opId":"op-1","decision":)" + decision + "}");
    ASSERT_TRUE(r.request) << decision << " " << r.reply;
    EXPECT_EQ(r.request->op_id, "op-1");
    ASSERT_TRUE(r.request->decision);
    // The decision is an optional around a variant, hence the &*. get_if gives null when the
    // variant holds another kind, so the ASSERT below guards the use of split.
    const auto* split = std::get_if<vantry_core::decision::Split>(&*r.request->decision);
    ASSERT_NE(split, nullptr) << decision;
    EXPECT_EQ(split->asset_key, "k1");
  }
  // 128 bytes, whatever the characters: 64 two-byte ones.
  for (const std::string& op : {std::string(128, 'o'), repeat("\u00e9", 64)}) {
    r = phone.read(correct(op));
    ASSERT_TRUE(r.request) << r.reply;
    // size() counts bytes, so the 64 two-byte characters measure 128 as well. One character more
    // makes 130 bytes, which is refused above.
    EXPECT_EQ(r.request->op_id.size(), 128u);
  }
}

TEST(CtlRequests, GetsAndCancelsHaveALogLineWithTheMembersCutShort) {
  // The line has the form "get id start..end", with null for a missing end. It is made from the
  // members as sent, so it is there even when the request is refused, as with the quoted start. A
  // long start keeps 37 bytes, the opening quote and 36 x's, and then gets "..."; the ".." after
  // it belongs to the range. Control and text-direction characters come out as escapes, and an
  // escape already in the JSON gets its backslash doubled, so the log shows neither raw.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"t":"get","id":7,"key":"k","start":0})", "get 7 0..null"},
      {R"({"t":"get","id":7,"key":"k","start":10,"end":20})", "get 7 10..20"},
      {R"({"t":"get","id":7,"key":"k","start":"0","end":-1.5})", R"(get 7 "0"..-1.5)"},
      {R"({"t":"get","id":7,"key":"k","start":")" + std::string(1000, 'x') + "\"}",
       "get 7 \"" + std::string(36, 'x') + "..." + ".." + "null"},
      {"{\"t\":\"get\",\"id\":7,\"key\":\"k\",\"start\":\"\x7F\xC2\x85\xE2\x80\xAE\\u0000\"}",
       R"(get 7 "\u007f\u0085\u202e\\u0000"..null)"},
      {R"({"t":"cancel","id":7})", "cancel 7"},
      {R"({"t":"ping","id":7})", ""},
  };
  for (const auto& [text, line] : cases) {
    Phone phone;
    EXPECT_EQ(phone.read(text).log_line, line) << text.substr(0, 80);
  }
  // A cut never splits a character: 37 bytes would end inside the 18th.
  std::string e_acute;
  // Thirty characters of two bytes each make 60 bytes, well past the cut.
  for (int i = 0; i < 30; ++i) e_acute += "\xC3\xA9";
  Phone phone;
  // The quote and the x take 2 of the 37 bytes and leave 35, which is 17 whole characters and half
  // of another. The half is dropped, so 34 bytes of e_acute remain.
  EXPECT_EQ(phone.read(R"({"t":"get","id":7,"key":"k","start":"x)" + e_acute + "\"}").log_line,
            "get 7 \"x" + e_acute.substr(0, 34) + "..." + ".." + "null");
}

TEST(CtlReplies, TextsAreExact) {
  const vantry_core::ScanStatus status{vantry_core::Phase::Scanning, 2, 1, "/m/a.wav", {}, std::nullopt};
  EXPECT_EQ(hello_reply(status, "vid-1", "Studio \xE2\x80\x9C" "A\xE2\x80\x9D"),
            R"({"maxFrame":16384,"status":{"current":"/m/a.wav","done":1,"errors":[],"lastScanAt":null,)"
            R"("phase":"scanning","queued":2},"t":"hello","v":1,"vantryId":"vid-1","vantryName":"Studio )"
            "\xE2\x80\x9C" "A\xE2\x80\x9D\"}");
  // Unlike the hello reply this is sent unasked, so it carries no id, not even a null one.
  EXPECT_EQ(status_push(status), R"({"status":{"current":"/m/a.wav","done":1,"errors":[],"lastScanAt":null,)"
                                 R"("phase":"scanning","queued":2},"t":"status"})");
  EXPECT_EQ(pong_reply(4294967295u), R"({"id":4294967295,"t":"pong"})");
  EXPECT_EQ(library_changed_push(), R"({"t":"library.changed"})");
  const std::vector<std::pair<ErrorCode, std::string>> codes = {
      {ErrorCode::BadRequest, "bad_request"}, {ErrorCode::NotAllowed, "not_allowed"},
      {ErrorCode::Unsupported, "unsupported"}, {ErrorCode::NotFound, "not_found"}, {ErrorCode::BadRange, "bad_range"}};
  for (const auto& [code, text] : codes) {
    // An id of 0 is a real id and must come back as 0. Testing the number instead of the optional
    // would turn it into null.
    EXPECT_EQ(channel_error_reply(0u, code), R"({"code":")" + text + R"(","id":0,"t":"error"})");
    EXPECT_EQ(channel_error_reply(std::nullopt, code), R"({"code":")" + text + R"(","id":null,"t":"error"})");
  }
}

}  // namespace
}  // namespace peer
