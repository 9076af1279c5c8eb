#include "exporters/portal/ua_parser.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zelk::exporters {

namespace {

// An expression that finds a rule's matches faster than the rule's own: it matches wherever the rule
// does, and its groups map onto the rule's.
struct FastForm {
  std::unique_ptr<re2::RE2> re;
  std::vector<int> group;                           // the rule's group k -> its number in re
  std::vector<std::pair<int, std::size_t>> bounds;  // opened repeats: group number -> the n to respect
  int captures = 1;                                 // groups of re to read, with the whole match
  std::bitset<256> first_bytes;                     // of a piece: the bytes that can open its family group
};

struct Rule {
  std::unique_ptr<re2::RE2> re;
  int groups = 0;
  std::optional<FastForm> fast;           // absent when the rule's own expression is the fastest
  std::vector<FastForm> pieces;           // the fast form cut at its family's alternatives, in order
  std::size_t head_width = 0;             // bytes that the pieces' family group starts after
  std::optional<std::size_t> lead_bound;  // the n of a leading "^.{0,n}?" that the fast form leaves out
  std::optional<std::string> family_replacement;
  std::optional<std::string> v1_replacement;
  std::optional<std::string> v2_replacement;
  std::optional<std::string> v3_replacement;
};

std::optional<std::string> optional_text(const YAML::Node& rule, const char* key) {
  const YAML::Node node = rule[key];
  if (!node || node.IsNull()) return std::nullopt;
  return node.as<std::string>();
}

re2::RE2::Options rule_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  // The bot rules with long bounded repeats need this much room for their automata to stay cached.
  options.set_max_mem(64 << 20);
  return options;
}

std::string number_form(const std::string& part) {
  const bool all_digits =
      !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return part;
  const std::size_t first = part.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : part.substr(first);
}

// The open form of a rule: every bounded repeat "x{m,n}" of a one-character item x (n at least
// kMinOpenBound) becomes the captured "(x{m,})". It is a far smaller program than the rule, whose
// bounded repeats unroll into one state per step, and it matches a superset of the rule's texts; the
// added groups tell whether a match of it kept each opened repeat within its n characters.
struct OpenForm {
  std::string pattern;
  std::vector<int> original_group;                 // original group k -> its number in the open form
  std::vector<std::pair<int, std::size_t>> bounds;  // added group number -> the n it must respect
};

constexpr std::size_t kMinOpenBound = 8;

std::optional<std::size_t> parse_count(const std::string& s) {
  if (s.empty() || s.size() > 4 || !std::all_of(s.begin(), s.end(), [](char d) { return d >= '0' && d <= '9'; })) {
    return std::nullopt;
  }
  return std::stoul(s);
}

std::optional<OpenForm> open_form(const std::string& pattern) {
  OpenForm form;
  form.original_group.push_back(0);
  int groups = 0;  // groups of the open form so far
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::size_t atom_start = form.pattern.size();
    const char c = pattern[i];
    bool single = true;  // the item just copied stands for one character
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      const char e = pattern[i + 1];
      if (e == 'p' || e == 'P' || e == 'x' || e == 'Q' || (e >= '0' && e <= '9')) return std::nullopt;
      form.pattern.append(pattern, i, 2);
      single = e != 'b' && e != 'B' && e != 'A' && e != 'z';
      i += 2;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') return std::nullopt;
        j += pattern[j] == '\\' ? 2 : 1;
      }
      if (j >= pattern.size()) return std::nullopt;
      form.pattern.append(pattern, i, j + 1 - i);
      i = j + 1;
    } else if (c == '(') {
      const bool capturing = i + 1 >= pattern.size() || pattern[i + 1] != '?';
      if (!capturing && (i + 2 >= pattern.size() || pattern[i + 2] != ':')) return std::nullopt;
      if (capturing) form.original_group.push_back(++groups);
      form.pattern += c;
      single = false;
      ++i;
    } else if (c == ')' || c == '|' || c == '^' || c == '$' || c == '*' || c == '+' || c == '?' || c == '{') {
      form.pattern += c;
      single = false;
      ++i;
    } else {
      // A literal character, a UTF-8 sequence as one.
      std::size_t j = i + 1;
      while (j < pattern.size() && (static_cast<unsigned char>(pattern[j]) & 0xC0) == 0x80) ++j;
      form.pattern.append(pattern, i, j - i);
      i = j;
    }
    if (!single || i >= pattern.size() || pattern[i] != '{') continue;

    const std::size_t close = pattern.find('}', i);
    const std::size_t comma = pattern.find(',', i);
    if (close == std::string::npos || comma == std::string::npos || comma > close) continue;
    const auto low = parse_count(pattern.substr(i + 1, comma - i - 1));
    const auto high = parse_count(pattern.substr(comma + 1, close - comma - 1));
    if (!low || !high || *high < kMinOpenBound) continue;
    const bool lazy = close + 1 < pattern.size() && pattern[close + 1] == '?';
    form.pattern.insert(form.pattern.begin() + static_cast<std::ptrdiff_t>(atom_start), '(');
    form.pattern += '{';
    form.pattern += std::to_string(*low);
    form.pattern += ",}";
    if (lazy) form.pattern += '?';
    form.pattern += ')';
    // The added group opens before any group that follows, so it takes the next number.
    form.bounds.emplace_back(++groups, *high);
    i = close + 1 + (lazy ? 1 : 0);
  }
  if (form.bounds.empty()) return std::nullopt;
  return form;
}

