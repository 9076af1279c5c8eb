// The playlist layer alone: what the stream routes do with the engine's playlists. Each case runs
// the one-pass rewrite of the routes and, beside it, the line model (load, edit, write back) that
// gives the same text.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "app/hls/playlist.h"

namespace {

// Begins with '?', so it suits only URIs that have no query yet, as is the case for those in the
// playlists below.
constexpr std::string_view kTail = "?vod=1001&t=0123456789abcdef0123456789abcdef";
constexpr std::string_view kKeyUri =
    "http://edge.example.net/media/v/1001/enc.key?vod=1001&t=0123456789abcdef0123456789abcdef";

// One key line stands ahead of all the segments, so a rewrite changes a single key URI but adds a
// tail for each segment. With 0 segments the result is just the header and the end marker.
std::string media_playlist(int segments) {
  std::string body =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\",IV=0x00000000000000000000000000000000\n";
  for (int i = 0; i < segments; ++i) {
    body += "#EXTINF:4.000000,\nhttp://127.0.0.1:8171/vod/1001/v0/segment_" + std::to_string(i) + ".ts\n";
  }
  return body + "#EXT-X-ENDLIST\n";
}

// Holds both places where a URI can stand: inside a quoted attribute for the audio rendition, and
// on a line of its own for the two variants. Both tails of the master cases therefore have
// something to change.
constexpr std::string_view kMaster =
    "#EXTM3U\n#EXT-X-VERSION:3\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",URI=\"../audio/en/index.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=90000,RESOLUTION=160x90,CODECS=\"avc1.42c00c,mp4a.40.2\",AUDIO=\"aud\"\n"
    "../v0/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,CODECS=\"avc1.42c01e,mp4a.40.2\",AUDIO=\"aud\"\n"
    "../v1/index.m3u8\n";

// The VOD media route on a playlist of state.range(0) segments.
void BM_VodMediaRewrite(benchmark::State& state) {
  // The range is the Arg value given at registration, 1000 or 10000 segments. The text is built
  // before the loop and is not timed.
  const std::string body = media_playlist(static_cast<int>(state.range(0)));
  zelk::hls::Rewrite changes;
  changes.segment_tail = kTail;
  // Returning nullopt for NONE matches the line model below, which skips set_key_uri for such
  // keys. The two must agree for the comparison to hold.
  changes.key_uri = [](std::string_view method) -> std::optional<std::string> {
    if (method == "NONE") return std::nullopt;
    return std::string(kKeyUri);
  };
  for (auto _ : state) benchmark::DoNotOptimize(zelk::hls::rewrite(body, changes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VodMediaRewrite)->Arg(1000)->Arg(10000);

void BM_VodMediaLineModel(benchmark::State& state) {
  const std::string body = media_playlist(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Parsing has to be repeated in each pass because the edits change the playlist: reusing the
    // object would append kTail to the same URIs again.
    zelk::hls::Playlist playlist = zelk::hls::Playlist::parse(body);
    for (std::size_t key = 0; key < playlist.key_count(); ++key) {
      if (playlist.key_method(key) != "NONE") playlist.set_key_uri(key, kKeyUri);
    }
    playlist.append_to_segment_uris(kTail);
    benchmark::DoNotOptimize(playlist.serialize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VodMediaLineModel)->Arg(1000)->Arg(10000);

// The VOD master route.
void BM_VodMasterRewrite(benchmark::State& state) {
  zelk::hls::Rewrite changes;
  changes.rendition_tail = kTail;
  changes.variant_tail = kTail;
  // No byte count is set for the master cases, so they report times but no throughput.
  for (auto _ : state) benchmark::DoNotOptimize(zelk::hls::rewrite(kMaster, changes));
}
BENCHMARK(BM_VodMasterRewrite);

void BM_VodMasterLineModel(benchmark::State& state) {
  for (auto _ : state) {
    // The string built from the view is part of the timed work here, whereas rewrite is handed
    // kMaster directly.
    zelk::hls::Playlist playlist = zelk::hls::Playlist::parse(std::string(kMaster));
    playlist.append_to_rendition_uris(kTail);
    playlist.append_to_variant_uris(kTail);
    benchmark::DoNotOptimize(playlist.serialize());
  }
}
BENCHMARK(BM_VodMasterLineModel);

}  // namespace
