#include "app/routers/vod/seen_ids.h"

#include <algorithm>
#include <vector>

namespace zelk::routers::vod {
namespace {

void append_text_key(std::string& out, std::string_view s) {
  out.push_back('s');
  out += std::to_string(s.size());
  out.push_back(':');
  out.append(s);
}

// Every part of a key is self-delimiting, so that nested keys never run into each other.
void append_key(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.push_back('z'); return;
    case boost::json::kind::bool_: out.push_back(v.get_bool() ? 't' : 'f'); return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out.push_back('n');
      json::append_number_key(out, v);
      out.push_back(';');
      return;
    case boost::json::kind::string:
      if (json::is_big_integer(v)) {
        out.push_back('n');
        json::append_number_key(out, v);
        out.push_back(';');
      } else {
        append_text_key(out, v.get_string());
      }
      return;
    case boost::json::kind::array: {
      const json::array& a = v.get_array();
      out.push_back('a');
      out += std::to_string(a.size());
      out.push_back(':');
      for (const json::value& e : a) append_key(out, e);
      return;
    }
    case boost::json::kind::object: {
      const json::object& o = v.get_object();
      std::vector<const json::object::value_type*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* x, const auto* y) { return x->key() < y->key(); });
      out.push_back('o');
      out += std::to_string(o.size());
      out.push_back(':');
      for (const auto* m : members) {
        append_text_key(out, m->key());
        append_key(out, m->value());
      }
      return;
    }
  }
}

}  // namespace

IdKey id_key(const json::value& id) {
  IdKey k;
  append_key(k.key, id);
  k.truthy = json::py_truthy(id);
  return k;
}

IdKey id_key_from_json_text(std::string_view text) {
  // The literals, plain non-negative integers of any length (without a leading zero, as JSON writes
  // them) and texts without escapes have their key straight from the text.
  if (text == "null") return {"z", false};
  if (text == "true") return {"t", true};
  if (text == "false") return {"f", false};
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    IdKey k;
    k.key.reserve(text.size() + 2);
    k.key.push_back('n');
    k.key.append(text);
    k.key.push_back(';');
    k.truthy = text != "0";
    return k;
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.find('\\') == std::string_view::npos) {
    IdKey k;
    append_text_key(k.key, text.substr(1, text.size() - 2));
    k.truthy = text.size() > 2;
    return k;
  }
  return id_key(json::parse(text));
}

}  // namespace zelk::routers::vod
