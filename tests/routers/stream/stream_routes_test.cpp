// The stream routes over real HTTP, in front of a real stand-in engine on three loopback ports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/api_fixture.h"
#include "tests/support/engine_server.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// One engine process with its live (2335), slot (1913) and VOD (8171) ports, on 127.0.0.1 and on
// 127.0.0.2, the permitted alternative live host.
EngineServer& engine() {
  // Built on first use and shared by the whole test program. Handler and recorded requests
  // therefore outlive a test, and whoever counts requests has to clear them first.
  static EngineServer server({0, 0, 0}, 4, {"127.0.0.1", "127.0.0.2"});
  return server;
}
int live_port() { return engine().port(0); }
int slot_port() { return engine().port(1); }
int vod_port() { return engine().port(2); }

const std::string& edge_dir() {
  // The lambda runs once, when the static is initialised, so all callers get the same folder.
  // mkdtemp fills in the name inside the local array, which is then copied into the string.
  static const std::string dir = [] {
    char pattern[] = "/tmp/zelk-edge-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return dir;
}

// Replaces the earlier content. The temporary stream is closed at the end of the statement, so the
// file is complete before the next request is sent.
void write_edge(const std::string& content) {
  std::ofstream(edge_dir() + "/edge.yml", std::ios::binary) << content;
}
void remove_edge() { std::filesystem::remove(edge_dir() + "/edge.yml"); }

void point_at_engine(core::Settings& s) {
  s.CONFS_ENGINE = {{"origin", "127.0.0.1"}, {"vod", "127.0.0.1"}};
  s.live_engine_hosts = {"127.0.0.2", "127.0.0.3"};
  s.engine_live_port = live_port();
  s.engine_slot_port = slot_port();
  s.engine_vod_port = vod_port();
  s.engine_connect_timeout = 500ms;
  s.engine_timeout = 600ms;
  s.etc_dir = edge_dir();
}

// One node serves the whole program, so its settings are fixed after the first call. Tests vary
// the engine's answer and edge.yml instead.
ApiFixture& api() {
  static ApiFixture fixture(ApiOptions{point_at_engine});
  return fixture;
}

// The same node with nothing listening on its engine ports.
ApiFixture& dead_engine_api() {
  // The common settings go in first and only the ports are then replaced. The ClosedPort objects
  // are static so that they live on after this lambda returns, for as long as the fixture sends
  // requests to those ports.
  static ApiFixture fixture(ApiOptions{[](core::Settings& s) {
    point_at_engine(s);
    static const ClosedPort live, slot, vod;
    s.engine_live_port = live.port();
    s.engine_slot_port = slot.port();
    s.engine_vod_port = vod.port();
  }});
  return fixture;
}

// The same node without engine hosts in its settings.
ApiFixture& unconfigured_api() {
  // Only CONFS_ENGINE is emptied. The permitted live hosts and the ports remain, so a request that
  // names a permitted origin can still reach the engine.
  static ApiFixture fixture(ApiOptions{[](core::Settings& s) {
    point_at_engine(s);
    s.CONFS_ENGINE.clear();
  }});
  return fixture;
}

// Gathers the lines a master rewrite must tell apart: a rendition with a comma inside its quoted
// NAME, captions without a URI, a relative variant, an absolute variant that already has a query,
// and an I-frame stream whose URI stays as it is in every expected result.
constexpr std::string_view kMaster =
    "#EXTM3U\n"
    "#EXT-X-INDEPENDENT-SEGMENTS\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English, main\",URI=\"audio/en.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"CC1\",INSTREAM-ID=\"CC1\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aud\"\n"
    "low/index.m3u8\n"
    "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,URI=\"iframe.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1600000\n"
    "http://cdn.example/hi.m3u8?x=1\n";

// Holds a clear segment ahead of the first key, a map, two keys with different URIs, one of them
// followed by an IV, and a segment that already has a query. The map URI is never changed by
// media_with.
constexpr std::string_view kMedia =
    "#EXTM3U\n"
    "#EXT-X-TARGETDURATION:4\n"
    "#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXT-X-MAP:URI=\"init.mp4\"\n"
    "#EXTINF:4.000,\n"
    "clear.ts\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"https://engine.example/k1\",IV=0x01\n"
    "#EXTINF:4.000,\n"
    "seg1.ts?x=1\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"https://engine.example/k2\"\n"
    "#EXTINF:4.000,\n"
    "seg2.ts\n"
    "#EXT-X-ENDLIST\n";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" in "aba" gives "aabaa" and stops. The pattern must not be empty,
// since an empty one is found at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// kMaster with `tail` on its variant streams, and on its renditions when asked.
std::string master_with(std::string_view tail, bool renditions) {
  std::string s(kMaster);
  // The line feed in the pattern ties the match to the end of a URI line. With the tail "?ch=c1"
  // the line becomes "low/index.m3u8?ch=c1".
  s = replace_all(s, "low/index.m3u8\n", "low/index.m3u8" + std::string(tail) + "\n");
  s = replace_all(s, "hi.m3u8?x=1\n", "hi.m3u8?x=1" + std::string(tail) + "\n");
  if (renditions) s = replace_all(s, "URI=\"audio/en.m3u8\"", "URI=\"audio/en.m3u8" + std::string(tail) + "\"");
  return s;
}

// kMedia with `tail` on its segments and, when given, `key_uri` on both keys.
std::string media_with(std::string_view tail, std::string_view key_uri = {}) {
  std::string s(kMedia);
  // The tail goes behind whatever the line holds, an existing query included. With "?ch=c1" the
  // middle segment is expected as "seg1.ts?x=1?ch=c1".
  for (std::string_view segment : {"clear.ts", "seg1.ts?x=1", "seg2.ts"}) {
    s = replace_all(s, std::string(segment) + "\n", std::string(segment) + std::string(tail) + "\n");
  }
  // An empty key_uri means that the keys are expected untouched. Otherwise both keys get the same
  // URI, and the IV behind the first one stays.
  if (!key_uri.empty()) {
    s = replace_all(s, "https://engine.example/k1", key_uri);
    s = replace_all(s, "https://engine.example/k2", key_uri);
  }
  return s;
}

// The answer is captured by value because the handler is called after this function has returned.
// It is given for any request, whatever its port or path, until the next call replaces it.
void respond(EngineAnswer answer) {
  engine().set_handler([answer](const EngineRequest&) { return answer; });
}
void respond_playlist(std::string_view body) { respond(EngineAnswer{200, std::string(body), "application/vnd.apple.mpegurl"}); }

// The shapes a reply may take. The two 404s differ for a client: Null404 has the JSON body null
// and the fixed headers, Detail404 has the framework's detail object and none of them. Bytes is a
// body handed on unchanged, and Internal is the framework's plain 500.
enum class Answer { Playlist, Null404, Detail404, Internal, Bytes };

using Headers = std::vector<std::pair<std::string, std::string>>;

// The order of the entries matters, because has_fixed_set walks the reply in this sequence.
const Headers& fixed_set() {
  static const Headers set = {
      {"Cache-Control", "max-age=0, no-cache"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Accept, Content-Type, Authorization"},
      {"Access-Control-Allow-Methods", "GET, PUT, POST, DELETE"},
  };
  return set;
}

bool has_fixed_set(const HttpReply& reply) {
  // Every header of the set, with its value, in its order.
  std::size_t next = 0;
  // One pass that moves on only when the next expected header turns up, so other headers may stand
  // between them. If the second one came before the first, next would stop at 1 and the check
  // would fail.
  for (const auto& [name, value] : reply.headers) {
    if (next < fixed_set().size() && name == fixed_set()[next].first && value == fixed_set()[next].second) ++next;
  }
  return next == fixed_set().size();
}

// Looks at names alone: one of these headers with a different value also counts as present.
bool has_none_of_fixed_set(const HttpReply& reply) {
  for (const auto& [name, value] : fixed_set()) {
    if (reply.header(name) != nullptr) return false;
  }
  return true;
}

// The marker keeps a missing header apart from an empty one, both in comparisons and in failure
// messages.
std::string content_type(const HttpReply& reply) {
  const std::string* value = reply.header("Content-Type");
  return value ? *value : "<none>";
}

::testing::AssertionResult is_answer(const HttpReply& reply, Answer kind, std::string_view body = {}) {
  auto fail = [&](std::string_view what) {
    return ::testing::AssertionFailure() << what << ": status " << reply.status << ", type " << content_type(reply)
                                         << ", body [" << reply.body << "]";
  };
  switch (kind) {
    case Answer::Playlist:
      if (reply.status != 200 || content_type(reply) != "application/vnd.apple.mpegurl") return fail("not a playlist");
      if (!has_fixed_set(reply)) return fail("fixed header set missing");
      if (reply.body != body) return fail("unexpected playlist");
      break;
    // The content type is not compared here, since it depends on what the engine sent. Tests that
    // care about it check it themselves.
    case Answer::Bytes:
      if (reply.status != 200 || !has_fixed_set(reply)) return fail("not a passed-through file");
      if (reply.body != body) return fail("bytes changed");
      break;
    case Answer::Null404:
      if (reply.status != 404 || content_type(reply) != "application/json; charset=utf-8" || reply.body != "null") {
        return fail("not build_response(404)");
      }
      if (!has_fixed_set(reply)) return fail("fixed header set missing");
      break;
    case Answer::Detail404:
      // The type has no charset, unlike the one of Null404, so the two 404s cannot be mistaken for
      // each other even by header.
      if (reply.status != 404 || content_type(reply) != "application/json" ||
          reply.body != R"({"detail":"Not Found"})") {
        return fail("not the framework's 404");
      }
      if (!has_none_of_fixed_set(reply)) return fail("fixed header set present");
      break;
    case Answer::Internal:
      if (reply.status != 500 || reply.body != "Internal Server Error") return fail("not the framework's 500");
      if (!has_none_of_fixed_set(reply)) return fail("fixed header set present");
      break;
  }
  return ::testing::AssertionSuccess();
}

// Gives each test the same start: a working node, an empty request list, a master playlist as the
// engine's answer and a valid edge.yml. Tests change the shared engine and file freely, because
// the next SetUp puts them back.
class StreamRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api();
    engine().clear_requests();
    respond_playlist(kMaster);
    write_edge("- domain:\n    - edge.example.net\n    - edge2.example.net\n");
  }
  static std::vector<std::string> targets() { return engine().targets(); }
  // The one engine request of the call: its port and target.
  static void expect_fetched(int port, const std::string& target) {
    // Expects exactly one recorded request, so a test that makes several calls has to clear the
    // list between them. A failed ASSERT leaves only this helper, not the test that called it.
    const auto requests = engine().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].port, port);
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[0].host, "127.0.0.1:" + std::to_string(port));
  }
};

