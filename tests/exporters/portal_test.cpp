// The portal's pure pieces: the `ip a` parser, the platform details and the user-agent rules, the
// provider refresh, and the ten families from reduced events.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "app/json/json.h"
#include "exporters/portal/exposition.h"
#include "exporters/portal/node_identity.h"
#include "exporters/portal/platform_details.h"
#include "exporters/portal/portal_collector.h"
#include "exporters/portal/session_core.h"
#include "exporters/portal/ua_parser.h"
#include "tests/exporters/test_log.h"

namespace zelk::exporters {
namespace {

using testing::TestLines;
using testing::TestLog;

// The rules load on the first call and are then shared, since a static local is built once per
// process. The tests that use the uap-core rules and the audience fixture all read this one
// object, so it must stay const and outlive any collector that keeps a pointer to it.
const UaParser& parser() {
  static const UaParser rules("/usr/share/uap-core/regexes.yaml");
  return rules;
}

// Builds a listing in the shape that `ip a` prints, one interface per given address. The loopback
// block and each interface also carry an inet6 line, so a parser that took "inet6" for "inet"
// would return the wrong text in these cases.
std::string ip_listing(const std::vector<std::string>& addresses) {
  std::string text = "1: lo: <LOOPBACK,UP> mtu 65536\n    inet6 ::1/128 scope host\n";
  // Numbering starts at 2 because the loopback entry already holds 1.
  int n = 2;
  for (const std::string& a : addresses) {
    text += std::to_string(n++) + ": eth: <UP> mtu 1500\n    link/ether 00:11:22:33:44:55\n    inet " + a +
            "/24 brd 0.0.0.0 scope global eth\n    inet6 fe80::1/64 scope link\n";
  }
  return text;
}

TEST(PublicAddress, FirstAddressWhoseTextDoesNotStartAPrivatePrefix) {
  EXPECT_EQ(parse_public_ip(ip_listing({"127.0.0.1", "10.0.0.5", "192.168.1.20", "172.17.0.1"})), "172.17.0.1");
  EXPECT_EQ(parse_public_ip(ip_listing({"127.0.0.1", "192.168.0.2"})), "");
  EXPECT_EQ(parse_public_ip(ip_listing({"100.64.0.1", "203.0.113.7"})), "100.64.0.1");
  EXPECT_EQ(parse_public_ip(ip_listing({"169.254.3.3", "110.1.2.3"})), "110.1.2.3");
  EXPECT_EQ(parse_public_ip("    inet6 2001:db8::1/64\n"), "");
  EXPECT_EQ(parse_public_ip(""), "");
}

// The command is given as a program and its arguments. The script prints a skipped address, a
// usable one followed by its argument, and a line on stderr. The process id in the directory name
// keeps runs at the same time apart.
TEST(PublicAddress, RunsTheCommandWithoutAShellAndSurvivesItsAbsence) {
  const auto dir = std::filesystem::temp_directory_path() / ("h2-ip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "fake-ip";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. The
  // script must be complete and no longer open for writing before it is executed below.
  std::ofstream(script) << "#!/bin/sh\necho \"    inet 10.1.1.1/8\"\necho \"    inet 198.51.100.4/24 $1\"\necho err >&2\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  TestLines out;
  // The result is the bare address: the "/24" and the echoed argument after it are cut off. The
  // empty list of lines that follows shows that output on stderr is not reported as a failure.
  EXPECT_EQ(get_public_ip_edge(out, {script.string(), "a"}), "198.51.100.4");
  EXPECT_TRUE(out.lines().empty());
  // A command that cannot be started gives the same empty text as a listing without a usable
  // address. The one line written to the output is what tells the two apart.
  EXPECT_EQ(get_public_ip_edge(out, {"no-such-ip-command-here", "a"}), "");
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.lines()[0].rfind("get_public_ip_edge e: ", 0), 0u) << out.lines()[0];
  std::filesystem::remove_all(dir);
}

// Checks parse against the expected values and then against parse_sequential. As all four fields
// are compared both times, a difference shows whether the fast reading or the rules themselves
// moved away from the shipped cases.
TEST(UserAgentRules, AgreeWithTheTestCasesThatUapCoreShips) {
  const YAML::Node cases = YAML::LoadFile("/usr/share/uap-core/tests/test_ua.yaml")["test_cases"];
  // Without this bound an empty or truncated case file would let the loop below pass while
  // checking next to nothing.
  ASSERT_GT(cases.size(), 1000u);
  // A missing key and an explicit null both become nullopt. A version part that did not match
  // therefore stays distinct from one that matched an empty text.
  auto optional = [](const YAML::Node& node) -> std::optional<std::string> {
    if (!node || node.IsNull()) return std::nullopt;
    return node.as<std::string>();
  };
  std::size_t checked = 0;
  for (const YAML::Node& c : cases) {
    const std::string ua = c["user_agent_string"].as<std::string>();
    const BrowserVersion fast = parser().parse(ua);
    const BrowserVersion plain = parser().parse_sequential(ua);
    EXPECT_EQ(fast.family, c["family"].as<std::string>()) << ua;
    EXPECT_EQ(fast.major, optional(c["major"])) << ua;
    EXPECT_EQ(fast.minor, optional(c["minor"])) << ua;
    EXPECT_EQ(fast.patch, optional(c["patch"])) << ua;
    EXPECT_TRUE(fast.family == plain.family && fast.major == plain.major && fast.minor == plain.minor &&
                fast.patch == plain.patch)
        << ua;
    ++checked;
  }
  EXPECT_EQ(checked, cases.size());
}

// Rules built to take each shortcut of the fast reading: a left-out lead, a family of many
// alternatives cut into pieces, atoms needed together, rules tried on every text (ignoring case, or
// with no literal long enough), an opened repeat that oversteps, and a match without a family.
TEST(UserAgentRules, FastReadingAgreesWithRuleByRuleOnCraftedRules) {
  // Makes 150 alternatives such as Worda0, Wordb1 and Wordt149: the letter is k modulo 26, and 149
  // modulo 26 is 19, which is 't'. Each ends in '|', so the list can be placed between Alpha and
  // AlphaBeta in one group.
  std::string words;
  for (int k = 0; k < 150; ++k) words += "Word" + std::string(1, static_cast<char>('a' + k % 26)) + std::to_string(k) + "|";
  // The order of the rules matters, as the first one that yields a family wins. The patterns stand
  // in single YAML quotes, where a backslash is plain text, so only the C++ escaping has to be
  // undone to read them.
  const std::string yaml =
      "user_agent_parsers:\n"
      "  - regex: '^.{0,6}?(Lead)/(\\d+)'\n"
      "  - regex: '\\b(Alpha|" + words + "AlphaBeta)(?:/(\\d+)(?:\\.(\\d+)|)|)'\n"
      "  - regex: '(Gamma) .*Delta(\\d+)'\n"
      "  - regex: '(?i)(epsilon)/(\\d+)'\n"
      "  - regex: '(Zq)(\\d)'\n"
      "  - regex: '(Omega[a-z]{0,8})/(\\d+)'\n"
      "  - regex: '(Sig)?ma(\\d+)'\n"
      "  - regex: '(ma)(\\d+)'\n"
      "    family_replacement: 'Plain $1'\n";
  // The file is deleted before the first parse, so the constructor has to read all the rules;
  // nothing may be loaded from the path later.
  const auto path = std::filesystem::temp_directory_path() / ("h6-rules-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(path) << yaml;
  const UaParser crafted(path.string());
  std::filesystem::remove(path);

  // Some outcomes by rule: six characters before Lead match and seven do not, and a dot does not
  // cross the newline in "ab\ncLead". "AlphaBeta/3" gives Alpha because that alternative comes
  // first and the version is optional. "xAlpha" has no word boundary before Alpha, so Wordc2 wins.
  // Ten letters after Omega exceed the limit of eight. In "xma5" the optional Sig group is unset,
  // so the match has no family and the next rule gives "Plain ma".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Lead/1", "Lead"},           {"abcdefLead/2", "Lead"},     {"abcdefgLead/3", "Other"},
      {"ab\ncLead/4", "Other"},     {"\xc3\xa9\xc3\xa9Lead/5", "Lead"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9Lead/6", "Other"},
      {"x Wordt149/7.1 y", "Wordt149"}, {"x Wordb1 Worda0/2", "Wordb1"}, {"AlphaBeta/3", "Alpha"},
      {"xAlpha/1 Wordc2/5", "Wordc2"},  {"Gamma x Delta5", "Gamma"},   {"Gamma only", "Other"},
      {"Delta9 only", "Other"},         {"EPSILON/3", "EPSILON"},     {"Zq7", "Zq"},
      {"Omegaabc/2", "Omegaabc"},       {"Omegaabcdefghij/1", "Other"}, {"Sigma4", "Sig"},
      {"xma5", "Plain ma"},
  };
  for (const auto& [ua, family] : cases) {
    const BrowserVersion fast = crafted.parse(ua);
    const BrowserVersion plain = crafted.parse_sequential(ua);
    // The expected family is stated as well as compared, because the two readings could agree with
    // each other and still both be wrong.
    EXPECT_EQ(fast.family, family) << ua;
    EXPECT_TRUE(fast.family == plain.family && fast.major == plain.major && fast.minor == plain.minor &&
                fast.patch == plain.patch)
        << ua;
  }
}

// The parts are joined with dots up to the missing one, and numeric parts lose their leading
// zeros: "05", "00", "1b" becomes "5.0.1b". A part that is not a plain number is kept as it is.
TEST(UserAgentRules, VersionTextAndMissingRules) {
  EXPECT_EQ(version_text(BrowserVersion{"F", "118", "0", std::nullopt}), "118.0");
  EXPECT_EQ(version_text(BrowserVersion{"F", "05", "00", "1b"}), "5.0.1b");
  EXPECT_EQ(version_text(BrowserVersion{"F", std::nullopt, std::nullopt, std::nullopt}), "");
  // The space between family and version stays even when the version is empty, so the label text
  // is "Other " and not "Other". The "ArcMap " case below relies on the same form.
  EXPECT_EQ(parser().browser_text("zzz"), "Other ");
  EXPECT_THROW(UaParser("/nonexistent/regexes.yaml"), std::runtime_error);
}

// The platform is passed in and not derived again, so it alone picks the rule: a Roku text that
// also says "SmartTV Tizen" still gets no detail.
TEST(PlatformDetails, ByClass) {
  TestLog log;
  // For Mobile the detail is what follows the first opening parenthesis after a slash, with
  // slashes turned into spaces and closing parentheses removed: "(iPhone; iOS 16/1) build/7" gives
  // "iPhone; iOS 16 1 build 7". Without a slash or a parenthesis it is empty. For Smart-TV, Tizen
  // is tested before webOS, so a text with both is Samsung. The raw strings need the j delimiter
  // because the texts contain a parenthesis followed by a quote.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Mobile", R"j("tavio-mobile/3.1 (Android 12; SM-A525M)")j", "Android 12; SM-A525M"},
      {"Mobile", R"j("tavio-mobile/2.0 (iPhone; iOS 16/1) build/7")j", "iPhone; iOS 16 1 build 7"},
      {"Mobile", R"j("tavio-mobile/2.0")j", ""},
      {"Mobile", R"j("tavio-mobile (Android 12)")j", ""},
      {"Mobile", R"j("tavio-mobile) x/1 (a (b)")j", "a (b"},
      {"Smart-TV", R"j("SMART-TV; Tizen 6.0")j", "Samsung"},
      {"Smart-TV", R"j("SmartTV Web0S")j", "LG"},
      {"Smart-TV", R"j("SmartTV tizen webOS")j", "Samsung"},
      {"Smart-TV", R"j("SmartTV")j", ""},
      {"Browser", R"j("Mozilla/5.0 (X11; Linux x86_64; rv:118.0) Gecko/20100101 Firefox/118.0")j", "Firefox 118.0"},
      {"Browser", R"j("ArcGIS Client Using WinInet")j", "ArcMap "},
      {"STB", R"j("tavio-stb/1 (x/y)")j", ""},
      {"Roku", R"j("tavio-roku SmartTV Tizen")j", ""},
      {"CajaLinux", R"j("StbLinux/1 (a/b)")j", ""},
      {"Browser", R"j("")j", ""},
      {"Mobile", "null", ""},
  };
  for (const auto& [platform, ua, expected] : cases) {
    EXPECT_EQ(get_detailed_platform_by_user_agent(platform, json::parse(ua), parser(), log.logger()), expected) << ua;
  }
  // An empty or null user agent is an ordinary input and leaves no record. A list, below, is not
  // text: it also yields an empty detail, but with a debug record and no exception reaching the
  // caller.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(get_detailed_platform_by_user_agent("Browser", json::parse("[1]"), parser(), log.logger()), "");
  EXPECT_EQ(log.records(), std::vector<std::string>{"DEBUG get_detailed_platform_by_user_agent e=user agent is not text"});
}

// A directory stand-in: canned replies, the URLs asked.
class FakeDirectory final : public HttpsGetter {
 public:
  // Mutable because get is const in the interface, yet the tests need to count the requests and
  // read their URLs.
  mutable std::vector<std::string> urls;
  // Called anew for every request, so a test can swap the reply between two lookups, or throw from
  // it to stand for a failed connection.
  std::function<HttpsReply()> answer = [] { return HttpsReply{200, R"({"data":{"client":"Acme"}})"}; };
  HttpsReply get(const std::string& url) const override {
    // The URL is stored before the answer is produced, so a request whose answer throws is still
    // counted.
    urls.push_back(url);
    return answer();
  }
};

// The order of the members matters. The provider is declared last because it receives the mutex,
// the logger, the directory and the key path, all of which must be built before it and destroyed
// after it.
struct ProviderFixture : ::testing::Test {
  std::mutex mutex;
  TestLog log;
  FakeDirectory directory;
  // A clock that stands still until a test moves it. The provider reads it through a lambda that
  // captures the fixture, so adding to this member is enough to make time pass.
  UtcTime now = UtcTime(std::chrono::hours(24 * 20000));
  std::filesystem::path key_file =
      std::filesystem::temp_directory_path() / ("h2-node-key-" + std::to_string(::getpid()));
  ProviderName provider{mutex, log.logger(),
                        ProviderName::Options{"https://dir.example", key_file.string(), &directory, [this] { return now; }}};

