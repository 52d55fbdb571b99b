// Errors, encodings, time text, random ids and shell words.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "common/encoding.h"
#include "common/error.h"
#include "common/path.h"
#include "common/random.h"
#include "common/shell_word.h"
#include "common/subject_token.h"
#include "common/time.h"
#include "common/url_redact.h"

namespace ombrix {
namespace {

TEST(ErrorTest, WrappingKeepsTheSentinelReachable) {
  const Error sentinel = Error::New("envelope: duplicate message");
  const Error wrapped = Wrap("outer", Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.message(), "outer: inner: envelope: duplicate message");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("envelope: duplicate message")));  // same text, other identity
  EXPECT_EQ(wrapped.cause().cause().message(), "envelope: duplicate message");
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(Is(Error(), sentinel));
  const Error templ = Error::Wrapped("x \"a\": boom (why)", sentinel);
  EXPECT_TRUE(Is(templ, sentinel));
}

TEST(EncodingTest, HexRoundTripAndErrors) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_EQ(HexDecode("abc").error().message(), "odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "invalid byte: U+007A 'z'");
  EXPECT_EQ(*HexDecode(""), "");
}

TEST(EncodingTest, Base64StandardWithPadding) {
  const struct {
    std::string raw, text;
  } cases[] = {{"", ""}, {"o", "bw=="}, {"ok", "b2s="}, {"ok\n", "b2sK"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    EXPECT_EQ(*Base64Decode(c.text), c.raw);
  }
  for (const char* bad : {"b2s", "b2s=a===", "b=2s", "bx==", "b2s*"}) EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
}

TEST(TimeTest, RFC3339TextInUTCWithTrimmedFraction) {
  EXPECT_EQ(FormatRFC3339NanoUTC(Time::FromUnix(1767323045, 0)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(Time::FromUnix(1767323045, 500000000)), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(Time::FromUnix(1767323045, 1)), "2026-01-02T03:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339SecondsUTC(Time::FromUnix(1767323045, 999999999)), "2026-01-02T03:04:05Z");
  EXPECT_TRUE(Time().IsZero());
}

TEST(TimeTest, ParseRFC3339) {
  auto t = ParseRFC3339("2026-01-31T00:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339NanoUTC(*t), "2026-01-31T00:00:00Z");
  EXPECT_EQ(*ParseRFC3339("2026-01-31T02:00:00.25+02:00"), Time::FromUnix(t->UnixSeconds(), 250000000));
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  for (const char* bad : {"2026-01-31", "2026-01-31T00:00:00", "2026-02-30T00:00:00Z", "2026-01-31T24:00:00Z", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeTest, ArithmeticSaturates) {
  const Time a = Time::FromUnix(10, 0);
  EXPECT_EQ(a.Add(1500ms) - a, 1500ms);
  EXPECT_EQ(a.Add(-1ns), Time::FromUnix(9, 999999999));
  EXPECT_EQ(a - Time(), Duration::max());
}

TEST(RandomTest, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PathTest, CleanAndJoin) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},        {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"../a/..", ".."}, {"a/b/../..", "."}, {"//etc///x", "/etc/x"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/etc/systemd/system/", "x.service"), "/etc/systemd/system/x.service");
  EXPECT_EQ(JoinPath("dir", "../x"), "x");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("/a", ""), "/a");
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

TEST(RedactURLTest, HidesThePasswordOrTokenOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"nats://alice:S3cretPw@broker:4222", "nats://alice:***@broker:4222"},
      {"nats://s3cret@h:4222", "nats://***@h:4222"},
      {"nats://u:p@h:4222/x@y", "nats://u:***@h:4222/x@y"},
      {"nats://u:p:q@h", "nats://u:***@h"},
      {"nats://h:4222", "nats://h:4222"},
      {"nats://t@a:1,nats://b:2,tls://x:y@c:3", "nats://***@a:1,nats://b:2,tls://x:***@c:3"},
      {"postgresql://ombrix:DbPass456@db/ombrix", "postgresql://ombrix:***@db/ombrix"},
      {"s3://AKIAEXAMPLE:wJalr/XUtnFEMI@bucket/key", "s3://AKIAEXAMPLE:***@bucket/key"},
      {"http://h:8080/a@b", "http://h:8080/a@b"},
      {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(SubjectTokenTest, PrintableASCIIWithoutSeparatorOrWildcard) {
  for (const char* ok : {"web-01", "a_b", "X", "~!@#"}) EXPECT_TRUE(IsSubjectToken(ok)) << ok;
  for (const char* bad : {"", "web.01", "a*b", "a>b", "a b", "w\xc3\xa9" "b-01", "a\tb", "a\x7f"}) {
    EXPECT_FALSE(IsSubjectToken(bad)) << bad;
  }
  EXPECT_TRUE(IsSubjectToken(std::string(kMaxSubjectTokenBytes, 'a')));
  EXPECT_FALSE(IsSubjectToken(std::string(kMaxSubjectTokenBytes + 1, 'a')));
}

// The shell itself reads each word back as the value it stands for.
TEST(ShellWordTest, TheShellReadsTheValueBack) {
  EXPECT_EQ(ShellWord("web-01"), "web-01");
  EXPECT_EQ(ShellWord("sha256:ab/c+d=,e@f"), "sha256:ab/c+d=,e@f");
  EXPECT_EQ(ShellWord(""), "''");
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
  for (const std::string v : {"a b", "$HOME", "`id`", "x;y", "a'b\"c", "*", "~root", "!x", "-n", "tab\there"}) {
    FILE* sh = popen(("printf %s " + ShellWord(v)).c_str(), "r");
    ASSERT_NE(sh, nullptr);
    std::string got;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, sh)) > 0;) got.append(buf, n);
    EXPECT_EQ(pclose(sh), 0) << v;
    EXPECT_EQ(got, v) << ShellWord(v);
  }
}

}  // namespace
}  // namespace ombrix
