/*
 * Checks two ways of changing an HLS playlist: the line model, which parses a body, edits its URIs
 * and serializes it again, and rewrite(), which does the same work in one call. The line model is
 * held against written-out texts, then serves as the reference that rewrite() must match. Two
 * sample bodies, one master and one media playlist, feed most of the tests, and expected results
 * are largely derived from them by text replacement, so a test shows just what changes. The
 * remaining tests cover refused input and which error wins when several apply.
 */
#include "app/hls/playlist.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::hls {
namespace {

using Strings = std::vector<std::string>;

// A master playlist with the tags that look like the targeted ones.
constexpr std::string_view kMaster =
    "#EXTM3U\n"
    "#EXT-X-VERSION:6\n"
    "#EXT-X-INDEPENDENT-SEGMENTS\n"
    "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"https://k.example/session.key\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English, main\",LANGUAGE=\"en\",URI=\"audio/en.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"CC1\",INSTREAM-ID=\"CC1\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"muxed\",URI=\"\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1280000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aud\",FOO=bar\n"
    "low/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2560000,RESOLUTION=1280x720\n"
    "# a comment between the tag and its URI\n"
    "#EXT-X-VENDOR-THING:1\n"
    "http://cdn.example/hi/index.m3u8?x=1\n"
    "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,URI=\"iframe.m3u8\"\n";

// A media playlist: key groups, a look-alike sequence tag, byte ranges, a map, an unknown tag.
constexpr std::string_view kMedia =
    "#EXTM3U\n"
    "#EXT-X-TARGETDURATION:10\n"
    "#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXT-X-MAP:URI=\"init.mp4\"\n"
    "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T21:00:00.000Z\n"
    "#EXTINF:10.000,\n"
    "clear0.ts\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"https://engine/k1\",IV=0x01\n"
    "#EXTINF:10.000,\n"
    "#EXT-X-BYTERANGE:1000@0\n"
    "seg1.ts\n"
    "#EXTINF:10.000,\n"
    "#EXT-X-BYTERANGE:1000@1000\n"
    "seg1.ts\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"https://engine/k1\",IV=0x01\n"
    "#EXTINF:10.000,title\n"
    "seg2.ts?x=1\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"https://engine/k2\"\n"
    "#EXTINF:9.5,\n"
    "seg3.ts\n"
    "#EXT-X-KEY:METHOD=NONE\n"
    "#EXTINF:4,\n"
    "seg4.ts\n"
    "#EXT-X-ENDLIST\n";

// With LF line ends, no padding around URIs and a final LF, parsing and serializing must give back
// the same bytes, including unknown tags, blank lines and a comment after the end tag.
TEST(PlaylistTest, RoundTripKeepsEveryLine) {
  const std::vector<std::string_view> bodies = {kMaster, kMedia,
                                                "#EXTM3U\n",
                                                "#EXTM3U\n#EXT-X-ENDLIST\n\n\n# trailing comment\n"};
  for (std::string_view body : bodies) {
    EXPECT_EQ(Playlist::parse(std::string(body)).serialize(), body);
  }
}

// The byte order mark and the empty line before the header vanish, CRLF becomes LF, and the last
// line gains an LF. Blanks around a URI go, so "  seg0.ts  " becomes "seg0.ts", but the blank
// after #EXTM3U stays because that line is a tag.
TEST(PlaylistTest, RoundTripNormalisesOnlyLineEndsAndMark) {
  const std::string crlf =
      "\xEF\xBB\xBF\r\n#EXTM3U \r\n#EXT-X-TARGETDURATION:10\r\n#EXTINF:10.000,\r\n  seg0.ts  \r\n"
      "#EXTINF:10.000,\r\nseg1.ts";
  EXPECT_EQ(Playlist::parse(crlf).serialize(),
            "#EXTM3U \n#EXT-X-TARGETDURATION:10\n#EXTINF:10.000,\nseg0.ts\n#EXTINF:10.000,\nseg1.ts\n");
}

TEST(PlaylistTest, ExposesStreamsRenditionsSegmentsAndKeys) {
  const Playlist master = Playlist::parse(std::string(kMaster));
  // The comment and the vendor tag between the second stream tag and its URI do not break the
  // pair. The I-frame tag carries its own URI attribute and is not counted as a variant.
  EXPECT_EQ(master.variant_uris(), (Strings{"low/index.m3u8", "http://cdn.example/hi/index.m3u8?x=1"}));
  // Of the three media tags, the captions have no URI and the muxed audio has an empty one, so one
  // rendition is left.
  EXPECT_EQ(master.rendition_uris(), Strings{"audio/en.m3u8"});
  EXPECT_TRUE(master.segment_uris().empty());
  EXPECT_EQ(master.key_count(), 0u);  // EXT-X-SESSION-KEY is no key of a segment

  const Playlist media = Playlist::parse(std::string(kMedia));
  EXPECT_TRUE(media.variant_uris().empty());
  // seg1.ts is listed twice because two byte ranges of it are two segments; URIs are not merged.
  EXPECT_EQ(media.segment_uris(),
            (Strings{"clear0.ts", "seg1.ts", "seg1.ts", "seg2.ts?x=1", "seg3.ts", "seg4.ts"}));
  ASSERT_EQ(media.key_count(), 3u);  // the repeated identical key tag is one key
  EXPECT_EQ(media.key_method(0), "AES-128");
  EXPECT_EQ(media.key_uri(0), "https://engine/k1");
  EXPECT_EQ(media.key_uri(1), "https://engine/k2");
  EXPECT_EQ(media.key_method(2), "NONE");
  // A key without a URI attribute reads as an empty string, not as an error.
  EXPECT_EQ(media.key_uri(2), "");
}

struct RewriteCase {
  const char* name;
  // A view, so the text must outlive the case; the table passes constants and literals. The
  // expected text is an owned string because it is usually built on the spot.
  std::string_view input;
  std::function<void(Playlist&)> apply;
  std::string expected;
};

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aa" into "aaaa" and stops. The searched text must not be
// empty, or the loop would keep inserting without end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(PlaylistTest, RewritesTouchOnlyTheirUris) {
  const std::string master(kMaster);
  const std::string media(kMedia);
  // Tails are added verbatim, even behind an existing query: "seg2.ts?x=1" becomes
  // "seg2.ts?x=1?T". That line needs its own replacement, since ".ts\n" does not match it. Key 0
  // stands for two identical tags, so setting it changes both.
  const std::vector<RewriteCase> cases = {
      {"variants", kMaster, [](Playlist& p) { p.append_to_variant_uris("?T"); },
       replace_all(replace_all(master, "low/index.m3u8\n", "low/index.m3u8?T\n"),
                   "index.m3u8?x=1\n", "index.m3u8?x=1?T\n")},
      {"renditions with a URI", kMaster, [](Playlist& p) { p.append_to_rendition_uris("?T"); },
       replace_all(master, "URI=\"audio/en.m3u8\"", "URI=\"audio/en.m3u8?T\"")},
      {"segments of a master: none", kMaster, [](Playlist& p) { p.append_to_segment_uris("?T"); }, master},
      {"segments", kMedia, [](Playlist& p) { p.append_to_segment_uris("?T"); },
       replace_all(replace_all(media, ".ts\n", ".ts?T\n"), "seg2.ts?x=1\n", "seg2.ts?x=1?T\n")},
      {"variants of a media playlist: none", kMedia, [](Playlist& p) { p.append_to_variant_uris("?T"); },
       media},
      {"two appends accumulate", kMedia,
       [](Playlist& p) {
         // Appends build on the current URI: seg3.ts becomes seg3.ts?a, then seg3.ts?a&b.
         p.append_to_segment_uris("?a");
         p.append_to_segment_uris("&b");
       },
       replace_all(replace_all(media, ".ts\n", ".ts?a&b\n"), "seg2.ts?x=1\n", "seg2.ts?x=1?a&b\n")},
      {"one key, every tag of it", kMedia, [](Playlist& p) { p.set_key_uri(0, "/node/k"); },
       replace_all(media, "URI=\"https://engine/k1\"", "URI=\"/node/k\"")},
      {"key without URI gets one", kMedia, [](Playlist& p) { p.set_key_uri(2, "/node/k"); },
       replace_all(media, "METHOD=NONE\n", "METHOD=NONE,URI=\"/node/k\"\n")},
      {"key set twice keeps the last", kMedia,
       [](Playlist& p) {
         // Unlike an append, setting a key URI replaces the earlier value, so "/first" leaves no
         // trace.
         p.set_key_uri(1, "/first");
         p.set_key_uri(1, "/second");
       },
       replace_all(media, "URI=\"https://engine/k2\"", "URI=\"/second\"")},
      {"empty tail changes nothing", kMedia, [](Playlist& p) { p.append_to_segment_uris(""); }, media},
      {"indented tags and comments stay tags and comments",
       "#EXTM3U\n  #EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n\t# note\n #EXTINF:1,\n  seg.ts  \n"
       " \t#EXT-X-KEY:METHOD=SAMPLE-AES\n",
       [](Playlist& p) {
         // Indented tag lines keep their indent, while the URI line "  seg.ts  " loses its blanks
         // before the tail is added. Key 1 has no URI attribute and gets one at the end of its
         // list.
         p.set_key_uri(0, "/node/k");
         p.set_key_uri(1, "/node/s");
         p.append_to_segment_uris("?T");
       },
       "#EXTM3U\n  #EXT-X-KEY:METHOD=AES-128,URI=\"/node/k\"\n\t# note\n #EXTINF:1,\nseg.ts?T\n"
       " \t#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"/node/s\"\n"},
      {"every CR before a line's LF ends it", "#EXTM3U\r\r\n#EXTINF:4,\r\r\nseg0.ts\r\r\n#EXTINF:4,\nseg1.ts\r\r",
       [](Playlist& p) { p.append_to_segment_uris("?T"); }, "#EXTM3U\n#EXTINF:4,\nseg0.ts?T\n#EXTINF:4,\nseg1.ts?T\n"},
      {"a CR inside a URI line is a blank", "#EXTM3U\n#EXTINF:4,\n\rseg0.ts\r \n \r \n#EXTINF:4,\nseg\r1.ts\n",
       [](Playlist& p) { p.append_to_segment_uris("?T"); },
       "#EXTM3U\n#EXTINF:4,\nseg0.ts?T\n \r \n#EXTINF:4,\nseg\r1.ts?T\n"},
  };
  for (const RewriteCase& c : cases) {
    // A fresh parse per case keeps one case's edits out of the next.
    Playlist playlist = Playlist::parse(std::string(c.input));
    c.apply(playlist);
    EXPECT_EQ(playlist.serialize(), c.expected) << c.name;
  }
}