  // The blanks and the newline around the key must be trimmed, while "&x=1" has to reach the URL
  // unescaped. SetUp runs after the provider is constructed, so the key file is read at lookup
  // time, not at construction.
  void SetUp() override { std::ofstream(key_file) << "  KEY&x=1\n"; }
  void TearDown() override { std::filesystem::remove(key_file); }
};

// The limit is strict: after exactly 24 hours the second call sends nothing, and one second more
// makes it ask again. Both calls start from a known name; a missing one follows another rule,
// shown in the next test.
TEST_F(ProviderFixture, LooksUpAtOnceThenOnlyAfterMoreThanADay) {
  provider.get_provider_name();
  EXPECT_EQ(provider.provider(), "Acme");
  ASSERT_EQ(directory.urls.size(), 1u);
  EXPECT_EQ(directory.urls[0], "https://dir.example/api/provider/clientbylicence?licence=KEY&x=1");
  now += std::chrono::hours(24);
  provider.get_provider_name();
  EXPECT_EQ(directory.urls.size(), 1u);  // exactly a day: not yet
  now += std::chrono::seconds(1);
  directory.answer = [] { return HttpsReply{500, R"({"data":{"client":"Other"}})"}; };
  provider.get_provider_name();
  EXPECT_EQ(directory.urls.size(), 2u);
  EXPECT_EQ(provider.provider(), "Other");  // the status is not examined
}

// Separates two things a lookup may update: the name and the time of the last check. A JSON reply
// moves the time even when it holds no name or is not an object, while a reply that is not JSON
// leaves it alone.
TEST_F(ProviderFixture, RepliesWithoutAName) {
  directory.answer = [] { return HttpsReply{200, R"({"data":{}})"}; };
  provider.get_provider_name();
  EXPECT_EQ(provider.provider(), std::nullopt);
  EXPECT_EQ(provider.last_provider_check(), now);
  provider.get_provider_name();  // none counts as missing: asks again
  EXPECT_EQ(directory.urls.size(), 2u);

  directory.answer = [] { return HttpsReply{200, "[1]"}; };
  now += std::chrono::seconds(5);
  provider.get_provider_name();
  EXPECT_EQ(provider.last_provider_check(), now);
  directory.answer = [] { return HttpsReply{200, "<html>"}; };
  now += std::chrono::seconds(5);
  provider.get_provider_name();
  EXPECT_EQ(provider.last_provider_check(), now - std::chrono::seconds(5));  // not JSON: unchanged
  directory.answer = [] () -> HttpsReply { throw TransportError("Connection refused"); };
  provider.get_provider_name();
  const auto records = log.records();
  // Five lookups give three records, because the two replies with an empty data object are not
  // logged. The records follow the order of the calls: wrong JSON type, no JSON, failed request.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "DEBUG get_provider_name: reply is not a JSON object");
  EXPECT_EQ(records[1].rfind("DEBUG get_provider_name: reply is not JSON", 0), 0u);
  EXPECT_EQ(records[2], "DEBUG Request failed: Connection refused");
  EXPECT_EQ(provider.provider(), std::nullopt);
}

// Without a key file no request goes out and the name becomes an empty text, unlike the nullopt
// left by a reply without a name. The clock stands still throughout, yet the second call looks up
// again.
TEST_F(ProviderFixture, AMissingKeySendsNothingAndNeverShowsTheKey) {
  std::filesystem::remove(key_file);
  provider.get_provider_name();
  EXPECT_TRUE(directory.urls.empty());
  EXPECT_EQ(provider.provider(), "");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].rfind("DEBUG get_provider_name: cannot open the node key file", 0), 0u);

