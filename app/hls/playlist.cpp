#include "app/hls/playlist.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::hls {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A CR inside a line is white space too: readers that split lines on it would otherwise part a URI
// from its tail, or see a line end that the model does not.
// Most bytes are above ' ': one comparison rules them out.
bool is_blank_char(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\r');
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (!is_blank_char(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// One NAME=VALUE of an attribute list; the value's place is relative to the list.
struct Attribute {
  std::string_view name;
  std::size_t at = 0;
  std::size_t length = 0;
  bool quoted = false;
};

[[noreturn]] void fail(std::string_view tag, std::string_view what) {
  throw ParseError("malformed #" + std::string(tag) + " tag: " + std::string(what));
}

// Splits an attribute list on the commas outside double quotes.
std::vector<Attribute> parse_attributes(std::string_view list, std::string_view tag) {
  std::vector<Attribute> attributes;
  std::size_t i = 0;
  const std::size_t n = list.size();
  while (i < n) {
    while (i < n && is_blank_char(list[i])) ++i;
    if (i == n) break;  // blanks after a last comma
    const std::size_t name_start = i;
    while (i < n && list[i] != '=' && list[i] != ',') ++i;
    if (i == n || list[i] == ',') fail(tag, "attribute without '='");
    Attribute attribute;
    attribute.name = trim(list.substr(name_start, i - name_start));
    if (attribute.name.empty()) fail(tag, "attribute without a name");
    ++i;  // past '='
    while (i < n && is_blank_char(list[i])) ++i;
    if (i < n && list[i] == '"') {
      const std::size_t close = list.find('"', i + 1);
      if (close == std::string_view::npos) fail(tag, "unterminated quoted value");
      attribute.at = i + 1;
      attribute.length = close - i - 1;
      attribute.quoted = true;
      i = close + 1;
      while (i < n && is_blank_char(list[i])) ++i;
      if (i < n && list[i] != ',') fail(tag, "text after a quoted value");
    } else {
      const std::size_t value_start = i;
      while (i < n && list[i] != ',') {
        if (list[i] == '"') fail(tag, "stray double quote");
        ++i;
      }
      const std::string_view value = trim(list.substr(value_start, i - value_start));
      attribute.at = value.empty() ? value_start : static_cast<std::size_t>(value.data() - list.data());
      attribute.length = value.size();
    }
    attributes.push_back(attribute);
    if (i < n) ++i;  // past ','
  }
  return attributes;
}

// The URI attribute of an EXT-X-MEDIA or EXT-X-KEY attribute list, which must be quoted.
std::optional<Attribute> uri_attribute(const std::vector<Attribute>& attributes, std::string_view tag) {
  std::optional<Attribute> uri;
  for (const Attribute& attribute : attributes) {
    if (attribute.name != "URI") continue;
    if (uri) fail(tag, "URI given twice");
    if (!attribute.quoted) fail(tag, "URI not quoted");
    uri = attribute;
  }
  return uri;
}

bool may_insert(std::string_view text) { return text.find_first_of("\r\n\"") == std::string_view::npos; }

[[noreturn]] void refuse_insert() {
  throw std::invalid_argument("playlist text may not hold a line break or a double quote");
}

void check_insert(std::string_view text) {
  if (!may_insert(text)) refuse_insert();
}

// Where a quoted URI attribute sits in its line: the text between the quotes, or the end of the
// line when a key tag has none.
struct UriPlace {
  std::uint32_t at = 0;
  std::uint32_t length = 0;
  bool present = false;
};

// One line as the scanner classifies it; `text` is a view into the body.
struct ScannedLine {
  Kind kind = Kind::Blank;
  Role role = Role::None;
  std::string_view text;
  std::string_view tag;
  bool has_rendition_uri = false;  // EXT-X-MEDIA with a non-empty URI, at `uri`
  bool is_key = false;             // EXT-X-KEY: `key_attributes`, `key_method` and `uri`
  std::string_view key_attributes;
  std::string_view key_method;
  UriPlace uri;
};

// The LFs of a body, in order. Lines are short: looking for each LF from the start of its line
// costs a mispredicted branch per line, and each search waits for the one before. Here the LFs of
// 64 bytes are found at once, as a mask, and taken from it one by one.
class LineEnds {
 public:
  // The LFs at or after offset `from`.
  LineEnds(std::string_view s, std::size_t from) : s_(s) {
    if (from >= s.size()) {
      block_ = s.size();  // nothing to find
      return;
    }
    block_ = from & ~std::size_t{63};
    mask_ = load(block_) & (~std::uint64_t{0} << (from & 63));
  }

  // The offset of the next LF, or npos after the last.
  std::size_t next() {
    while (mask_ == 0) {
      block_ += 64;
      if (block_ >= s_.size()) return std::string_view::npos;
      mask_ = load(block_);
    }
    const std::size_t at = block_ + static_cast<std::size_t>(__builtin_ctzll(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  // Bit i set where the byte at block + i is an LF.
  std::uint64_t load(std::size_t block) const {
    const char* at = s_.data() + block;
    std::uint64_t mask = 0;
    if (s_.size() - block < 64) {
      for (std::size_t i = 0; i < s_.size() - block; ++i) mask |= std::uint64_t{at[i] == '\n'} << i;
      return mask;
    }
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    for (int part = 0; part < 4; ++part) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
      mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf))))
              << (16 * part);
    }
#else
    for (std::size_t i = 0; i < 64; ++i) mask |= std::uint64_t{at[i] == '\n'} << i;
#endif
    return mask;
  }

  std::string_view s_;
  std::size_t block_ = 0;   // the offset of the 64 bytes that mask_ covers
  std::uint64_t mask_ = 0;  // the LFs among them not yet taken
};

// The end of a tag's name: its first ':' (a short way into the line), or npos.
std::size_t find_colon(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') return i;
  }
  return std::string_view::npos;
}