// A rule that begins "^.{0,n}?" (a lazy lead of at most n characters) and the rest that follows it,
// when the rest holds no top-level alternative (which the lead would not govern).
struct Lead {
  std::size_t bound = 0;
  std::string rest;
};

std::optional<Lead> lead_of(const std::string& pattern) {
  static constexpr std::string_view kOpening = "^.{0,";
  if (pattern.compare(0, kOpening.size(), kOpening) != 0) return std::nullopt;
  const std::size_t close = pattern.find('}', kOpening.size());
  if (close == std::string::npos || close + 1 >= pattern.size() || pattern[close + 1] != '?') return std::nullopt;
  const auto bound = parse_count(pattern.substr(kOpening.size(), close - kOpening.size()));
  Lead lead;
  lead.rest = pattern.substr(close + 2);
  if (!bound || lead.rest.empty() || std::string_view("*+?{").find(lead.rest[0]) != std::string_view::npos) {
    return std::nullopt;
  }
  lead.bound = *bound;
  int depth = 0;
  for (std::size_t i = 0; i < lead.rest.size(); ++i) {
    const char c = lead.rest[i];
    if (c == '\\') {
      // Quoted text ("\Q...\E") is not followed here.
      if (i + 1 < lead.rest.size() && lead.rest[i + 1] == 'Q') return std::nullopt;
      ++i;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < lead.rest.size() && lead.rest[j] == '^') ++j;
      if (j < lead.rest.size() && lead.rest[j] == ']') ++j;
      while (j < lead.rest.size() && lead.rest[j] != ']') j += lead.rest[j] == '\\' ? 2 : 1;
      if (j >= lead.rest.size()) return std::nullopt;
      i = j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
    } else if (c == '|' && depth == 0) {
      return std::nullopt;
    }
  }
  if (depth != 0) return std::nullopt;
  return lead;
}

