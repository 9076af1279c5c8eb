#include "exporters/portal/ua_parser.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace zelk::exporters {

namespace {

struct Rule {
  std::unique_ptr<re2::RE2> re;
  int groups = 0;
  std::unique_ptr<re2::RE2> open;  // the open form, when the rule has one
  std::vector<int> open_group;     // original group k -> its number in the open form
  std::vector<std::pair<int, std::size_t>> open_bounds;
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

// A captured group as the rules read it: absent when it did not take part or is empty.
std::optional<std::string> group_text(const re2::StringPiece& group) {
  if (group.data() == nullptr || group.empty()) return std::nullopt;
  return std::string(group.data(), group.size());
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
    form.pattern.insert(atom_start, "(");
    form.pattern += "{" + std::to_string(*low) + ",}";
    if (lazy) form.pattern += '?';
    form.pattern += ')';
    // The added group opens before any group that follows, so it takes the next number.
    form.bounds.emplace_back(++groups, *high);
    i = close + 1 + (lazy ? 1 : 0);
  }
  if (form.bounds.empty()) return std::nullopt;
  return form;
}

std::size_t code_points(const re2::StringPiece& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

enum class Reading { kFast, kPlain };

// Runs one rule with captures; nullopt when it does not match or names no family. The plain reading
// runs the rule's own expression; the fast one its open form first.
std::optional<BrowserVersion> apply_rule(const Rule& rule, std::string_view user_agent, Reading reading) {
  // The open form matches wherever the rule does. When its match keeps every opened repeat within
  // bounds it is a match of the rule too, at the same (leftmost) start and with the same groups, so
  // the rule itself runs only when the open form oversteps. Group 1 is the family, groups 2 to 4 the
  // version parts.
  const re2::StringPiece text(user_agent.data(), user_agent.size());
  re2::StringPiece groups[5];
  bool read = false;
  if (reading == Reading::kFast) {
    // A search with captures on a short text skips the automata and backtracks from every start, so
    // find the match and its span with the automata alone, then read the groups on the span.
    const re2::RE2& first = rule.open ? *rule.open : *rule.re;
    re2::StringPiece span;
    if (!first.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &span, 1)) return std::nullopt;
    const auto start = static_cast<std::size_t>(span.data() - text.data());
    const std::size_t end = start + span.size();
    if (rule.open) {
      constexpr std::size_t kOnStack = 24;
      const auto count = static_cast<std::size_t>(rule.open->NumberOfCapturingGroups()) + 1;
      std::array<re2::StringPiece, kOnStack> small;
      std::vector<re2::StringPiece> large(count > kOnStack ? count : 0);
      re2::StringPiece* all = count > kOnStack ? large.data() : small.data();
      read = rule.open->Match(text, start, end, re2::RE2::ANCHOR_BOTH, all, static_cast<int>(count)) &&
             std::all_of(rule.open_bounds.begin(), rule.open_bounds.end(), [&](const auto& bound) {
               return code_points(all[static_cast<std::size_t>(bound.first)]) <= bound.second;
             });
      for (int k = 1; read && k <= std::min(rule.groups, 4); ++k) {
        groups[k] = all[static_cast<std::size_t>(rule.open_group[static_cast<std::size_t>(k)])];
      }
    } else {
      read = rule.re->Match(text, start, end, re2::RE2::ANCHOR_BOTH, groups, std::min(rule.groups + 1, 5));
    }
  }
  if (!read &&
      !rule.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, std::min(rule.groups + 1, 5))) {
    return std::nullopt;
  }

  BrowserVersion version;
  const std::optional<std::string> first = rule.groups >= 1 ? group_text(groups[1]) : std::nullopt;
  if (rule.family_replacement) {
    version.family = *rule.family_replacement;
    const std::size_t at = version.family.find("$1");
    if (at != std::string::npos) {
      std::string replaced;
      std::size_t from = 0;
      for (std::size_t pos = at; pos != std::string::npos; pos = version.family.find("$1", from)) {
        replaced.append(version.family, from, pos - from);
        replaced += first.value_or("");
        from = pos + 2;
      }
      replaced.append(version.family, from);
      version.family = std::move(replaced);
    }
  } else {
    version.family = first.value_or("");
  }
  if (version.family.empty()) return std::nullopt;

  auto part = [&](const std::optional<std::string>& replacement, int group) -> std::optional<std::string> {
    if (replacement && !replacement->empty()) return replacement;
    if (rule.groups >= group) return group_text(groups[group]);
    return std::nullopt;
  };
  version.major = part(rule.v1_replacement, 2);
  version.minor = part(rule.v2_replacement, 3);
  version.patch = part(rule.v3_replacement, 4);
  return version;
}