  std::ofstream(key_file) << "SECRET";
  // The transport error repeats the URL, and with it the key. The record expected below carries
  // the rest of the message with the key's text replaced by a marker, so the error cannot be
  // logged as it comes.
  directory.answer = [] () -> HttpsReply { throw TransportError("bad URL https://dir.example/?licence=SECRET"); };
  provider.get_provider_name();
  EXPECT_EQ(log.records().back(), "DEBUG Request failed: bad URL https://dir.example/?licence=<node key>");
}

// The ten families from reduced events.
struct AudienceFixture : ::testing::Test {
  TestLog log;
  TestLines out;
  portal::ChannelMap channels;
  std::unique_ptr<portal::JsonCollector> collector;

  // Channel ids keep their JSON type: 1, 3 and 4 are numbers and "2" is a text. Channels 1 and 3
  // share a name so that their counts meet under one label, and channel 4 has a list as its name,
  // which cannot become a label.
  void SetUp() override {
    channels.put({json::parse("1"), json::parse("10"), json::parse(R"("Canal 1")")});
    channels.put({json::parse(R"("2")"), json::parse("10"), json::parse(R"("Canal \"2\"\\\n")")});
    channels.put({json::parse("3"), json::parse("10"), json::parse(R"("Canal 1")")});
    channels.put({json::parse("4"), json::parse("10"), json::parse("[1]")});
    portal::PortalParts parts;
    // The collector gets plain pointers to the parser, the logger and the output. The fixture's
    // members are declared before the collector and thus outlive it, and the parser is static.
    parts.parser = &parser();
    parts.log = &log.logger();
    parts.out = &out;
    parts.public_ip = "203.0.113.7";
    collector = std::make_unique<portal::JsonCollector>(std::move(parts));
  }

  // The events as the portal's collector keeps them, at a clock that keeps them all.
  static SessionCore core() {
    // The events in these tests carry ts 1 and the clock also reads 1, so the window runs from
    // above -59 up to 61. The empty third option means that dropped events are not reported.
    return SessionCore(SessionCore::Options{
        portal::decode_portal_event,
        [](std::string_view platform, std::string_view ua) { return platform_detail_of_text(platform, ua, parser()); },
        {}, [] { return std::int64_t{1}; }});
  }

  std::string body(const std::vector<std::string>& events, std::optional<std::string> provider = "Acme") {
    // A new core for each call keeps the events of one body out of the next. The collector and the
    // log belong to the fixture, so log records do add up over several calls in a test.
    SessionCore kept = core();
    for (const std::string& e : events) kept.put(json::parse(e));
    return exposition_text(collector->set_audience_metric(kept.format_rt_group(kept.window()), channels, provider));
  }
};

// Only the sample lines, without HELP and TYPE.
std::vector<std::string> samples(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  // Splitting on newlines works because a newline inside a label value is written as an escape, so
  // one sample stays one line.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# ", 0) != 0) out.push_back(line);
  }
  return out;
}

// Two refresh tokens with one account give 1 in the account families and 2 in the screen families.
// This is the one test here that fixes the names, help texts and order of the ten families, so a
// renamed metric shows up here.
TEST_F(AudienceFixture, GoldenBodyOfTwoSessionsOfOneAccount) {
  const std::string firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:118.0) Gecko/20100101 Firefox/118.0";
  const std::string text = body({
      R"({"rt":"r1","ts":1,"acc":"a@x","dom":"p.example","ua":")" + firefox + R"(","ch":1})",
      R"({"rt":"r2","ts":1,"acc":"a@x","dom":"p.example","ua":")" + firefox + R"(","ch":1})",
  });
  // Ends with a comma because the provider label always follows. Labels are written in
  // alphabetical order, which is why channel stands before this piece and platform after it.
  const std::string d = R"(domain="p.example - 203.0.113.7",)";
  EXPECT_EQ(text,
            "# HELP unique_accounts_audience Current number of unique accounts per domain and provider\n"
            "# TYPE unique_accounts_audience gauge\n"
            "unique_accounts_audience{" + d + "provider=\"Acme\"} 1.0\n"
            "# HELP screens_audience Current number of screens per domain and provider\n"
            "# TYPE screens_audience gauge\n"
            "screens_audience{" + d + "provider=\"Acme\"} 2.0\n"
            "# HELP channel_unique_account_audience Current number of unique accounts per channel, domain and provider\n"
            "# TYPE channel_unique_account_audience gauge\n"
            "channel_unique_account_audience{channel=\"Canal 1\"," + d + "provider=\"Acme\"} 1.0\n"
            "# HELP channel_screens_audience Current number of screens per channel, domain and provider\n"
            "# TYPE channel_screens_audience gauge\n"
            "channel_screens_audience{channel=\"Canal 1\"," + d + "provider=\"Acme\"} 2.0\n"
            "# HELP platform_unique_account_audience Current number of unique accounts per platform, domain and provider\n"
            "# TYPE platform_unique_account_audience gauge\n"
            "platform_unique_account_audience{" + d + "platform=\"Browser\",provider=\"Acme\"} 1.0\n"
            "# HELP platform_screens_audience Current number of screens per platform, domain and provider\n"
            "# TYPE platform_screens_audience gauge\n"
            "platform_screens_audience{" + d + "platform=\"Browser\",provider=\"Acme\"} 2.0\n"
            "# HELP platform_details_unique_account_audience Current number of unique accounts per platform details, domain and provider\n"
            "# TYPE platform_details_unique_account_audience gauge\n"
            "platform_details_unique_account_audience{" + d + "platform=\"Browser\",platformDetails=\"Firefox 118.0\",provider=\"Acme\"} 1.0\n"
            "# HELP platform_details_screens_audience Current number of screens per platform details, domain and provider\n"
            "# TYPE platform_details_screens_audience gauge\n"
            "platform_details_screens_audience{" + d + "platform=\"Browser\",platformDetails=\"Firefox 118.0\",provider=\"Acme\"} 2.0\n"
            "# HELP channel_platform_unique_accounts_audience Current number of unique accounts per platform, channel, domain and provider\n"
            "# TYPE channel_platform_unique_accounts_audience gauge\n"
            "channel_platform_unique_accounts_audience{channel=\"Canal 1\"," + d + "platform=\"Browser\",provider=\"Acme\"} 1.0\n"
            "# HELP channel_platform_screens_audience Current number of screens per platform, channel, domain and provider\n"
            "# TYPE channel_platform_screens_audience gauge\n"
            "channel_platform_screens_audience{channel=\"Canal 1\"," + d + "platform=\"Browser\",provider=\"Acme\"} 2.0\n");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // The measured time differs from run to run, so only the text before it and the unit after it
  // are compared.
  EXPECT_EQ(records[0].rfind("DEBUG Execution time: ", 0), 0u);
  EXPECT_EQ(records[0].substr(records[0].size() - 3), " ms");
}

