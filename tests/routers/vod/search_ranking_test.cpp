#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/json/json.h"
#include "app/routers/vod/documents.h"
#include "app/routers/vod/search_ranking.h"

namespace zelk::routers::vod {
namespace {

// The catalogue as stored: an array of texts, each holding one record.
std::string catalogue(const std::vector<std::string>& records) {
  json::array a;
  for (const std::string& r : records) a.emplace_back(json::string(r));
  return json::dumps(a);
}

// A well-formed record: both titles equal unless given, empty lists and synopsis unless given.
std::string record(const std::string& id, const std::string& name, const std::string& title,
                   const std::string& more_metadata = "", const std::string& original = "") {
  std::string metadata = R"("portuguesetitle":")" + title + R"(","originaltitle":")" +
                         (original.empty() ? title : original) + R"(")";
  for (const char* list : {"genres", "casts", "directors", "synopsis"}) {
    if (more_metadata.find(std::string("\"") + list + "\"") == std::string::npos) {
      metadata += std::string(",\"") + list + (std::string(list) == "synopsis" ? "\":\"\"" : "\":[]");
    }
  }
  if (!more_metadata.empty()) metadata += "," + more_metadata;
  return R"({"idmultimedia":)" + id + R"(,"name":")" + name + R"(","selling":{"price":1.50},"metadata":{)" +
         metadata + "}}";
}

// "name:position" of each item, in order.
std::vector<std::string> ranked(const json::array& items) {
  std::vector<std::string> out;
  for (const json::value& item : items) {
    std::string position;
    json::dump_to(position, item.at("position"));
    out.push_back(std::string(item.at("name").get_string()) + ":" + position);
  }
  return out;
}

using Ranked = std::vector<std::string>;

TEST(SimpleTitleSearch, RanksByOffsetInTheLowerCasedTitle) {
  const std::string cat = catalogue({
      record("1", "Cab", "Cab"),
      record("2", "Abbey", "ABBEY"),
      record("3", "Original", "Nothing here", "", "The Fab Five"),   // only the original title matches
      record("4", "Same id", "abc"),                                 // answered: id 4 is now seen
      record("4", "Duplicate", "ab"),                                 // same idmultimedia: skipped
      record("4.0", "Duplicate float", "ab"),                         // 4 and 4.0 are one id
      R"({"idmultimedia":4})",                                        // skipped before its titles are read
      record("null", "Null id", "xab"), record("null", "Null id 2", "xab"),
      record("0", "Zero id", "xab"), record("0", "Zero id 2", "xab"),
      record(R"("")", "Empty id", "xab"),
      record(R"("4")", "Text id", "ab"),                              // a text never equals a number
      record("9", "Dotted", "\xC4\xB0" "ab"),                         // İ lower-cases to two code points
      record("10", "Kelvin", "\xE2\x84\xAA" "ab"),                    // lower case of KELVIN SIGN is k
  });
  EXPECT_EQ(ranked(simple_title_search("ab", cat)),
            (Ranked{"Abbey:0", "Same id:0", "Text id:0", "Cab:1", "Null id:1", "Null id 2:1", "Zero id:1",
                    "Zero id 2:1", "Empty id:1", "Kelvin:1", "Dotted:2", "Original:5"}));
  const std::string small = catalogue({record("1", "Cab", "Cab"), record("10", "Kelvin", "\xE2\x84\xAA" "ab")});
  EXPECT_EQ(ranked(simple_title_search("kab", small)), (Ranked{"Kelvin:0"}));
  // Capitals that folding left in the term never match a lower-cased title.
  EXPECT_TRUE(simple_title_search("AB", small).empty());
  // The whole item: name and selling as stored, an integer position.
  EXPECT_EQ(json::dumps(simple_title_search("cab", small)),
            R"([{"name":"Cab","selling":{"price":1.5},"position":0}])");
}