std::size_t code_points(const re2::StringPiece& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The fast form of an expression that has the given number of groups: its open form, or the
// expression itself; none when it does not compile with the groups that it should have.
std::optional<FastForm> fast_form(const std::string& pattern, int groups, const re2::RE2::Options& options) {
  FastForm fast;
  if (auto form = open_form(pattern)) {
    fast.re = std::make_unique<re2::RE2>(form->pattern, options);
    if (!fast.re->ok() || fast.re->NumberOfCapturingGroups() != groups + static_cast<int>(form->bounds.size()) ||
        static_cast<int>(form->original_group.size()) != groups + 1) {
      return std::nullopt;
    }
    fast.group = std::move(form->original_group);
    fast.bounds = std::move(form->bounds);
  } else {
    fast.re = std::make_unique<re2::RE2>(pattern, options);
    if (!fast.re->ok() || fast.re->NumberOfCapturingGroups() != groups) return std::nullopt;
    for (int k = 0; k <= groups; ++k) fast.group.push_back(k);
  }
  // Read the groups up to the last one that is needed: the family, the versions and the bounds.
  int last = 0;
  for (int k = 1; k <= std::min(groups, 4); ++k) last = std::max(last, fast.group[static_cast<std::size_t>(k)]);
  for (const auto& bound : fast.bounds) last = std::max(last, bound.first);
  fast.captures = last + 1;
  return fast;
}

// RE2 reads groups by backtracking over a bitmap only for programs of at most this many
// instructions; larger ones take the far slower parallel simulation.
constexpr int kBacktrackLimit = 512;

// Where the family is one group of many alternatives at the head of the expression ("\b(a|b|...)
// v(\d+)"), the expression cut into pieces, each with a run of the alternatives, in their order.
// At any start the expression matches as the first piece that matches there, with the same groups,
// so each piece is small enough to read by backtracking.
struct Head {
  std::string before;                     // what precedes the group: literals and "\b" only
  std::size_t width = 0;                  // the bytes that before matches
  std::vector<std::string> alternatives;  // of the group, in order
  std::string after;                      // what follows the group
};

bool is_quantifier(char c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

// The bytes that a match of an alternative can begin with: the byte of a leading ASCII letter or
// digit that is not made optional, or else the range of first bytes that RE2 finds its matches in;
// every byte when RE2 cannot tell.
std::bitset<256> first_bytes_of(const std::string& alternative, const re2::RE2::Options& options) {
  std::bitset<256> bytes;
  if (!alternative.empty() && std::isalnum(static_cast<unsigned char>(alternative[0])) &&
      (alternative.size() == 1 || alternative[1] == '+' || !is_quantifier(alternative[1]))) {
    bytes.set(static_cast<unsigned char>(alternative[0]));
    return bytes;
  }
  const re2::RE2 re(alternative, options);
  std::string min;
  std::string max;
  if (!re.ok() || !re.PossibleMatchRange(&min, &max, 1) || min.empty() || max.empty() ||
      static_cast<unsigned char>(max[0]) < static_cast<unsigned char>(min[0])) {
    bytes.set();
    return bytes;
  }
  for (unsigned b = static_cast<unsigned char>(min[0]); b <= static_cast<unsigned char>(max[0]); ++b) bytes.set(b);
  return bytes;
}

std::optional<Head> head_of(const std::string& pattern) {
  Head head;
  std::size_t i = 0;
  for (; i < pattern.size() && pattern[i] != '('; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      const char e = pattern[i + 1];
      if (e != 'b' && e != '/' && e != '.' && e != '-' && e != ' ') return std::nullopt;
      if (e != 'b') ++head.width;
      ++i;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != ' ' && c != '-' && c != '^') {
      return std::nullopt;
    } else if (c != '^') {
      ++head.width;
    }
    if (i + 1 < pattern.size() && is_quantifier(pattern[i + 1])) return std::nullopt;
  }
  if (i + 1 >= pattern.size() || pattern[i + 1] == '?') return std::nullopt;
  head.before = pattern.substr(0, i);
  int depth = 0;
  std::size_t from = i + 1;
  for (std::size_t j = i + 1; j < pattern.size(); ++j) {
    const char c = pattern[j];
    if (c == '\\') {
      if (j + 1 < pattern.size() && pattern[j + 1] == 'Q') return std::nullopt;
      ++j;
    } else if (c == '[') {
      std::size_t k = j + 1;
      if (k < pattern.size() && pattern[k] == '^') ++k;
      if (k < pattern.size() && pattern[k] == ']') ++k;
      while (k < pattern.size() && pattern[k] != ']') k += pattern[k] == '\\' ? 2 : 1;
      if (k >= pattern.size()) return std::nullopt;
      j = k;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == '|' && depth == 0) {
      head.alternatives.push_back(pattern.substr(from, j - from));
      from = j + 1;
    } else if (c == ')') {
      head.alternatives.push_back(pattern.substr(from, j - from));
      head.after = pattern.substr(j + 1);
      // A quantified group cannot be cut.
      if (!head.after.empty() && std::string_view("*+?{").find(head.after[0]) != std::string_view::npos) {
        return std::nullopt;
      }
      if (head.alternatives.size() < 2) return std::nullopt;
      return head;
    }
  }
  return std::nullopt;
}

// Cuts alternatives [from, to) into pieces of at most kBacktrackLimit instructions, halving a run
// that is larger; a single alternative that is larger stays one piece.
bool cut_pieces(const Head& head, std::size_t from, std::size_t to, int groups, const re2::RE2::Options& options,
                std::vector<FastForm>& pieces) {
  std::string pattern = head.before + "(";
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) pattern += '|';
    pattern += head.alternatives[k];
  }
  pattern += ")" + head.after;
  auto piece = fast_form(pattern, groups, options);
  if (!piece) return false;
  if (piece->re->ProgramSize() <= kBacktrackLimit || to - from == 1) {
    for (std::size_t k = from; k < to; ++k) piece->first_bytes |= first_bytes_of(head.alternatives[k], options);
    pieces.push_back(std::move(*piece));
    return true;
  }
  const std::size_t middle = from + (to - from) / 2;
  return cut_pieces(head, from, middle, groups, options, pieces) &&
         cut_pieces(head, middle, to, groups, options, pieces);
}

