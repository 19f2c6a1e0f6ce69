#include "internal/windivert/nfqueue_marks.h"

#include "internal/core/command.h"

#include <bit>
#include <cstdlib>
#include <sstream>

namespace vb::windivert::nfq {

namespace {

bool parseHex(std::string_view s, uint32_t& v) {
  if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  v = 0;
  for (char c : s.substr(2)) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// Words that may stand between a mark keyword and its numbers ("meta mark set 0x1",
// "--mark ! 0x1", "ct mark & 0xff00 == 0x100").
bool connective(std::string_view t) {
  for (std::string_view w : {"!", "&", "|", "^", "==", "!=", "and", "or", "xor", "set", "not"}) {
    if (t == w) return true;
  }
  return false;
}

std::vector<MarkUse> runAndParse(const std::vector<std::string>& argv) {
  auto r = core::RunCommand(argv);
  if (!r || r->Status != 0) return {};
  return parseMarkUses(r->Output);
}

}  // namespace

std::vector<MarkUse> parseMarkUses(std::string_view listing) {
  std::vector<MarkUse> uses;
  std::istringstream in{std::string(listing)};
  std::string tok;
  bool afterMark = false;
  while (in >> tok) {
    std::string_view t = tok;
    if (t.size() >= 4 && t.ends_with("mark")) {
      afterMark = true;
      continue;
    }
    if (!afterMark) continue;
    if (connective(t)) continue;
    MarkUse u;
    size_t slash = t.find('/');
    if (slash == std::string_view::npos
            ? parseHex(t, u.Value)
            : parseHex(t.substr(0, slash), u.Value) && parseHex(t.substr(slash + 1), u.Mask)) {
      uses.push_back(u);
      continue;
    }
    afterMark = false;
  }
  return uses;
}

std::vector<MarkUse> marksInUse(const std::string& iptables) {
  std::vector<MarkUse> uses;
  auto add = [&](std::vector<MarkUse> more) { uses.insert(uses.end(), more.begin(), more.end()); };
  add(runAndParse({"ip", "-4", "rule", "show"}));
  add(runAndParse({"ip", "-6", "rule", "show"}));
  std::string save = iptables + "-save";
  if (core::FindProgram(save).empty()) save = "iptables-save";
  add(runAndParse({save}));
  if (!core::FindProgram("nft").empty()) add(runAndParse({"nft", "list", "ruleset"}));
  return uses;
}

uint32_t chooseMarks(const std::vector<MarkUse>& uses) {
  uint32_t looked = 0, wanted = 0;
  for (const auto& u : uses) {
    looked |= u.Mask;
    wanted |= u.Value & u.Mask;
  }
  uint32_t bits = 0;
  int n = 0;
  // Three passes over the bits from the top: untouched by any rule, then clear in every value
  // a rule wants, then whatever is left.
  for (uint32_t avoid : {looked, wanted, 0u}) {
    for (int b = 31; b >= 0 && n < kMarkBits; --b) {
      uint32_t m = 1u << b;
      if ((bits & m) || (avoid & m)) continue;
      bits |= m;
      ++n;
    }
  }
  return bits;
}

uint32_t nthMark(uint32_t bits, int i) {
  // From the lowest bit up, so that the handles of a chain made with kDefaultMarks keep the
  // bits they always had (handle i: bit 24 + i).
  for (int b = 0; b < 32; ++b) {
    uint32_t m = 1u << b;
    if (!(bits & m)) continue;
    if (i-- == 0) return m;
  }
  return 0;
}

}  // namespace vb::windivert::nfq