TEST(SimpleTitleSearch, OneBadRecordReachedFailsTheSearch) {
  struct Case {
    const char* name;
    std::string bad;
  };
  const Case cases[] = {
      {"no metadata", R"({"idmultimedia":2,"name":"x","selling":1})"},
      {"no idmultimedia", R"({"name":"x","selling":1,"metadata":{"portuguesetitle":"ab"}})"},
      {"not an object", R"([1])"},
      {"title not a text", R"({"idmultimedia":2,"metadata":{"portuguesetitle":5}})"},
      {"no original title when needed", R"({"idmultimedia":2,"metadata":{"portuguesetitle":"zz"}})"},
      {"matching record without selling", R"({"idmultimedia":2,"name":"x","metadata":{"portuguesetitle":"ab"}})"},
      {"not JSON", "{"},
  };
  for (const Case& c : cases) {
    EXPECT_ANY_THROW(simple_title_search("ab", catalogue({record("1", "One", "ab"), c.bad}))) << c.name;
  }
  // Elements that are no texts holding JSON, and catalogues that are no array.
  EXPECT_THROW(simple_title_search("ab", R"([5])"), json::TypeError);
  EXPECT_THROW(simple_title_search("ab", R"({})"), json::TypeError);
  EXPECT_THROW(simple_title_search("ab", R"(["a",)"), json::ParseError);
  // A title without the term needs no original title when the local one matches.
  EXPECT_EQ(ranked(simple_title_search("ab", catalogue({R"({"idmultimedia":2,"name":"x","selling":1,
      "metadata":{"portuguesetitle":"ab"}})"}))),
            (Ranked{"x:0"}));
}

// The six-record catalogue of the ranked search's description.
TEST(AdvancedSearch, RanksByFieldPatternAndOffset) {
  const std::string cat = catalogue({
      record("1", "Maxix", "Maxix", R"("synopsis":"A hacker enters the matrix.")"),
      record("2", "The Matrix", "The Matrix"),
      record("3", "Animatrix", "Animatrix"),
      record("2", "Matrix Reloaded", "Matrix Reloaded"),
      record("5", "Trixie", "Trixie"),
      record("6", "Sol", "Sol", R"("genres":[{"name":"Drama"},{"name":"Matriarch stories"}])", "Sun"),
  });
  const json::array items = advanced_search("matrix", cat);
  EXPECT_EQ(ranked(items), (Ranked{"Animatrix:10.003", "The Matrix:10.004", "Trixie:12.0", "Sol:21.0", "Maxix:50.02"}));
  EXPECT_EQ(json::dumps(items.at(2)), R"({"name":"Trixie","selling":{"price":1.5},"position":12.0})");
}

TEST(AdvancedSearch, OrderAndSpecialPatterns) {
  struct Case {
    const char* name;
    std::string term;
    std::vector<std::string> records;
    Ranked expected;
  };
  const Case cases[] = {
      {"equal positions keep catalogue order", "star",
       {record("1", "B", "star"), record("2", "A", "star"), record("3", "C", "a star")},
       {"B:10.0", "A:10.0", "C:10.002"}},
      {"original title with weight 10", "star",
       {record("1", "Orig", "Estrela", "", "A star")}, {"Orig:10.002"}},
      {"word pattern of several words", "star wars",
       {record("1", "Wars", "Wars", ""), record("2", "Trek", "Star Trek")}, {"Wars:14.0", "Trek:14.0"}},
      {"empty word pattern: everything not matched before", "a bc",
       {record("1", "One", "zzz"), record("2", "Two", "a bc"), record("1", "Dup", "zzz"), record("3", "Three", "q")},
       {"Two:10.0", "One:15.0", "Three:15.0"}},
      {"synopsis offsets past 1000 spill over", "star",
       {record("1", "Far", "x", R"("synopsis":")" + std::string(2500, '.') + R"(star")"),
        record("2", "Near", "x", R"("synopsis":"..........tar")")},
       {"Near:52.01", "Far:52.5"}},
      {"genre without or with null name is passed over", "drama",
       {record("1", "G", "x", R"("genres":[{"id":1},{"name":null},5,{"name":"Drama"}])")}, {"G:20.0"}},
      {"cast and directors", "smith",
       {record("1", "C", "x", R"("casts":[{"name":"Ann Smith"}])"),
        record("2", "D", "x", R"("directors":[{"name":"Smith"}])")},
       {"C:30.004", "D:40.0"}},
      {"a pattern that matches first decides over a better field", "matrix",
       {record("1", "Maxix", "Maxix", R"("synopsis":"the matrix")")}, {"Maxix:50.004"}},
      {"texts and objects in place of a list are walked without a match", "drama",
       {record("1", "T", "x", R"("genres":"drama","casts":{"drama":1},"synopsis":"drama")")}, {"T:50.0"}},
      {"fields are never folded", "acao", {record("1", "Acao", "a\xC3\xA7\xC3\xA3o")}, {}},
      {"kelvin sign matches k", "kelvin", {record("1", "K", "\xE2\x84\xAA" "elvin")}, {"K:10.0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ranked(advanced_search(c.term, catalogue(c.records))), c.expected) << c.name;
}

TEST(AdvancedSearch, FailuresThatEndTheSearchAndOnesThatDoNot) {
  // Without genres, a record is answered when its title matches the exact term...
  const std::string no_genres = R"({"idmultimedia":1,"name":"N","selling":1,"metadata":{"portuguesetitle":"star"}})";
  EXPECT_EQ(ranked(advanced_search("star", catalogue({no_genres}))), (Ranked{"N:10.0"}));
  // ...and fails the search when the genres step is reached.
  EXPECT_THROW(advanced_search("trek", catalogue({no_genres})), MissingMember);

  struct Case {
    const char* name;
    std::string bad;
  };
  const Case fatal[] = {
      {"null genres", R"({"idmultimedia":1,"metadata":{"portuguesetitle":"x","genres":null}})"},
      {"numeric casts", R"({"idmultimedia":1,"metadata":{"portuguesetitle":"x","genres":[],"casts":3}})"},
      {"no directors", R"({"idmultimedia":1,"metadata":{"portuguesetitle":"x","genres":[],"casts":[]}})"},
      {"no metadata", R"({"idmultimedia":1,"name":"n","selling":1})"},
      {"metadata not an object", R"({"idmultimedia":1,"metadata":"m"})"},
      {"no idmultimedia", R"({"metadata":{}})"},
      {"record not an object", R"("text")"},
  };
  for (const Case& c : fatal) EXPECT_ANY_THROW(advanced_search("trek", catalogue({c.bad}))) << c.name;

  // A record without name whose title matches yields nothing, and the next record is answered;
  // without genres the same record fails the search, since the genres step is still reached.
  const std::string nameless = R"({"idmultimedia":1,"selling":1,"metadata":{"portuguesetitle":"trek","genres":[]}})";
  EXPECT_EQ(ranked(advanced_search("trek", catalogue({nameless, record("2", "Next", "trek")}))), (Ranked{"Next:10.0"}));
  const std::string nameless_no_genres = R"({"idmultimedia":1,"selling":1,"metadata":{"portuguesetitle":"trek"}})";
  EXPECT_THROW(advanced_search("trek", catalogue({nameless_no_genres})), MissingMember);
  // A nameless record matched in its synopsis goes on to the next pattern: no item, no failure.
  const std::string nameless_synopsis = R"({"idmultimedia":1,"selling":1,"metadata":{"portuguesetitle":"x",
      "genres":[],"casts":[],"directors":[],"synopsis":"trek"}})";
  EXPECT_TRUE(advanced_search("trek", catalogue({nameless_synopsis})).empty());
}

// Catalogue texts that differ in one byte, searched in turn, more of them than are kept prepared,
// as plain texts and as shared ones (a shared copy of a text prepared as plain too): each answer is
// its own text's.
TEST(AdvancedSearch, PreparedRecordsServeOnlyTheirOwnText) {
  const char* const titles[] = {"Star Wars", "Stab Wars", "Star Ward", "Stop Wars"};
  std::vector<std::string> texts;
  std::vector<CatalogueText> shared;
  for (const char* title : titles) {
    texts.push_back(catalogue({record("1", "A", "Intro"), record("2", title, title)}));
    shared.push_back(std::make_shared<const std::string>(texts.back()));
  }
  const Ranked expected[] = {{"Star Wars:10.0"}, {"Stab Wars:13.0"}, {"Star Ward:11.0"}, {"Stop Wars:14.005"}};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(ranked(advanced_search("star wars", texts[i])), expected[i]) << texts[i];
      EXPECT_EQ(ranked(advanced_search("star wars", texts[i])), expected[i]) << texts[i];
      EXPECT_EQ(ranked(advanced_search("star wars", shared[i])), expected[i]) << texts[i];
      EXPECT_EQ(ranked(simple_title_search("wa", shared[i])), (Ranked{std::string(titles[i]) + ":5"})) << texts[i];
    }
  }
}

TEST(AdvancedSearch, LongTermsCostLinearTime) {
  // A long term against long repetitive fields: the matcher must not backtrack.
  const std::string term(4000, 'a');
  const std::string field(20000, 'a');
  const std::string cat = catalogue({record("1", "Long", field, R"("synopsis":")" + field + "b\"")});
  EXPECT_EQ(ranked(advanced_search(term + "b", cat)), (Ranked{"Long:66.0"}));
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "w" + std::to_string(1000 + i) + " ";
  EXPECT_TRUE(advanced_search(words, catalogue({record("1", "None", field)})).empty());
}

}  // namespace
}  // namespace zelk::routers::vod