// Every route against every kind of engine outcome.
TEST_F(StreamRoutesTest, EngineOutcomes) {
  const std::string kKey("0123456789abcdef", 16);
  struct Route {
    const char* name;
    std::string target;
    // Answers for: 200 with a playlist, 404, 503, 200 with junk, hang-up, too slow, unreachable.
    std::vector<Answer> answers;
  };
  using A = Answer;
  // Columns are matched to outcomes by position, and the seventh, unreachable, has no entry in the
  // outcomes list. The rows show the differences: the audio, key and subtitle routes do not share
  // one reaction to a broken connection, and key and subtitle hand on junk because they do not
  // parse the body.
  const std::vector<Route> routes = {
      {"hls", "/hls?chid=c1&file=index.m3u8&t=tok",
       {A::Playlist, A::Detail404, A::Detail404, A::Internal, A::Internal, A::Internal, A::Internal}},
      {"slot_manifest", "/live/f/c1/hd/index.m3u8?t=tok",
       {A::Playlist, A::Detail404, A::Detail404, A::Internal, A::Internal, A::Internal, A::Internal}},
      {"vod_video_manifest", "/media/v/title/a/master.m3u8?t=tok",
       {A::Playlist, A::Null404, A::Null404, A::Internal, A::Internal, A::Internal, A::Internal}},
      {"vod_audio_manifest", "/media/v/title/audio/en/index.m3u8?t=tok",
       {A::Playlist, A::Null404, A::Null404, A::Internal, A::Null404, A::Null404, A::Null404}},
      {"vod_cipher_key", "/media/v/42/enc.key?vod=42&t=tok",
       {A::Bytes, A::Null404, A::Null404, A::Bytes, A::Null404, A::Null404, A::Null404}},
      {"vod_subtitle_proxy", "/subtitle/v/42/en.srt",
       {A::Bytes, A::Detail404, A::Detail404, A::Bytes, A::Internal, A::Internal, A::Internal}},
  };
  // The 404 and 503 answers carry a body that starts like a playlist, so a route that ignored the
  // status would be noticed. The hang-up and slow entries fail in transport, not by status.
  const std::vector<std::pair<const char*, EngineAnswer>> outcomes = {
      {"200", EngineAnswer{200, std::string(kMaster), "application/vnd.apple.mpegurl"}},
      {"404", EngineAnswer{404, "#EXTM3U\n", "text/plain"}},
      {"503", EngineAnswer{503, "#EXTM3U\n", "text/plain"}},
      {"junk", EngineAnswer{200, "<html>bad gateway</html>", "text/html"}},
      {"hang-up", EngineAnswer{200, "", "", {}, true}},
      {"slow", EngineAnswer{200, std::string(kMaster), "", 2000ms}},
  };
  for (const Route& route : routes) {
    // Runs one step past the list on purpose: index 6 equals outcomes.size() and stands for the
    // unreachable engine, which needs the other node.
    for (std::size_t i = 0; i <= outcomes.size(); ++i) {
      const bool unreachable = i == outcomes.size();
      const char* outcome = unreachable ? "unreachable" : outcomes[i].first;
      HttpReply reply;
      if (unreachable) {
        reply = dead_engine_api().get(route.target);
      } else {
        respond(outcomes[i].second);
        reply = api().get(route.target);
      }
      std::string expected_body;
      // Reading outcomes[i] is in range because Bytes occurs only in columns 0 and 3, never in the
      // unreachable column 6.
      if (route.answers[i] == Answer::Bytes) expected_body = outcomes[i].second.body;
      if (route.answers[i] == Answer::Playlist) {
        const std::string name = route.name;
        // Only the video manifest is expected to add the tail to renditions. The other three
        // change variant lines alone, though the engine's body is the same for all.
        expected_body = name == "hls"                  ? master_with("?ch=c1&t=tok", false)
                        : name == "slot_manifest"      ? master_with("?ch=c1&t=tok", false)
                        : name == "vod_audio_manifest" ? master_with("?vod=title&t=tok", false)
                                                       : master_with("?vod=title&t=tok", true);
      }
      EXPECT_TRUE(is_answer(reply, route.answers[i], expected_body)) << route.name << " / " << outcome;
    }
  }
}