TEST(PlaylistTest, RewrittenUrisReadBack) {
  Playlist media = Playlist::parse(std::string(kMedia));
  media.append_to_segment_uris("?T");
  media.set_key_uri(1, "/node/k");
  media.set_key_uri(2, "/node/none");
  EXPECT_EQ(media.segment_uris().front(), "clear0.ts?T");
  // Key numbers stay valid after edits: changing keys 1 and 2 must leave key 0 with its old URI.
  EXPECT_EQ(media.key_uri(0), "https://engine/k1");
  EXPECT_EQ(media.key_uri(1), "/node/k");
  EXPECT_EQ(media.key_uri(2), "/node/none");

  Playlist master = Playlist::parse(std::string(kMaster));
  master.append_to_rendition_uris("?T");
  // The rendition with the empty URI gets no tail; otherwise it would show up here as a second
  // entry, "?T".
  EXPECT_EQ(master.rendition_uris(), Strings{"audio/en.m3u8?T"});
}

// A split at the commas inside quotes would find a false URI=x in the NAME value and cut the real
// URI in two. Blanks around an item are accepted and written back. The key's trailing comma also
// stays, because its URI is replaced in place.
TEST(PlaylistTest, AttributeListsSplitOnlyOutsideQuotes) {
  Playlist p = Playlist::parse(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:NAME=\"a,URI=x\",TYPE=SUBTITLES, URI=\"subs, en.m3u8\" ,DEFAULT=NO\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"com.apple,streamingkeydelivery\",URI=\"skd://a,b\",\n");
  EXPECT_EQ(p.rendition_uris(), Strings{"subs, en.m3u8"});
  ASSERT_EQ(p.key_count(), 1u);
  EXPECT_EQ(p.key_uri(0), "skd://a,b");
  p.set_key_uri(0, "/k");
  p.append_to_rendition_uris("?T");
  EXPECT_EQ(p.serialize(),
            "#EXTM3U\n"
            "#EXT-X-MEDIA:NAME=\"a,URI=x\",TYPE=SUBTITLES, URI=\"subs, en.m3u8?T\" ,DEFAULT=NO\n"
            "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"com.apple,streamingkeydelivery\",URI=\"/k\",\n");
}

