#pragma once
// A small Prometheus registry: counters, gauges and histograms with labels,
// and families whose samples are read from a callback at scrape time (so a
// subsystem that keeps its own statistics is wired in one place).
// Exposed in the Prometheus text format, version 0.0.4.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::metrics {

using LabelValues = std::vector<std::string>;

enum class Kind { kCounter, kGauge, kHistogram };

// One sample of a callback family: label values in the family's label order.
struct Sample {
  LabelValues labels;
  double value = 0;
};

class Family;

class Registry {
 public:
  // A counter or gauge family, its value changed by Add/Set.
  Family& Add(std::string name, std::string help, Kind kind, std::vector<std::string> labels);
  // A histogram family with the given upper bucket bounds (ascending).
  Family& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                       std::vector<double> bounds);
  // A counter or gauge family whose samples `read` gives at every scrape. A
  // later registration of the same name replaces the callback.
  void AddCallback(std::string name, std::string help, Kind kind, std::vector<std::string> labels,
                   std::function<std::vector<Sample>()> read);

  // Every family in registration order, as the text format.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;  // guards families_ (the list, not the values)
  std::vector<std::unique_ptr<Family>> families_;
};

class Family {
 public:
  // Adds `v` to the counter or gauge with these label values.
  void Add(const LabelValues& labels, double v = 1);
  void Set(const LabelValues& labels, double v);
  // Records one histogram observation.
  void Observe(const LabelValues& labels, double v);

 private:
  friend class Registry;
  struct Series {
    LabelValues labels;
    double value = 0;                   // counter and gauge
    std::vector<std::uint64_t> counts;  // histogram, one per bound, not cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };
  Series& Find(const LabelValues& labels);  // under mu_
  void Write(std::string& out) const;

  std::string name_, help_;
  Kind kind_ = Kind::kCounter;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;
  std::function<std::vector<Sample>()> read_;
  mutable std::mutex mu_;  // guards series_
  std::vector<Series> series_;
};

// Label value and help text escaping of the text format.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);

}  // namespace velmor::metrics