TEST_F(StreamRoutesTest, MissingEngineHostIsAnInternalError) {
  // Key and subtitle use the number 42, because an id that is not an integer would be answered
  // with 422 before the engine host mattered.
  for (const char* target : {"/hls?chid=c1&file=i.m3u8", "/live/f/c1/hd/i.m3u8", "/media/v/t/a/m.m3u8",
                             "/media/v/t/audio/en/i.m3u8", "/media/v/42/enc.key", "/subtitle/v/42/en.srt"}) {
    EXPECT_TRUE(is_answer(unconfigured_api().get(target), Answer::Internal)) << target;
  }
  // A permitted origin needs no configured host.
  EXPECT_TRUE(is_answer(unconfigured_api().get("/hls?chid=c1&file=i.m3u8&origin=127.0.0.2"), Answer::Playlist,
                        master_with("?ch=c1", false)));
  // The list holds only the fetch with the permitted origin, so the six requests above never
  // reached the engine.
  EXPECT_EQ(targets(), std::vector<std::string>{"/channels/c1/i.m3u8"});
}

TEST_F(StreamRoutesTest, LivePlaylistAppendsChannelAndToken) {
  struct Case {
    std::string query, tail;
  };
  // The channel is always added, the token only when it has a value. Values are decoded and
  // encoded again: "a%26b+c%0A%22" comes back as "a%26b%20c%0A%22", with the plus sign read as a
  // space. Of two tokens the last one counts.
  const std::vector<Case> cases = {
      {"", "?ch=c1"},
      {"&t=", "?ch=c1"},
      {"&t", "?ch=c1"},
      {"&t=tok-1.2_3~", "?ch=c1&t=tok-1.2_3~"},
      {"&t=a%26b+c%0A%22", "?ch=c1&t=a%26b%20c%0A%22"},
      {"&t=first&t=last", "?ch=c1&t=last"},
  };
  for (const Case& c : cases) {
    engine().clear_requests();
    respond_playlist(kMaster);
    EXPECT_TRUE(is_answer(api().get("/hls?chid=c1&file=index.m3u8" + c.query), Answer::Playlist,
                          master_with(c.tail, false)))
        << c.query;
    expect_fetched(live_port(), "/channels/c1/index.m3u8");
  }
  // In a media playlist the segments get it; keys and the map stay.
  respond_playlist(kMedia);
  // The slash in the channel stays encoded as %2F, and the order of the query parameters in the
  // request plays no part.
  EXPECT_TRUE(is_answer(api().get("/hls?file=index.m3u8&chid=c%2F1&t=x"), Answer::Playlist,
                        media_with("?ch=c%2F1&t=x")));
  // A playlist with nothing to rewrite comes back as it is.
  respond_playlist("#EXTM3U\n#EXT-X-VERSION:3\n");
  // The Content-Type sent with the request must not show up in the reply, which is_answer still
  // expects to be the playlist type.
  EXPECT_TRUE(is_answer(api().get("/hls?chid=c1&file=i.m3u8&t=x", {{"Content-Type", "text/plain"}}),
                        Answer::Playlist, "#EXTM3U\n#EXT-X-VERSION:3\n"));
}

