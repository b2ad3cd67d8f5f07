/*
 * Checks the padded and the URL form of Base64 against fixed texts and by round trips. Both
 * decoders must refuse foreign characters and leftover bits that aren't zero, but they treat "="
 * differently: the padded form needs it exactly, the URL form writes none and ignores any number
 * at the end.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

using base::Base64;

TEST(Base64, EncodesBothForms) {
  struct Case {
    std::string_view bytes, padded, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xFB\xFF", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(c.bytes, Base64::padded), c.padded) << c.padded;
    EXPECT_EQ(base::base64_encode(c.bytes, Base64::url), c.url) << c.url;
  }
  // Lengths 0 to 4 cover each remainder modulo 3, and so each amount of padding.
  for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
    EXPECT_EQ(*base::base64_decode(base::base64_encode(s, Base64::padded), Base64::padded), s);
    EXPECT_EQ(*base::base64_decode(base::base64_encode(s, Base64::url), Base64::url), s);
  }
}

TEST(Base64, PaddedDecodesStrictly) {
  EXPECT_EQ(*base::base64_decode("aGVsbG8=", Base64::padded), "hello");
  EXPECT_EQ(*base::base64_decode("", Base64::padded), "");
  // In turn: padding missing, leftover bits set ("9" is 61, binary 111101, where "8" is 60), a
  // space, "=" in the middle, nothing but padding, a newline after the end, and the URL alphabet.
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGVs bG8=", "aGV=bG8=", "====", "aGVsbG8=\n", "Zg-_"})
    EXPECT_FALSE(base::base64_decode(bad, Base64::padded)) << bad;
}

// "Zg" carries 12 bits for one byte, so the last four must be zero: "g" is 32, but "h" is 33 and
// is refused. A lone "Z" has 6 bits, too few for a byte.
TEST(Base64, UrlDecodesStrictly) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;  // none: refused
  };
  const Case cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zg=", "f"},
      {"Zg==", "f"},
      {"Zg===", "f"},  // every "=" at the end goes
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_8", "\xFB\xFF"},
      {"====", ""},
      {"Z=g", std::nullopt},  // "=" inside
      {"=Zg", std::nullopt},
      {"+_8", std::nullopt},  // standard alphabet
      {"-/8", std::nullopt},
      {"Zm9v Zg", std::nullopt},
      {"Z", std::nullopt},  // a lone last character
      {"Zm9vZ", std::nullopt},
      {"Zh", std::nullopt},  // bits beyond the data
      {"Zm9", std::nullopt},
      {"Zm8=Zm8", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = base::base64_decode(c.text, Base64::url);
    if (c.bytes) {
      // Ends the test here, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

}  // namespace
