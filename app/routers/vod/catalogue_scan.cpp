#include "app/routers/vod/catalogue_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <simdjson.h>

#include "app/json/json.h"
#include "app/text/text.h"

namespace zelk::routers::vod {
namespace {

// Byte classes inside a JSON string.
enum : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kLead2, kLead3, kLead4, kInvalid };

constexpr std::array<std::uint8_t, 256> make_string_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = kPlain;
    if (c < 0x20) k = kControl;
    else if (c == '"') k = kQuote;
    else if (c == '\\') k = kBackslash;
    else if (c < 0x80) k = kPlain;
    else if (c >= 0xC2 && c <= 0xDF) k = kLead2;
    else if (c >= 0xE0 && c <= 0xEF) k = kLead3;
    else if (c >= 0xF0 && c <= 0xF4) k = kLead4;
    else k = kInvalid;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}
constexpr auto kStringClass = make_string_classes();

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight bytes at a time: a mask whose lowest set bit marks the first byte that ends a plain run
// (quote, backslash, control or non-ASCII byte); 0 when there is none. Only bits above the first
// such byte can be false alarms, so the lowest one is exact.
std::uint64_t special_bytes(std::uint64_t w, bool utf8_checked) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  return (zero_quote | zero_backslash | below_space | (utf8_checked ? 0 : w)) & kHigh;
}

// Appends to a text through a cursor, growing it by doubling; finish() trims it to what was
// written.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out), length_(out.size()) {}

  void append(const char* p, std::size_t n) {
    reserve(n);
    std::memcpy(out_.data() + length_, p, n);
    length_ += n;
  }
  void put(char c) {
    reserve(1);
    out_[length_++] = c;
  }
  void put_code_point(std::uint32_t cp) {
    std::string bytes;
    text::append_utf8(bytes, cp);
    append(bytes.data(), bytes.size());
  }
  // Room for n more bytes at the cursor; advance() then moves past those written.
  char* room(std::size_t n) {
    reserve(n);
    return out_.data() + length_;
  }
  void advance(std::size_t n) { length_ += n; }
  void finish() { out_.resize(length_); }

 private:
  void reserve(std::size_t n) {
    if (length_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, length_ + n + 64));
  }
  std::string& out_;
  std::size_t length_;
};

// The escaped bytes of a block whose backslashes are `backslashes`: every other byte after each
// run of backslashes (as simdjson finds them); `prev_escaped` carries in and out whether the
// block's first byte is escaped by the last one before it.
template <typename Mask>
Mask escaped_bytes(Mask backslashes, Mask& prev_escaped) {
  constexpr Mask kEvenBits = static_cast<Mask>(0x5555555555555555ULL);
  const Mask escapes = backslashes & ~prev_escaped;
  const Mask follows_escape = static_cast<Mask>((escapes << 1) | prev_escaped);
  const Mask odd_starts = escapes & ~kEvenBits & ~follows_escape;
  Mask even_starts = 0;
  prev_escaped = __builtin_add_overflow(odd_starts, escapes, &even_starts) ? 1 : 0;
  return static_cast<Mask>((kEvenBits ^ static_cast<Mask>(even_starts << 1)) & follows_escape);
}

