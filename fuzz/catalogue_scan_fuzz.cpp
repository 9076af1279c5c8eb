// The catalogue scanner against the document reader: it accepts exactly the
// JSON texts that the reader accepts, hands out the same record texts, and
// reads of each record what the document holds.
#include <optional>
#include <vector>

#include "app/json/json.h"
#include "app/routers/vod/catalogue_scan.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace zelk;
using routers::vod::CatalogueRecord;
using routers::vod::JsonTextRef;
using routers::vod::RecordField;
using routers::vod::RecordNameList;

// Only ParseError becomes an empty result, so callers can compare acceptance as a yes or no; other
// exceptions pass through.
std::optional<json::value> parse_document(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// The text is copied into an owned string because scratch, which json_text may use for its result,
// ends with this call.
std::string text_of(const JsonTextRef& ref) {
  std::string scratch;
  return std::string(routers::vod::json_text(ref, scratch));
}

// The scanner's raw slice is parsed again and compared as a value, so the check does not depend on
// how the member is spelled in the text.
void check_raw(const std::optional<std::string_view>& raw, const json::value* member) {
  FUZZ_CHECK(raw.has_value() == (member != nullptr));
  if (member) FUZZ_CHECK(json::parse(*raw) == *member);
}

// A null member means that the key is not in the document. A member that is present but not text,
// such as the number 3, must be reported as other, not as absent.
void check_field(const RecordField& field, const json::value* member) {
  if (!member) {
    FUZZ_CHECK(field.kind == RecordField::Kind::absent);
    return;
  }
  if (!json::is_text(*member)) {
    FUZZ_CHECK(field.kind == RecordField::Kind::other);
    return;
  }
  FUZZ_CHECK(field.kind == RecordField::Kind::text);
  FUZZ_CHECK(text_of(field.text) == std::string_view(member->get_string()));
}

// For an array, names keeps one slot per element, empty where the element has no text name:
// [{"name":"Drama"},{"name":3}] must give two slots, "Drama" and an empty one.
void check_names(const RecordNameList& list, const json::value* member) {
  if (!member) {
    FUZZ_CHECK(list.kind == RecordNameList::Kind::absent);
    return;
  }
  // Text and objects share one kind, and their contents are not compared; a number falls through
  // to not_walkable.
  if (json::is_text(*member) || member->is_object()) {
    FUZZ_CHECK(list.kind == RecordNameList::Kind::walkable);
    return;
  }
  if (!member->is_array()) {
    FUZZ_CHECK(list.kind == RecordNameList::Kind::not_walkable);
    return;
  }
  FUZZ_CHECK(list.kind == RecordNameList::Kind::array);
  const json::array& elements = member->get_array();
  // Sizes are compared before the loop, which indexes names by positions in elements.
  FUZZ_CHECK(list.names.size() == elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const json::value* name = json::find(elements[i], "name");
    if (name && json::is_text(*name)) {
      FUZZ_CHECK(list.names[i].has_value() && text_of(*list.names[i]) == std::string_view(name->get_string()));
    } else {
      FUZZ_CHECK(!list.names[i].has_value());
    }
  }
}

// One record's text, which is valid UTF-8.
void check_record(std::string_view text) {
  const std::optional<json::value> doc = parse_document(text);
  CatalogueRecord record;
  bool scanned = true;
  try {
    routers::vod::scan_catalogue_record(text, record);
  } catch (const json::ParseError&) {
    scanned = false;
  }
  FUZZ_CHECK(scanned == doc.has_value());
  // When both sides reject the text there is no document to compare the record with.
  if (!doc) return;
  FUZZ_CHECK(record.is_object == doc->is_object());
  check_raw(record.idmultimedia, json::find(*doc, "idmultimedia"));
  check_raw(record.name, json::find(*doc, "name"));
  check_raw(record.selling, json::find(*doc, "selling"));
  const json::value* metadata = json::find(*doc, "metadata");
  if (!metadata) {
    FUZZ_CHECK(record.metadata == CatalogueRecord::Metadata::absent);
    return;
  }
  if (!metadata->is_object()) {
    FUZZ_CHECK(record.metadata == CatalogueRecord::Metadata::other);
    return;
  }
  FUZZ_CHECK(record.metadata == CatalogueRecord::Metadata::object);
  check_field(record.portuguesetitle, json::find(*metadata, "portuguesetitle"));
  check_field(record.originaltitle, json::find(*metadata, "originaltitle"));
  check_field(record.synopsis, json::find(*metadata, "synopsis"));
  check_names(record.genres, json::find(*metadata, "genres"));
  check_names(record.casts, json::find(*metadata, "casts"));
  check_names(record.directors, json::find(*metadata, "directors"));
}

enum class Outcome { ok, parse_error, type_error };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // The input as a whole catalogue.
  std::vector<std::string> records;
  Outcome outcome = Outcome::ok;
  try {
    // Records are gathered as they are handed out, so those delivered before an exception remain
    // for the comparison below.
    routers::vod::for_each_catalogue_record(text, [&](std::string_view record) {
      records.emplace_back(record);
      check_record(record);
    });
  } catch (const json::ParseError&) {
    outcome = Outcome::parse_error;
  } catch (const json::TypeError&) {
    outcome = Outcome::type_error;
  }
  const std::optional<json::value> doc = parse_document(text);
  if (!doc) {
    // For a text that is not valid JSON only the outcome is checked, not the records already
    // handed out.
    FUZZ_CHECK(outcome == Outcome::parse_error);
  } else if (!doc->is_array()) {
    FUZZ_CHECK(outcome == Outcome::type_error);
  } else {
    // The expected records are the text elements before the first one that is not text. For ["a",
    // 5, "b"] that is just "a", with type_error as the outcome.
    std::vector<std::string> texts;
    bool all_texts = true;
    for (const json::value& element : doc->get_array()) {
      if (!json::is_text(element)) {
        all_texts = false;
        break;
      }
      texts.emplace_back(element.get_string());
    }
    FUZZ_CHECK(records == texts);
    FUZZ_CHECK(outcome == (all_texts ? Outcome::ok : Outcome::type_error));
  }

  // The input as one record.
  if (text::is_valid_utf8(text)) check_record(text);
  return 0;
}