// Gives a rule its fast form: without a lead, opened, and cut into pieces when it is large. Each step
// is kept only when it compiles with the groups that it should have.
void set_fast_form(Rule& rule, const std::string& pattern, const re2::RE2::Options& options) {
  std::string rest = pattern;
  if (auto lead = lead_of(pattern)) {
    const re2::RE2 check(lead->rest, options);
    if (check.ok() && check.NumberOfCapturingGroups() == rule.groups) {
      rule.lead_bound = lead->bound;
      rest = std::move(lead->rest);
    }
  }
  rule.fast = fast_form(rest, rule.groups, options);
  if (!rule.fast) {
    rule.lead_bound.reset();
    return;
  }
  if (rule.fast->re->ProgramSize() <= kBacktrackLimit) {
    // Nothing gained when the rule's own expression is the fast form.
    if (!rule.lead_bound && rule.fast->bounds.empty()) rule.fast.reset();
    return;
  }
  if (auto head = head_of(rest)) {
    std::vector<FastForm> pieces;
    if (cut_pieces(*head, 0, head->alternatives.size(), rule.groups, options, pieces) && pieces.size() > 1) {
      rule.pieces = std::move(pieces);
      rule.head_width = head->width;
    }
  }
  if (!rule.lead_bound && rule.fast->bounds.empty() && rule.pieces.empty()) rule.fast.reset();
}

enum class Reading { kFast, kPlain };

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

enum class Groups { kRead, kNoMatch, kOverstep };

// The rule's groups from a fast form's match exactly over text[start, end).
Groups read_groups(const FastForm& form, const re2::StringPiece& text, std::size_t start, std::size_t end,
                   int rule_groups, re2::StringPiece (&groups)[5]) {
  constexpr std::size_t kOnStack = 24;
  const auto count = static_cast<std::size_t>(form.captures);
  std::array<re2::StringPiece, kOnStack> small;
  std::vector<re2::StringPiece> large(count > kOnStack ? count : 0);
  re2::StringPiece* all = count > kOnStack ? large.data() : small.data();
  if (!form.re->Match(text, start, end, re2::RE2::ANCHOR_BOTH, all, static_cast<int>(count))) return Groups::kNoMatch;
  for (const auto& [group, bound] : form.bounds) {
    if (code_points(all[static_cast<std::size_t>(group)]) > bound) return Groups::kOverstep;
  }
  for (int k = 1; k <= std::min(rule_groups, 4); ++k) {
    groups[k] = all[static_cast<std::size_t>(form.group[static_cast<std::size_t>(k)])];
  }
  return Groups::kRead;
}

// Runs one rule with captures and fills version; false when it does not match or names no family.
// The plain reading runs the rule's own expression; the fast one its fast form first.
bool apply_rule(const Rule& rule, std::string_view user_agent, Reading reading, BrowserVersion& version) {
  // The fast form matches wherever the rule does. When its match keeps every opened repeat within
  // bounds and, for a left-out lead, starts within the lead's reach, it is the rule's match too, at
  // the same (leftmost) start and with the same groups, so the rule itself runs only when the fast
  // match oversteps. Group 1 is the family, groups 2 to 4 the version parts.
  const re2::StringPiece text(user_agent.data(), user_agent.size());
  re2::StringPiece groups[5];
  bool read = false;
  // A rule without a fast form is read the plain way, one search that finds the match with the
  // automata and reads the groups on it.
  if (reading == Reading::kFast && rule.fast) {
    // The automata alone find the match and its span; the groups are then read on the span, where a
    // small expression is read by backtracking without the automata.
    re2::StringPiece span;
    if (!rule.fast->re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &span, 1)) return false;
    const auto start = static_cast<std::size_t>(span.data() - text.data());
    const std::size_t end = start + span.size();
    // "^.{0,n}?" reaches the leftmost start of the rest only across at most n characters other than a
    // line feed; any later start lies beyond the same lead. A lead that is not ASCII is left to the
    // rule itself.
    const std::string_view lead = user_agent.substr(0, start);
    const bool lead_ascii = !rule.lead_bound || is_ascii(lead);
    if (rule.lead_bound && lead_ascii &&
        (lead.size() > *rule.lead_bound || lead.find('\n') != std::string_view::npos)) {
      return false;
    }
    if (lead_ascii && rule.pieces.empty()) {
      read = read_groups(*rule.fast, text, start, end, rule.groups, groups) == Groups::kRead;
    } else if (lead_ascii) {
      // The whole form's match is that of the first piece that matches over the same span. The first
      // byte of the family group tells which pieces can hold it, and of those the automaton; a piece
      // that alone can open there holds it without asking. Only that piece reads groups.
      const std::size_t opening = start + rule.head_width;
      auto can_open = [&](const FastForm& piece) {
        return opening >= end || piece.first_bytes.test(static_cast<unsigned char>(text[opening]));
      };
      const auto openers = std::count_if(rule.pieces.begin(), rule.pieces.end(), can_open);
      for (const FastForm& piece : rule.pieces) {
        if (!can_open(piece)) continue;
        if (openers > 1 && !piece.re->Match(text, start, end, re2::RE2::ANCHOR_BOTH, nullptr, 0)) continue;
        read = read_groups(piece, text, start, end, rule.groups, groups) == Groups::kRead;
        break;
      }
    }
  }
  if (!read &&
      !rule.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, std::min(rule.groups + 1, 5))) {
    return false;
  }

  // A group that did not take part or is empty counts as absent.
  auto group = [&](int k) -> std::string_view {
    if (rule.groups < k || groups[k].data() == nullptr) return {};
    return {groups[k].data(), groups[k].size()};
  };
  if (rule.family_replacement) {
    const std::string& replacement = *rule.family_replacement;
    version.family.clear();
    std::size_t from = 0;
    for (std::size_t at = replacement.find("$1"); at != std::string::npos; at = replacement.find("$1", from)) {
      version.family.append(replacement, from, at - from);
      version.family += group(1);
      from = at + 2;
    }
    version.family.append(replacement, from);
  } else {
    version.family.assign(group(1));
  }
  if (version.family.empty()) return false;

  auto part = [&](std::optional<std::string>& out, const std::optional<std::string>& replacement, int k) {
    if (replacement && !replacement->empty()) {
      out = *replacement;
    } else if (const std::string_view text_of_group = group(k); !text_of_group.empty()) {
      out.emplace(text_of_group);
    } else {
      out.reset();
    }
  };
  part(version.major, rule.v1_replacement, 2);
  part(version.minor, rule.v2_replacement, 3);
  part(version.patch, rule.v3_replacement, 4);
  return true;
}