#if defined(__SSE2__)
// The portable form of decode_common_element below, sixteen bytes per step: the kept bytes of a
// block are copied run by run between the escaping backslashes.
std::ptrdiff_t decode_common_element_sse2(const char*& p, const char* end, std::string& out) {
  const char* q = p;
  std::size_t length = 0;
  std::uint16_t prev_escaped = 0;
  // Each step may read up to 32 bytes from the block's start.
  while (end - q >= 32) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const auto backslashes = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    const auto quotes = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    const auto controls = static_cast<std::uint16_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F))));
    const std::uint16_t escaped = escaped_bytes<std::uint16_t>(backslashes, prev_escaped);
    const auto closing = static_cast<std::uint16_t>(quotes & ~escaped);
    const std::uint32_t end_at = closing != 0 ? static_cast<std::uint32_t>(__builtin_ctz(closing)) : 16;
    const auto before_end = static_cast<std::uint16_t>((std::uint32_t{1} << end_at) - 1);
    if ((controls & before_end) != 0 || (escaped & before_end & ~(quotes | backslashes)) != 0) return -1;

    if (out.size() < length + 32) out.resize(std::max(out.size() * 2, length + 4096));
    char* o = out.data() + length;
    std::uint32_t from = 0;
    for (auto drop = static_cast<std::uint32_t>(backslashes & ~escaped & before_end); drop != 0; drop &= drop - 1) {
      const auto at = static_cast<std::uint32_t>(__builtin_ctz(drop));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + from)));
      o += at - from;
      from = at + 1;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + from)));
    o += end_at - from;
    length = static_cast<std::size_t>(o - out.data());
    if (closing != 0) {
      p = q + end_at + 1;
      return static_cast<std::ptrdiff_t>(length);
    }
    q += 16;
  }
  return -1;
}
#endif

#if defined(__x86_64__)
#define ZELK_ELEMENT_KERNEL __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))

// Decodes the catalogue element whose text starts at `p` (after its opening quote) when its only
// escapes are \" and \\, the form that a JSON text held in a JSON text takes, 64 bytes per
// step: the escaping backslashes are found for the whole block at once (as simdjson finds them)
// and dropped by one compress. The UTF-8 must be known valid. Writes the text to `out` (grown as
// needed, never shrunk) and returns its length, with `p` after the closing quote; returns -1 for
// anything else (another escape, a control character, the end of the catalogue), leaving `p`.
ZELK_ELEMENT_KERNEL std::ptrdiff_t decode_common_element(const char*& p, const char* end, std::string& out) {
  const char* q = p;
  std::size_t length = 0;
  std::uint64_t prev_escaped = 0;  // the block's first byte is escaped by the last one before it
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash_byte = _mm512_set1_epi8('\\');
  const __m512i last_control = _mm512_set1_epi8(0x1F);
  while (q < end) {
    const std::size_t available = static_cast<std::size_t>(end - q);
    const std::uint64_t valid = available >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << available) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(valid, q);
    const std::uint64_t backslashes = _mm512_mask_cmpeq_epi8_mask(valid, v, backslash_byte);
    const std::uint64_t quotes = _mm512_mask_cmpeq_epi8_mask(valid, v, quote);
    const std::uint64_t controls = _mm512_mask_cmple_epu8_mask(valid, v, last_control);

    std::uint64_t carry = prev_escaped;
    const std::uint64_t escaped = escaped_bytes<std::uint64_t>(backslashes, carry);

    const std::uint64_t closing = quotes & ~escaped;
    const std::uint64_t before_end = closing != 0 ? (closing & -closing) - 1 : valid;
    // Only \" and \\ here, and no control character before the end.
    if ((controls & before_end) != 0 || (escaped & before_end & ~(quotes | backslashes)) != 0) return -1;
    if (closing == 0 && valid != ~std::uint64_t{0}) return -1;  // unterminated

    const std::uint64_t keep = before_end & ~(backslashes & ~escaped);
    if (out.size() < length + 64) out.resize(std::max(out.size() * 2, length + 4096));
    _mm512_storeu_si512(out.data() + length, _mm512_maskz_compress_epi8(keep, v));
    length += static_cast<std::size_t>(__builtin_popcountll(keep));
    if (closing != 0) {
      p = q + __builtin_ctzll(closing) + 1;
      return static_cast<std::ptrdiff_t>(length);
    }
    prev_escaped = carry;
    q += 64;
  }
  return -1;
}

