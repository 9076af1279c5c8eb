#include "app/routers/vod/search_patterns.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::routers::vod {
namespace {

constexpr std::ptrdiff_t kNoMatch = -1;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr char kOther = static_cast<char>(0xFF);

bool is_pattern_syntax(char c) {
  switch (c) {
    case '(': case ')': case '[': case ']': case '{': case '}': case '?': case '*': case '+':
    case '-': case '|': case '^': case '$': case '\\': case '.': case '&': case '~': case '#':
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
      return true;
    default:
      return false;
  }
}

// White space as a term's words are split: ASCII blanks and the separators 0x1C to 0x1F.
bool is_word_separator(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Length of the UTF-8 sequence that starts with lead byte c (1 for a stray byte).
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// The first occurrence of needle in haystack at or after `from` (glibc's memmem is linear).
std::ptrdiff_t find_literal(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
  if (from > haystack.size()) return kNoMatch;
  if (needle.empty()) return static_cast<std::ptrdiff_t>(from);
  const void* hit = memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return kNoMatch;
  return static_cast<const char*>(hit) - haystack.data();
}

// A byte that continues a UTF-8 sequence, which is no character of its own.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The number of characters of a folded text between two offsets.
std::size_t code_points_between(std::string_view folded, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += !is_continuation_byte(folded[i]);
  return n;
}

// Folding code point by code point: each code point becomes one byte, the two signs their ASCII
// letters and every other non-ASCII code point 0xFF.
std::size_t fold_by_code_point(std::string_view utf8, char* const out) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  char* o = out;
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      *o++ = ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = std::min(sequence_length(c), size - i);
    if (len == 2 && c == 0xC5 && s[i + 1] == 0xBF) {
      *o++ = 's';  // U+017F LATIN SMALL LETTER LONG S
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x84 && s[i + 2] == 0xAA) {
      *o++ = 'k';  // U+212A KELVIN SIGN
    } else {
      *o++ = kOther;
    }
    i += len;
  }
  return static_cast<std::size_t>(o - out);
}

// Knuth-Morris-Pratt failure function: for each prefix, the length of its longest proper border.
std::vector<std::uint32_t> failure_function(std::string_view p) {
  std::vector<std::uint32_t> fail(p.size(), 0);
  std::uint32_t k = 0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    while (k > 0 && p[i] != p[k]) k = fail[k - 1];
    if (p[i] == p[k]) ++k;
    fail[i] = k;
  }
  return fail;
}

// Calls on_match(start) for every occurrence of p in text, in order, until it returns true.
template <typename F>
void for_each_occurrence(std::string_view text, std::string_view p, const std::vector<std::uint32_t>& fail,
                         F&& on_match) {
  std::uint32_t k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != p[k]) k = fail[k - 1];
    if (text[i] == p[k]) ++k;
    if (k == p.size()) {
      if (on_match(i + 1 - p.size())) return;
      k = fail[k - 1];
    }
  }
}

}  // namespace

std::size_t letter_amount_replace(std::size_t length) {
  // Ties go to the even neighbour, as the default rounding mode does.
  return static_cast<std::size_t>(std::nearbyint(0.29 * static_cast<double>(length)));
}

std::size_t repeat_amount_regex_test(std::size_t length, std::size_t letters) {
  if (letters == 0) throw std::domain_error("division by zero");
  return static_cast<std::size_t>(std::ceil(static_cast<double>(length) / static_cast<double>(letters)));
}

TextSketch TextSketch::of(std::string_view folded) {
  TextSketch sketch;
  if (folded.size() < 64) {
    for (std::size_t i = 1; i < folded.size(); ++i) {
      const unsigned h = pair_hash(folded[i - 1], folded[i]);
      sketch.bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
    return sketch;
  }
  // A long text marks a byte per pair, which needs no read of what was marked before, then packs
  // the marks into bits.
  alignas(16) unsigned char marks[512] = {};
  for (std::size_t i = 1; i < folded.size(); ++i) marks[pair_hash(folded[i - 1], folded[i])] = 0x80;
#if defined(__SSE2__)
  for (unsigned h = 0; h < 512; h += 16) {
    const auto bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(marks + h))));
    sketch.bits_[h >> 6] |= std::uint64_t{bits} << (h & 63);
  }
#else
  for (unsigned h = 0; h < 512; ++h) sketch.bits_[h >> 6] |= std::uint64_t{marks[h] != 0} << (h & 63);
#endif
  return sketch;
}