TEST_F(StreamRoutesTest, LiveOriginSelectsOnlyPermittedHosts) {
  struct Case {
    std::string origin, host;
  };
  const std::string configured = "127.0.0.1:" + std::to_string(live_port());
  const std::string permitted = "127.0.0.2:" + std::to_string(live_port());
  const std::vector<Case> cases = {
      {"", configured},
      {"&origin=", configured},
      {"&origin=127.0.0.2", permitted},
      {"&origin=127.0.0.2:80", configured},
      {"&origin=127.0.0.2%2Fx", configured},
      {"&origin=http://127.0.0.2", configured},
      {"&origin=127.0.0.02", configured},
      {"&origin=evil.example", configured},
      {"&origin=127.0.0.2&origin=evil.example", configured},
  };
  for (const Case& c : cases) {
    engine().clear_requests();
    EXPECT_EQ(api().get("/hls?chid=c1&file=i.m3u8" + c.origin).status, 200) << c.origin;
    const auto requests = engine().requests();
    ASSERT_EQ(requests.size(), 1u) << c.origin;
    // The Host header the engine received tells which address was used, since both addresses
    // listen on the same live port.
    EXPECT_EQ(requests[0].host, c.host) << c.origin;
    EXPECT_EQ(requests[0].target, "/channels/c1/i.m3u8");
  }
  // A permitted host where no engine listens is a transport failure.
  EXPECT_TRUE(is_answer(api().get("/hls?chid=c1&file=i.m3u8&origin=127.0.0.3"), Answer::Internal));
}

