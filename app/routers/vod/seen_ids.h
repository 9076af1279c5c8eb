// Sets of ids compared by value: numbers numerically across integers and doubles (7 and 7.0 are
// one id), texts by their characters, a text never equal to a number, booleans apart from numbers,
// arrays and objects by their content (objects regardless of member order), exactly as
// json::py_equal compares them, but with hashing, so that checking every record of a large
// catalogue stays linear.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "app/json/json.h"

namespace zelk::routers::vod {

struct IdKey {
  std::string key;  // equal keys exactly for py_equal values
  bool truthy = false;
};

IdKey id_key(const json::value& id);

// The key of a value given as its (valid) JSON text; plain integers and texts need no decoding.
IdKey id_key_from_json_text(std::string_view json_text);

class SeenIds {
 public:
  bool contains(const IdKey& id) const { return keys_.count(id.key) != 0; }
  void add(const IdKey& id) { keys_.insert(id.key); }

 private:
  std::unordered_set<std::string> keys_;
};

}  // namespace zelk::routers::vod