// The first quote, backslash or control byte at or after `p`, or `end`; the bytes are known to be
// valid UTF-8, so no other byte ends a plain run.
ZELK_ELEMENT_KERNEL const char* skip_plain_bytes(const char* p, const char* end) {
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i last_control = _mm512_set1_epi8(0x1F);
  while (p < end) {
    const std::size_t available = static_cast<std::size_t>(end - p);
    const std::uint64_t valid = available >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << available) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(valid, p);
    const std::uint64_t special = _mm512_mask_cmpeq_epi8_mask(valid, v, quote) |
                                  _mm512_mask_cmpeq_epi8_mask(valid, v, backslash) |
                                  _mm512_mask_cmple_epu8_mask(valid, v, last_control);
    if (special != 0) return p + __builtin_ctzll(special);
    p += 64;
  }
  return end;
}

// The kernels run where the CPU has them, unless ZELK_PORTABLE_SCAN is set (so that the tests
// cover the portable paths on any machine).
bool has_element_kernel() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
                                std::getenv("ZELK_PORTABLE_SCAN") == nullptr;
  return supported;
}
#endif

// Whether the text still needs its UTF-8 checked, or is known to be valid.
enum class Utf8 { check, valid };

class Scanner {
 public:
  explicit Scanner(std::string_view text, Utf8 utf8 = Utf8::check)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), utf8_valid_(utf8 == Utf8::valid) {}

  [[noreturn]] void fail(const char* what) const {
    throw json::ParseError("invalid JSON at char " + std::to_string(p_ - begin_) + ": " + what);
  }

  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at_end() const { return p_ == end_; }
  char peek() const { return p_ == end_ ? '\0' : *p_; }
  const char* position() const { return p_; }

  void expect(char c, const char* what) {
    skip_white_space();
    if (p_ == end_ || *p_ != c) fail(what);
    ++p_;
  }

  void expect_end() {
    skip_white_space();
    if (p_ != end_) fail("extra data");
  }

  // Reads a catalogue element, a string at the cursor, into `buffer`; returns its text. The common
  // form goes through the block decoder when the CPU has one and the UTF-8 is known valid.
  std::string_view read_element(std::string& buffer) {
    if (utf8_valid_) {
      const char* text = p_ + 1;
      std::ptrdiff_t length = -1;
#if defined(__x86_64__)
      if (has_element_kernel()) {
        length = decode_common_element(text, end_, buffer);
      } else
#endif
      {
#if defined(__SSE2__)
        length = decode_common_element_sse2(text, end_, buffer);
#endif
      }
      if (length >= 0) {
        p_ = text;
        return {buffer.data(), static_cast<std::size_t>(length)};
      }
    }
    buffer.clear();
    read_string(&buffer);
    return buffer;
  }

  // Reads a string at the cursor (at its opening quote). With `decoded`, appends its text there.
  JsonTextRef read_string(std::string* decoded) {
    if (decoded == nullptr) return scan_string(nullptr);
    TextWriter writer(*decoded);
    const JsonTextRef ref = scan_string(&writer);
    writer.finish();
    return ref;
  }

  JsonTextRef scan_string(TextWriter* decoded) {
    ++p_;  // the opening quote
    const char* const start = p_;
    const char* run = p_;
    bool escaped = false;
    for (;;) {
#if defined(__x86_64__)
      // Checking alone, in valid UTF-8: straight to the first special byte, 64 bytes per step.
      if (decoded == nullptr && utf8_valid_ && has_element_kernel()) {
        p_ = skip_plain_bytes(p_, end_);
        if (p_ == end_) fail("unterminated string");
        if (*p_ == '"') {
          JsonTextRef ref{std::string_view(start, static_cast<std::size_t>(p_ - start)), escaped};
          ++p_;
          return ref;
        }
      }
#endif
      // Skip the plain run to its first special byte, sixteen bytes at a time where the CPU
      // allows, then eight.
#if defined(__SSE2__)
      // When decoding, each block is copied whole and the cursor kept after its plain bytes.
      if (decoded != nullptr && run != p_) decoded->append(run, static_cast<std::size_t>(p_ - run));
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        // Below 0x20 as unsigned bytes; as signed bytes, the non-ASCII ones too.
        const __m128i low = utf8_valid_ ? _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F))
                                        : _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low));
        const std::size_t plain = mask != 0 ? static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) : 16;
        if (decoded != nullptr) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(decoded->room(16)), v);
          decoded->advance(plain);
        }
        p_ += plain;
        if (mask != 0) break;
      }
      run = p_;