// The shortest literal that the prefilter keeps as a required piece of a rule.
constexpr int kMinAtomLength = 3;

// Finds which of a fixed list of ASCII literals occur in a text, ignoring ASCII case, in one pass
// (an Aho-Corasick automaton over the bytes that the literals use).
class AtomMatcher {
 public:
  explicit AtomMatcher(const std::vector<std::string>& atoms) : atom_count_(atoms.size()) {
    // Byte classes: 0 for every byte that no literal holds; upper-case letters share their lower case.
    for (const std::string& atom : atoms) {
      for (const char ch : atom) {
        const auto b = static_cast<unsigned char>(ch);
        if (byte_class_[b] == 0) byte_class_[b] = ++classes_;
      }
    }
    ++classes_;
    for (int b = 'A'; b <= 'Z'; ++b) byte_class_[b] = byte_class_[b - 'A' + 'a'];

    // The trie, then the failure links breadth first, folding each state's moves into a full table.
    next_.assign(classes_, 0);
    outputs_.emplace_back();
    for (std::size_t id = 0; id < atoms.size(); ++id) {
      int state = 0;
      for (const char ch : atoms[id]) {
        const std::size_t cell = static_cast<std::size_t>(state) * classes_ + byte_class_[static_cast<unsigned char>(ch)];
        if (next_[cell] == 0) {
          next_[cell] = static_cast<int>(outputs_.size());
          outputs_.emplace_back();
          next_.resize(next_.size() + classes_, 0);
        }
        state = next_[cell];
      }
      outputs_[static_cast<std::size_t>(state)].push_back(static_cast<int>(id));
    }
    std::vector<int> fail(outputs_.size(), 0);
    std::vector<int> queue;
    for (std::size_t k = 1; k < classes_; ++k) {
      if (next_[k] != 0) queue.push_back(next_[k]);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const int state = queue[head];
      const auto& inherited = outputs_[static_cast<std::size_t>(fail[static_cast<std::size_t>(state)])];
      auto& own = outputs_[static_cast<std::size_t>(state)];
      own.insert(own.end(), inherited.begin(), inherited.end());
      for (std::size_t k = 1; k < classes_; ++k) {
        const std::size_t cell = static_cast<std::size_t>(state) * classes_ + k;
        const int via_fail = next_[static_cast<std::size_t>(fail[static_cast<std::size_t>(state)]) * classes_ + k];
        if (next_[cell] != 0) {
          fail[static_cast<std::size_t>(next_[cell])] = via_fail;
          queue.push_back(next_[cell]);
        } else {
          next_[cell] = via_fail;
        }
      }
    }
    // Flatten the outputs: state s owns out_ids_[out_start_[s] .. out_start_[s + 1]).
    out_start_.reserve(outputs_.size() + 1);
    for (const auto& out : outputs_) {
      out_start_.push_back(static_cast<int>(out_ids_.size()));
      out_ids_.insert(out_ids_.end(), out.begin(), out.end());
    }
    out_start_.push_back(static_cast<int>(out_ids_.size()));
    outputs_.clear();
  }