// The shortest literal that the prefilter keeps as a required piece of a rule, and the shortest it
// falls back to for a rule that has none so long.
constexpr int kMinAtomLength = 3;
constexpr int kShortestAtomLength = 2;

// Finds which of a fixed list of ASCII literals occur in a text, ignoring ASCII case, in one pass
// (an Aho-Corasick automaton over the bytes that the literals use).
class AtomMatcher {
 public:
  explicit AtomMatcher(const std::vector<std::string>& atoms) : atom_count_(atoms.size()) {
    // Byte classes: 0 for every byte that no literal holds; upper-case letters share their lower case.
    for (const std::string& atom : atoms) {
      for (const char ch : atom) {
        const auto b = static_cast<unsigned char>(ch);
        if (byte_class_[b] == 0) byte_class_[b] = static_cast<std::uint32_t>(++classes_);
      }
    }
    ++classes_;
    for (int b = 'A'; b <= 'Z'; ++b) byte_class_[b] = byte_class_[b - 'A' + 'a'];

    // The trie, then the failure links breadth first, folding each state's moves into a full table.
    std::vector<std::vector<int>> outputs(1);  // literals that end at each state
    next_.assign(classes_, 0);
    for (std::size_t id = 0; id < atoms.size(); ++id) {
      std::uint32_t state = 0;
      for (const char ch : atoms[id]) {
        const std::size_t cell = state * classes_ + byte_class_[static_cast<unsigned char>(ch)];
        if (next_[cell] == 0) {
          next_[cell] = static_cast<std::uint32_t>(outputs.size());
          outputs.emplace_back();
          next_.resize(next_.size() + classes_, 0);
        }
        state = next_[cell];
      }
      outputs[state].push_back(static_cast<int>(id));
    }
    std::vector<std::uint32_t> fail(outputs.size(), 0);
    std::vector<std::uint32_t> queue;
    for (std::size_t k = 1; k < classes_; ++k) {
      if (next_[k] != 0) queue.push_back(next_[k]);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t state = queue[head];
      const std::vector<int> inherited = outputs[fail[state]];
      outputs[state].insert(outputs[state].end(), inherited.begin(), inherited.end());
      for (std::size_t k = 1; k < classes_; ++k) {
        const std::size_t cell = state * classes_ + k;
        const std::uint32_t via_fail = next_[fail[state] * classes_ + k];
        if (next_[cell] != 0) {
          fail[next_[cell]] = via_fail;
          queue.push_back(next_[cell]);
        } else {
          next_[cell] = via_fail;
        }
      }
    }
    // Number the states breadth first, so that the shallow ones that most text stays in lie together,
    // and flatten the outputs: state s owns out_ids_[out_start_[s] .. out_start_[s + 1]). A move into
    // a state that has outputs carries the has-outputs bit, so the scan looks them up only there. The
    // table is of 16-bit moves while the states allow it, half the memory to walk.
    std::vector<std::uint32_t> renumbered(outputs.size(), 0);
    std::vector<std::uint32_t> by_number{0};
    by_number.insert(by_number.end(), queue.begin(), queue.end());
    for (std::size_t n = 0; n < by_number.size(); ++n) renumbered[by_number[n]] = static_cast<std::uint32_t>(n);
    for (const std::uint32_t state : by_number) {
      out_start_.push_back(static_cast<std::uint32_t>(out_ids_.size()));
      out_ids_.insert(out_ids_.end(), outputs[state].begin(), outputs[state].end());
    }
    out_start_.push_back(static_cast<std::uint32_t>(out_ids_.size()));
    auto fill = [&](auto& table, std::uint32_t has_outputs) {
      table.resize(next_.size());
      for (std::size_t n = 0; n < by_number.size(); ++n) {
        for (std::size_t k = 0; k < classes_; ++k) {
          const std::uint32_t to = next_[by_number[n] * classes_ + k];
          table[n * classes_ + k] =
              static_cast<std::remove_reference_t<decltype(table[0])>>(renumbered[to] | (outputs[to].empty() ? 0 : has_outputs));
        }
      }
    };
    if (by_number.size() < kHasOutputs16) {
      fill(next16_, kHasOutputs16);
    } else {
      fill(next32_, kHasOutputs32);
    }
    next_.clear();
  }