TEST_F(AudienceFixture, NoSessionsGiveTheTenFamiliesWithoutSamples) {
  const std::string text = body({});
  EXPECT_TRUE(samples(text).empty());
  // Ten families with a HELP and a TYPE line each make 20 lines, even when there is nothing to
  // count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
}

TEST_F(AudienceFixture, KeysDomainsAndOrder) {
  const auto lines = samples(body({
      R"({"rt":"r1","ts":1,"acc":7,"dom":"b","ua":"tavio-stb/1","ch":1})",
      R"({"rt":"r2","ts":1,"acc":"7","dom":"a","ua":null,"ch":"2"})",
      R"({"rt":"r3","ts":1,"acc":"7","ua":"","ch":3})",
      R"({"rt":"r4","ts":1,"acc":"8","dom":"b","ua":"SmartTV Tizen","ch":3.0})",
  }, std::nullopt));
  // There are three domains, so the first three lines are the whole first family. They come in the
  // order in which the tokens r1, r2 and r3 first name them, not alphabetically. Domain b has
  // accounts 7 and "8", hence 2, and the missing provider becomes an empty label.
  const std::vector<std::string> first_family(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(first_family, (std::vector<std::string>{
                              R"(unique_accounts_audience{domain="b - 203.0.113.7",provider=""} 2.0)",
                              R"(unique_accounts_audience{domain="a - 203.0.113.7",provider=""} 1.0)",
                              R"(unique_accounts_audience{domain="Desconhecido - 203.0.113.7",provider=""} 1.0)"}));
  // Channels 1 and 3 share the name "Canal 1": one label, counts added up.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"(channel_screens_audience{channel="Canal 1",domain="b - 203.0.113.7",provider=""} 2.0)"),
            lines.end());
  // A null user agent is counted under its own platform with an empty detail, and does not end the
  // counting.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"(platform_details_screens_audience{domain="a - 203.0.113.7",platform="Nao identificado",platformDetails="",provider=""} 1.0)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"(platform_details_screens_audience{domain="b - 203.0.113.7",platform="Smart-TV",platformDetails="Samsung",provider=""} 1.0)"),
            lines.end());
}

