// Gauge families and their Prometheus text exposition (format 0.0.4), written as the Python client
// writes them: HELP and TYPE per family, label names sorted, values as Go-style floats.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::exporters {

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;  // name, value (in any order)
  double value = 0;
};

struct GaugeFamily {
  std::string name;
  std::string help;
  std::vector<Sample> samples;  // each sample is named after the family
  // Further samples already written as the exposition writes them, one line each, after samples: for
  // a family of many samples whose label sets its builder writes directly.
  std::string written_samples{};

  void add(std::vector<std::pair<std::string, std::string>> labels, double value) {
    samples.push_back(Sample{std::move(labels), value});
  }
};

// Appends a label value escaped as the exposition writes it (backslash, line feed, double quote).
void escape_label_value(std::string& out, std::string_view text);

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A value as the exposition writes it: "3.0", "0.0", "1e+06", "1.234567e+06", "+Inf", "NaN".
std::string format_value(double value);

// Appends the families in order; a family without samples gives its HELP and TYPE lines only.
void write_exposition(std::string& out, const std::vector<GaugeFamily>& families);
std::string exposition_text(const std::vector<GaugeFamily>& families);

// What a registry asks of a collector at every scrape.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<GaugeFamily> collect() = 0;
};

// The collectors that the metrics endpoint serves. A scrape builds the whole body before answering,
// so a collector that throws publishes nothing of any collector. Registering and scraping may run
// on different threads at once: a scrape sees the collectors registered before it began.
class Registry {
 public:
  // Throws std::invalid_argument when the collector is already registered.
  void register_collector(Collector& collector);
  std::string scrape() const;

 private:
  mutable std::mutex mutex_;  // guards the list only, never held while a collector collects
  std::vector<Collector*> collectors_;
};

}  // namespace zelk::exporters
