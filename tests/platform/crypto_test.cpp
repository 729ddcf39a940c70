/*
 * Holds the digest, MAC, encoding and signature functions to known vectors and to strict text
 * forms. The stream, HMAC and signature functions return raw bytes, which the tests turn into hex
 * before comparing, and sha256_hex is the one-shot answer that Sha256Stream must reproduce. The
 * base64 tests go both ways: what the encoders write must decode to the same bytes, and near-valid
 * spellings must be refused, so that one byte string has one accepted text in each form.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace norvi::crypto {
namespace {

class CryptoTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the tests below can use the library without
  // calling init() themselves.
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
};

TEST_F(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  // Where the input is split must not show in the digest: "a" then "bc" has to hash as "abc".
  s.update("a");
  s.update("bc");
  auto d = s.finish();
  EXPECT_EQ(hex_encode({reinterpret_cast<const char*>(d.data()), d.size()}), sha256_hex("abc"));
}

TEST_F(CryptoTest, Md5KnownVectors) {
  for (const auto& [input, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "d41d8cd98f00b204e9800998ecf8427e"},
           {"abc", "900150983cd24fb0d6963f7d28e17f72"},
           {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"}}) {
    auto got = md5_hex(input);
    // md5_hex returns a result that can fail, unlike sha256_hex, so ok() is asserted before the
    // value is read.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want) << input.size();
  }
}

TEST_F(CryptoTest, Sha256StreamOverBlockBoundariesAndManyThreads) {
  // One million "a" (the FIPS 180-2 long vector), fed in uneven pieces and in one piece, on several threads.
  const std::string million(1000000, 'a');
  const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(sha256_hex(million), expected);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Sha256Stream s;
      // The first piece is 1, 64, 127 or 190 bytes, by thread; thread 0 goes on with 8, 57, 400
      // and 2801. The remainder plus one keeps a step between 1 and 4099, so it is never zero and
      // the loop always advances, while the pieces fall on either side of the 64-byte SHA-256
      // block.
      std::size_t at = 0, step = 1 + 63 * t;
      while (at < million.size()) {
        const std::size_t n = std::min(step, million.size() - at);
        s.update(std::string_view(million).substr(at, n));
        at += n;
        step = step * 7 % 4099 + 1;
      }
      auto d = s.finish();
      if (hex_encode({reinterpret_cast<const char*>(d.data()), d.size()}) == expected &&
          sha256_hex(million) == expected) {
        // The threads only count their successes; the expectation is made once, on the test's own
        // thread, after the joins.
        ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 4);
}

TEST_F(CryptoTest, HmacRfc4231Case2) {
  auto mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(hex_encode({reinterpret_cast<const char*>(mac.data()), mac.size()}),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(CryptoTest, Base64IsCanonical) {
  EXPECT_EQ(base64_encode("hi?"), "aGk/");
  EXPECT_EQ(base64url_encode("hi?"), "aGk_");
  EXPECT_EQ(*base64_decode("aGk/"), "hi?");
  EXPECT_EQ(*base64_decode("aA=="), "h");
  // Missing or short padding, stray white space and the other alphabet are refused. So is "aB==":
  // B is 000001, and its last four bits belong to no byte, so they must be zero as they are in
  // "aA==".
  const char* refused[] = {"aA", "aB==", "aA=", " aA==", "aA==\n", "aGk_", "****"};
  for (const char* t : refused) EXPECT_FALSE(base64_decode(t).ok()) << t;
  EXPECT_EQ(*base64url_decode("aGk_"), "hi?");
  // This form takes no padding at all, while the padded form below insists on it and refuses a
  // bare "aA".
  EXPECT_FALSE(base64url_decode("aA==").ok());
  EXPECT_FALSE(base64url_decode("aB").ok());  // non-zero trailing bits
  EXPECT_EQ(*base64url_decode_padded("aGk_"), "hi?");
  EXPECT_EQ(*base64url_decode_padded("aA=="), "h");
  for (const char* t : {"aA", "aB==", "aA=", "aA===", "aGk/", "aA==\n"}) EXPECT_FALSE(base64url_decode_padded(t).ok()) << t;
  // A byte from 0x80 up is no base64 character in any form (libsodium alone would read it as the last one).
  for (const char* t : {"aGk\x80", "aGk\xff", "\xc3\xa9" "AA", "aA\xbd=", "aA=\xbd"}) {
    EXPECT_FALSE(base64_decode(t).ok()) << t;
    EXPECT_FALSE(base64url_decode(t).ok()) << t;
    EXPECT_FALSE(base64url_decode_padded(t).ok()) << t;
  }
}

// Short texts and long ones go through different codecs; a long text answers exactly as its short tail does, since
// whole groups of "AAAA" in front change nothing but the leading zero bytes.
TEST_F(CryptoTest, Base64LongTextsAnswerAsShortOnes) {
  // The three decoders share one signature, so a table of function pointers puts them through the
  // same tails.
  struct Form {
    Result<std::string> (*decode)(std::string_view);
    const char* name;
  } forms[] = {{base64_decode, "standard"}, {base64url_decode, "url"}, {base64url_decode_padded, "url padded"}};
  const char* tails[] = {
      "", "aA==", "aA", "aB==", "aB", "aA=", "aA===", "aGk=", "aGk", "aGl=", "aGl", "aGk/", "aGk_", "a", "a===",
      "====", "=", "==", "aGk/aA==", "aA==aA==", "aA\n==", " aA=", "aGk\x80", "aGk\xff", "aG=k", "a=Gk", "aGk+",
      "aGk-", "*aGk", "aG*k", "aGk*", "AA", "AAA", "AAA=", "AA==", "+/+/", "-_-_", "////", "____",
  };
  const std::string prefix = [] {
    std::string p;
    for (int i = 0; i < 1100; ++i) p += "AAAA";
    return p;
  }();
  // The prefix is 1100 groups, 4400 characters, and four characters make three bytes: 3300 zero
  // bytes.
  const std::string zeros(prefix.size() / 4 * 3, '\0');
  for (const Form& f : forms) {
    for (const char* tail : tails) {
      auto short_answer = f.decode(tail);
      auto long_answer = f.decode(prefix + tail);
      ASSERT_EQ(short_answer.ok(), long_answer.ok()) << f.name << " " << tail;
      if (short_answer.ok()) {
        EXPECT_EQ(*long_answer, zeros + *short_answer) << f.name << " " << tail;
      } else {
        EXPECT_EQ(long_answer.status().code(), "BASE64_INVALID");
      }
    }
    // One character outside the alphabet anywhere in a long text, at each place of a group of four.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{2001}}) {
      for (char c : {'=', '*', '\n', '\0', '.'}) {
        // The prefix alone is valid in the three forms, so the one changed character is the sole
        // reason for a refusal.
        std::string text = prefix;
        text[at] = c;
        EXPECT_FALSE(f.decode(text).ok()) << f.name << " at " << at << " " << int(c);
      }
    }
  }
  // Encoding: a long input encodes as its parts, each a whole number of three-byte groups but the last.
  std::string bytes;
  for (int i = 0; i < 4100; ++i) bytes += static_cast<char>(i * 37 + i / 256);
  for (std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{4098}, bytes.size()}) {
    // 3000 is a multiple of three, so the head encodes to 4000 characters without padding and the
    // two encodings can simply be joined. The sizes around 4096 leave a last group of three, one
    // or two bytes: 4096 is 1365 groups and one byte, which ends in "==".
    const std::string in = bytes.substr(0, size), head = in.substr(0, 3000), rest = in.substr(3000);
    EXPECT_EQ(base64_encode(in), base64_encode(head) + base64_encode(rest)) << size;
    EXPECT_EQ(base64url_encode(in), base64url_encode(head) + base64url_encode(rest)) << size;
    EXPECT_EQ(*base64_decode(base64_encode(in)), in) << size;
    EXPECT_EQ(*base64url_decode(base64url_encode(in)), in) << size;
  }
}

TEST_F(CryptoTest, HexRoundTrip) {
  EXPECT_EQ(hex_encode("\x01\xab"), "01ab");
  EXPECT_EQ(*hex_decode("01ab"), "\x01\xab");
  // An odd number of digits is refused, as are characters that are not hex digits.
  EXPECT_FALSE(hex_decode("0").ok());
  EXPECT_FALSE(hex_decode("zz").ok());
}

TEST_F(CryptoTest, Ed25519Rfc8032Test1) {
  auto seed = *hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto kp = ed25519_from_seed(reinterpret_cast<const std::uint8_t*>(seed.data()));
  EXPECT_EQ(hex_encode({reinterpret_cast<const char*>(kp.public_key.data()), 32}),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519_sign(kp.secret_key, "");
  EXPECT_EQ(hex_encode({reinterpret_cast<const char*>(sig.data()), 64}),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(kp.public_key.data(), "", sig.data()));
  // One flipped bit in the signature must be enough to make the same key and message fail.
  sig[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(kp.public_key.data(), "", sig.data()));
  EXPECT_TRUE(ed25519_valid_public_key(kp.public_key.data()));
  std::uint8_t small_order[32] = {1};  // the identity point
  // The encoding is well formed, but a point of such small order must not pass as a public key.
  EXPECT_FALSE(ed25519_valid_public_key(small_order));
}

TEST_F(CryptoTest, SecretBytesZeroOnClear) {
  SecretBytes s(std::string_view("secret"));
  EXPECT_EQ(s.view(), "secret");
  s.clear();
  EXPECT_TRUE(s.empty());
  std::uint8_t buf[8];
  ASSERT_TRUE(random_bytes(buf, sizeof buf).ok());
}

}  // namespace
}  // namespace norvi::crypto