TEST_F(AudienceFixture, AnEventThatCannotBeCountedEndsTheCounting) {
  // r2 names no channel: only r1 counts.
  auto lines = samples(body({
      R"({"rt":"r1","ts":1,"acc":"a","dom":"d","ua":"x","ch":1})",
      R"({"rt":"r2","ts":1,"acc":"b","dom":"d","ua":"x","ch":99})",
      R"({"rt":"r3","ts":1,"acc":"c","dom":"d","ua":"x","ch":1})",
  }));
  // One line per family, from r1 alone. The event r3 is valid but comes after r2 in token order,
  // so it is not counted either.
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], R"(unique_accounts_audience{domain="d - 203.0.113.7",provider="Acme"} 1.0)");
  EXPECT_EQ(log.records()[0].rfind("DEBUG set_audience_metric: e=", 0), 0u);

  // A channel name that is a list: the event counts in the first family only.
  lines = samples(body({
      R"({"rt":"r1","ts":1,"acc":"a","dom":"d","ua":"x","ch":1})",
      R"({"rt":"r2","ts":1,"acc":"b","dom":"e","ua":"x","ch":4})",
  }));
  EXPECT_EQ(lines[1], R"(unique_accounts_audience{domain="e - 203.0.113.7",provider="Acme"} 1.0)");
  EXPECT_EQ(lines[2], R"(screens_audience{domain="d - 203.0.113.7",provider="Acme"} 1.0)");
  // Two lines in the first family, for d and e, and one in each of the other nine. Domain e has an
  // account but no screen line, because the account is noted before the channel name is examined.
  EXPECT_EQ(lines.size(), 11u);

  // The token r0 sorts before r1, so a failure here leaves every family empty. The variants are
  // near to valid events: a null dom fails where a missing one is accepted, a missing ua fails
  // where null is accepted, and the text "1" does not find the channel with the number 1.
  for (const char* bad : {R"({"rt":"r0","ts":1,"dom":"d","ua":"x","ch":1})", R"({"rt":"r0","ts":1,"acc":"a","dom":null,"ua":"x","ch":1})",
                          R"({"rt":"r0","ts":1,"acc":"a","ua":5,"ch":1})", R"({"rt":"r0","ts":1,"acc":"a","ch":1})",
                          R"({"rt":"r0","ts":1,"acc":"a","ua":"x"})", R"({"rt":"r0","ts":1,"acc":"a","ua":"x","ch":"1"})"}) {
    EXPECT_TRUE(samples(body({bad, R"({"rt":"r1","ts":1,"acc":"a","dom":"d","ua":"x","ch":1})"})).empty()) << bad;
  }
}

}  // namespace
}  // namespace zelk::exporters

