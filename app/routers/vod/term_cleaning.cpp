#include "app/routers/vod/term_cleaning.h"

#include <utf8proc.h>

#include <cstdint>

namespace zelk::routers::vod {
namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// Calls on_code_point for each code point of s; an invalid sequence gives one U+FFFD per byte
// that cannot start a valid sequence.
template <typename F>
void for_each_code_point(std::string_view s, F&& on_code_point) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      on_code_point(static_cast<utf8proc_int32_t>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      on_code_point(kReplacement);
      ++p;
      --left;
      continue;
    }
    on_code_point(cp);
    p += n;
    left -= n;
  }
}

// Appends the ASCII code points of the NFKD decomposition of one code point. Canonical reordering
// only moves combining marks, never an ASCII character, so decomposing code point by code point
// gives the same ASCII text as normalising the whole string.
void append_ascii_decomposition(utf8proc_int32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  utf8proc_int32_t buffer[32];
  utf8proc_int32_t* decomposition = buffer;
  std::basic_string<utf8proc_int32_t> large;
  int last_boundclass = 0;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  utf8proc_ssize_t n = utf8proc_decompose_char(cp, buffer, 32, options, &last_boundclass);
  if (n > 32) {
    large.resize(static_cast<std::size_t>(n));
    decomposition = large.data();
    n = utf8proc_decompose_char(cp, decomposition, n, options, &last_boundclass);
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    if (decomposition[i] >= 0 && decomposition[i] < 0x80) out.push_back(static_cast<char>(decomposition[i]));
  }
}

bool is_removed(char c) {
  switch (c) {
    case '.': case ',': case ':': case '?': case '(': case ')': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string non_ascii_to_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](utf8proc_int32_t cp) { append_ascii_decomposition(cp, out); });
  return out;
}

std::string clean_search_term(std::string_view search_for) {
  // Lower-case first: a compatibility decomposition may bring capitals ("™" gives "TM"), and
  // those stay as they are. The one full lower-case mapping that differs from the simple one
  // (U+0130 to "i" and a combining dot) folds to the same ASCII text.
  std::string folded;
  folded.reserve(search_for.size());
  for_each_code_point(search_for, [&](utf8proc_int32_t cp) {
    append_ascii_decomposition(cp < 0x80 ? (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp) : utf8proc_tolower(cp),
                               folded);
  });
  std::string term;
  term.reserve(folded.size());
  for (const char c : folded) {
    if (!is_removed(c)) term.push_back(c);
  }
  return term;
}

}  // namespace zelk::routers::vod