UriPlace place_of(std::size_t list_at, const Attribute& uri) {
  return UriPlace{static_cast<std::uint32_t>(list_at + uri.at), static_cast<std::uint32_t>(uri.length), true};
}

// The text of the line from `pos` to its LF at `lf` (npos for a last line without one), without
// the CRs before the LF.
std::string_view line_text(std::string_view s, std::size_t pos, std::size_t lf) {
  std::size_t text_end = std::min(lf, s.size());
  while (text_end > pos && s[text_end - 1] == '\r') --text_end;
  return s.substr(pos, text_end - pos);
}

// Where the line after the one ended by the LF at `lf` starts.
std::size_t after(std::string_view s, std::size_t lf) { return lf == std::string_view::npos ? s.size() : lf + 1; }

// The parse rules, in three steps that scan() and rewrite() share. First the header: past an
// optional byte-order mark and blank lines, the first line must be #EXTM3U. Gives that line and
// where the next one starts. Throws ParseError.
struct Header {
  ScannedLine line;
  std::size_t next = 0;
};

Header scan_header(std::string_view s) {
  if (s.size() >= std::numeric_limits<std::uint32_t>::max()) throw ParseError("playlist too large");
  std::size_t pos = s.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  LineEnds line_ends(s, pos);
  while (pos < s.size()) {
    const std::size_t lf = line_ends.next();
    const std::string_view text = line_text(s, pos, lf);
    pos = after(s, lf);
    if (is_blank(text)) continue;
    if (!text.starts_with("#EXTM3U") || !is_blank(text.substr(7))) {
      throw ParseError("not an HLS playlist: the first line is not #EXTM3U");
    }
    Header header;
    header.line.kind = Kind::Tag;
    header.line.text = text;
    header.line.tag = text.substr(1, 6);
    header.next = pos;
    return header;
  }
  throw ParseError("not an HLS playlist: empty body");
}

