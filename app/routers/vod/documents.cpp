/*
 * Turns stored text into JSON and looks members up one level at a time, raising a description that
 * depends on the kind of value found. The reference that member returns points into the value
 * passed in, so that value must outlive it.
 */
#include "app/routers/vod/documents.h"

namespace zelk::routers::vod {

json::value decode_stored(const std::optional<std::string>& text) {
  if (!text) throw WrongType("the JSON object must be str, bytes or bytearray, not NoneType");
  return json::parse(*text);
}

const json::value& member(const json::value& v, std::string_view name) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const json::value* m = v.get_object().if_contains(name);
      if (m == nullptr) throw MissingMember(name);
      return *m;
    }
    case boost::json::kind::array: throw WrongType("list indices must be integers or slices, not str");
    case boost::json::kind::string:
      // A big integer is also held under the string kind, so it must be told apart here to be
      // reported as an int.
      if (json::is_big_integer(v)) throw WrongType("'int' object is not subscriptable");
      throw WrongType("string indices must be integers, not 'str'");
    case boost::json::kind::null: throw WrongType("'NoneType' object is not subscriptable");
    case boost::json::kind::bool_: throw WrongType("'bool' object is not subscriptable");
    case boost::json::kind::double_: throw WrongType("'float' object is not subscriptable");
    default: throw WrongType("'int' object is not subscriptable");
  }
}

}  // namespace zelk::routers::vod