TEST_F(StreamRoutesTest, LivePlaylistRequiresChannelAndFile) {
  for (const char* target : {"/hls?file=i.m3u8", "/hls?chid=c1", "/hls"}) {
    EXPECT_EQ(api().get(target).status, 422) << target;
  }
  const HttpReply reply = api().get("/hls?file=i.m3u8");
  // The error lists only chid, because file was given. The parameter's place is named as query,
  // then chid.
  EXPECT_EQ(reply.body, R"({"detail":[{"type":"missing","loc":["query","chid"],"msg":"Field required","input":null}]})");
  EXPECT_TRUE(targets().empty());
}

TEST_F(StreamRoutesTest, SlotPlaylistAppendsOnlyWithAToken) {
  respond_playlist(kMedia);
  // Unlike /hls, this route adds nothing at all without a token, not even the channel. An absent,
  // an empty and a valueless t count the same.
  for (const char* query : {"", "?t=", "?t"}) {
    engine().clear_requests();
    EXPECT_TRUE(is_answer(api().get(std::string("/live/f/c1/hd/index.m3u8") + query), Answer::Playlist, kMedia))
        << query;
    expect_fetched(slot_port(), "/c1/hd/index.m3u8");
  }
  EXPECT_TRUE(is_answer(api().get("/live/f/c1/hd/index.m3u8?t=a%26b"), Answer::Playlist,
                        media_with("?ch=c1&t=a%26b")));
  respond_playlist(kMaster);
  EXPECT_TRUE(is_answer(api().get("/live/f/c1/hd/index.m3u8?t=tok"), Answer::Playlist,
                        master_with("?ch=c1&t=tok", false)));
  // A value keeps to its own segment.
  engine().clear_requests();
  // The three path values are decoded and encoded again one by one. The last one decodes to
  // "x/../y.m3u8" but reaches the engine as a single segment, so its ".." cannot climb to another
  // folder.
  EXPECT_EQ(api().get("/live/f/c%201/a%3Fb%23c/x%2F..%2Fy.m3u8").status, 200);
  expect_fetched(slot_port(), "/c%201/a%3Fb%23c/x%2F..%2Fy.m3u8");
}

TEST_F(StreamRoutesTest, DotValuesAreNotFetched) {
  struct Case {
    std::string target;
    Answer answer;
  };
  // The route decides which 404 is given: the /media/v routes answer with null, the live and
  // subtitle routes with the framework's body. Each position that ends up in an engine path is
  // tried, and encoded dots count like plain ones.
  const std::vector<Case> cases = {
      {"/hls?chid=c1&file=..", Answer::Detail404},
      {"/hls?chid=.&file=i.m3u8", Answer::Detail404},
      {"/hls?chid=%2E%2E&file=i.m3u8", Answer::Detail404},
      {"/live/f/../hd/i.m3u8", Answer::Detail404},
      {"/live/f/c1/%2e/i.m3u8", Answer::Detail404},
      {"/live/f/c1/hd/%2E%2E", Answer::Detail404},
      {"/media/v/%2E%2E/a/m.m3u8", Answer::Null404},
      {"/media/v/t/%2E%2E/m.m3u8", Answer::Null404},
      {"/media/v/t/a/.", Answer::Null404},
      {"/media/v/%2E/audio/en/i.m3u8", Answer::Null404},
      {"/media/v/t/audio/%2E%2E/i.m3u8", Answer::Null404},
      {"/media/v/t/audio/en/%2E%2E", Answer::Null404},
      {"/subtitle/v/7/%2E%2E", Answer::Detail404},
      {"/subtitle/v/7/.", Answer::Detail404},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(is_answer(api().get(c.target), c.answer)) << c.target;
  }
  // The replies alone would not prove the point, since the engine could have been asked and its
  // answer dropped. No recorded target means that the check comes before the fetch.
  EXPECT_TRUE(targets().empty());
}

TEST_F(StreamRoutesTest, VodMasterAppendsIdAndTokenToRenditionsAndVariants) {
  // Here the id and "&t=" are added even without a token, unlike on the slot and audio routes. The
  // id comes from the path: a vod=other in the query changes nothing.
  for (const char* query : {"", "?t=", "?vod=other"}) {
    engine().clear_requests();
    EXPECT_TRUE(is_answer(api().get(std::string("/media/v/title/a/master.m3u8") + query), Answer::Playlist,
                          master_with("?vod=title&t=", true)))
        << query;
    expect_fetched(vod_port(), "/vod/title/a/master.m3u8");
  }
  // The folder "a" selects the master rewrite; the file name has no say in it.
  EXPECT_TRUE(is_answer(api().get("/media/v/title/a/any-name.m3u8?t=tok"), Answer::Playlist,
                        master_with("?vod=title&t=tok", true)));
  // Slot "a" alone is a master playlist: keys and segments are left alone.
  respond_playlist(kMedia);
  // The body must come back equal to kMedia, which shows that the kind of rewrite follows the path
  // and not the content.
  EXPECT_TRUE(is_answer(api().get("/media/v/title/a/index.m3u8?t=tok"), Answer::Playlist, kMedia));
}

