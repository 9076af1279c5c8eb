// A streaming reader of the catalogue: it checks the whole JSON text, as a full decoder would, but
// keeps only what the searches read of each record, without building a document. The catalogue's
// UTF-8 is checked in one SIMD pass first; where the CPU has AVX-512 (VBMI2), its elements in the
// common form (escapes \" and \\ only) are decoded 64 bytes per step and strings are skipped 64
// bytes per step. Anything else goes through the byte-wise reader, which gives every failure its
// description and place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::routers::vod {

// A JSON text as it stands between its quotes in the document.
struct JsonTextRef {
  std::string_view raw;
  bool escaped = false;  // holds backslash escapes, so `raw` is not the text itself
};

// The text of `ref`: `raw` itself, or its escapes decoded into `scratch`.
std::string_view json_text(const JsonTextRef& ref, std::string& scratch);

// A member of the record that the searches read as a text.
struct RecordField {
  enum class Kind { absent, text, other };
  Kind kind = Kind::absent;
  JsonTextRef text;
};

// `genres`, `casts` or `directors`: a list whose elements carry a `name`.
struct RecordNameList {
  enum class Kind {
    absent,        // no such member
    array,         // `names` holds one entry per element
    walkable,      // a text or an object: its characters or member names carry no name
    not_walkable,  // null, a number, true or false: cannot be walked at all
  };
  Kind kind = Kind::absent;
  // Per element: its `name` when the element is an object whose `name` is a text.
  std::vector<std::optional<JsonTextRef>> names;
};

// What the searches read of one catalogue record. Member values are views into the record's text;
// a repeated member counts with its last value.
struct CatalogueRecord {
  bool is_object = false;
  // The JSON text of these members' values, when present.
  std::optional<std::string_view> idmultimedia, name, selling;
  enum class Metadata { absent, object, other };
  Metadata metadata = Metadata::absent;
  RecordField portuguesetitle, originaltitle, synopsis;
  RecordNameList genres, casts, directors;
};

// Reads one record's JSON text into `record` (whose vectors are reused). Throws json::ParseError
// when the text is not valid JSON. The text must be valid UTF-8, as every text that
// for_each_catalogue_record hands out is; its UTF-8 is not checked again.
void scan_catalogue_record(std::string_view text, CatalogueRecord& record);

// Reads the catalogue text, a JSON array of texts that each hold one record, and calls on_record
// with each element's text in order. The first failure, an element that is not a text or an
// exception from on_record, stops the calls; the rest of the catalogue is still checked, so a
// catalogue that is not valid JSON fails with that error (json::ParseError) in preference. Then
// the first failure is raised. A catalogue that is valid JSON but no array fails with
// json::TypeError.
void for_each_catalogue_record(std::string_view catalogue,
                               const std::function<void(std::string_view record)>& on_record);

}  // namespace zelk::routers::vod
