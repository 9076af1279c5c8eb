#include "app/hls/playlist.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zelk::hls {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A CR inside a line is white space too: readers that split lines on it would otherwise part a URI
// from its tail, or see a line end that the model does not.
constexpr std::string_view kBlankChars = " \t\r";

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r'; }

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

void check_insert(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '"') {
      throw std::invalid_argument("playlist text may not hold a line break or a double quote");
    }
  }
}

}  // namespace

Playlist Playlist::parse(std::string body) {
  if (body.size() >= std::numeric_limits<std::uint32_t>::max()) throw ParseError("playlist too large");
  Playlist playlist;
  playlist.source_ = std::make_unique<const std::string>(std::move(body));
  const std::string_view s = *playlist.source_;

  std::size_t pos = s.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  bool header_seen = false;
  bool variant_pending = false;  // an EXT-X-STREAM-INF waits for its URI line
  std::unordered_map<std::string_view, std::size_t> key_by_attributes;
  std::size_t line_count = 1;
  for (std::size_t lf = s.find('\n'); lf != std::string_view::npos; lf = s.find('\n', lf + 1)) ++line_count;
  playlist.lines_.reserve(line_count);

  while (pos < s.size()) {
    // Cut the next line, without its LF and the CRs before it.
    const std::size_t lf = s.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? s.size() : lf;
    std::size_t text_end = end;
    while (text_end > pos && s[text_end - 1] == '\r') --text_end;
    const std::string_view text = s.substr(pos, text_end - pos);
    pos = lf == std::string_view::npos ? s.size() : lf + 1;

    // Require the header first.
    if (!header_seen) {
      if (is_blank(text)) continue;
      if (!text.starts_with("#EXTM3U") || !is_blank(text.substr(7))) {
        throw ParseError("not an HLS playlist: the first line is not #EXTM3U");
      }
      header_seen = true;
      playlist.lines_.push_back(Line{Kind::Tag, Role::None, text, text.substr(1, 6)});
      continue;
    }

    const auto number = static_cast<std::uint32_t>(playlist.lines_.size());
    // A tag or comment indented by blanks is still one (readers strip lines), never a URI: trimmed
    // and given a tail, it would come out as a tag that nobody rewrote.
    const std::size_t indent = std::min(text.find_first_not_of(kBlankChars), text.size());
    const std::string_view content = text.substr(indent);
    Line line;
    if (is_blank(text)) {
      line = Line{Kind::Blank, Role::None, text, {}};
    } else if (content.starts_with("#EXT")) {
      const std::size_t colon = content.find(':');
      const std::string_view tag = content.substr(1, colon == std::string_view::npos ? colon : colon - 1);
      line = Line{Kind::Tag, Role::None, text, tag};
      const std::size_t list_at = colon == std::string_view::npos ? text.size() : indent + colon + 1;
      const std::string_view list = text.substr(list_at);
      if (tag == "EXT-X-STREAM-INF") {
        variant_pending = true;
      } else if (tag == "EXT-X-MEDIA") {
        const auto uri = uri_attribute(parse_attributes(list, tag), tag);
        if (uri && uri->length > 0) {
          playlist.renditions_.push_back(UriSpot{number, static_cast<std::uint32_t>(list_at + uri->at),
                                                 static_cast<std::uint32_t>(uri->length), true});
        }
      } else if (tag == "EXT-X-KEY") {
        const auto attributes = parse_attributes(list, tag);
        const auto uri = uri_attribute(attributes, tag);
        std::optional<std::string_view> method;
        for (const Attribute& attribute : attributes) {
          if (attribute.name == "METHOD" && !method) method = list.substr(attribute.at, attribute.length);
        }
        if (!method) fail(tag, "no METHOD");
        UriSpot spot{number, static_cast<std::uint32_t>(text.size()), 0, false};
        if (uri) {
          spot = UriSpot{number, static_cast<std::uint32_t>(list_at + uri->at),
                         static_cast<std::uint32_t>(uri->length), true};
        }
        auto [found, added] = key_by_attributes.try_emplace(list, playlist.keys_.size());
        if (added) playlist.keys_.push_back(Key{list, *method, {}});
        playlist.keys_[found->second].tags.push_back(spot);
      }
    } else if (content.front() == '#') {
      line = Line{Kind::Comment, Role::None, text, {}};
    } else {
      line = Line{Kind::Uri, variant_pending ? Role::Variant : Role::Segment, trim(text), {}};
      (variant_pending ? playlist.variants_ : playlist.segments_).push_back(number);
      variant_pending = false;
    }
    playlist.lines_.push_back(line);
  }
  if (!header_seen) throw ParseError("not an HLS playlist: empty body");
  playlist.edit_index_.assign(playlist.lines_.size(), -1);
  return playlist;
}

namespace {

// Appends pieces of the output, copying runs of the source that follow each other in one go.
class Writer {
 public:
  Writer(std::string& out, std::string_view source) : out_(out), source_end_(source.data() + source.size()) {}
  ~Writer() { flush(); }

  void source_text(std::string_view text) {
    if (text.empty()) return;
    if (text.data() != run_end_) {
      flush();
      run_begin_ = text.data();
    }
    run_end_ = text.data() + text.size();
  }
  void other_text(std::string_view text) {
    flush();
    out_.append(text);
  }
  // A line end: the source's own LF when it comes next there, else one written.
  void line_end() {
    if (run_end_ != nullptr && run_end_ < source_end_ && *run_end_ == '\n') {
      ++run_end_;
    } else {
      flush();
      out_.push_back('\n');
    }
  }

 private:
  void flush() {
    if (run_begin_ != run_end_) out_.append(run_begin_, static_cast<std::size_t>(run_end_ - run_begin_));
    run_begin_ = run_end_ = nullptr;
  }
  std::string& out_;
  const char* source_end_;
  const char* run_begin_ = nullptr;
  const char* run_end_ = nullptr;
};

}  // namespace

std::string Playlist::serialize() const {
  std::size_t size = 0;
  for (const Line& line : lines_) size += line.text.size() + 1;
  for (const Edit& edit : edits_) size += edit.insert_length;
  std::string out;
  out.reserve(size);
  {
    Writer writer(out, *source_);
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
      writer.line_end();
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
    const bool after_comma = trim(lines_[spot.line].text).ends_with(',');
    const std::string attribute = std::string(after_comma ? "" : ",") + "URI=\"" + std::string(uri) + "\"";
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
