#include "config/mrs/mrs.h"

#include <gmock/gmock.h>
#include <zstd.h>

#include <algorithm>
#include <deque>
#include <set>

#include "base/bytes.h"
#include "base/files.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "config/geo/embedded_assets.h"
#include "support/source_tree.h"

namespace nimbo {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using Texts = std::vector<std::string>;

constexpr size_t kAll = 1'000'000;

std::string number(uint64_t value) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
  return bytes;
}

std::string compress(std::string_view body) {
  std::string frame(ZSTD_compressBound(body.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), body.data(), body.size(), 1));
  return frame;
}

std::string body_of(char behavior, const std::string& payload) {
  return "MRS\x01"s + behavior + number(7) + number(2) + "??\x01" + payload;
}

std::string range_body(std::string_view first, std::string_view last) {
  const auto bytes = [](std::string_view text) {
    return std::string(as_chars(parse_ip_address(text)->bytes.data(), 16));
  };
  return body_of(1, number(1) + bytes(first) + bytes(last));
}

std::string bit_array(const std::vector<bool>& bits) {
  std::vector<uint64_t> words(bits.size() / 64 + 1);
  for (size_t i = 0; i < bits.size(); ++i) words[i / 64] |= uint64_t{bits[i]} << i % 64;
  std::string bytes = number(words.size());
  for (const uint64_t word : words) bytes += number(word);
  return bytes;
}

std::string domain_body(const Texts& names) {
  std::set<std::string> keys;
  for (const std::string& name : names) keys.emplace(name.rbegin(), name.rend());
  std::vector<bool> leaves, shape;
  std::string labels;
  for (std::deque<std::string> nodes{""}; !nodes.empty(); nodes.pop_front()) {
    const std::string node = nodes.front();
    for (const std::string& key : keys) {
      const std::string child = key.substr(0, node.size() + 1);
      if (key == node || !key.starts_with(node) || child == nodes.back()) continue;
      nodes.push_back(child);
      labels += child.back();
      shape.push_back(false);
    }
    shape.push_back(true);
    leaves.push_back(keys.contains(node));
  }
  return body_of(0, bit_array(leaves) + bit_array(shape) + number(labels.size()) + labels);
}

/// A frame of raw blocks that asks for a window of 2^`window_log` bytes, whatever its size.
std::string frame_asking_for(int window_log, std::string_view body) {
  std::string frame = "\x28\xb5\x2f\xfd\x00"s + static_cast<char>((window_log - 10) << 3);
  constexpr size_t kBlock = 128 * kKiB;
  for (size_t start = 0; start < body.size(); start += kBlock) {
    const std::string_view block = body.substr(start, kBlock);
    const auto head = static_cast<uint32_t>(block.size() << 3 | (start + kBlock >= body.size()));
    frame += {static_cast<char>(head), static_cast<char>(head >> 8), static_cast<char>(head >> 16)};
    frame += block;
  }
  return frame;
}

Texts entries(std::string_view body, size_t limit = kAll) {
  const auto read = mrs_read_entries(compress(body), limit);
  return read.value_or(Texts{read ? "" : std::string(to_string(read.error()))});
}

TEST(Mrs, KnowsAddressesByTheirLastSegment) {
  EXPECT_TRUE(url_path_is_mrs("https://a.test/x/cn.MRS?v=1#y"));
  EXPECT_FALSE(url_path_is_mrs("https://a.test/cn.mrs/list"));
  EXPECT_FALSE(url_path_is_mrs("https://a.test/get?file=cn.mrs"));
}

TEST(Mrs, ReadsTheHeader) {
  const auto count = [](uint64_t stored) {
    return mrs_header_parse("MRS\x01\x01" + number(stored))->rule_count;
  };
  EXPECT_EQ(count(uint64_t{1} << 40), 4294967295u);
  EXPECT_EQ(count(uint64_t{1} << 63 | 5), 0u);
  EXPECT_FALSE(mrs_header_parse("MRS\x01\x02" + number(1)));
  EXPECT_FALSE(mrs_header_parse("MRS\x02\x01" + number(1)));
  EXPECT_EQ(mrs_is_rule_set(compress(body_of(1, ""))), (MrsHeader{MrsBehavior::IpCidr, 7}));
  EXPECT_FALSE(mrs_is_rule_set(body_of(1, "")));
}

TEST(Mrs, CoversEachRangeWithTheFewestBlocks) {
  const std::string top = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:";
  const struct {
    std::string first, last;
    Texts blocks;
  } cases[] = {
      {"::ffff:10.0.0.255", "::ffff:10.0.2.1", {"10.0.0.255/32", "10.0.1.0/24", "10.0.2.0/31"}},
      {"::ffff:0.0.0.0", "::ffff:255.255.255.255", {"0.0.0.0/0"}},
      {"::", top + "ffff", {"::/0"}},
      {top + "fffd", top + "ffff", {top + "fffd/128", top + "fffe/127"}},
      {"2001:db8::", "2001:db8::1:0", {"2001:db8::/112", "2001:db8::1:0/128"}},
      {"::2", "::1", {}},
  };
  for (const auto& [first, last, blocks] : cases)
    EXPECT_EQ(entries(range_body(first, last)), blocks);
  EXPECT_THAT(entries(range_body("1::1", "2::"), 2), ElementsAre("1::1/128", "1::2/127"));
}

