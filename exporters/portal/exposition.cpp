#include "exporters/portal/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zelk::exporters {

namespace {

void escape_help(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void escape_label(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Python's repr of a float: the shortest text that reads back, with ".0" on integral values below
// 1e16 and an exponent of at least two digits.
std::string python_repr(double value) {
  if (std::trunc(value) == value && std::fabs(value) < 1e16) return fmt::format("{:.1f}", value);
  return fmt::format("{}", value);
}

}  // namespace

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const std::string s = python_repr(value);
  const std::size_t dot = s.find('.');
  // Go switches to an exponent sooner than Python does.
  if (value > 0 && dot != std::string::npos && dot > 6) {
    std::string mantissa = s.substr(0, 1) + "." + s.substr(1, dot - 1) + s.substr(dot + 1);
    while (!mantissa.empty() && (mantissa.back() == '0' || mantissa.back() == '.')) mantissa.pop_back();
    return mantissa + "e+0" + std::to_string(dot - 1);
  }
  return s;
}

void write_exposition(std::string& out, const std::vector<GaugeFamily>& families) {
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
          escape_label(out, labels[i]->second);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += format_value(sample.value);
      out += '\n';
    }
  }
}

std::string exposition_text(const std::vector<GaugeFamily>& families) {
  std::string out;
  write_exposition(out, families);
  return out;
}

void Registry::register_collector(Collector& collector) {
  std::lock_guard lock(mutex_);
  if (std::find(collectors_.begin(), collectors_.end(), &collector) != collectors_.end()) {
    throw std::invalid_argument("collector already registered");
  }
  collectors_.push_back(&collector);
}

std::string Registry::scrape() const {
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