  // Calls found(id) for every occurrence of a literal, in the order of their ends.
  template <typename Found>
  void find(std::string_view text, Found&& found) const {
    if (!next16_.empty()) {
      scan(next16_, kHasOutputs16, text, found);
    } else {
      scan(next32_, kHasOutputs32, text, found);
    }
  }

  std::size_t size() const { return atom_count_; }

 private:
  static constexpr std::uint32_t kHasOutputs16 = 0x8000u;
  static constexpr std::uint32_t kHasOutputs32 = 0x80000000u;

  template <typename Move, typename Found>
  void scan(const std::vector<Move>& next, std::uint32_t has_outputs, std::string_view text, Found& found) const {
    std::uint32_t state = 0;
    for (const char ch : text) {
      state = next[state * classes_ + byte_class_[static_cast<unsigned char>(ch)]];
      if ((state & has_outputs) == 0) continue;
      state &= ~has_outputs;
      for (std::uint32_t k = out_start_[state]; k < out_start_[state + 1]; ++k) found(out_ids_[k]);
    }
  }

  std::size_t atom_count_;
  std::size_t classes_ = 0;
  std::array<std::uint32_t, 256> byte_class_{};
  std::vector<std::uint32_t> next_;     // while building: state * classes_ + class -> state
  std::vector<std::uint16_t> next16_;   // the moves, with the has-outputs bit, when the states allow
  std::vector<std::uint32_t> next32_;   // otherwise
  std::vector<std::uint32_t> out_start_;
  std::vector<int> out_ids_;
};

// The largest number of literals of one rule whose combinations are all tried when its terms are
// worked out; beyond it, any one of them makes the rule a candidate.
constexpr std::size_t kMaxCombinedAtoms = 12;

// Which rules can match a text, from the literal pieces ("atoms") that each rule needs. RE2's
// prefilter gives a rule's condition on its atoms (a formula of "and" and "or"); it is worked out
// once into terms, sets of atoms of which the text must hold all of one for the rule to be worth
// running. A text is then scanned once for every atom of every rule. The atoms are lower case and
// found ignoring ASCII case, so a rule whose atoms are not all ASCII, or that ignores case itself,
// is tried on every text, as is a rule that needs no atom at all.
class Prefilter {
 public:
  void add(const std::string& pattern, const re2::RE2::Options& options) {
    const int rule = rule_count_++;
    auto terms = terms_of(pattern, options);
    if (!terms) {
      always_.push_back(rule);
      return;
    }
    for (const std::vector<std::string>& term : *terms) {
      const int id = static_cast<int>(terms_.size());
      terms_.push_back(Term{rule, static_cast<int>(term.size())});
      for (const std::string& atom : term) {
        const auto [it, added] = atom_ids_.try_emplace(atom, static_cast<int>(atoms_.size()));
        if (added) {
          atoms_.push_back(atom);
          atom_terms_.emplace_back();
        }
        atom_terms_[static_cast<std::size_t>(it->second)].push_back(id);
      }
    }
  }

  void compile() {
    matcher_ = std::make_unique<AtomMatcher>(atoms_);
    atom_ids_.clear();
  }

