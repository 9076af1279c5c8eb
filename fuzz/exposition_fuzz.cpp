// The VOD exporter from events to metrics text: whatever the events hold, every scrape is well-formed
// exposition text (label values escaped, one sample per line) and every printed line is one line.
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "exporters/delivery/vod_collector.h"
#include "exporters/portal/exposition.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace zelk;
constexpr std::int64_t kNow = 1'700'000'000;

class CheckedLines final : public exporters::LinePrinter {
 protected:
  void write_line(std::string_view escaped) override {
    for (const char c : escaped) FUZZ_CHECK(c != '\n' && c != '\r');
  }
};

bool is_name_char(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// One sample line: name{label="value",...} value, with only \\, \" and \n escaped in values.
bool is_sample_line(std::string_view line) {
  std::size_t i = 0;
  const auto name = [&] {
    const std::size_t start = i;
    while (i < line.size() && is_name_char(line[i], i == start)) ++i;
    return i > start;
  };
  if (!name()) return false;
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      if (!name() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return false;
      for (i += 2; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') {
          if (++i == line.size() || (line[i] != '\\' && line[i] != '"' && line[i] != 'n')) return false;
        }
      }
      if (i == line.size()) return false;
      ++i;  // the closing quote
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i == line.size()) return false;
    ++i;  // '}'
  }
  if (i == line.size() || line[i] != ' ') return false;
  const std::string_view value = line.substr(i + 1);
  return !value.empty() && value.find(' ') == std::string_view::npos;
}

void check_exposition(std::string_view text) {
  FUZZ_CHECK(text.empty() || text.back() == '\n');
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    FUZZ_CHECK(line.starts_with("# HELP ") || line.starts_with("# TYPE ") || is_sample_line(line));
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  json::value events;
  try {
    events = json::parse(fuzz::as_text(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!events.is_array()) return 0;

  CheckedLines out;
  exporters::vod::JsonCollector collector(out, [] { return kNow; });
  for (json::value& event : events.as_array()) {
    // Stamped within the window unless the stamp is the input's own odd kind.
    if (event.is_object() && (!event.as_object().contains("ts") || json::is_number(event.as_object()["ts"]))) {
      event.as_object()["ts"] = kNow - 1;
    }
    collector.put(event);
  }
  std::vector<exporters::GaugeFamily> families;
  try {
    families = collector.collect();
  } catch (const std::exception&) {
    return 0;  // events that cannot be counted fail the scrape, as they should
  }
  check_exposition(exporters::exposition_text(families));

  // Any text as a label value comes out escaped: no line break, no bare quote.
  std::string escaped;
  exporters::escape_label_value(escaped, fuzz::as_text(data, size));
  check_exposition("x{v=\"" + escaped + "\"} 1\n");
  return 0;
}
