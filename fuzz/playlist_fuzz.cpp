// The playlist line model: whatever loads serializes to a playlist that loads
// again with the same lines, and the URI edits that the routes make come out of
// a reload as the accessors report them.
#include <optional>
#include <stdexcept>

#include "app/hls/playlist.h"
#include "fuzz/fuzz_check.h"

namespace {

using zelk::hls::Line;
using zelk::hls::Playlist;

bool same_lines(const std::vector<Line>& a, const std::vector<Line>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].role != b[i].role || a[i].text != b[i].text || a[i].tag != b[i].tag) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zelk;
  std::optional<Playlist> playlist;
  try {
    playlist.emplace(Playlist::parse(std::string(fuzz::as_text(data, size))));
  } catch (const hls::ParseError&) {
    return 0;
  }

  // The routes' one-pass rewrite gives what the line model gives with the same edits, or the same
  // refusal of a key URI that would break its line.
  {
    const auto key_uri = [](std::string_view method) -> std::optional<std::string> {
      if (method == "NONE") return std::nullopt;
      return "https://h/k?m=" + std::string(method);
    };
    const std::string input(fuzz::as_text(data, size));
    std::optional<std::string> rewritten, modelled;
    try {
      rewritten = hls::rewrite(
          input, {.variant_tail = "?t=v", .segment_tail = "?t=s&x=1", .rendition_tail = "&r=1", .key_uri = key_uri});
    } catch (const std::invalid_argument&) {
    }
    try {
      Playlist model = Playlist::parse(input);
      model.append_to_variant_uris("?t=v");
      model.append_to_segment_uris("?t=s&x=1");
      model.append_to_rendition_uris("&r=1");
      for (std::size_t k = 0; k < model.key_count(); ++k) {
        if (const auto uri = key_uri(model.key_method(k))) model.set_key_uri(k, *uri);
      }
      modelled = model.serialize();
    } catch (const std::invalid_argument&) {
    }
    FUZZ_CHECK(rewritten == modelled);
  }

  // Serialize and load again: the same lines, and a fixed point.
  const std::string text = playlist->serialize();
  Playlist again = Playlist::parse(text);
  FUZZ_CHECK(same_lines(playlist->lines(), again.lines()));
  FUZZ_CHECK(again.serialize() == text);
  FUZZ_CHECK(again.key_count() == playlist->key_count());

  // The routes' edits: tails on every URI, then a distinct URI for every key.
  playlist->append_to_variant_uris("?t=v");
  playlist->append_to_segment_uris("?t=s&x=1");
  playlist->append_to_rendition_uris("&r=1");
  playlist->append_to_variant_uris("&again");
  for (std::size_t k = 0; k < playlist->key_count(); ++k) {
    playlist->set_key_uri(k, "https://h/k" + std::to_string(k));
  }
  const std::string edited = playlist->serialize();
  Playlist reloaded = Playlist::parse(edited);
  FUZZ_CHECK(reloaded.serialize() == edited);
  FUZZ_CHECK(reloaded.variant_uris() == playlist->variant_uris());
  FUZZ_CHECK(reloaded.segment_uris() == playlist->segment_uris());
  FUZZ_CHECK(reloaded.rendition_uris() == playlist->rendition_uris());
  FUZZ_CHECK(reloaded.key_count() == playlist->key_count());
  for (std::size_t k = 0; k < playlist->key_count(); ++k) {
    FUZZ_CHECK(playlist->key_uri(k) == "https://h/k" + std::to_string(k));
    FUZZ_CHECK(reloaded.key_uri(k) == playlist->key_uri(k));
    FUZZ_CHECK(reloaded.key_method(k) == playlist->key_method(k));
  }
  for (const std::string& uri : playlist->variant_uris()) FUZZ_CHECK(uri.ends_with("?t=v&again"));
  for (const std::string& uri : playlist->segment_uris()) FUZZ_CHECK(uri.ends_with("?t=s&x=1"));
  for (const std::string& uri : playlist->rendition_uris()) FUZZ_CHECK(uri.ends_with("&r=1"));

  // A tail that could add a line or an attribute is refused.
  bool refused = false;
  try {
    playlist->append_to_segment_uris("a\nb");
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  FUZZ_CHECK(refused);
  return 0;
}