TEST(Mrs, ListsDomainsInOrderWithoutThoseAWildcardCovers) {
  const std::string body =
      domain_body({"z.com", "a.org", "+.b.com", "b.com", "x.b.com", "c.com", "com"});
  EXPECT_THAT(entries(body), ElementsAre("+.b.com", "a.org", "c.com", "com", "x.b.com", "z.com"));
  EXPECT_THAT(entries(body, 2), ElementsAre("+.b.com", "a.org"));
}

TEST(Mrs, RefusesEveryCutFile) {
  for (const std::string& body : {domain_body({"a.com", "b.org"}), range_body("::1", "::2")}) {
    for (size_t size = 0; size < body.size(); ++size) {
      EXPECT_THAT(entries(body.substr(0, size)),
                  ElementsAre(size < 13 ? "BadHeader" : "BadPayload"));
    }
    const std::string file = compress(body);
    for (size_t size = 0; size < file.size(); ++size) {
      EXPECT_EQ(mrs_read_entries(file.substr(0, size), kAll), fail(MrsDecodeError::NotZstd));
      EXPECT_FALSE(mrs_is_rule_set(file.substr(0, size)));
    }
  }
}

TEST(Mrs, RefusesForgedFiles) {
  const std::string word = number(1) + number(0);
  for (const std::string& body : {
           body_of(1, number(0)),
           body_of(1, number(uint64_t{1} << 59) + std::string(32, 'x')),  // Times 32, it wraps.
           "MRS\x01\x01" + number(1) + number(~uint64_t{0}),
           body_of(0, word + word + number(100) + std::string(100, 'a')),    // No node ever ends.
           body_of(0, word + bit_array({0, 0, 1, 1, 1}) + number(1) + "a"),  // A label is missing.
           domain_body({std::string(2000, 'a')}),
       }) {
    EXPECT_THAT(entries(body), ElementsAre("BadPayload"));
  }
  EXPECT_THAT(entries(range_body("::1", "::2") + std::string(32 * kMiB, '\0')),
              ElementsAre("NotZstd"));
}

TEST(Mrs, RefusesAFrameThatAsksForMoreMemoryThanAllowed) {
  const std::string body = range_body("::ffff:10.0.0.0", "::ffff:10.0.0.255");
  const std::string allowed = frame_asking_for(23, body);
  EXPECT_THAT(mrs_read_entries(allowed, kAll).value(), ElementsAre("10.0.0.0/24"));
  EXPECT_TRUE(mrs_is_rule_set(allowed));

  const std::string greedy = frame_asking_for(24, body);
  EXPECT_EQ(mrs_read_entries(greedy, kAll), fail(MrsDecodeError::WindowTooLarge));
  EXPECT_EQ(mrs_is_rule_set(greedy), fail(MrsDecodeError::WindowTooLarge));
  EXPECT_EQ(to_string(MrsDecodeError::WindowTooLarge), "WindowTooLarge");
}

TEST(Mrs, ReadsTheEmbeddedRuleSets) {
  for (const auto* name : {"geoip-cn.mrs", "geosite-cn.mrs", "geosite-category-ads-all.mrs"}) {
    EXPECT_EQ(mrs_read_entries(*embedded_asset_bytes(name), 1).value().size(), 1u) << name;
  }
}

TEST(Mrs, AgreesWithThePublishedLists) {
  const std::string dir = source_path("../shared/rule-data/");
  if (!is_directory(dir)) GTEST_SKIP() << "no public rule data beside the checkout";
  const auto decoded = [&](const char* name) {
    return mrs_read_entries(read_file(dir + name).value(), kAll).value();
  };
  const auto is_listed = [&](const Texts& found, const char* name) {
    const std::string text = read_file(dir + name).value();
    const auto lines = split_lines(text);
    const std::set<std::string_view> listed(lines.begin(), lines.end());
    return std::ranges::all_of(found, [&](const auto& entry) { return listed.contains(entry); });
  };

  const Texts ranges = decoded("geoip-cn.mrs");
  EXPECT_EQ(ranges.size(), 5711u);
  EXPECT_TRUE(is_listed(ranges, "text/geoip-cn.list"));
  const Texts advertisers = decoded("geosite-category-ads-all.mrs");
  EXPECT_EQ(advertisers.size(), 894u);
  EXPECT_TRUE(is_listed(advertisers, "text/geosite-category-ads-all.list"));
  EXPECT_EQ(decoded("geosite-cn.mrs").size(), 112683u);
}

}  // namespace
}  // namespace nimbo