// Adding ",URI=" behind the existing comma would give ",,", an empty item that the parser refuses
// elsewhere in these tests. The present comma therefore serves as the separator.
TEST(PlaylistTest, KeyWithTrailingCommaGetsUriWithoutEmptyItem) {
  Playlist p = Playlist::parse("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,\n#EXTINF:1,\ns.ts\n");
  p.set_key_uri(0, "/k");
  EXPECT_EQ(p.serialize(), "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\n#EXTINF:1,\ns.ts\n");
}

TEST(PlaylistTest, StrayUriLinesAreSegments) {
  // A URI line without a stream tag before it is a segment, even in a master playlist.
  const Playlist p = Playlist::parse("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\nb.m3u8\n");
  // A stream tag claims just the next URI line, so a.m3u8 uses it up and b.m3u8 has none.
  EXPECT_EQ(p.variant_uris(), Strings{"a.m3u8"});
  EXPECT_EQ(p.segment_uris(), Strings{"b.m3u8"});
  ASSERT_EQ(p.lines().size(), 4u);
  EXPECT_EQ(p.lines()[2].role, Role::Variant);
  EXPECT_EQ(p.lines()[3].role, Role::Segment);
  // The tag name is held without the leading # and without the colon and attributes.
  EXPECT_EQ(p.lines()[1].tag, "EXT-X-STREAM-INF");
}

