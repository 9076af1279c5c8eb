#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/json/json.h"
#include "app/routers/vod/catalogue_scan.h"
#include "app/text/text.h"

namespace zelk::routers::vod {
namespace {

bool document_reader_accepts(std::string_view text) {
  try {
    json::parse(text);
    return true;
  } catch (const json::ParseError&) {
    return false;
  }
}

// A record's text (whose UTF-8 is valid by then) through the record reader.
bool record_reader_accepts(std::string_view text) {
  CatalogueRecord record;
  try {
    scan_catalogue_record(text, record);
    return true;
  } catch (const json::ParseError&) {
    return false;
  }
}

// Any text as an element of the catalogue, where UTF-8 is checked too.
bool catalogue_reader_accepts(std::string_view text) {
  try {
    for_each_catalogue_record(text, [](std::string_view) {});
    return true;
  } catch (const json::ParseError&) {
    return false;
  } catch (const json::TypeError&) {
    return true;  // valid JSON, of another kind
  }
}

// The readers accept exactly the texts that the document reader accepts.
TEST(CatalogueScan, ChecksJsonAsTheDocumentReaderDoes) {
  std::vector<std::string> texts = {
      "{}", " {} ", "[]", "1", "-0", "0.5e-3", "1E+2", "\"x\"", "true", "null",
      R"({"a":[1,2,{"b":null}],"c":"\u00e9\ud83c\udfac\n\"\\\/"})",
      // Refused
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "1.", ".5", "-", "1e", "+1",
      "NaN", "Infinity", "tru", "nul", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"a\x01\"", "\"a\tb\"", "\"\xFF\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "{} {}", "[1] x", "\"unterminated",
      // Accepted non-ASCII
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC\"",
  };
  // Nesting up to the reader's limit and one past it.
  texts.push_back(std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'));
  texts.push_back(std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'));
  texts.push_back("{\"metadata\":" + std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']') + "}");
  texts.push_back("{\"metadata\":" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}");
  for (const std::string& text : texts) {
    const std::string element = "[" + text + "]";
    EXPECT_EQ(catalogue_reader_accepts(element), document_reader_accepts(element)) << element.substr(0, 60);
    if (text::is_valid_utf8(text)) {
      EXPECT_EQ(record_reader_accepts(text), document_reader_accepts(text)) << text.substr(0, 60);
    }
  }
}

TEST(CatalogueScan, KeepsWhatTheSearchesRead) {
  CatalogueRecord r;
  scan_catalogue_record(R"({"idmultimedia": 7, "name": {"a": [1, 2.50]}, "x": [{}], "selling": true,
      "metadata": {"portuguesetitle": "Caf\u00e9", "originaltitle": 5,
                   "genres": [{"name": "Drama", "id": 1}, {"id": 2}, {"name": null}, "x", {"name": "A", "name": "B"}],
                   "casts": "text", "directors": null, "synopsis": "s"}})",
                        r);
  ASSERT_TRUE(r.is_object);
  EXPECT_EQ(r.idmultimedia, "7");
  EXPECT_EQ(r.name, R"({"a": [1, 2.50]})");
  EXPECT_EQ(r.selling, "true");
  EXPECT_EQ(r.metadata, CatalogueRecord::Metadata::object);
  std::string scratch;
  ASSERT_EQ(r.portuguesetitle.kind, RecordField::Kind::text);
  EXPECT_TRUE(r.portuguesetitle.text.escaped);
  EXPECT_EQ(json_text(r.portuguesetitle.text, scratch), "Caf\xC3\xA9");
  EXPECT_EQ(r.originaltitle.kind, RecordField::Kind::other);
  EXPECT_EQ(r.synopsis.kind, RecordField::Kind::text);
  ASSERT_EQ(r.genres.kind, RecordNameList::Kind::array);
  ASSERT_EQ(r.genres.names.size(), 5u);
  EXPECT_EQ(r.genres.names[0]->raw, "Drama");
  EXPECT_FALSE(r.genres.names[1]);
  EXPECT_FALSE(r.genres.names[2]);
  EXPECT_FALSE(r.genres.names[3]);
  EXPECT_EQ(r.genres.names[4]->raw, "B");  // a repeated member counts with its last value
  EXPECT_EQ(r.casts.kind, RecordNameList::Kind::walkable);
  EXPECT_EQ(r.directors.kind, RecordNameList::Kind::not_walkable);

  // A repeated metadata member replaces the first one whole.
  scan_catalogue_record(R"({"metadata": {"synopsis": "a", "genres": []}, "metadata": {"casts": []}})", r);
  EXPECT_EQ(r.synopsis.kind, RecordField::Kind::absent);
  EXPECT_EQ(r.genres.kind, RecordNameList::Kind::absent);
  EXPECT_EQ(r.casts.kind, RecordNameList::Kind::array);
  EXPECT_FALSE(r.idmultimedia);

  scan_catalogue_record(R"({"metadata": [1]})", r);
  EXPECT_EQ(r.metadata, CatalogueRecord::Metadata::other);
  scan_catalogue_record(R"([1, 2])", r);
  EXPECT_FALSE(r.is_object);
}

TEST(CatalogueScan, VisitsEachElementAndReportsTheFirstFailure) {
  std::vector<std::string> seen;
  for_each_catalogue_record(R"(["{\"a\":1}", "x\u00e9", ""])", [&](std::string_view r) { seen.emplace_back(r); });
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":1}", "x\xC3\xA9", ""}));

  // An element that is no text stops the visits; the error names its type.
  seen.clear();
  try {
    for_each_catalogue_record(R"(["a", 5, "b"])", [&](std::string_view r) { seen.emplace_back(r); });
    FAIL();
  } catch (const json::TypeError& e) {
    EXPECT_STREQ(e.what(), "the JSON object must be str, bytes or bytearray, not int");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));

  // A callback failure is raised after the rest is checked; invalid JSON later wins over it.
  EXPECT_THROW(for_each_catalogue_record(R"(["a", "b"])", [](std::string_view) { throw std::logic_error("x"); }),
               std::logic_error);
  EXPECT_THROW(for_each_catalogue_record(R"(["a", "b", ])", [](std::string_view) { throw std::logic_error("x"); }),
               json::ParseError);
  EXPECT_THROW(for_each_catalogue_record(R"({"a": "b"})", [](std::string_view) {}), json::TypeError);
  EXPECT_THROW(for_each_catalogue_record("", [](std::string_view) {}), json::ParseError);
}

}  // namespace
}  // namespace zelk::routers::vod