std::vector<SearchPattern> build_search_patterns(std::string_view term) {
  const std::size_t length = term.size();
  const std::size_t n = letter_amount_replace(length);
  const std::size_t repeat = repeat_amount_regex_test(length, n);

  std::vector<SearchPattern> patterns;
  const auto literal = [&](std::string_view text) {
    SearchPattern p;
    p.text = text;
    patterns.push_back(std::move(p));
  };
  // The exact term, then the term cut short at its end and at its start.
  literal(term);
  literal(term.substr(0, length - n));
  literal(term.substr(n));

  // One inner block of n characters bridged; the first and the last block never are.
  for (std::size_t i = 1; i + 2 <= repeat; ++i) {
    SearchPattern p;
    p.kind = SearchPattern::Kind::bridged;
    p.text = term.substr(0, i * n);
    p.suffix = term.substr(std::min(length, i * n + n));
    p.bridge = n;
    patterns.push_back(std::move(p));
  }

  // A term of several words: any one of its words of four characters or more.
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < length;) {
    while (i < length && is_word_separator(term[i])) ++i;
    const std::size_t start = i;
    while (i < length && !is_word_separator(term[i])) ++i;
    if (i > start) words.push_back(term.substr(start, i - start));
  }
  if (words.size() > 1) {
    SearchPattern p;
    p.kind = SearchPattern::Kind::words;
    for (const std::string_view word : words) {
      if (word.size() >= 4) p.words.emplace_back(word);
    }
    patterns.push_back(std::move(p));
  }
  return patterns;
}

std::string escape_pattern_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    if (is_pattern_syntax(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string pattern_regex_text(const SearchPattern& pattern) {
  switch (pattern.kind) {
    case SearchPattern::Kind::literal:
      return escape_pattern_text(pattern.text);
    case SearchPattern::Kind::bridged:
      return escape_pattern_text(pattern.text) + ".{0," + std::to_string(pattern.bridge) + "}" +
             escape_pattern_text(pattern.suffix);
    case SearchPattern::Kind::words: {
      std::string out;
      for (const std::string& word : pattern.words) {
        if (!out.empty()) out.push_back('|');
        out += escape_pattern_text(word);
      }
      return out;
    }
  }
  return {};
}

void fold_for_matching(std::string_view utf8, std::string& out) {
  out.resize(utf8.size());
  out.resize(fold_for_matching(utf8, out.data()));
}

std::size_t fold_for_matching(std::string_view utf8, char* const out) {
  // Lower-case the ASCII letters and copy every other byte, unless the field holds a lead byte of
  // one of the two signs that fold to ASCII letters; such a field is folded code point by code point.
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; size - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i sign_lead = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC5))),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
    if (_mm_movemask_epi8(sign_lead) != 0) return fold_by_code_point(utf8, out);
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    v = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
#endif
  for (; i < size; ++i) {
    if (s[i] == 0xC5 || s[i] == 0xE2) return fold_by_code_point(utf8, out);
    out[i] = ascii_lower(static_cast<char>(s[i]));
  }
  return size;
}

std::size_t code_points_before(std::string_view folded, std::size_t offset) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < offset && i < folded.size(); ++i) n += !is_continuation_byte(folded[i]);
  return n;
}

