#include "app/routers/vod/seen_ids.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zelk::routers::vod {
namespace {

void append_int128(std::string& out, __int128 v) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[48];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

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
      out.push_back('n');
      append_int128(out, v.get_int64());
      out.push_back(';');
      return;
    case boost::json::kind::uint64:
      out.push_back('n');
      append_int128(out, v.get_uint64());
      out.push_back(';');
      return;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      out.push_back('n');
      // An integral double equals the integer of that value; 2^127 is beyond every JSON integer.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1.7014118346046923e38) {
        append_int128(out, static_cast<__int128>(d));
      } else if (std::isnan(d)) {
        out.append("nan");
      } else if (std::isinf(d)) {
        out.append(d > 0 ? "inf" : "-inf");
      } else {
        json::write_double(out, d);
      }
      out.push_back(';');
      return;
    }
    case boost::json::kind::string: append_text_key(out, v.get_string()); return;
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
  // The literals, plain non-negative integers (without a leading zero, as JSON writes them) and
  // texts without escapes have their key straight from the text.
  if (text == "null") return {"z", false};
  if (text == "true") return {"t", true};
  if (text == "false") return {"f", false};
  if (!text.empty() && text.size() <= 18 &&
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