// Then every later line: classifies `text` into `line`. `variant_pending` says that an
// EXT-X-STREAM-INF waits for its URI line. Throws ParseError.
void classify(std::string_view text, bool& variant_pending, ScannedLine& line) {
  // Reset only what every line sets: clearing the whole record per line costs more than the rest
  // of a short line's work.
  line.role = Role::None;
  line.text = text;
  line.tag = {};
  line.has_rendition_uri = false;
  line.is_key = false;
  // A tag or comment indented by blanks is still one (readers strip lines), never a URI: trimmed
  // and given a tail, it would come out as a tag that nobody rewrote.
  std::size_t indent = 0;
  while (indent < text.size() && is_blank_char(text[indent])) ++indent;
  const std::string_view content = text.substr(indent);
  if (content.empty()) {
    line.kind = Kind::Blank;
  } else if (content.starts_with("#EXTINF:")) {
    // A segment's duration and title, most of a media playlist's tags: nothing to look into.
    line.kind = Kind::Tag;
    line.tag = content.substr(1, 6);
  } else if (content.starts_with("#EXT")) {
    const std::size_t colon = find_colon(content);
    const std::string_view tag = content.substr(1, colon == std::string_view::npos ? colon : colon - 1);
    line.kind = Kind::Tag;
    line.tag = tag;
    const std::size_t list_at = colon == std::string_view::npos ? text.size() : indent + colon + 1;
    const std::string_view list = text.substr(list_at);
    if (tag == "EXT-X-STREAM-INF") {
      variant_pending = true;
    } else if (tag == "EXT-X-MEDIA") {
      const auto uri = uri_attribute(parse_attributes(list, tag), tag);
      if (uri && uri->length > 0) {
        line.has_rendition_uri = true;
        line.uri = place_of(list_at, *uri);
      }
    } else if (tag == "EXT-X-KEY") {
      const auto attributes = parse_attributes(list, tag);
      const auto uri = uri_attribute(attributes, tag);
      std::optional<std::string_view> method;
      for (const Attribute& attribute : attributes) {
        if (attribute.name == "METHOD" && !method) method = list.substr(attribute.at, attribute.length);
      }
      if (!method) fail(tag, "no METHOD");
      line.is_key = true;
      line.key_attributes = list;
      line.key_method = *method;
      line.uri = uri ? place_of(list_at, *uri) : UriPlace{static_cast<std::uint32_t>(text.size()), 0, false};
    }
  } else if (content.front() == '#') {
    line.kind = Kind::Comment;
  } else {
    line.kind = Kind::Uri;
    line.role = variant_pending ? Role::Variant : Role::Segment;
    if (is_blank_char(text.front()) || is_blank_char(text.back())) line.text = trim(text);
    variant_pending = false;
  }
}

// The whole body: cuts it into lines, classifies each and hands it to `on_line` in input order.
// `next_end(pos, line_ends, variant_pending)` gives the LF of the line at `pos` (npos for a last
// line without one); a caller that handles some lines itself passes them there first, moving
// `pos` on (to the end of the body when none is left).
template <typename OnLine, typename NextEnd>
void scan(std::string_view s, OnLine&& on_line, NextEnd&& next_end) {
  const Header header = scan_header(s);
  on_line(header.line);
  std::size_t pos = header.next;
  LineEnds line_ends(s, pos);
  bool variant_pending = false;
  ScannedLine line;
  while (pos < s.size()) {
    const std::size_t lf = next_end(pos, line_ends, variant_pending);
    if (pos >= s.size()) break;
    classify(line_text(s, pos, lf), variant_pending, line);
    pos = after(s, lf);
    on_line(line);
  }
}

template <typename OnLine>
void scan(std::string_view s, OnLine&& on_line) {
  scan(s, on_line, [](std::size_t&, LineEnds& line_ends, bool&) { return line_ends.next(); });
}

