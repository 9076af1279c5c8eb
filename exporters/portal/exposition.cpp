/*
 * Renders gauge families as Prometheus text and keeps the list of collectors to render. A scrape
 * asks each registered collector for its families and appends them to one string through
 * write_exposition, which escapes help and label texts and formats the numbers. The registry holds
 * plain pointers, so a collector must outlive every scrape that can reach it.
 */
#include "exporters/portal/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zelk::exporters {

namespace {

// Appends text with each of the special characters escaped, the plain runs between them whole.
void escape(std::string& out, std::string_view text, std::string_view special) {
  // Start of the run not yet copied; it moves past each special character, and the tail is
  // appended after the loop.
  std::size_t from = 0;
  for (std::size_t at = text.find_first_of(special); at != std::string_view::npos;
       at = text.find_first_of(special, from)) {
    out.append(text.data() + from, at - from);
    out += '\\';
    out += text[at] == '\n' ? 'n' : text[at];
    from = at + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

void escape_help(std::string& out, std::string_view text) { escape(out, text, std::string_view("\\\n", 2)); }

// Python's repr of a float: the shortest text that reads back, with ".0" on integral values below
// 1e16 and an exponent of at least two digits.
std::string python_repr(double value) {
  // Below 1e16 an integral value is written in full, so 1234567 gives "1234567.0", the form in
  // which format_value looks for the dot.
  if (std::trunc(value) == value && std::fabs(value) < 1e16) return fmt::format("{:.1f}", value);
  return fmt::format("{}", value);
}

}  // namespace

void escape_label_value(std::string& out, std::string_view text) { escape(out, text, std::string_view("\\\n\"", 3)); }

// The shortcut covers whole numbers from 0 up to, but not including, 1e6. The signbit test is
// there because -0.0 >= 0 holds: negative zero must go the long way to keep its sign.
std::string format_value(double value) {
  // Counts, the usual case: the digits and ".0".
  if (value >= 0 && !std::signbit(value) && value < 1e6 && std::trunc(value) == value) return std::to_string(static_cast<long>(value)) + ".0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const std::string s = python_repr(value);
  const std::size_t dot = s.find('.');
  // Go switches to an exponent sooner than Python does.
  if (value > 0 && dot != std::string::npos && dot > 6) {
    // Moves the dot behind the first digit and strips trailing zeros. For "1234567.0" the dot is
    // at 7, giving "1.2345670", then "1.234567" and "e+06"; for "1000000.0" the dot goes as well,
    // leaving "1e+06".
    std::string mantissa = s.substr(0, 1) + "." + s.substr(1, dot - 1) + s.substr(dot + 1);
    while (!mantissa.empty() && (mantissa.back() == '0' || mantissa.back() == '.')) mantissa.pop_back();
    return mantissa + "e+0" + std::to_string(dot - 1);
  }
  return s;
}

void write_exposition(std::string& out, const std::vector<GaugeFamily>& families) {
  // Pointers to the labels are sorted instead of the labels, so the const samples stay untouched;
  // the vector is reused to save allocations.
  std::vector<const std::pair<std::string, std::string>*> labels;
  for (const GaugeFamily& family : families) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    escape_help(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out += " gauge\n";
    for (const Sample& sample : family.samples) {
      out += family.name;
      if (!sample.labels.empty()) {
        labels.clear();
        for (const auto& label : sample.labels) labels.push_back(&label);
        std::sort(labels.begin(), labels.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
          if (i > 0) out += ',';
          out += labels[i]->first;
          out += "=\"";
          escape_label_value(out, labels[i]->second);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += format_value(sample.value);
      out += '\n';
    }
    // Copied verbatim, so its builder must already have escaped the label values and ended each
    // line with a line feed.
    out += family.written_samples;
  }
}

std::string exposition_text(const std::vector<GaugeFamily>& families) {
  std::string out;
  write_exposition(out, families);
  return out;
}

void Registry::register_collector(Collector& collector) {
  std::lock_guard lock(mutex_);
  // Compares addresses: two distinct collectors of the same type are both accepted.
  if (std::find(collectors_.begin(), collectors_.end(), &collector) != collectors_.end()) {
    throw std::invalid_argument("collector already registered");
  }
  collectors_.push_back(&collector);
}

std::string Registry::scrape() const {
  // Copying the list lets a slow collect run without blocking registration. Nothing here
  // serialises scrapes, so collect can be called on one collector from two threads at once.
  std::vector<Collector*> collectors;
  {
    std::lock_guard lock(mutex_);
    collectors = collectors_;
  }
  std::string out;
  for (Collector* collector : collectors) write_exposition(out, collector->collect());
  return out;
}

}  // namespace zelk::exporters