  // The candidate rules for a text, in ascending order.
  void candidates(std::string_view text, std::vector<int>& out) const {
    thread_local Scratch scratch;
    scratch.reset(atoms_.size(), terms_.size(), static_cast<std::size_t>(rule_count_));
    auto mark = [&](int rule) { scratch.rules[static_cast<std::size_t>(rule) / 64] |= 1ull << (rule % 64); };
    matcher_->find(text, [&](int atom) {
      std::uint64_t& seen = scratch.atoms[static_cast<std::size_t>(atom) / 64];
      const std::uint64_t bit = 1ull << (atom % 64);
      if ((seen & bit) != 0) return;
      seen |= bit;
      for (const int id : atom_terms_[static_cast<std::size_t>(atom)]) {
        const Term& term = terms_[static_cast<std::size_t>(id)];
        if (term.size == 1) {
          mark(term.rule);
          continue;
        }
        std::uint8_t& count = scratch.counts[static_cast<std::size_t>(id)];
        if (count == 0) scratch.counted.push_back(id);
        if (++count == term.size) mark(term.rule);
      }
    });
    for (const int rule : always_) mark(rule);
    out.clear();
    for (std::size_t word = 0; word < scratch.rules.size(); ++word) {
      for (std::uint64_t bits = scratch.rules[word]; bits != 0; bits &= bits - 1) {
        out.push_back(static_cast<int>(word * 64) + std::countr_zero(bits));
      }
    }
  }

 private:
  struct Term {
    int rule;
    int size;  // number of atoms, each counted once
  };

  // Per thread, reused from text to text: bits of the atoms seen and of the rules named, and how many
  // atoms of each term were seen.
  struct Scratch {
    std::vector<std::uint64_t> atoms;
    std::vector<std::uint64_t> rules;
    std::vector<std::uint8_t> counts;
    std::vector<int> counted;

    void reset(std::size_t atom_count, std::size_t term_count, std::size_t rule_count) {
      atoms.assign((atom_count + 63) / 64, 0);
      rules.assign((rule_count + 63) / 64, 0);
      if (counts.size() < term_count) counts.resize(term_count, 0);
      for (const int id : counted) counts[static_cast<std::size_t>(id)] = 0;
      counted.clear();
    }
  };

  // The rule's terms; none when the rule is to be tried on every text. A rule that needs no literal
  // of kMinAtomLength bytes may still need shorter ones.
  static std::optional<std::vector<std::vector<std::string>>> terms_of(const std::string& pattern,
                                                                      const re2::RE2::Options& options) {
    if (pattern.find("(?i") != std::string::npos) return std::nullopt;
    for (int length = kMinAtomLength; length >= kShortestAtomLength; --length) {
      if (auto terms = terms_of(pattern, options, length)) return terms;
    }
    return std::nullopt;
  }

  static std::optional<std::vector<std::vector<std::string>>> terms_of(const std::string& pattern,
                                                                      const re2::RE2::Options& options,
                                                                      int min_atom_length) {
    re2::FilteredRE2 one(min_atom_length);
    int id = -1;
    if (one.Add(pattern, options, &id) != re2::RE2::NoError) return std::nullopt;
    std::vector<std::string> atoms;
    one.Compile(&atoms);
    if (!std::all_of(atoms.begin(), atoms.end(), is_ascii)) return std::nullopt;
    auto holds = [&](std::uint64_t mask, const std::vector<int>& among) {
      std::vector<int> present;
      // A mask holds at most 64 atoms; the atoms beyond it are absent (shifting past 63 is undefined).
      for (std::size_t k = 0; k < among.size() && k < 64; ++k) {
        if ((mask >> k) & 1u) present.push_back(among[k]);
      }
      std::vector<int> passed;
      one.AllPotentials(present, &passed);
      return !passed.empty();
    };
    std::vector<int> all(atoms.size());
    for (std::size_t k = 0; k < atoms.size(); ++k) all[k] = static_cast<int>(k);
    if (holds(0, all)) return std::nullopt;

    // An atom that suffices alone is a term of its own; the others count only together.
    std::vector<std::vector<std::string>> terms;
    std::vector<int> joint;
    for (const int atom : all) {
      if (holds(1, {atom})) {
        terms.push_back({atoms[static_cast<std::size_t>(atom)]});
      } else {
        joint.push_back(atom);
      }
    }
    if (joint.empty()) return terms;
    if (joint.size() > kMaxCombinedAtoms) {
      for (const int atom : joint) terms.push_back({atoms[static_cast<std::size_t>(atom)]});
      return terms;
    }
    // The smallest combinations that suffice, fewest atoms first.
    const std::uint64_t every = (std::uint64_t{1} << joint.size()) - 1;
    std::vector<std::uint64_t> masks;
    for (std::uint64_t mask = 1; mask <= every; ++mask) masks.push_back(mask);
    std::stable_sort(masks.begin(), masks.end(),
                     [](std::uint64_t a, std::uint64_t b) { return std::popcount(a) < std::popcount(b); });
    std::vector<std::uint64_t> found;
    for (const std::uint64_t mask : masks) {
      if (std::any_of(found.begin(), found.end(), [&](std::uint64_t f) { return (f & mask) == f; })) continue;
      if (!holds(mask, joint)) continue;
      found.push_back(mask);
      std::vector<std::string> term;
      for (std::size_t k = 0; k < joint.size(); ++k) {
        if ((mask >> k) & 1u) term.push_back(atoms[static_cast<std::size_t>(joint[k])]);
      }
      terms.push_back(std::move(term));
    }
    return terms;
  }