// Appends pieces of the output, copying runs of the source that follow each other in one go.
class Writer {
 public:
  // Writes into `out`, which it sizes to `room` bytes at first and to what was written at the end.
  Writer(std::string& out, std::string_view source, std::size_t room)
      : out_(out), source_end_(source.data() + source.size()) {
    make_room(std::max<std::size_t>(room, 64));
    next_ = out_.data();
    limit_ = next_ + out_.size();
  }
  ~Writer() {
    flush();
    out_.resize(static_cast<std::size_t>(next_ - out_.data()));
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void source_text(std::string_view text) {
    if (text.empty()) return;
    if (text.data() != run_end_) {
      flush();
      run_begin_ = text.data();
    }
    run_end_ = text.data() + text.size();
  }
  void other_text(std::string_view text) {
    if (text.empty()) return;
    flush();
    put(text.data(), text.size());
  }
  // Passes the lines from `pos` on that need no classifying, most lines of a long playlist: an
  // EXTINF tag or a URI (given its tail), each ended by a bare LF after a byte that is not blank.
  // Stops at the first other line and gives its LF (npos for a last line without one). The state
  // stays in locals while it runs: every byte written could otherwise be taken to change it.
  std::size_t pass_segment_lines(std::string_view body, std::size_t& pos, LineEnds& line_ends,
                                 const Rewrite& changes, bool& variant_pending) {
    // The run is made to end where the first line starts: each line passed then extends it to
    // where the next one starts, so that only its beginning needs keeping.
    const char* at = body.data() + pos;
    if (at != run_end_) {
      flush();
      run_begin_ = at;
    }
    const char* run_begin = run_begin_;
    LineEnds ends = line_ends;
    bool variant = variant_pending;
    std::size_t lf;
    for (;; at = body.data() + lf + 1) {
      lf = ends.next();
      if (lf == std::string_view::npos) break;
      const char* const end = body.data() + lf;
      if (end == at || is_blank_char(end[-1])) break;
      if (*at == '#') {
        if (end - at < 8 || std::memcmp(at, "#EXTINF:", 8) != 0) break;
      } else {
        if (is_blank_char(*at)) break;
        put(run_begin, static_cast<std::size_t>(end - run_begin));
        const std::string_view tail = variant ? changes.variant_tail : changes.segment_tail;
        put(tail.data(), tail.size());
        run_begin = end;
        variant = false;
      }
    }
    line_ends = ends;
    run_begin_ = run_begin;
    run_end_ = at;
    pos = static_cast<std::size_t>(at - body.data());
    variant_pending = variant;
    return lf;
  }

  // The end of a line whose text ends at `text_end` in the source: the source's own LF when it
  // follows there (it then opens the next run after inserted text), else one written.
  void line_end(const char* text_end) {
    if (text_end < source_end_ && *text_end == '\n' && (run_end_ == text_end || run_end_ == nullptr)) {
      if (run_end_ == nullptr) run_begin_ = text_end;
      run_end_ = text_end + 1;
    } else {
      flush();
      put("\n", 1);
    }
  }

 private:
  void flush() {
    if (run_begin_ != run_end_) put(run_begin_, static_cast<std::size_t>(run_end_ - run_begin_));
    run_begin_ = run_end_ = nullptr;
  }

  // The pieces are short and many: copied inline, 16 bytes at a time, not by a call to memcpy
  // each (a call also makes the loop that passes lines keep its state in memory).
  void put(const char* from, std::size_t n) __attribute__((always_inline)) {
    if (n > static_cast<std::size_t>(limit_ - next_)) grow(n);
    char* to = next_;
    next_ += n;
    if (n >= 16) {
      for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);  // the last 16, overlapping
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }
  void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(next_ - out_.data());
    make_room(std::max(out_.size() * 2, used + n));
    next_ = out_.data() + used;
    limit_ = out_.data() + out_.size();
  }
  // Sizes the output to `size` bytes, the new ones not cleared: they are written before they are
  // read, and what is not written is cut off at the end. (The size given to the callback can be
  // the grown capacity, not `size`, in this standard library.)
  void make_room(std::size_t size) {
    out_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  }

