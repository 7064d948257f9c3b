#include "net/url.h"

#include "base/text.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

std::string text_of(const std::optional<Url>& url) { return url ? url->text() : "invalid"; }

TEST(Url, ParsesIntoOneSpelling) {
  constexpr TextPair kCases[] = {
      {" HTTPS://Example.COM:443 ", "https://example.com/"},
      {"http://u:p@example.com:8080/a/../b c?q=港 x#f",
       "http://u:p@example.com:8080/b%20c?q=%E6%B8%AF%20x#f"},
      {"socks5://[2001:db8::1]:1080", "socks5://[2001:db8::1]:1080/"},
      {"example.com/path", "invalid"},
      {"http://", "invalid"},
      {"http://example.com:65536/", "invalid"},
      {"http://exa mple.com/", "invalid"},
  };
  for (const auto& [text, expected] : kCases) EXPECT_EQ(text_of(parse_url(text)), expected) << text;
}

TEST(Url, JoinsReferences) {
  const Url base = parse_url("https://example.com/a/b?q=1#top").value();
  constexpr TextPair kCases[] = {
      {"c", "https://example.com/a/c"},
      {"../login?next=1", "https://example.com/login?next=1"},
      {"/sign in?next=http://example.com/",
       "https://example.com/sign%20in?next=http://example.com/"},
      {"?r=2", "https://example.com/a/b?r=2"},
      {"", "https://example.com/a/b?q=1"},
      {"//other.example/x", "https://other.example/x"},
      {"http://other.example", "http://other.example/"},
  };
  for (const auto& [reference, expected] : kCases) {
    EXPECT_EQ(text_of(join_url(base, reference)), expected) << reference;
  }
}

TEST(Url, PercentAndFormCoding) {
  EXPECT_EQ(percent_encode("a-b 港/"), "a-b%20%E6%B8%AF%2F");
  EXPECT_EQ(percent_encode("a-b~", ""), "a%2Db%7E");
  EXPECT_EQ(percent_decode("%e6%B8%AF+%zz%4%41"), "港+%zz%4A");

  const FormFields fields{{"email", "a+b@c.d"}, {"pass word", "&= "}};
  EXPECT_EQ(form_encode(fields), "email=a%2Bb%40c.d&pass+word=%26%3D+");
  EXPECT_EQ(form_decode(form_encode(fields)), fields);
}

}  // namespace
}  // namespace nimbo