TEST_F(StreamRoutesTest, VodMediaPointsKeysAtThisNode) {
  // Both keys are expected to turn into one absolute URL on the host and port the client used,
  // with the id and token in its query. Segments get only the tail, so they still lead to the
  // engine.
  respond_playlist(kMedia);
  // Host header with a port.
  EXPECT_TRUE(is_answer(api().get("/media/v/title/v0/index.m3u8?t=tok", {{"Host", "node.example:8443"}}),
                        Answer::Playlist,
                        media_with("?vod=title&t=tok", "http://node.example:8443/media/v/title/enc.key?vod=title&t=tok")));
  expect_fetched(vod_port(), "/vod/title/v0/index.m3u8");
  // Slot "A" is a media playlist: a master body keeps its variant URIs.
  respond_playlist(kMaster);
  // The comparison with "a" is case-sensitive. The media rewrite finds no key and no segment in
  // this body and leaves it whole.
  EXPECT_TRUE(is_answer(api().get("/media/v/title/A/master.m3u8?t=tok"), Answer::Playlist, kMaster));
}

TEST_F(StreamRoutesTest, VodMediaTakesTheKeyHostFromEdgeConfigurationUnlessHostIsPlain) {
  respond_playlist(kMedia);
  // The first domain in edge.yml is used and the second is not. With no token the query still ends
  // in "&t=".
  const std::string from_edge = media_with("?vod=title&t=", "http://edge.example.net/media/v/title/enc.key?vod=title&t=");
  // Each value is empty or would change the meaning of the key line: a quote ends the URI
  // attribute, and a slash, "?", "#" or "@" moves the boundary of the host within the URL. Such a
  // header is replaced by the edge domain and the request is not refused.
  for (const char* host : {"", "evil\"x", "a,URI=x", "user@evil.example", "evil.example/x", "evil.example?x",
                           "[::1", "node:99999"}) {
    EXPECT_TRUE(is_answer(api().get("/media/v/title/v0/index.m3u8", {{"Host", host}}), Answer::Playlist, from_edge))
        << host;
  }
  // Without a Host header at all (HTTP/1.0).
  const std::string raw = raw_exchange(api().port(), "GET /media/v/title/v0/index.m3u8 HTTP/1.0\r\n\r\n");
  // Searching for the blank line together with the playlist proves that the body starts with it,
  // right after the headers.
  EXPECT_NE(raw.find("\r\n\r\n" + from_edge), std::string::npos) << raw;
}

TEST_F(StreamRoutesTest, VodMediaReadsEdgeConfigurationOnlyForKeys) {
  respond_playlist(kMedia);
  // Wrong shapes of several kinds: no content, an empty list, a missing or empty domain, a plain
  // string or nested list in place of names, a mapping at the top, and text that is not YAML. All
  // end in a 500, because there is no host to build the key URL from.
  for (const char* broken : {"", "[]\n", "- {}\n", "- domain: []\n", "- domain: edge.example.net\n",
                             "- domain:\n    - [a]\n", "domain:\n  - edge.example.net\n", "- domain: [\n"}) {
    write_edge(broken);
    EXPECT_TRUE(is_answer(api().get("/media/v/title/v0/index.m3u8", {{"Host", ""}}), Answer::Internal)) << broken;
  }
  // The file stays away for the rest of the test. The successful replies that follow therefore
  // prove that it is not read in those cases.
  remove_edge();
  EXPECT_TRUE(is_answer(api().get("/media/v/title/v0/index.m3u8", {{"Host", ""}}), Answer::Internal));
  // A plain Host header, a playlist without keys, or keys of METHOD=NONE alone: no reading.
  EXPECT_EQ(api().get("/media/v/title/v0/index.m3u8", {{"Host", "node.example"}}).status, 200);
  // METHOD=NONE has no URI to rewrite, so no host is needed. The segment still gets its tail.
  const std::string clear = "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\ns.ts\n";
  respond_playlist(clear);
  EXPECT_TRUE(is_answer(api().get("/media/v/title/v0/index.m3u8?t=x", {{"Host", ""}}), Answer::Playlist,
                        "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\ns.ts?vod=title&t=x\n"));
}