// The header must be the first line that is not blank and must match as a whole, so "#EXTM3UX"
// fails. In key and media tags a URI must be quoted with nothing after the closing quote, and
// empty items, names without a value and a repeated URI are refused. A key also needs its METHOD.
TEST(PlaylistTest, RefusesWhatIsNoPlaylist) {
  const std::vector<std::string> bodies = {
      "",
      "\n\n",
      "<html><body>502 Bad Gateway</body></html>\n",
      "#EXTM3UX\n",
      "#EXT-X-VERSION:3\n#EXTM3U\n",
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\n",
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=k.key\n",
      "#EXTM3U\n#EXT-X-KEY:URI=\"k.key\"\n",
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"a\",URI=\"b\"\n",
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,IV\n",
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=audio.m3u8\n",
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a\"x,NAME=\"n\"\n",
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,,NAME=\"n\"\n",
  };
  for (const std::string& body : bodies) {
    EXPECT_THROW(Playlist::parse(body), ParseError) << body;
  }
}

// A line break would start a new playlist line, and a quote would close the URI attribute early,
// so both are refused for segment tails too, where no quotes surround the URI.
TEST(PlaylistTest, RefusesTextThatWouldAddLinesOrAttributes) {
  Playlist p = Playlist::parse(std::string(kMedia));
  for (std::string_view bad : {"?t=a\n#EXT-X-ENDLIST", "?t=a\rb", "?t=\"x"}) {
    EXPECT_THROW(p.append_to_segment_uris(bad), std::invalid_argument);
    // This playlist has no renditions, yet the bad tail must still throw: the check does not
    // depend on finding a line to change.
    EXPECT_THROW(p.append_to_rendition_uris(bad), std::invalid_argument);
    EXPECT_THROW(p.set_key_uri(0, bad), std::invalid_argument);
  }
  // The refused calls must leave no partial edit behind.
  EXPECT_EQ(p.serialize(), kMedia);
}