void lower_for_title_search(std::string_view utf8, std::string& out) {
  // Each code point gives one byte, except U+0130, which gives two from its two bytes.
  out.resize(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  char* o = out.data();
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      *o++ = ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = std::min(sequence_length(c), size - i);
    if (len == 2 && c == 0xC4 && s[i + 1] == 0xB0) {
      *o++ = 'i';  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and U+0307
      *o++ = kOther;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x84 && s[i + 2] == 0xAA) {
      *o++ = 'k';  // U+212A KELVIN SIGN
    } else {
      *o++ = kOther;
    }
    i += len;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// Aho-Corasick automaton over the alternatives, as a full transition table over the byte classes
// that the words use: one pass over a text finds the leftmost start of any word.
struct PatternMatcher::WordAutomaton {
  std::array<std::uint16_t, 256> byte_class{};
  std::size_t classes = 1;
  std::vector<std::int32_t> next;       // state * classes + class
  std::vector<std::uint32_t> longest;   // length of the longest word that ends in this state
  std::size_t max_length = 0;

  explicit WordAutomaton(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
      for (const char c : word) {
        auto& cls = byte_class[static_cast<unsigned char>(c)];
        if (cls == 0) cls = static_cast<std::uint16_t>(classes++);
      }
      max_length = std::max(max_length, word.size());
    }
    std::vector<std::uint32_t> depth{0};
    next.assign(classes, -1);
    longest.assign(1, 0);
    for (const std::string& word : words) {
      std::size_t state = 0;
      for (const char c : word) {
        const std::size_t cls = byte_class[static_cast<unsigned char>(c)];
        if (next[state * classes + cls] < 0) {
          next[state * classes + cls] = static_cast<std::int32_t>(depth.size());
          depth.push_back(depth[state] + 1);
          longest.push_back(0);
          next.resize(next.size() + classes, -1);
        }
        state = static_cast<std::size_t>(next[state * classes + cls]);
      }
      longest[state] = depth[state];
    }
    // Breadth first: failure links, completed transitions, longest word ending in each state.
    std::vector<std::uint32_t> fail(depth.size(), 0);
    std::deque<std::size_t> queue;
    for (std::size_t cls = 0; cls < classes; ++cls) {
      std::int32_t& to = next[cls];
      if (to < 0) {
        to = 0;
      } else {
        queue.push_back(static_cast<std::size_t>(to));
      }
    }
    while (!queue.empty()) {
      const std::size_t state = queue.front();
      queue.pop_front();
      if (longest[state] == 0) longest[state] = longest[fail[state]];
      for (std::size_t cls = 0; cls < classes; ++cls) {
        std::int32_t& to = next[state * classes + cls];
        const std::int32_t via_fail = next[fail[state] * classes + cls];
        if (to < 0) {
          to = via_fail;
        } else {
          fail[static_cast<std::size_t>(to)] = static_cast<std::uint32_t>(via_fail);
          queue.push_back(static_cast<std::size_t>(to));
        }
      }
    }
  }

  std::ptrdiff_t find(std::string_view text) const {
    std::size_t best = kNone;
    std::size_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A word that ends here or later starts after the best start found.
      if (best != kNone && i >= best + max_length) break;
      state = static_cast<std::size_t>(next[state * classes + byte_class[static_cast<unsigned char>(text[i])]]);
      if (longest[state] != 0) best = std::min<std::size_t>(best, i + 1 - longest[state]);
    }
    return best == kNone ? kNoMatch : static_cast<std::ptrdiff_t>(best);
  }
};

PatternMatcher::PatternMatcher(const SearchPattern& pattern)
    : kind_(pattern.kind), text_(ascii_lower(pattern.text)), suffix_(ascii_lower(pattern.suffix)),
      bridge_(pattern.bridge) {
  switch (kind_) {
    case SearchPattern::Kind::literal:
      min_length_ = text_.size();
      text_sketch_ = TextSketch::of(text_);
      break;
    case SearchPattern::Kind::bridged:
      min_length_ = text_.size() + suffix_.size();
      text_sketch_ = TextSketch::of(text_);
      text_sketch_.merge(TextSketch::of(suffix_));
      text_failure_ = failure_function(text_);
      suffix_failure_ = failure_function(suffix_);
      break;
    case SearchPattern::Kind::words: {
      for (const std::string& word : pattern.words) {
        std::string lowered = ascii_lower(word);
        if (std::find(words_.begin(), words_.end(), lowered) == words_.end()) words_.push_back(std::move(lowered));
      }
      min_length_ = std::numeric_limits<std::size_t>::max();
      for (const std::string& word : words_) {
        min_length_ = std::min(min_length_, word.size());
        word_sketches_.push_back(TextSketch::of(word));
      }
      if (words_.empty()) min_length_ = 0;
      // A handful of words are searched one by one; more go through one automaton, so that a
      // term of many words still costs one pass over each field.
      if (words_.size() > 8) automaton_ = std::make_unique<WordAutomaton>(words_);
      break;
    }
  }
}

PatternMatcher::~PatternMatcher() = default;
PatternMatcher::PatternMatcher(PatternMatcher&&) noexcept = default;
PatternMatcher& PatternMatcher::operator=(PatternMatcher&&) noexcept = default;

bool PatternMatcher::may_match(const TextSketch& sketch) const {
  if (kind_ != SearchPattern::Kind::words) return sketch.may_contain(text_sketch_);
  if (words_.empty()) return true;
  return std::any_of(word_sketches_.begin(), word_sketches_.end(),
                     [&](const TextSketch& word) { return sketch.may_contain(word); });
}

std::ptrdiff_t PatternMatcher::find(std::string_view folded) const { return find(folded, TextSketch::of(folded)); }

