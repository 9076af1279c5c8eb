// Generated catalogues (texts with escapes, multi-byte characters, invalid UTF-8, malformed JSON,
// records of every shape) searched with many terms: every answer and every failure must be the
// one that the committed outcomes record. The outcomes were written by the searches as they were
// before the catalogue reader took SIMD paths and reused prepared catalogues; run the test with
// ZELK_WRITE_SEARCH_OUTCOMES=<file> to write them again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/json/json.h"
#include "app/routers/vod/documents.h"
#include "app/routers/vod/search_ranking.h"

namespace zelk::routers::vod {
namespace {

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return rng_() % n; }
  bool one_in(std::size_t n) { return below(n) == 0; }
  // A fault of the given rarity, only in rough catalogues.
  bool fault(std::size_t n) { return rough_ && one_in(n); }
  std::string pick(const std::vector<std::string>& options) { return options[below(options.size())]; }

  // A JSON text literal: words with accents, escapes and the letters whose case maps are special.
  std::string text() {
    static const std::vector<std::string> kWords = {
        "matrix", "Matrix", "star", "wars", "noite", "Estrela", "cora\xC3\xA7\xC3\xA3o", "a\xC3\xA7\xC3\xA3o",
        "acao", "terminator", "lighthouse", "keeper", "returns", "dawn", "the", "mar", "Sta", "\xC4\xB0stanbul",
        "\xE2\x84\xAA" "elvin", "\xC5\xBFtar", "\xF0\x9F\x8E\xAC", "ma\\u0074rix", "\\u00e9t\\u00e9", "say \\\"hi\\\"",
        "back\\\\slash", "line\\nbreak", "tab\\there", "\\ud83c\\udfac", "a\\/b", "STAR WARS", "trix", "matr"};
    std::string out = "\"";
    for (std::size_t i = 0, n = below(5); i < n; ++i) out += (i ? " " : "") + pick(kWords);
    return out + "\"";
  }

  std::string number() {
    return pick({"1", "7", "7.0", "0", "-0", "0.0", "12345678901234567890123", "12345678901234567890124",
                 "100000000000000000000", "1e20", "99999999999999999999", "9.90", "1E2", "-2.5e-7", "18446744073709551616"});
  }

  std::string scalar() {
    switch (below(6)) {
      case 0: return number();
      case 1: return text();
      case 2: return pick({"null", "true", "false"});
      case 3: return "[" + number() + "," + text() + "]";
      case 4: return "{\"price\":" + number() + ",\"c\":" + text() + "}";
      default: return "\"\"";
    }
  }

  // genres, casts or directors: mostly a list of named objects.
  std::string name_list() {
    switch (rough_ ? below(12) : 11) {
      case 0: return "null";
      case 1: return text();
      case 2: return "{\"name\":\"x\"}";
      case 3: return number();
      default: break;
    }
    std::string out = "[";
    for (std::size_t i = 0, n = below(4); i < n; ++i) {
      if (i) out += ",";
      switch (below(8)) {
        case 0: out += rough_ ? "\"loose\"" : "{}"; break;
        case 1: out += "{\"id\":1}"; break;
        case 2: out += "{\"name\":null}"; break;
        case 3: out += "{\"name\":" + text() + ",\"name\":" + text() + "}"; break;
        default: out += "{\"id\":" + number() + ",\"name\":" + text() + "}";
      }
    }
    return out + "]";
  }

