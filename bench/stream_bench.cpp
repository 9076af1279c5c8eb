// The playlist layer alone: loading, rewriting and writing back the playlists of the stream routes.
#include <benchmark/benchmark.h>

#include <string>

#include "app/hls/playlist.h"

namespace {

std::string media_playlist(int segments) {
  std::string body =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\",IV=0x00000000000000000000000000000000\n";
  for (int i = 0; i < segments; ++i) {
    body += "#EXTINF:4.000000,\nhttp://127.0.0.1:8171/vod/1001/v0/segment_" + std::to_string(i) + ".ts\n";
  }
  return body + "#EXT-X-ENDLIST\n";
}

// What the VOD media route does with a 1,000-segment playlist.
void BM_VodMediaRewrite(benchmark::State& state) {
  const std::string body = media_playlist(static_cast<int>(state.range(0)));
  const std::string tail = "?vod=1001&t=0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    zelk::hls::Playlist playlist = zelk::hls::Playlist::parse(body);
    for (std::size_t key = 0; key < playlist.key_count(); ++key) {
      playlist.set_key_uri(key, "http://edge.example.net/media/v/1001/enc.key" + tail);
    }
    playlist.append_to_segment_uris(tail);
    benchmark::DoNotOptimize(playlist.serialize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VodMediaRewrite)->Arg(1000)->Arg(10000);

void BM_VodMasterRewrite(benchmark::State& state) {
  const std::string body =
      "#EXTM3U\n#EXT-X-VERSION:3\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",URI=\"../audio/en/index.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=90000,RESOLUTION=160x90,CODECS=\"avc1.42c00c,mp4a.40.2\",AUDIO=\"aud\"\n"
      "../v0/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,CODECS=\"avc1.42c01e,mp4a.40.2\",AUDIO=\"aud\"\n"
      "../v1/index.m3u8\n";
  for (auto _ : state) {
    zelk::hls::Playlist playlist = zelk::hls::Playlist::parse(body);
    playlist.append_to_rendition_uris("?vod=1001&t=tok");
    playlist.append_to_variant_uris("?vod=1001&t=tok");
    benchmark::DoNotOptimize(playlist.serialize());
  }
}
BENCHMARK(BM_VodMasterRewrite);

}  // namespace