namespace zelk::exporters {
namespace {

using Event = std::shared_ptr<const json::value>;

// The ten families the plain way, as the accumulators are described: per domain, insertion-ordered
// keys, a set of account texts per key, a list of screens per domain.
std::vector<GaugeFamily> plain_families(const std::vector<Event>& rt_groups, const portal::ChannelMap& channels,
                                        const std::string& public_ip, const std::string& provider,
                                        spdlog::logger& log) {
  using Key = std::vector<std::pair<std::string, std::string>>;
  // The breakdowns are lists of pairs and not maps, because the samples must come out in the order
  // in which the keys first appeared. Index 0 is the channel, 1 the platform, 2 platform with
  // details, 3 platform with channel.
  struct Domain {
    std::string name;
    std::set<std::string> accounts;
    std::size_t screens = 0;
    std::array<std::vector<std::pair<Key, std::set<std::string>>>, 4> unique;
    std::array<std::vector<std::pair<Key, std::size_t>>, 4> counted;
  };
  std::vector<Domain> domains;
  // Finds the entry for a key or appends one with an empty set or a zero count. The reference it
  // returns is used at once, since a later append to the same list may move the entries.
  auto at = [](auto& list, const Key& key) -> auto& {
    for (auto& entry : list) {
      if (entry.first == key) return entry.second;
    }
    list.emplace_back(key, typename std::decay_t<decltype(list)>::value_type::second_type{});
    return list.back().second;
  };
  // One try block surrounds the whole loop, so the first failing event ends the counting and what
  // earlier events added is kept. A try inside the loop would skip the bad event and go on, which
  // gives other numbers.
  try {
    for (const Event& event : rt_groups) {
      // The label text is used as the key, so account 7 and account "7" are one account.
      const std::string account = label_text(member(*event, "acc"));
      const json::value* dom = json::find(*event, "dom");
      if (dom != nullptr && !dom->is_string()) throw json::TypeError("dom");
      const std::string domain = (dom ? std::string(dom->get_string()) : "Desconhecido") + " - " + public_ip;
      const json::value& ua = member(*event, "ua");
      const std::string platform(get_platform_by_user_agent(ua));
      const std::string details = get_detailed_platform_by_user_agent(platform, ua, parser(), log);
      const portal::ChannelMap::Entry* entry = channels.find(member(*event, "ch"));
      if (entry == nullptr) throw json::TypeError("ch");
      Domain* d = nullptr;
      for (Domain& known : domains) {
        if (known.name == domain) d = &known;
      }
      // The domain is created only after the user agent and the channel have been accepted. An
      // event with an unknown channel therefore adds no domain, and no line in any family.
      if (d == nullptr) d = &domains.emplace_back(Domain{domain, {}, 0, {}, {}});
      // This must stand before the check of the channel name. An event on channel 4 then leaves
      // its account in the first family and nothing elsewhere, the result the test above expects
      // from the collector.
      d->accounts.insert(account);
      if (entry->name.is_array() || entry->name.is_object()) throw json::TypeError("name");
      const std::string channel = label_text(entry->name);
      const std::array<Key, 4> keys{Key{{"channel", channel}}, Key{{"platform", platform}},
                                    Key{{"platform", platform}, {"platformDetails", details}},
                                    Key{{"platform", platform}, {"channel", channel}}};
      for (std::size_t b = 0; b < 4; ++b) {
        at(d->unique[b], keys[b]).insert(account);
        ++at(d->counted[b], keys[b]);
      }
      ++d->screens;
    }
  } catch (const std::exception&) {
  }
  // The families stay without names and help texts here; the caller copies those over before
  // comparing. The order in which labels are added does not matter, since the exposition text
  // sorts them by name.
  std::vector<GaugeFamily> families(10);
  auto labels = [&](const Domain& d, const Key& own) {
    Key all{{"domain", d.name}, {"provider", provider}};
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  for (const Domain& d : domains) families[0].add(labels(d, {}), static_cast<double>(d.accounts.size()));
  for (const Domain& d : domains) {
    // A domain whose only event failed at the channel name has an account but no screens. Without
    // this test it would get a sample of 0.0 that the collector does not write.
    if (d.screens > 0) families[1].add(labels(d, {}), static_cast<double>(d.screens));
  }
  for (std::size_t b = 0; b < 4; ++b) {
    for (const Domain& d : domains) {
      // Each breakdown fills two neighbouring families: b = 0 goes to 2 and 3, and b = 3 to 8 and
      // 9.
      for (const auto& [key, accounts] : d.unique[b]) families[2 + 2 * b].add(labels(d, key), static_cast<double>(accounts.size()));
    }
    for (const Domain& d : domains) {
      for (const auto& [key, screens] : d.counted[b]) families[3 + 2 * b].add(labels(d, key), static_cast<double>(screens));
    }
  }
  return families;
}

// Random mixes of accounts (7 and "7" among them), domains (one missing), user agents of every class
// and channels (two uids with one name), some ending in an event that stops the counting.
TEST_F(AudienceFixture, CountsAsTheAccumulatorsDescribeOnRandomMixes) {
  const std::vector<std::string> accounts = {R"("a")", R"("b")", "7", R"("7")", R"("c@x")", "12"};
  const std::vector<std::string> domains = {R"(,"dom":"p1")", R"(,"dom":"p\"2\\")", "", R"(,"dom":"p3")"};
  const std::vector<std::string> agents = {
      R"j("Mozilla/5.0 (X11; Linux x86_64; rv:118.0) Gecko/20100101 Firefox/118.0")j",
      R"j("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/117.0.0.0 Safari/537.36")j",
      R"j("tavio-mobile/3.1 (Android 12; SM-A525M)")j", R"j("tavio-mobile/3.1 (Android 13; SM-A136M)")j",
      R"("SmartTV Tizen 6")", R"("tavio-stb/2.1")", R"("tavio-roku/1.0")", R"("Box StbLinux/4")", "null", R"("")"};
  const std::vector<std::string> uids = {"1", R"("2")", "3"};  // 1 and 3 are both "Canal 1"
  // The first text names an unknown channel and stops before anything is noted. The second uses
  // channel 4 on a domain that no other event has, so p4 appears in the first family alone. The
  // '%' is replaced by the token.
  const std::vector<std::string> stoppers = {R"({"rt":"%","ts":1,"acc":"z","dom":"p1","ua":"x","ch":99})",
                                             R"({"rt":"%","ts":1,"acc":"z","dom":"p4","ua":"x","ch":4})"};
  // A fixed seed gives the same sequence of numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    SessionCore kept = core();
    std::vector<Event> data;
    const int count = 1 + static_cast<int>(random() % 60);
    // Every third round gets one stopping event at a random place, from the first event to the
    // last; the value -1 matches no index, so the other rounds count all their events.
    const int stop_at = round % 3 == 0 ? static_cast<int>(random() % count) : -1;
    for (int i = 0; i < count; ++i) {
      char rt[16];
      // Three digits with leading zeros make the text order equal to the number order: r002 sorts
      // before r010, while r2 would sort after r10.
      std::snprintf(rt, sizeof rt, "r%03d", i);
      std::string text;
      if (i == stop_at) {
        text = stoppers[random() % stoppers.size()];
        text.replace(text.find('%'), 1, rt);
      } else {
        text = std::string(R"({"rt":")") + rt + R"(","ts":1,"acc":)" + accounts[random() % accounts.size()] +
               domains[random() % domains.size()] + R"(,"ua":)" + agents[random() % agents.size()] +
               R"(,"ch":)" + uids[random() % uids.size()] + "}";
      }
      data.push_back(std::make_shared<const json::value>(json::parse(text)));
      kept.put(*data.back());
    }
    // Each token once, in token order (the texts sort as the tokens do).
    std::sort(data.begin(), data.end(), [](const Event& a, const Event& b) {
      return std::string_view(json::find(*a, "rt")->get_string()) < std::string_view(json::find(*b, "rt")->get_string());
    });
    const std::vector<GaugeFamily> counted = [&] {
      return collector->set_audience_metric(kept.format_rt_group(kept.window()), channels, std::string("Acme"));
    }();
    EXPECT_EQ(exposition_text(counted),
              exposition_text([&] {
                auto families = plain_families(data, channels, "203.0.113.7", "Acme", log.logger());
                const auto& names = counted;
                // Names and help texts are taken from the collector's own result, so this
                // comparison covers labels, values and the order of the samples, but not the
                // names.
                for (std::size_t f = 0; f < families.size(); ++f) {
                  families[f].name = names[f].name;
                  families[f].help = names[f].help;
                }
                return families;
              }()))
        << "round " << round;
  }
}

}  // namespace
}  // namespace zelk::exporters