  std::string& out_;
  const char* source_end_;
  char* next_ = nullptr;   // where the next byte goes
  char* limit_ = nullptr;  // the end of the room
  const char* run_begin_ = nullptr;
  const char* run_end_ = nullptr;
};

// `,URI="<uri>"` for a key tag without a URI; no comma after a tag that ends in one.
std::string added_uri_attribute(std::string_view line, std::string_view uri) {
  std::string attribute = trim(line).ends_with(',') ? "" : ",";
  attribute.append("URI=\"").append(uri).append("\"");
  return attribute;
}

// The key URIs of one rewrite: each asked of the caller once per key, its errors held back until
// the whole body has parsed (a body that does not parse is the error then).
class KeyChanges {
 public:
  explicit KeyChanges(const Rewrite& changes) : key_uri_(changes.key_uri) {}

  // What goes in place of the URI of this key line, or null to leave the line as it is.
  const std::string* insert_for(const ScannedLine& line) {
    if (!key_uri_) return nullptr;
    auto [found, added] = key_by_attributes_.try_emplace(line.key_attributes, inserts_.size());
    if (added) inserts_.push_back(ask(line));
    const std::optional<std::string>& insert = inserts_[found->second];
    return insert ? &*insert : nullptr;
  }

  void raise_held_error() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // The URI itself where the tag has one, else the whole attribute to add.
  std::optional<std::string> ask(const ScannedLine& line) {
    if (error_) return std::nullopt;
    try {
      std::optional<std::string> uri = key_uri_(line.key_method);
      if (!uri) return std::nullopt;
      check_insert(*uri);
      return line.uri.present ? std::move(uri) : added_uri_attribute(line.text, *uri);
    } catch (...) {
      error_ = std::current_exception();
      return std::nullopt;
    }
  }

  const std::function<std::optional<std::string>(std::string_view)>& key_uri_;
  std::vector<std::optional<std::string>> inserts_;
  std::unordered_map<std::string_view, std::size_t> key_by_attributes_;
  std::exception_ptr error_;
};

}  // namespace

Playlist Playlist::parse(std::string body) {
  Playlist playlist;
  playlist.source_ = std::make_unique<const std::string>(std::move(body));
  const std::string_view s = *playlist.source_;

  std::unordered_map<std::string_view, std::size_t> key_by_attributes;
  std::size_t line_count = 1;
  for (std::size_t lf = s.find('\n'); lf != std::string_view::npos; lf = s.find('\n', lf + 1)) ++line_count;
  playlist.lines_.reserve(line_count);

  scan(s, [&](const ScannedLine& line) {
    const auto number = static_cast<std::uint32_t>(playlist.lines_.size());
    if (line.kind == Kind::Uri) (line.role == Role::Variant ? playlist.variants_ : playlist.segments_).push_back(number);
    if (line.has_rendition_uri) playlist.renditions_.push_back(UriSpot{number, line.uri.at, line.uri.length, true});
    if (line.is_key) {
      auto [found, added] = key_by_attributes.try_emplace(line.key_attributes, playlist.keys_.size());
      if (added) playlist.keys_.push_back(Key{line.key_attributes, line.key_method, {}});
      playlist.keys_[found->second].tags.push_back(UriSpot{number, line.uri.at, line.uri.length, line.uri.present});
    }
    playlist.lines_.push_back(Line{line.kind, line.role, line.text, line.tag});
  });
  playlist.edit_index_.assign(playlist.lines_.size(), -1);
  return playlist;
}

