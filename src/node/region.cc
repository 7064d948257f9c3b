#include "node/region.h"

#include <span>

#include "base/text.h"
#include "node/labels.h"

namespace nimbo {
namespace {

struct Region {
  std::string_view code;
  std::string_view places;  ///< In lower case, between bars.
};

constexpr Region kRegions[] = {
    {"hk", "香港|hong kong|hongkong"},
    {"tw", "台湾|台灣|臺灣|台北|新北|彰化|taiwan|taipei"},
    {"mo", "澳门|澳門|macao|macau"},
    {"jp", "日本|东京|東京|大阪|japan|tokyo|osaka"},
    {"kr", "韩国|韓國|首尔|首爾|春川|korea|seoul"},
    {"sg", "新加坡|狮城|獅城|singapore"},
    {"us",
     "美国|美國|洛杉矶|圣何塞|硅谷|西雅图|纽约|芝加哥|达拉斯|united states|usa|"
     "los angeles|san jose|silicon valley|seattle|new york|chicago|dallas"},
    {"ca", "加拿大|多伦多|温哥华|canada|toronto|vancouver"},
    {"mx", "墨西哥|mexico"},
    {"br", "巴西|圣保罗|brazil|sao paulo"},
    {"ar", "阿根廷|argentina"},
    {"cl", "智利|chile"},
    {"gb", "英国|英國|伦敦|united kingdom|britain|england|london|uk"},
    {"ie", "爱尔兰|ireland|dublin"},
    {"de", "德国|德國|法兰克福|germany|frankfurt"},
    {"fr", "法国|法國|巴黎|france|paris"},
    {"nl", "荷兰|荷蘭|阿姆斯特丹|netherlands|amsterdam"},
    {"ch", "瑞士|苏黎世|switzerland|zurich"},
    {"at", "奥地利|austria|vienna"},
    {"it", "意大利|米兰|italy|milan"},
    {"es", "西班牙|马德里|spain|madrid"},
    {"pt", "葡萄牙|portugal"},
    {"se", "瑞典|sweden|stockholm"},
    {"no", "挪威|norway"},
    {"fi", "芬兰|finland|helsinki"},
    {"dk", "丹麦|denmark"},
    {"pl", "波兰|poland|warsaw"},
    {"ua", "乌克兰|ukraine"},
    {"by", "白俄罗斯|belarus"},
    {"ru", "俄罗斯|俄羅斯|莫斯科|russia|moscow"},
    {"tr", "土耳其|伊斯坦布尔|turkey|türkiye|istanbul"},
    {"il", "以色列|israel"},
    {"ae", "阿联酋|迪拜|united arab emirates|uae|dubai"},
    {"sa", "沙特|saudi arabia"},
    {"in", "印度|孟买|india|mumbai"},
    {"pk", "巴基斯坦|pakistan"},
    {"kz", "哈萨克斯坦|kazakhstan"},
    {"id", "印度尼西亚|印尼|雅加达|indonesia|jakarta"},
    {"my", "马来西亚|馬來西亞|吉隆坡|malaysia|kuala lumpur"},
    {"th", "泰国|泰國|曼谷|thailand|bangkok"},
    {"vn", "越南|vietnam"},
    {"ph", "菲律宾|菲律賓|philippines|manila"},
    {"kh", "柬埔寨|cambodia"},
    {"au", "澳大利亚|澳洲|悉尼|australia|sydney|melbourne"},
    {"nz", "新西兰|new zealand"},
    {"za", "南非|south africa|johannesburg"},
    {"eg", "埃及|egypt"},
    {"ng", "尼日利亚|nigeria"},
};

/// Asked last: a mainland place in a name is most often the relay through which a node is reached.
constexpr Region kMainland[] = {
    {"cn", "中国|中國|回国|北京|上海|广州|深圳|china|beijing|shanghai"}};

/// Where `word` first stands in `name` without being part of a longer Latin word.
size_t find_word(std::string_view name, std::string_view word) {
  for (size_t at = name.find(word); at != name.npos; at = name.find(word, at + 1)) {
    const size_t end = at + word.size();
    const bool is_joined = (at > 0 && is_ascii_alpha(name[at - 1])) ||
                           (end < name.size() && is_ascii_alpha(name[end]));
    if (!is_ascii_alpha(word.front()) || !is_joined) return at;
  }
  return name.npos;
}

/// The region of the earliest place in the name, and of the longest where two start together.
std::optional<std::string> by_place(std::string_view lower_name, std::span<const Region> regions) {
  std::optional<std::string> code;
  size_t best_at = lower_name.npos;
  size_t best_size = 0;
  for (const Region& region : regions) {
    for (const std::string_view place : split(region.places, '|')) {
      const size_t at = find_word(lower_name, place);
      if (at == lower_name.npos || at > best_at) continue;
      if (at == best_at && place.size() < best_size) continue;
      code = region.code;
      best_at = at;
      best_size = place.size();
    }
  }
  return code;
}

/// Only capitals count, since "in", "it" and "no" are words. "10 GB" and "CN2" are no places.
std::optional<std::string> by_code(std::string_view name, std::span<const Region> regions) {
  std::optional<std::string> code;
  size_t best_at = name.npos;
  for (const Region& region : regions) {
    const size_t at = find_word(name, to_ascii_upper(region.code));
    if (at >= best_at || name.substr(at).starts_with("CN2")) continue;
    const std::string_view before = trim_end(name.substr(0, at));
    if (region.code == "gb" && !before.empty() && is_ascii_digit(before.back())) continue;
    code = region.code;
    best_at = at;
  }
  return code;
}

}  // namespace

std::optional<std::string> detect_region_code(std::string_view name) {
  if (auto code = first_flag_code(name)) return code;
  const std::string lower_name = to_ascii_lower(name);
  for (const auto regions :
       {std::span<const Region>(kRegions), std::span<const Region>(kMainland)}) {
    if (auto code = by_place(lower_name, regions)) return code;
    if (auto code = by_code(name, regions)) return code;
  }
  return std::nullopt;
}

}  // namespace nimbo