TEST_F(StreamRoutesTest, VodValuesAreEncodedPerPlace) {
  respond_playlist(kMedia);
  // The id "a b?&": one path segment towards the engine and in the key path, a query value in vod=.
  const std::string id = "a%20b%3F%26";
  // The quote in the token stays %22, since a plain one would end the quoted URI attribute early.
  // The host has no port here, so the key URL has none either.
  EXPECT_TRUE(is_answer(api().get("/media/v/a%20b%3F%26/v%200/index.m3u8?t=t%22k", {{"Host", "node.example"}}),
                        Answer::Playlist,
                        media_with("?vod=" + id + "&t=t%22k",
                                   "http://node.example/media/v/" + id + "/enc.key?vod=" + id + "&t=t%22k")));
  expect_fetched(vod_port(), "/vod/a%20b%3F%26/v%200/index.m3u8");

  engine().clear_requests();
  respond_playlist(kMaster);
  // The token "0" is a value like any other and must not be taken for a missing one. The id "a/b"
  // stays one segment in the engine path and one value in the query.
  EXPECT_TRUE(is_answer(api().get("/media/v/a%2Fb/audio/e%3Fn/i%23.m3u8?t=0"), Answer::Playlist,
                        master_with("?vod=a%2Fb&t=0", false)));
  expect_fetched(vod_port(), "/vod/a%2Fb/audio/e%3Fn/i%23.m3u8");
}

TEST_F(StreamRoutesTest, VodStatusRules) {
  // The video route takes exactly 200; the audio route anything below 400.
  for (int status : {201, 204, 206, 302}) {
    // The 204 answer gets no body because HTTP allows none with that status. The others carry a
    // good playlist, so that the status alone leads to the 404.
    respond(EngineAnswer{status, status == 204 ? "" : std::string(kMedia), ""});
    EXPECT_TRUE(is_answer(api().get("/media/v/title/v0/index.m3u8"), Answer::Null404)) << status;
  }
  // The tail is expected on the body of the 302 itself, so the answer is used as it arrives and no
  // redirect is followed.
  respond(EngineAnswer{302, std::string(kMedia), ""});
  EXPECT_TRUE(is_answer(api().get("/media/v/title/audio/en/index.m3u8?t=x"), Answer::Playlist,
                        media_with("?vod=title&t=x")));
  // 400 is the first status refused, so it marks the border of the rule.
  for (int status : {400, 403, 404}) {
    respond(EngineAnswer{status, std::string(kMedia), ""});
    EXPECT_TRUE(is_answer(api().get("/media/v/title/audio/en/index.m3u8"), Answer::Null404)) << status;
  }
}

TEST_F(StreamRoutesTest, AudioPlaylistAppendsOnlyWithAToken) {
  respond_playlist(kMedia);
  // As on the slot route, an empty token counts as none, and the playlist comes back byte for
  // byte.
  for (const char* query : {"", "?t="}) {
    EXPECT_TRUE(is_answer(api().get(std::string("/media/v/title/audio/en/index.m3u8") + query), Answer::Playlist,
                          kMedia));
  }
  // Keys stay as the engine wrote them.
  EXPECT_TRUE(is_answer(api().get("/media/v/title/audio/en/index.m3u8?t=0"), Answer::Playlist,
                        media_with("?vod=title&t=0")));
}

TEST_F(StreamRoutesTest, KeyPassesBytesThroughById) {
  // The length is given because the first byte is NUL: built without it, the string would be
  // empty. The line breaks, the quote and the bytes above 0x7f would show any conversion to text
  // along the way.
  const std::string key("\x00\x01\n\r\"\xff\xfe key bytes!", 16);
  respond(EngineAnswer{200, key, "application/octet-stream"});
  // The id is read as an integer and written out again, so 0042 is fetched as /vod/42/. The query
  // is not passed on to the engine.
  const HttpReply reply = api().get("/media/v/0042/enc.key?vod=0042&t=tok");
  EXPECT_TRUE(is_answer(reply, Answer::Bytes, key));
  EXPECT_EQ(content_type(reply), "application/octet-stream");
  expect_fetched(vod_port(), "/vod/42/enc.key");
  // Any of these engine statuses is accepted, yet is_answer demands 200, so the node sends its own
  // status and does not repeat the engine's. Only the 206 answer carries a body here.
  for (int status : {204, 206, 304}) {
    respond(EngineAnswer{status, status == 206 ? key : "", ""});
    EXPECT_TRUE(is_answer(api().get("/media/v/42/enc.key"), Answer::Bytes, status == 206 ? key : "")) << status;
  }
}