#endif
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        const std::uint64_t special = special_bytes(w, utf8_valid_);
        if (special != 0) {
          if constexpr (std::endian::native == std::endian::little) {
            p_ += __builtin_ctzll(special) / 8;
          } else {
            p_ += __builtin_clzll(special) / 8;
          }
          break;
        }
        p_ += 8;
      }
      if (p_ == end_) fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x80 && utf8_valid_) {
        ++p_;
        continue;
      }
      switch (kStringClass[c]) {
        case kPlain:
          ++p_;
          break;
        case kQuote: {
          if (decoded != nullptr) decoded->append(run, static_cast<std::size_t>(p_ - run));
          JsonTextRef ref{std::string_view(start, static_cast<std::size_t>(p_ - start)), escaped};
          ++p_;
          return ref;
        }
        case kBackslash:
          escaped = true;
          if (decoded != nullptr) decoded->append(run, static_cast<std::size_t>(p_ - run));
          // The common escapes of a JSON text held in a JSON text, straight away.
          if (end_ - p_ >= 2 && (p_[1] == '"' || p_[1] == '\\')) {
            if (decoded != nullptr) decoded->put(p_[1]);
            p_ += 2;
          } else {
            read_escape(decoded);
          }
          run = p_;
          break;
        case kControl:
          fail("invalid control character in string");
        case kLead2:
          check_continuations(1, c);
          break;
        case kLead3:
          check_continuations(2, c);
          break;
        case kLead4:
          check_continuations(3, c);
          break;
        default:
          fail("invalid UTF-8");
      }
    }
  }

  // Skips one value of any kind, checking it.
  void skip_value(std::size_t depth) {
    skip_white_space();
    if (p_ == end_) fail("expecting value");
    switch (*p_) {
      case '"':
        read_string(nullptr);
        return;
      case '{':
        enter(depth);
        for_each_member(depth, [&](std::string_view) { skip_value(depth + 1); });
        return;
      case '[':
        enter(depth);
        for_each_element(depth, [&] { skip_value(depth + 1); });
        return;
      case 't':
        literal("true");
        return;
      case 'f':
        literal("false");
        return;
      case 'n':
        literal("null");
        return;
      default:
        number();
    }
  }

  // At an opening brace: calls on_member(key) with the cursor before each member's value, which
  // on_member must read.
  template <typename F>
  void for_each_member(std::size_t depth, F&& on_member) {
    (void)depth;
    ++p_;  // '{'
    skip_white_space();
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      skip_white_space();
      if (peek() != '"') fail("expecting property name enclosed in double quotes");
      const JsonTextRef key = read_string(nullptr);
      expect(':', "expecting ':' delimiter");
      on_member(json_text(key, key_scratch_));
      skip_white_space();
      if (p_ == end_) fail("expecting ',' delimiter");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return;
      }
      fail("expecting ',' delimiter");
    }
  }

  // At an opening bracket: calls on_element() with the cursor before each element.
  template <typename F>
  void for_each_element(std::size_t depth, F&& on_element) {
    (void)depth;
    ++p_;  // '['
    skip_white_space();
    if (peek() == ']') {
      ++p_;
      return;
    }
    for (;;) {
      on_element();
      skip_white_space();
      if (p_ == end_) fail("expecting ',' delimiter");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return;
      }
      fail("expecting ',' delimiter");
    }
  }

  // Nesting beyond the reader's limit is refused, as the document reader refuses it.
  void enter(std::size_t depth) const {
    if (depth >= json::kMaxDepth) fail("too deeply nested");
  }

 private:
  void check_continuations(int count, unsigned char lead) {
    if (end_ - p_ <= count) fail("invalid UTF-8");
    const auto second = static_cast<unsigned char>(p_[1]);
    // Overlong forms, encoded surrogates and code points above U+10FFFF are invalid.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      fail("invalid UTF-8");
    }
    for (int i = 1; i <= count; ++i) {
      if (!is_continuation(static_cast<unsigned char>(p_[i]))) fail("invalid UTF-8");
    }
    p_ += count + 1;
  }

  std::uint32_t read_hex4() {
    if (end_ - p_ < 4) fail("invalid \\uXXXX escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) fail("invalid \\uXXXX escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return v;
  }

  void read_escape(TextWriter* decoded) {
    ++p_;  // the backslash
    if (p_ == end_) fail("unterminated string");
    const char c = *p_++;
    char simple = 0;
    switch (c) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': {
        std::uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("illegal trailing surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("expected trailing surrogate");
          p_ += 2;
          const std::uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("expected trailing surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (decoded != nullptr) decoded->put_code_point(cp);
        return;
      }
      default:
        --p_;
        fail("invalid \\escape");
    }
    if (decoded != nullptr) decoded->put(simple);
  }

  void literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      fail("expecting value");
    }
    p_ += word.size();
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void number() {
    if (peek() == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) fail("expecting value");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (peek() == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool utf8_valid_;
  std::string key_scratch_;
};

// The type name that the failure descriptions give a JSON value, from its first character.
const char* described_type_name(std::string_view value_text) {
  switch (value_text.empty() ? '\0' : value_text.front()) {
    case '{': return "dict";
    case '[': return "list";
    case 't': case 'f': return "bool";
    case 'n': return "NoneType";
    default:
      return value_text.find_first_of(".eE") == std::string_view::npos ? "int" : "float";
  }
}

void read_name_list(Scanner& s, std::size_t depth, RecordNameList& list) {
  list.names.clear();
  s.skip_white_space();
  switch (s.peek()) {
    case '[':
      list.kind = RecordNameList::Kind::array;
      s.enter(depth);
      s.for_each_element(depth, [&] {
        s.skip_white_space();
        if (s.peek() != '{') {
          s.skip_value(depth + 1);
          list.names.emplace_back();
          return;
        }
        s.enter(depth + 1);
        std::optional<JsonTextRef> name;
        s.for_each_member(depth + 1, [&](std::string_view key) {
          if (key != "name") {
            s.skip_value(depth + 2);
            return;
          }
          s.skip_white_space();
          if (s.peek() == '"') {
            name = s.read_string(nullptr);
          } else {
            name.reset();
            s.skip_value(depth + 2);
          }
        });
        list.names.push_back(name);
      });
      return;
    case '"':
    case '{':
      list.kind = RecordNameList::Kind::walkable;
      s.skip_value(depth);
      return;
    default:
      list.kind = RecordNameList::Kind::not_walkable;
      s.skip_value(depth);
  }
}

void read_text_field(Scanner& s, std::size_t depth, RecordField& field) {
  s.skip_white_space();
  if (s.peek() == '"') {
    field.kind = RecordField::Kind::text;
    field.text = s.read_string(nullptr);
  } else {
    field.kind = RecordField::Kind::other;
    field.text = {};
    s.skip_value(depth);
  }
}

void reset_metadata(CatalogueRecord& record) {
  record.portuguesetitle = {};
  record.originaltitle = {};
  record.synopsis = {};
  record.genres.kind = record.casts.kind = record.directors.kind = RecordNameList::Kind::absent;
  record.genres.names.clear();
  record.casts.names.clear();
  record.directors.names.clear();
}

void read_metadata(Scanner& s, CatalogueRecord& record) {
  reset_metadata(record);
  s.skip_white_space();
  if (s.peek() != '{') {
    record.metadata = CatalogueRecord::Metadata::other;
    s.skip_value(1);
    return;
  }
  record.metadata = CatalogueRecord::Metadata::object;
  s.enter(1);
  s.for_each_member(1, [&](std::string_view key) {
    if (key == "portuguesetitle") {
      read_text_field(s, 2, record.portuguesetitle);
    } else if (key == "originaltitle") {
      read_text_field(s, 2, record.originaltitle);
    } else if (key == "synopsis") {
      read_text_field(s, 2, record.synopsis);
    } else if (key == "genres") {
      read_name_list(s, 2, record.genres);
    } else if (key == "casts") {
      read_name_list(s, 2, record.casts);
    } else if (key == "directors") {
      read_name_list(s, 2, record.directors);
    } else {
      s.skip_value(2);
    }
  });
}

std::string_view raw_value(Scanner& s, std::size_t depth) {
  s.skip_white_space();
  const char* start = s.position();
  s.skip_value(depth);
  return {start, static_cast<std::size_t>(s.position() - start)};
}

}  // namespace