  // The ids of the literals present, each once, in ascending order.
  std::vector<int> find(std::string_view text) const {
    std::vector<int> found;
    int state = 0;
    for (const char ch : text) {
      state = next_[static_cast<std::size_t>(state) * classes_ + byte_class_[static_cast<unsigned char>(ch)]];
      const auto s = static_cast<std::size_t>(state);
      found.insert(found.end(), out_ids_.begin() + out_start_[s], out_ids_.begin() + out_start_[s + 1]);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

  std::size_t size() const { return atom_count_; }

 private:
  std::size_t atom_count_;
  std::size_t classes_ = 0;
  std::array<std::size_t, 256> byte_class_{};
  std::vector<int> next_;                 // state * classes_ + class -> state
  std::vector<std::vector<int>> outputs_;  // while building: literals that end at each state
  std::vector<int> out_start_;
  std::vector<int> out_ids_;
};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Two ways to find the candidate rules without trying each one. The prefilter (the default) keeps the
// literal pieces ("atoms") that a text must hold for each rule to match, finds the atoms present in
// one pass of a literal set over the lower-cased text, and so names the few rules worth running. It
// is exact only while every atom is ASCII and no rule ignores case; otherwise the set of all rules
// gives the rules that match.
struct UaParser::Impl {
  std::vector<Rule> rules;
  std::unique_ptr<re2::RE2::Set> set;
  re2::FilteredRE2 filter{kMinAtomLength};
  std::unique_ptr<AtomMatcher> atoms;
  bool use_prefilter = true;

  std::vector<int> candidates(std::string_view user_agent, bool& fallback) const;
};

std::vector<int> UaParser::Impl::candidates(std::string_view user_agent, bool& fallback) const {
  std::vector<int> found;
  fallback = false;
  if (use_prefilter) {
    filter.AllPotentials(atoms->find(user_agent), &found);
  } else {
    re2::RE2::Set::ErrorInfo info{};
    if (!set->Match(re2::StringPiece(user_agent.data(), user_agent.size()), &found, &info) &&
        info.kind != re2::RE2::Set::kNoError) {
      // The set's automaton ran out of memory on this text.
      fallback = true;
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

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
  std::vector<std::string> patterns;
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
      if (auto form = open_form(pattern)) {
        auto open = std::make_unique<re2::RE2>(form->pattern, options);
        const int expected = rule.groups + static_cast<int>(form->bounds.size());
        if (open->ok() && open->NumberOfCapturingGroups() == expected &&
            static_cast<int>(form->original_group.size()) == rule.groups + 1) {
          rule.open = std::move(open);
          rule.open_group = std::move(form->original_group);
          rule.open_bounds = std::move(form->bounds);
        }
      }
      rule.family_replacement = optional_text(node, "family_replacement");
      rule.v1_replacement = optional_text(node, "v1_replacement");
      rule.v2_replacement = optional_text(node, "v2_replacement");
      rule.v3_replacement = optional_text(node, "v3_replacement");
      int filter_id = -1;
      if (impl_->filter.Add(pattern, options, &filter_id) != re2::RE2::NoError || filter_id != static_cast<int>(i)) {
        throw std::runtime_error("rule " + std::to_string(i) + " is refused by the prefilter");
      }
      patterns.push_back(pattern);
      if (pattern.find("(?i") != std::string::npos) impl_->use_prefilter = false;
      impl_->rules.push_back(std::move(rule));
    } catch (const YAML::Exception& e) {
      throw std::runtime_error("user-agent rules: bad rule " + std::to_string(i) + " in " + regexes_path + ": " +
                               e.what());
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("user-agent rules: " + std::string(e.what()) + " in " + regexes_path);
    }
  }
  std::vector<std::string> atoms;
  if (!impl_->rules.empty()) impl_->filter.Compile(&atoms);
  for (const std::string& atom : atoms) {
    if (!is_ascii(atom)) impl_->use_prefilter = false;
  }
  if (atoms.empty()) impl_->use_prefilter = false;
  if (impl_->use_prefilter) impl_->atoms = std::make_unique<AtomMatcher>(atoms);
  if (impl_->use_prefilter) return;

  re2::RE2::Options set_options = options;
  set_options.set_max_mem(256 << 20);
  impl_->set = std::make_unique<re2::RE2::Set>(set_options, re2::RE2::UNANCHORED);
  for (const std::string& pattern : patterns) {
    std::string error;
    if (impl_->set->Add(pattern, &error) < 0) {
      throw std::runtime_error("user-agent rules: a rule does not compile in a set: " + error + " in " + regexes_path);
    }
  }
  if (!impl_->set->Compile()) throw std::runtime_error("user-agent rules: the rule set does not compile: " + regexes_path);
}

UaParser::~UaParser() = default;

std::size_t UaParser::rule_count() const { return impl_->rules.size(); }


BrowserVersion UaParser::parse(std::string_view user_agent) const {
  bool fallback = false;
  const std::vector<int> candidates = impl_->candidates(user_agent, fallback);
  if (fallback) return parse_sequential(user_agent);
  for (const int index : candidates) {
    if (auto found = apply_rule(impl_->rules[static_cast<std::size_t>(index)], user_agent, Reading::kFast)) {
      return std::move(*found);
    }
  }
  return BrowserVersion{"Other", {}, {}, {}};
}

BrowserVersion UaParser::parse_sequential(std::string_view user_agent) const {
  for (const Rule& rule : impl_->rules) {
    if (auto found = apply_rule(rule, user_agent, Reading::kPlain)) return std::move(*found);
  }
  return BrowserVersion{"Other", {}, {}, {}};
}

std::string UaParser::browser_text(std::string_view user_agent) const {
  const BrowserVersion version = parse(user_agent);
  return version.family + " " + version_text(version);
}

}  // namespace zelk::exporters