std::string rewrite(std::string_view body, const Rewrite& changes) {
  KeyChanges keys(changes);
  // A refused tail is raised after a parse error and the errors of the keys, as the appends would.
  const bool tails_refused = !may_insert(changes.variant_tail) || !may_insert(changes.segment_tail) ||
                             !may_insert(changes.rendition_tail);

  // Room for the body and a tail on about one line in 64 bytes; more lets the buffer grow.
  const std::size_t longest_tail =
      std::max({changes.variant_tail.size(), changes.segment_tail.size(), changes.rendition_tail.size()});
  std::string out;
  {
    Writer writer(out, body, body.size() + (body.size() / 64 + 1) * longest_tail);
    const auto write_line = [&](const ScannedLine& line) __attribute__((always_inline)) {
      const std::string_view text = line.text;
      if (line.kind == Kind::Uri) {
        writer.source_text(text);
        writer.other_text(line.role == Role::Variant ? changes.variant_tail : changes.segment_tail);
      } else if (line.has_rendition_uri) {
        const std::size_t after = line.uri.at + line.uri.length;
        writer.source_text(text.substr(0, after));
        writer.other_text(changes.rendition_tail);
        writer.source_text(text.substr(after));
      } else if (const std::string* insert = line.is_key ? keys.insert_for(line) : nullptr) {
        writer.source_text(text.substr(0, line.uri.at));
        writer.other_text(*insert);
        writer.source_text(text.substr(line.uri.at + line.uri.length));
      } else {
        writer.source_text(text);
      }
      writer.line_end(text.data() + text.size());
    };
    // Segment lines pass without being classified; the others are written line by line.
    const auto pass_segments = [&](std::size_t& pos, LineEnds& line_ends, bool& variant_pending)
                                   __attribute__((always_inline)) {
      return writer.pass_segment_lines(body, pos, line_ends, changes, variant_pending);
    };
    scan(body, write_line, pass_segments);
  }
  keys.raise_held_error();
  if (tails_refused) refuse_insert();
  return out;
}

std::string Playlist::serialize() const {
  std::size_t size = 0;
  for (const Line& line : lines_) size += line.text.size() + 1;
  for (const Edit& edit : edits_) size += edit.insert_length;
  std::string out;
  {
    Writer writer(out, *source_, size);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::string_view text = lines_[i].text;
      if (edit_index_[i] < 0) {
        writer.source_text(text);
      } else {
        const Edit& edit = edits_[static_cast<std::size_t>(edit_index_[i])];
        writer.source_text(text.substr(0, edit.at));
        writer.other_text(inserted(edit));
        writer.source_text(text.substr(edit.at + edit.erase));
      }
      writer.line_end(text.data() + text.size());
    }
  }
  return out;
}

std::uint32_t Playlist::store(std::string_view text) {
  if (inserts_.size() + text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("playlist edits too large");
  }
  const auto at = static_cast<std::uint32_t>(inserts_.size());
  inserts_.append(text);
  return at;
}

std::string_view Playlist::inserted(const Edit& edit) const {
  return std::string_view(inserts_).substr(edit.insert_at, edit.insert_length);
}

Playlist::Edit& Playlist::edit_of(std::uint32_t line) {
  std::int32_t& index = edit_index_[line];
  if (index < 0) {
    index = static_cast<std::int32_t>(edits_.size());
    edits_.push_back(Edit{line, 0, 0, 0, 0});
  }
  return edits_[static_cast<std::size_t>(index)];
}

void Playlist::append_at(std::uint32_t line, std::uint32_t at, std::uint32_t tail_at, std::uint32_t tail_length) {
  const bool fresh = edit_index_[line] < 0;
  Edit& edit = edit_of(line);
  if (fresh) {
    edit.at = at;
    edit.insert_at = tail_at;
    edit.insert_length = tail_length;
    return;
  }
  // A second append to the line: its inserted text and the tail, side by side.
  const std::string joined = std::string(inserted(edit)) + inserts_.substr(tail_at, tail_length);
  edit.insert_at = store(joined);
  edit.insert_length = static_cast<std::uint32_t>(joined.size());
}