std::string_view json_text(const JsonTextRef& ref, std::string& scratch) {
  if (!ref.escaped) return ref.raw;
  scratch.clear();
  // The text was checked when it was read, so decoding it again cannot fail.
  std::string quoted;
  quoted.reserve(ref.raw.size() + 2);
  quoted.push_back('"');
  quoted.append(ref.raw);
  quoted.push_back('"');
  Scanner s(quoted, Utf8::valid);
  s.read_string(&scratch);
  return scratch;
}

void scan_catalogue_record(std::string_view text, CatalogueRecord& record) {
  record.is_object = false;
  record.idmultimedia.reset();
  record.name.reset();
  record.selling.reset();
  record.metadata = CatalogueRecord::Metadata::absent;
  reset_metadata(record);

  Scanner s(text, Utf8::valid);
  s.skip_white_space();
  if (s.peek() != '{') {
    s.skip_value(0);
    s.expect_end();
    return;
  }
  record.is_object = true;
  s.enter(0);
  s.for_each_member(0, [&](std::string_view key) {
    if (key == "idmultimedia") {
      record.idmultimedia = raw_value(s, 1);
    } else if (key == "name") {
      record.name = raw_value(s, 1);
    } else if (key == "selling") {
      record.selling = raw_value(s, 1);
    } else if (key == "metadata") {
      read_metadata(s, record);
    } else {
      s.skip_value(1);
    }
  });
  s.expect_end();
}

void for_each_catalogue_record(std::string_view catalogue,
                               const std::function<void(std::string_view record)>& on_record) {
  // UTF-8 checked in one SIMD pass first; a catalogue that fails it is read by the checking
  // scanner, which reports the fault where it stands.
  const bool valid_utf8 = simdjson::validate_utf8(catalogue.data(), catalogue.size());
  Scanner s(catalogue, valid_utf8 ? Utf8::valid : Utf8::check);
  s.skip_white_space();
  if (s.peek() != '[') {
    s.skip_value(0);
    s.expect_end();
    throw json::TypeError("the catalogue is not a JSON array");
  }
  std::exception_ptr failure;
  std::string element;
  s.enter(0);
  s.for_each_element(0, [&] {
    s.skip_white_space();
    if (s.peek() != '"') {
      const std::string_view value = raw_value(s, 1);
      if (!failure) {
        failure = std::make_exception_ptr(json::TypeError(
            std::string("the JSON object must be str, bytes or bytearray, not ") + described_type_name(value)));
      }
      return;
    }
    if (failure) {
      s.read_string(nullptr);
      return;
    }
    const std::string_view record = s.read_element(element);
    try {
      on_record(record);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  s.expect_end();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelk::routers::vod
