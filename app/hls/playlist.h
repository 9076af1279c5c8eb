// HLS playlists as a lossless line model: every line of the input is kept as it came, and only the
// URIs that a caller targets are changed. Master and media playlists load alike; variant streams,
// renditions, segments and keys are found by their tags and exposed for reading and rewriting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::hls {

// A body that is not an HLS playlist, or whose EXT-X-KEY or EXT-X-MEDIA attribute list is malformed.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Kind : std::uint8_t { Blank, Comment, Tag, Uri };

// What a URI line addresses: a variant stream (it follows EXT-X-STREAM-INF) or a media segment.
enum class Role : std::uint8_t { None, Variant, Segment };

struct Line {
  Kind kind = Kind::Blank;
  Role role = Role::None;     // Uri lines only
  std::string_view text;      // as received, without its line end (URI lines trimmed of blanks)
  std::string_view tag;       // "EXT-X-KEY" for "#EXT-X-KEY:..."; empty unless a Tag line
};

// The URI changes of one rewrite. An empty tail leaves those URIs as they are.
struct Rewrite {
  std::string_view variant_tail{};    // appended to the URI of every variant stream
  std::string_view segment_tail{};    // appended to the URI of every segment
  std::string_view rendition_tail{};  // appended to the URI of every EXT-X-MEDIA that has a non-empty one
  // Asked once for each key (distinct EXT-X-KEY attribute list), in order of first appearance, with
  // its METHOD: the URI that replaces the key's (added where a tag has none), or nullopt to leave it.
  std::function<std::optional<std::string>(std::string_view method)> key_uri{};
};

// Loads, rewrites and writes back a playlist in one pass over `body`: the same text that
// Playlist::parse, the matching appends and set_key_uri, then serialize() give. Throws ParseError
// for a body that parse refuses, before any error of `key_uri` or of a refused tail or key URI
// (std::invalid_argument, as for the appends).
std::string rewrite(std::string_view body, const Rewrite& changes);

class Playlist {
 public:
  // Loads a playlist. The first line (after an optional UTF-8 byte-order mark and blank lines) must
  // be #EXTM3U. Lines end in LF or CRLF. Throws ParseError.
  static Playlist parse(std::string body);

  Playlist(Playlist&&) noexcept = default;
  Playlist& operator=(Playlist&&) noexcept = default;

  // The playlist as text: every line in input order, each ended by LF.
  std::string serialize() const;

  // Appends `tail` as plain text to the URI of every variant stream, every segment, or every
  // rendition (EXT-X-MEDIA) that has a non-empty URI. A tail holding CR, LF or a double quote is
  // refused with std::invalid_argument: it could add a line or an attribute.
  void append_to_variant_uris(std::string_view tail);
  void append_to_segment_uris(std::string_view tail);
  void append_to_rendition_uris(std::string_view tail);

  // Keys: the distinct EXT-X-KEY attribute lists, in order of first appearance; identical key
  // tags form one key.
  std::size_t key_count() const { return keys_.size(); }
  std::string_view key_method(std::size_t key) const;  // the METHOD value
  // Replaces the URI of every tag of that key (adds one when the tag has none). Same refusal as
  // the appends.
  void set_key_uri(std::size_t key, std::string_view uri);

  // The current URIs (edits applied), in playlist order.
  std::vector<std::string> variant_uris() const;
  std::vector<std::string> segment_uris() const;
  std::vector<std::string> rendition_uris() const;  // renditions that have a URI
  std::string key_uri(std::size_t key) const;       // "" when the key has none

  const std::vector<Line>& lines() const { return lines_; }

 private:
  // A change to one line: `erase` bytes at offset `at` of the line replaced by the inserted text,
  // which lives in `inserts_` (one copy of a tail serves every line it goes to).
  struct Edit {
    std::uint32_t line = 0;
    std::uint32_t at = 0;
    std::uint32_t erase = 0;
    std::uint32_t insert_at = 0;
    std::uint32_t insert_length = 0;
  };
  // Where a quoted URI attribute sits in its line (the text between the quotes).
  struct UriSpot {
    std::uint32_t line = 0;
    std::uint32_t at = 0;
    std::uint32_t length = 0;
    bool present = false;
  };
  struct Key {
    std::string_view attributes;  // the attribute list text, the grouping key
    std::string_view method;
    std::vector<UriSpot> tags;    // every EXT-X-KEY line of this key
  };

  Playlist() = default;
  void append_to_lines(const std::vector<std::uint32_t>& lines, std::string_view tail);
  void append_at(std::uint32_t line, std::uint32_t at, std::uint32_t tail_at, std::uint32_t tail_length);
  std::uint32_t store(std::string_view text);  // copies text into inserts_, gives its offset
  std::string_view inserted(const Edit& edit) const;
  std::string current(std::uint32_t line, std::uint32_t at, std::uint32_t length) const;
  Edit& edit_of(std::uint32_t line);

  std::unique_ptr<const std::string> source_;  // on the heap, so that the views survive a move
  std::vector<Line> lines_;
  std::vector<std::uint32_t> variants_, segments_;  // line numbers
  std::vector<UriSpot> renditions_;                 // EXT-X-MEDIA lines with a non-empty URI
  std::vector<Key> keys_;
  std::vector<std::int32_t> edit_index_;            // per line: index into edits_, or -1
  std::vector<Edit> edits_;
  std::string inserts_;
};

}  // namespace zelk::hls
