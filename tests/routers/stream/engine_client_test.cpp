#include "app/routers/stream/engine_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/hls/playlist.h"
#include "tests/support/engine_server.h"
#include "tests/support/redis_server.h"

namespace zelk::stream {
namespace {

using testing::EngineAnswer;
using testing::EngineRequest;
using testing::EngineServer;

class EngineClientTest : public ::testing::Test {
 protected:
  EngineServer engine;
  EngineClient client{EngineOptions{std::chrono::milliseconds(500), std::chrono::milliseconds(500), 1024}};
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(engine.port()) + path; }
};

TEST_F(EngineClientTest, GivesEveryStatusAndTheBodyExactly) {
  const std::string binary("\0\n\r\xff key", 9);
  for (int status : {200, 204, 302, 404, 503}) {
    engine.set_handler([&](const EngineRequest&) {
      EngineAnswer answer{status, status == 204 ? "" : binary, "application/octet-stream"};
      return answer;
    });
    const EngineReply reply = client.get(url("/vod/1/enc.key"));
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, status == 204 ? "" : binary) << status;
    EXPECT_EQ(reply.content_type, "application/octet-stream");
  }
}

TEST_F(EngineClientTest, SendsThePathAsBuiltAndFollowsNoRedirect) {
  engine.set_handler([&](const EngineRequest&) {
    EngineAnswer answer{302, "moved", "text/plain"};
    return answer;
  });
  const EngineReply reply = client.get(url("/vod/a%2F..%3F/./x/../enc.key"));
  EXPECT_EQ(reply.status, 302);
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].method, "GET");
  EXPECT_EQ(engine.requests()[0].target, "/vod/a%2F..%3F/./x/../enc.key");
}

TEST_F(EngineClientTest, TransportFailuresThrow) {
  struct Case {
    const char* name;
    EngineAnswer answer;
  };
  const std::vector<Case> cases = {
      {"slower than the time-out", EngineAnswer{200, "late", "", std::chrono::milliseconds(1500)}},
      {"connection closed without an answer", EngineAnswer{200, "", "", {}, true}},
      {"body over the cap", EngineAnswer{200, std::string(4096, 'x'), ""}},
  };
  for (const Case& c : cases) {
    engine.set_handler([&](const EngineRequest&) { return c.answer; });
    EXPECT_THROW(client.get(url("/x")), EngineError) << c.name;
  }
  // Nothing listens, and schemes other than http are refused.
  const testing::ClosedPort closed;
  EXPECT_THROW(client.get("http://127.0.0.1:" + std::to_string(closed.port()) + "/x"), EngineError);
  EXPECT_THROW(client.get("file:///etc/hostname"), EngineError);
  EXPECT_THROW(client.get("http://[engine-a]:8171/x"), EngineError);
  // The same thread fetches normally after any of these.
  engine.set_handler([](const EngineRequest&) { return EngineAnswer{200, "ok", ""}; });
  EXPECT_EQ(client.get(url("/x")).body, "ok");
}

TEST_F(EngineClientTest, IgnoresProxiesFromTheEnvironment) {
  engine.set_handler([](const EngineRequest&) { return EngineAnswer{200, "direct", ""}; });
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  const EngineReply reply = client.get(url("/x"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(reply.body, "direct");
}

TEST_F(EngineClientTest, ThreadsReuseTheirConnection) {
  engine.set_handler([](const EngineRequest&) { return EngineAnswer{200, "#EXTM3U\n", ""}; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) EXPECT_EQ(client.get(url("/x")).status, 200);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(engine.requests().size(), 80u);
  EXPECT_LE(engine.connections(), 4u);  // one kept-alive connection per thread
}

}  // namespace
}  // namespace zelk::stream

namespace zelk::testing {
namespace {

// The stand-in engine's folder serving, over the committed sample: files by path, placeholders
// replaced in playlists, nothing outside the folder.
TEST(SampleEngineTest, ServesTheSampleFiles) {
  EngineServer server({0});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  server.set_handler(serve_folder(ZELK_SOURCE_DIR "/sample/engine/vod", {{"@ENGINE_VOD@", address}}));
  stream::EngineClient client;
  const std::string base = "http://" + address;

  const stream::EngineReply media = client.get(base + "/vod/1001/v0/index.m3u8?vod=1001&t=x");
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.content_type, "application/vnd.apple.mpegurl");
  const hls::Playlist playlist = hls::Playlist::parse(media.body);
  ASSERT_EQ(playlist.segment_uris().size(), 2u);
  EXPECT_EQ(playlist.segment_uris()[0], base + "/vod/1001/v0/seg0.ts");
  EXPECT_EQ(playlist.key_count(), 1u);

  const stream::EngineReply key = client.get(base + "/vod/1001/enc.key");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.body.size(), 16u);
  EXPECT_EQ(client.get(base + "/vod/1001/a/playlist.m3u8").status, 200);
  for (const char* outside : {"/vod/1001/../1001/enc.key", "/vod/%2E%2E/vod/1001/enc.key", "/vod/1001/none.ts", "/vod",
                              "/vod/1001/a%2Fplaylist.m3u8"}) {
    EXPECT_EQ(client.get(base + outside).status, 404) << outside;
  }
}

}  // namespace
}  // namespace zelk::testing