TEST(PlaylistTest, ThousandSegmentsInOnePass) {
  std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n";
  std::string expected = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"/n\"\n";
  // Both texts grow in step, so line pairs differ by the tail alone: seg7.ts against
  // seg7.ts?vod=v&t=x.
  for (int i = 0; i < 1000; ++i) {
    body += "#EXTINF:4.000,\nseg" + std::to_string(i) + ".ts\n";
    expected += "#EXTINF:4.000,\nseg" + std::to_string(i) + ".ts?vod=v&t=x\n";
  }
  body += "#EXT-X-ENDLIST\n";
  expected += "#EXT-X-ENDLIST\n";
  Playlist p = Playlist::parse(body);
  p.set_key_uri(0, "/n");
  p.append_to_segment_uris("?vod=v&t=x");
  EXPECT_EQ(p.segment_uris().size(), 1000u);
  EXPECT_EQ(p.serialize(), expected);
}

// The one-pass rewrite of the routes against the line model: the same text for every body and
// every set of changes the routes make.
TEST(PlaylistRewriteTest, GivesTheLineModelsText) {
  const std::string long_uri = "seg/" + std::string(70000, 'x') + ".ts";
  std::string short_lines = "#EXTM3U\n";  // more tail than the output has room for at first
  // The body is 608 bytes, and a ten-character tail on 300 URIs adds 3000 more. Bare lines without
  // #EXTINF still count as segments.
  for (int i = 0; i < 300; ++i) short_lines += "s\n";
  const std::vector<std::string> bodies = {
      std::string(kMaster),
      std::string(kMedia),
      "#EXTM3U",
      "#EXTM3U\n#EXTINF:4,\nlast.ts",                                       // no final LF
      "#EXTM3U\r\n#EXTINF:4,\r\nseg0.ts\r\n#EXTINF:4,\r\nseg1.ts\r",        // CRLF, a CR at the end
      "#EXTM3U\n#EXTINF:4,\nseg0.ts\r\r\n#EXTINF:4,\r\nseg\r1.ts\n",        // CRs that are text
      "\xEF\xBB\xBF \n\t\n#EXTM3U\t\n\n \n#EXTINF:4,\n\n  seg0.ts \t\n\n",  // mark, blanks, padded URI
      "#EXTM3U\n#EXTINF:4,\n" + long_uri + "\n#EXTINF:4,\nshort.ts\n",
      short_lines,
      "#EXTM3U\n#EXTINF:4,\nseg.ts?a=1&b=2\n#EXTINF:4,\nhttp://h/p?x=\"q\"#frag\n",
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:4,\na.ts\n#EXT-X-KEY:METHOD=AES-128, \n#EXTINF:4,\nb.ts\n"
      "#EXT-X-KEY:METHOD=AES-128\n#EXTINF:4,\nc.ts\n",                     // keys without a URI
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"\"\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8?x=1\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\r\n\r\n# note\r\nv.m3u8\r\nstray.m3u8",
      "#EXTM3U\n  #EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\"\n\t#EXT-X-STREAM-INF:BANDWIDTH=1\n \t# note\nv.m3u8\n"
      " #EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n\r#EXT-X-KEY:METHOD=AES-128\n  #EXTINF:1,\n\tseg.ts\r \r\r\n",  // indents
  };
  const auto to_node = [](std::string_view method) -> std::optional<std::string> {
    if (method == "NONE") return std::nullopt;
    return "https://node/k?" + std::string(method);
  };
  // One change stated twice: as options for rewrite() and as calls on the line model. Both halves
  // must be edited together, or the comparison fails for no fault of the code under test.
  struct Changes {
    const char* name;
    Rewrite rewrite;
    std::function<void(Playlist&)> apply;
  };
  // Fields left out mean no change of that kind, which the first entry checks with all of them
  // unset.
  const std::vector<Changes> changes = {
      {"none", {}, [](Playlist&) {}},
      {"streams and segments", {.variant_tail = "?ch=c&t=t", .segment_tail = "?ch=c&t=t"},
       [](Playlist& p) {
         p.append_to_variant_uris("?ch=c&t=t");
         p.append_to_segment_uris("?ch=c&t=t");
       }},
      {"master", {.variant_tail = "?vod=v&t=", .rendition_tail = "?vod=v&t="},
       [](Playlist& p) {
         p.append_to_rendition_uris("?vod=v&t=");
         p.append_to_variant_uris("?vod=v&t=");
       }},
      {"media", {.segment_tail = "?vod=v&t=t", .key_uri = to_node},
       [&](Playlist& p) {
         // The model is asked per distinct key, while rewrite() calls to_node itself; NONE keys
         // are skipped in both.
         for (std::size_t key = 0; key < p.key_count(); ++key) {
           if (auto uri = to_node(p.key_method(key))) p.set_key_uri(key, *uri);
         }
         p.append_to_segment_uris("?vod=v&t=t");
       }},
  };
  for (const std::string& body : bodies) {
    for (const Changes& c : changes) {
      Playlist playlist = Playlist::parse(body);
      c.apply(playlist);
      // The body is cut to 200 characters in the failure message because one of them holds a URI
      // of about 70,000.
      EXPECT_EQ(rewrite(body, c.rewrite), playlist.serialize()) << c.name << " on " << body.substr(0, 200);
    }
  }
}