  int rule_count_ = 0;
  std::vector<std::string> atoms_;
  std::unordered_map<std::string, int> atom_ids_;
  std::vector<std::vector<int>> atom_terms_;  // atom -> the terms that hold it
  std::vector<Term> terms_;
  std::vector<int> always_;
  std::unique_ptr<AtomMatcher> matcher_;
};

}  // namespace

struct UaParser::Impl {
  std::vector<Rule> rules;
  Prefilter prefilter;
};

std::string version_text(const BrowserVersion& version) {
  std::string text;
  for (const auto* part : {&version.major, &version.minor, &version.patch}) {
    if (!*part) continue;
    if (!text.empty()) text += '.';
    text += number_form(**part);
  }
  return text;
}

UaParser::UaParser(const std::string& regexes_path) : impl_(std::make_unique<Impl>()) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(regexes_path);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("user-agent rules: cannot read " + regexes_path + ": " + e.what());
  }
  const YAML::Node parsers = root.IsMap() ? root["user_agent_parsers"] : YAML::Node();
  if (!parsers || !parsers.IsSequence()) {
    throw std::runtime_error("user-agent rules: no user_agent_parsers list in " + regexes_path);
  }

  const re2::RE2::Options options = rule_options();
  impl_->rules.reserve(parsers.size());
  for (std::size_t i = 0; i < parsers.size(); ++i) {
    const YAML::Node node = parsers[i];
    try {
      Rule rule;
      const std::string pattern = node["regex"].as<std::string>();
      rule.re = std::make_unique<re2::RE2>(pattern, options);
      if (!rule.re->ok()) {
        throw std::runtime_error("rule " + std::to_string(i) + " does not compile: " + rule.re->error());
      }
      rule.groups = rule.re->NumberOfCapturingGroups();
      set_fast_form(rule, pattern, options);
      rule.family_replacement = optional_text(node, "family_replacement");
      rule.v1_replacement = optional_text(node, "v1_replacement");
      rule.v2_replacement = optional_text(node, "v2_replacement");
      rule.v3_replacement = optional_text(node, "v3_replacement");
      impl_->prefilter.add(pattern, options);
      impl_->rules.push_back(std::move(rule));
    } catch (const YAML::Exception& e) {
      throw std::runtime_error("user-agent rules: bad rule " + std::to_string(i) + " in " + regexes_path + ": " +
                               e.what());
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("user-agent rules: " + std::string(e.what()) + " in " + regexes_path);
    }
  }
  impl_->prefilter.compile();
}

UaParser::~UaParser() = default;

std::size_t UaParser::rule_count() const { return impl_->rules.size(); }


BrowserVersion UaParser::parse(std::string_view user_agent) const {
  thread_local std::vector<int> candidates;
  impl_->prefilter.candidates(user_agent, candidates);
  BrowserVersion version;
  for (const int index : candidates) {
    if (apply_rule(impl_->rules[static_cast<std::size_t>(index)], user_agent, Reading::kFast, version)) return version;
  }
  version = BrowserVersion{"Other", {}, {}, {}};
  return version;
}

BrowserVersion UaParser::parse_sequential(std::string_view user_agent) const {
  BrowserVersion version;
  for (const Rule& rule : impl_->rules) {
    if (apply_rule(rule, user_agent, Reading::kPlain, version)) return version;
  }
  version = BrowserVersion{"Other", {}, {}, {}};
  return version;
}

std::string UaParser::browser_text(std::string_view user_agent) const {
  const BrowserVersion version = parse(user_agent);
  return version.family + " " + version_text(version);
}

}  // namespace zelk::exporters
