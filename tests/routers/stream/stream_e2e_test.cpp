// A real player's view: ffprobe opens a VOD master playlist through the node and reads its streams.
// The engine serves a tiny encrypted HLS title that ffmpeg makes here; the key comes through the
// node's key route, the segments straight from the engine with the id and token appended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/api_fixture.h"
#include "tests/support/engine_server.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

bool have(const char* program) {
  // The shell's exit status is the answer: "command -v" gives 0 when the program is on the PATH.
  // Its output is discarded to keep the test log quiet.
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command wrote to standard output, and an empty string when the pipe cannot be
// opened. Callers add "2>&1" so that error text is part of the result.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(StreamEndToEndTest, FfprobeReadsAVodTitleThroughTheNode) {
  // The skip leaves the test at once, before a folder or server exists.
  if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";

  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/zelk-title-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path title = root / "vod" / "4242";
  fs::create_directories(title / "a");
  fs::create_directories(title / "v0");
  EngineServer engine({0, 0, 0}, 4);
  engine.set_handler(serve_folder(root.string()));
  // The engine must be up before ffmpeg runs, because its port is written into the segment URLs of
  // the playlist.
  const std::string engine_base = "http://127.0.0.1:" + std::to_string(engine.port(2));

  // The title: one AES-128 video-and-audio variant whose segments the engine serves itself.
  std::ofstream(title / "enc.key", std::ios::binary) << std::string("\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  // In ffmpeg's key info file the first line is the URI written to the playlist and the second is
  // the path the key is read from.
  std::ofstream(root / "keyinfo") << "enc.key\n" << (title / "enc.key").string() << "\n";
  // Ten frames a second with a keyframe every 10 frames allows a cut at each second, as -hls_time
  // 1 asks.
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x90:rate=10 -f lavfi -i sine=frequency=440 -t 2 "
      "-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -b:a 24k -ac 1 -f hls -hls_time 1 "
      "-hls_playlist_type vod -hls_key_info_file " + (root / "keyinfo").string() +
      " -hls_base_url " + engine_base + "/vod/4242/v0/ -hls_segment_filename " + (title / "v0").string() +
      "/seg%d.ts " + (title / "v0" / "index.m3u8").string() + " 2>&1";
  // At log level "error" a good run prints nothing, so empty output stands for success.
  ASSERT_EQ(run(make), "");
  // The variant is relative, so the player resolves it against /media/v/4242/a/ to
  // /media/v/4242/v0/index.m3u8 and comes back through the node.
  std::ofstream(title / "a" / "master.m3u8")
      << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=160x90,CODECS=\"avc1.42c00c,mp4a.40.2\"\n"
         "../v0/index.m3u8\n";

  ApiFixture api(ApiOptions{[&](core::Settings& s) {
    s.CONFS_ENGINE = {{"origin", "127.0.0.1"}, {"vod", "127.0.0.1"}};
    s.engine_live_port = engine.port(0);
    s.engine_slot_port = engine.port(1);
    s.engine_vod_port = engine.port(2);
  }});
  const std::string url = "http://127.0.0.1:" + std::to_string(api.port()) + "/media/v/4242/a/master.m3u8?t=tok";
  const std::string probe =
      run("timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name,width -of compact '" + url + "' 2>&1");

  EXPECT_NE(probe.find("codec_name=h264|codec_type=video|width=160"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac|codec_type=audio"), std::string::npos) << probe;
  const auto targets = engine.targets();
  auto fetched = [&](const std::string& target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  };
  EXPECT_TRUE(fetched("/vod/4242/a/master.m3u8"));
  EXPECT_TRUE(fetched("/vod/4242/v0/index.m3u8"));
  EXPECT_TRUE(fetched("/vod/4242/enc.key"));
  // The query proves that the player fetched this segment directly, using the rewritten absolute
  // URL; the three targets above carry no query.
  EXPECT_TRUE(fetched("/vod/4242/v0/seg0.ts?vod=4242&t=tok"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace zelk::testing