std::ptrdiff_t PatternMatcher::find(std::string_view folded, const TextSketch& sketch) const {
  const std::ptrdiff_t at = find_in_bytes(folded, sketch);
  return at < 0 ? at : static_cast<std::ptrdiff_t>(code_points_before(folded, static_cast<std::size_t>(at)));
}

std::ptrdiff_t PatternMatcher::find_in_bytes(std::string_view folded, const TextSketch& sketch) const {
  if (folded.size() < min_length_) return kNoMatch;
  switch (kind_) {
    case SearchPattern::Kind::literal:
      if (!sketch.may_contain(text_sketch_)) return kNoMatch;
      return find_literal(folded, text_);
    case SearchPattern::Kind::bridged:
      if (!sketch.may_contain(text_sketch_)) return kNoMatch;
      return find_bridged(folded);
    case SearchPattern::Kind::words: {
      if (words_.empty()) return 0;
      if (automaton_) return automaton_->find(folded);
      std::ptrdiff_t best = kNoMatch;
      for (std::size_t w = 0; w < words_.size(); ++w) {
        const std::string& word = words_[w];
        if (!sketch.may_contain(word_sketches_[w])) continue;
        // Only a match that starts before the best one found so far matters.
        const std::size_t limit =
            best == kNoMatch ? folded.size() : std::min(folded.size(), static_cast<std::size_t>(best) + word.size() - 1);
        const std::ptrdiff_t at = find_literal(folded.substr(0, limit), word);
        if (at != kNoMatch && (best == kNoMatch || at < best)) best = at;
      }
      return best;
    }
  }
  return kNoMatch;
}

std::ptrdiff_t PatternMatcher::find_bridged(std::string_view folded) const {
  // The usual case: the first occurrence of the prefix has the suffix close enough behind it.
  const std::ptrdiff_t first = find_literal(folded, text_);
  if (first == kNoMatch) return kNoMatch;
  const std::size_t gap_start = static_cast<std::size_t>(first) + text_.size();
  const std::ptrdiff_t suffix_at = find_literal(folded, suffix_, gap_start);
  if (suffix_at == kNoMatch) return kNoMatch;  // no later start can find a suffix either
  const std::size_t gap = static_cast<std::size_t>(suffix_at) - gap_start;
  if (std::memchr(folded.data() + gap_start, '\n', gap) == nullptr &&
      (gap <= bridge_ || code_points_between(folded, gap_start, static_cast<std::size_t>(suffix_at)) <= bridge_)) {
    return first;
  }
  return find_bridged_exhaustive(folded, static_cast<std::size_t>(first));
}

std::ptrdiff_t PatternMatcher::find_bridged_exhaustive(std::string_view folded, std::size_t from) const {
  // For each position, the next suffix occurrence and the next line feed at or after it; then the
  // first prefix occurrence whose nearest suffix lies within the bridge with no line feed before.
  const std::size_t size = folded.size();
  std::vector<std::uint32_t> next_suffix(size + 1, kNone);
  for_each_occurrence(folded, suffix_, suffix_failure_, [&](std::size_t at) {
    next_suffix[at] = static_cast<std::uint32_t>(at);
    return false;
  });
  std::vector<std::uint32_t> next_line_feed(size + 1, kNone);
  for (std::size_t i = size; i-- > 0;) {
    if (next_suffix[i] == kNone) next_suffix[i] = next_suffix[i + 1];
    next_line_feed[i] = folded[i] == '\n' ? static_cast<std::uint32_t>(i) : next_line_feed[i + 1];
  }
  // Characters before each offset, to measure a bridge in characters.
  std::vector<std::uint32_t> characters(size + 1, 0);
  for (std::size_t i = 0; i < size; ++i) characters[i + 1] = characters[i] + !is_continuation_byte(folded[i]);
  std::ptrdiff_t result = kNoMatch;
  const std::string_view rest = folded.substr(from);
  for_each_occurrence(rest, text_, text_failure_, [&](std::size_t at) {
    const std::size_t start = from + at;
    const std::size_t gap_start = start + text_.size();
    const std::uint32_t suffix_at = next_suffix[gap_start];
    if (suffix_at == kNone) return true;  // nothing later can match
    if (characters[suffix_at] - characters[gap_start] <= bridge_ && next_line_feed[gap_start] >= suffix_at) {
      result = static_cast<std::ptrdiff_t>(start);
      return true;
    }
    return false;
  });
  return result;
}

}  // namespace zelk::routers::vod