  std::string record() {
    if (fault(60)) return pick({"[1,2]", "7", "\"record\"", "null", "{\"idmultimedia\":1,", "{\"a\" 1}", "{\"x\":tru}",
                                 "{\"idmultimedia\":1}", "{}"});
    std::vector<std::string> members;
    if (!fault(40)) {
      members.push_back("\"idmultimedia\":" +
                        pick({"null", "0", "\"\"", "\"a\"", "\"b\"", "true", "[1]", "{\"a\":1}", number(), number(), number()}));
    }
    if (!fault(25)) members.push_back("\"name\":" + (one_in(3) ? scalar() : text()));
    if (!fault(25)) members.push_back("\"selling\":" + scalar());
    if (!fault(30)) {
      std::vector<std::string> metadata;
      if (!fault(15)) metadata.push_back("\"portuguesetitle\":" + (fault(12) ? scalar() : text()));
      if (!fault(15)) metadata.push_back("\"originaltitle\":" + (fault(12) ? scalar() : text()));
      for (const char* list : {"genres", "casts", "directors"}) {
        if (!fault(12)) metadata.push_back(std::string("\"") + list + "\":" + name_list());
      }
      if (!fault(10)) metadata.push_back("\"synopsis\":" + (fault(10) ? scalar() : text()));
      if (one_in(4)) metadata.push_back("\"year\":" + number());
      std::shuffle(metadata.begin(), metadata.end(), rng_);
      std::string object = "{";
      for (std::size_t i = 0; i < metadata.size(); ++i) object += (i ? "," : "") + metadata[i];
      members.push_back("\"metadata\":" + (fault(30) ? pick({"[]", "null", "\"m\""}) : object + "}"));
    }
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? (one_in(5) ? " , " : ",") : "") + members[i];
    return out + "}";
  }

  // The catalogue: each record written as a JSON text, in the common form or with other escapes.
  std::string catalogue() {
    rough_ = one_in(2);
    std::string out = "[";
    for (std::size_t i = 0, n = 1 + below(14); i < n; ++i) {
      if (i) out += one_in(6) ? ",\n " : ",";
      if (fault(80)) {
        out += pick({"5", "null", "{}", "[\"x\"]"});
        continue;
      }
      std::string element = json::dumps(json::value(json::string(record())));
      if (one_in(8)) element = other_escapes(element);
      out += element;
    }
    out += "]";
    switch (rough_ ? below(30) : 29) {
      case 0: out.insert(below(out.size()), 1, '\xFF'); break;
      case 1: out.insert(below(out.size()), "\xC3"); break;
      case 2: out.resize(below(out.size())); break;
      case 3: out += " x"; break;
      case 4: out.insert(below(out.size()), 1, '\x01'); break;
      case 5: out.insert(1 + below(out.size() - 1), "\\q"); break;
      default: break;
    }
    return out;
  }

 private:
  // The same text with its non-ASCII letters, slashes and spaces written as other escapes.
  std::string other_escapes(const std::string& element) {
    std::string out;
    for (std::size_t i = 0; i < element.size(); ++i) {
      const char c = element[i];
      if (c == '/') {
        out += "\\/";
      } else if (c == ' ' && one_in(3)) {
        out += "\\u0020";
      } else if (c == '\xC3' && i + 1 < element.size()) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", ((c & 0x1F) << 6) | (element[i + 1] & 0x3F));
        out += buf;
        ++i;
      } else {
        out += c;
      }
    }
    return out;
  }

  std::mt19937 rng_;
  bool rough_ = false;
};

const std::vector<std::string> kTerms = {"ma", "sta", "a", "\xC3\xA9t", "matrix", "star wars", "terminator",
                                         "the lighthouse keeper returns at dawn", "a bc", "noite", "trix"};

std::string outcome(std::string_view term, std::string_view catalogue) {
  try {
    return json::dumps(term.size() < 4 ? simple_title_search(term, catalogue) : advanced_search(term, catalogue));
  } catch (const json::ParseError& e) {
    return std::string("ParseError ") + e.what();
  } catch (const json::TypeError& e) {
    return std::string("TypeError ") + e.what();
  } catch (const MissingMember& e) {
    return std::string("MissingMember ") + e.what();
  } catch (const WrongType& e) {
    return std::string("WrongType ") + e.what();
  }
}

// 64-bit FNV-1a, in hexadecimal.
std::string fingerprint(std::string_view s) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Each line: the catalogue's number, the term's number, the outcome's fingerprint and length, and
// the outcome's start (escaped to one line).
std::vector<std::string> outcomes() {
  Generator generator(20261231);
  std::vector<std::string> lines;
  for (int c = 0; c < 300; ++c) {
    const std::string catalogue = generator.catalogue();
    for (std::size_t t = 0; t < kTerms.size(); ++t) {
      // Each catalogue is searched twice with its first term, as a later request reads it again.
      for (int repeat = 0; repeat < (t == 0 ? 2 : 1); ++repeat) {
        const std::string answer = outcome(kTerms[t], catalogue);
        lines.push_back(std::to_string(c) + " " + std::to_string(t) + " " + fingerprint(answer) + " " +
                        std::to_string(answer.size()) + " " + json::dumps(json::value(answer.substr(0, 24))));
      }
    }
  }
  return lines;
}

TEST(SearchDifferential, AnswersAndFailuresAsBefore) {
  const std::vector<std::string> lines = outcomes();
  if (const char* path = std::getenv("ZELK_WRITE_SEARCH_OUTCOMES")) {
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << '\n';
    GTEST_SKIP() << "outcomes written to " << path;
  }
  std::ifstream in(ZELK_SEARCH_OUTCOMES);
  ASSERT_TRUE(in) << ZELK_SEARCH_OUTCOMES;
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  ASSERT_EQ(lines.size(), expected.size());
  std::size_t answered = 0, with_items = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], expected[i]);
    answered += lines[i].find(" \"[") != std::string::npos;
    with_items += lines[i].find(" \"[{") != std::string::npos;
  }
  // The generator reaches answers with items, empty answers and failures alike.
  EXPECT_GT(with_items, lines.size() / 5);
  EXPECT_GT(answered, with_items);
  EXPECT_LT(answered, lines.size() - lines.size() / 5);
}

}  // namespace
}  // namespace zelk::routers::vod