void Playlist::append_to_lines(const std::vector<std::uint32_t>& lines, std::string_view tail) {
  check_insert(tail);
  if (tail.empty() || lines.empty()) return;
  const std::uint32_t tail_at = store(tail);
  const auto length = static_cast<std::uint32_t>(tail.size());
  edits_.reserve(edits_.size() + lines.size());
  for (std::uint32_t line : lines) {
    append_at(line, static_cast<std::uint32_t>(lines_[line].text.size()), tail_at, length);
  }
}

void Playlist::append_to_variant_uris(std::string_view tail) { append_to_lines(variants_, tail); }

void Playlist::append_to_segment_uris(std::string_view tail) { append_to_lines(segments_, tail); }

void Playlist::append_to_rendition_uris(std::string_view tail) {
  check_insert(tail);
  if (tail.empty() || renditions_.empty()) return;
  const std::uint32_t tail_at = store(tail);
  for (const UriSpot& spot : renditions_) {
    append_at(spot.line, spot.at + spot.length, tail_at, static_cast<std::uint32_t>(tail.size()));
  }
}

std::string_view Playlist::key_method(std::size_t key) const { return keys_.at(key).method; }

void Playlist::set_key_uri(std::size_t key, std::string_view uri) {
  check_insert(uri);
  const Key& group = keys_.at(key);
  const std::uint32_t uri_at = store(uri);
  std::optional<std::uint32_t> added_at;  // `,URI="<uri>"` for tags without a URI, stored once
  for (const UriSpot& spot : group.tags) {
    Edit& edit = edit_of(spot.line);
    edit.at = spot.at;
    edit.erase = spot.length;
    if (spot.present) {
      edit.insert_at = uri_at;
      edit.insert_length = static_cast<std::uint32_t>(uri.size());
      continue;
    }
    // The tag has no URI: add the attribute at its end.
    const std::string attribute = added_uri_attribute(lines_[spot.line].text, uri);
    if (!added_at) added_at = store(attribute);
    edit.insert_at = *added_at;
    edit.insert_length = static_cast<std::uint32_t>(attribute.size());
  }
}

std::string Playlist::current(std::uint32_t line, std::uint32_t at, std::uint32_t length) const {
  const std::string_view text = lines_[line].text;
  std::string value(text.substr(at, length));
  const std::int32_t index = edit_index_[line];
  if (index >= 0) {
    const Edit& edit = edits_[static_cast<std::size_t>(index)];
    // Appends sit at the end of the value; a key edit starts at the value and replaces it.
    if (edit.at == at) value.clear();
    value.append(inserted(edit));
  }
  return value;
}

std::vector<std::string> Playlist::variant_uris() const {
  std::vector<std::string> uris;
  for (std::uint32_t line : variants_) uris.push_back(current(line, 0, static_cast<std::uint32_t>(lines_[line].text.size())));
  return uris;
}

std::vector<std::string> Playlist::segment_uris() const {
  std::vector<std::string> uris;
  for (std::uint32_t line : segments_) uris.push_back(current(line, 0, static_cast<std::uint32_t>(lines_[line].text.size())));
  return uris;
}

std::vector<std::string> Playlist::rendition_uris() const {
  std::vector<std::string> uris;
  for (const UriSpot& spot : renditions_) uris.push_back(current(spot.line, spot.at, spot.length));
  return uris;
}

std::string Playlist::key_uri(std::size_t key) const {
  const UriSpot& spot = keys_.at(key).tags.front();
  const std::int32_t index = edit_index_[spot.line];
  if (index < 0) return spot.present ? std::string(lines_[spot.line].text.substr(spot.at, spot.length)) : "";
  const std::string_view insert = inserted(edits_[static_cast<std::size_t>(index)]);
  if (spot.present) return std::string(insert);
  // The added attribute: the URI sits between its quotes.
  const std::size_t open = insert.find('"');
  return std::string(insert.substr(open + 1, insert.size() - open - 2));
}

}  // namespace zelk::hls