TEST_F(StreamRoutesTest, SubtitlePassesBytesThroughOnExactly200) {
  // The CRLF line ends and the two-byte UTF-8 letter have to arrive unchanged.
  const std::string srt = "1\r\n00:00:01,000 --> 00:00:02,000\r\nOl\xc3\xa1\r\n";
  respond(EngineAnswer{200, srt, "application/x-subrip"});
  // The id 007 is fetched as 7, while the name keeps its %3F, which would otherwise start a query
  // in the engine URL.
  const HttpReply reply = api().get("/subtitle/v/007/a%3Fb.srt");
  EXPECT_TRUE(is_answer(reply, Answer::Bytes, srt));
  EXPECT_EQ(content_type(reply), "application/x-subrip");
  expect_fetched(vod_port(), "/vod/7/a%3Fb.srt");
  // When the engine's answer has an empty type, the reply falls back to a general binary type.
  respond(EngineAnswer{200, srt, ""});
  EXPECT_EQ(content_type(api().get("/subtitle/v/7/en.srt")), "application/octet-stream");
  // Stricter than the key route, which hands on a 204 or 206: here both end in the framework's
  // 404.
  for (int status : {204, 206, 302}) {
    respond(EngineAnswer{status, status == 204 ? "" : srt, ""});
    EXPECT_TRUE(is_answer(api().get("/subtitle/v/7/en.srt"), Answer::Detail404)) << status;
  }
}

TEST_F(StreamRoutesTest, KeyAndSubtitleIdsMustBeIntegers) {
  // A word and a decimal fraction are both refused while the request is parsed, with an error that
  // names the path parameter id. The check below shows that nothing was fetched.
  for (const char* target : {"/media/v/title/enc.key", "/media/v/4.5/enc.key", "/subtitle/v/abc/en.srt"}) {
    const HttpReply reply = api().get(target);
    EXPECT_EQ(reply.status, 422) << target;
    EXPECT_NE(reply.body.find(R"("type":"int_parsing","loc":["path","id"])"), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(targets().empty());
}

// Whatever the request holds, the engine sees only its configured hosts and paths under the route's
// prefix with exactly the route's number of segments, none of them "." or "..".
TEST_F(StreamRoutesTest, HostileValuesStayInsideTheEnginePath) {
  struct Case {
    std::string target;
    int port;
    std::string prefix;
    std::size_t segments;
  };
  // Covers encoded slashes, query and fragment marks, line breaks, NUL and dots.
  // "%25%32%65%25%32%65" decodes once to "%2e%2e", which a second decoding would turn into "..",
  // and ".%2E" mixes both spellings.
  const std::vector<std::string> hostile = {"..%2F..%2Fetc%2Fpasswd", "a%3Fb%3Dc%23d", "%2E%2E%2F", "x%0D%0AHost:%20evil",
                                            "%25%32%65%25%32%65", "%40evil.example", "a%00b", ".%2E"};
  std::vector<Case> cases;
  for (const std::string& v : hostile) {
    // The count includes the words of the prefix: /channels/, then channel and file, makes 3. The
    // audio route gets 5 from vod, id, audio, track and file. The origin carries the same value
    // and must fall back to the configured host.
    cases.push_back({"/hls?chid=" + v + "&file=" + v + "&origin=" + v, live_port(), "/channels/", 3});
    cases.push_back({"/live/f/" + v + "/" + v + "/" + v, slot_port(), "/", 3});
    cases.push_back({"/media/v/" + v + "/" + v + "/" + v, vod_port(), "/vod/", 4});
    cases.push_back({"/media/v/" + v + "/audio/" + v + "/" + v, vod_port(), "/vod/", 5});
    cases.push_back({"/subtitle/v/1/" + v, vod_port(), "/vod/", 3});
  }
  for (const Case& c : cases) {
    engine().clear_requests();
    // The reply is not examined, because some of these values are refused and others are fetched.
    // The rule concerns only what reaches the engine, and a refused request records nothing.
    api().get(c.target, {{"Host", "evil.example"}});
    for (const EngineRequest& request : engine().requests()) {
      EXPECT_EQ(request.port, c.port) << c.target;
      EXPECT_EQ(request.host, "127.0.0.1:" + std::to_string(c.port)) << c.target;
      EXPECT_TRUE(request.target.starts_with(c.prefix)) << request.target;
      // A bare "?" or "#" would cut the path short and turn the rest of a value into a query or
      // fragment.
      EXPECT_EQ(request.target.find_first_of("?#"), std::string::npos) << request.target;
      std::size_t segments = 0;
      // Starts at 1 to step over the leading slash. "/vod/1/x" gives vod, 1 and x, then at becomes
      // 9, past the size of 8, and the loop ends with 3. A trailing slash yields one more, empty
      // segment, which the check inside rejects.
      for (std::size_t at = 1, end; at <= request.target.size(); at = end + 1, ++segments) {
        // For the last segment find returns npos, and the minimum turns that into the end of the
        // string.
        end = std::min(request.target.find('/', at), request.target.size());
        const std::string segment = request.target.substr(at, end - at);
        EXPECT_TRUE(segment != "." && segment != ".." && !segment.empty()) << request.target;
      }
      EXPECT_EQ(segments, c.segments) << request.target;
    }
  }
}

}  // namespace
}  // namespace zelk::testing