TEST(PlaylistRewriteTest, AsksForEachKeyOnceInOrder) {
  std::vector<std::string> asked;
  const Rewrite changes{.key_uri = [&](std::string_view method) -> std::optional<std::string> {
    asked.emplace_back(method);
    // The answer carries the number of calls so far, so the output shows which call supplied which
    // URI: the first gives /k1, the second /k2.
    return method == "NONE" ? std::nullopt : std::optional<std::string>("/k" + std::to_string(asked.size()));
  }};
  EXPECT_EQ(rewrite(kMedia, changes),
            replace_all(replace_all(std::string(kMedia), "https://engine/k1", "/k1"), "https://engine/k2", "/k2"));
  // The sample has four key tags but three calls: the repeated k1 tag reuses the first answer.
  // NONE is asked for as well, and its empty answer leaves the tag alone.
  EXPECT_EQ(asked, (Strings{"AES-128", "AES-128", "NONE"}));
}

TEST(PlaylistRewriteTest, ABodyThatDoesNotParseIsTheErrorBeforeAnyOther) {
  // The malformed tag comes last, after all the keys. A rewrite that called key_uri while still
  // reading would throw the callback's error before reaching it, so the whole body has to be
  // parsed first.
  const std::string broken_later = std::string(kMedia) + "#EXT-X-MEDIA:URI=unquoted\n";
  const auto refused = [](std::string_view) -> std::optional<std::string> { throw std::runtime_error("no edge"); };
  const auto bad_uri = [](std::string_view) -> std::optional<std::string> { return "/k\"x"; };
  EXPECT_THROW(rewrite(broken_later, {.key_uri = refused}), ParseError);
  EXPECT_THROW(rewrite(broken_later, {.segment_tail = "?\n"}), ParseError);
  EXPECT_THROW(rewrite("<html>", {.key_uri = refused}), ParseError);

  EXPECT_THROW(rewrite(kMedia, {.key_uri = refused}), std::runtime_error);
  // A URI returned by the callback passes the same check as one given to set_key_uri, so a quote
  // in it is refused.
  EXPECT_THROW(rewrite(kMedia, {.key_uri = bad_uri}), std::invalid_argument);
  EXPECT_THROW(rewrite(kMedia, {.segment_tail = "?t=\"x"}), std::invalid_argument);
  EXPECT_THROW(rewrite(kMaster, {.rendition_tail = "?t=a\rb"}), std::invalid_argument);
  // The key's error comes before a refused tail, as when the key is set before the appends.
  try {
    // Both the tail and the callback would fail here. The tail's std::invalid_argument is a
    // logic_error, which the handler below does not catch, so the test fails if the tail is
    // checked first.
    rewrite(kMedia, {.segment_tail = "?\n", .key_uri = refused});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    // Comparing the message shows that the callback's own exception came through, not some other
    // runtime_error.
    EXPECT_STREQ(error.what(), "no edge");
  }
}

}  // namespace
}  // namespace zelk::hls
