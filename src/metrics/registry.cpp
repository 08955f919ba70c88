/*
 * Keeps metric families and writes them in the Prometheus text format. The registry owns each
 * family through a heap pointer, so the references Add returns survive later registrations. The
 * registry's mu_ guards only that list, and each family's mu_ guards its series and callback.
 * Expose copies the list, then each family copies its own state under its lock and formats it
 * unlocked.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velmor::metrics {
namespace {

// to_chars gives the shortest text that reads back to the same double, so 0.1 prints as 0.1 and 10
// prints as 10.
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// {a="x",b="y"} plus an optional extra pair (the histogram's le).
std::string LabelText(const std::vector<std::string>& names, const LabelValues& values,
                      std::string_view extra_name = {}, std::string_view extra_value = {}) {
  std::string out;
  // Pairs stop at the shorter of names and values. With no labels and no extra pair the result is
  // empty, and the bare metric name stands alone. The extra value is written unescaped.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extra_name.empty()) {
    out += out.empty() ? "{" : ",";
    out += std::string(extra_name) + "=\"" + std::string(extra_value) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Unlike label values, help text keeps double quotes as they are.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

Family& Registry::Add(std::string name, std::string help, Kind kind,
                      std::vector<std::string> labels) {
  // Add does not look for an existing family of the same name, so each call appends a new one. The
  // family is built on the heap, so the reference returned stays valid when families_ grows.
  auto f = std::make_unique<Family>();
  f->name_ = std::move(name);
  f->help_ = std::move(help);
  f->kind_ = kind;
  f->labels_ = std::move(labels);
  std::lock_guard lock(mu_);
  families_.push_back(std::move(f));
  return *families_.back();
}

Family& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                               std::vector<double> bounds) {
  Family& f = Add(std::move(name), std::move(help), Kind::kHistogram, std::move(labels));
  f.bounds_ = std::move(bounds);
  return f;
}

void Registry::AddCallback(std::string name, std::string help, Kind kind,
                           std::vector<std::string> labels,
                           std::function<std::vector<Sample>()> read) {
  {
    std::lock_guard lock(mu_);
    for (auto& f : families_) {
      // A name already registered keeps its help, kind and labels, and only its callback is
      // swapped, under the family's own lock.
      if (f->name_ == name) {
        std::lock_guard series_lock(f->mu_);
        f->read_ = std::move(read);
        return;
      }
    }
  }
  Family& f = Add(std::move(name), std::move(help), kind, std::move(labels));
  std::lock_guard series_lock(f.mu_);
  f.read_ = std::move(read);
}

std::string Registry::Expose() const {
  std::vector<const Family*> families;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : families_) families.push_back(f.get());
  }
  std::string out;
  for (const Family* f : families) f->Write(out);
  return out;
}

// Linear search. A new series starts at zero with one bucket count per bound.
Family::Series& Family::Find(const LabelValues& labels) {
  for (auto& s : series_) {
    if (s.labels == labels) return s;
  }
  series_.push_back({.labels = labels,
                     .value = 0,
                     .counts = std::vector<std::uint64_t>(bounds_.size()),
                     .count = 0,
                     .sum = 0});
  return series_.back();
}

void Family::Add(const LabelValues& labels, double v) {
  std::lock_guard lock(mu_);
  Find(labels).value += v;
}

void Family::Set(const LabelValues& labels, double v) {
  std::lock_guard lock(mu_);
  Find(labels).value = v;
}

void Family::Observe(const LabelValues& labels, double v) {
  std::lock_guard lock(mu_);
  Series& s = Find(labels);
  // lower_bound finds the first bound not below v, so a value equal to a bound counts in that
  // bucket. With bounds 0.01, 0.1, 1 and 10, the value 0.5 lands in the bucket of 1, and 20 falls
  // past the end and shows only in +Inf, count and sum.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  if (static_cast<std::size_t>(bucket) < s.counts.size()) ++s.counts[bucket];
  ++s.count;
  s.sum += v;
}

void Family::Write(std::string& out) const {
  std::function<std::vector<Sample>()> read;
  std::vector<Series> series;
  {
    std::lock_guard lock(mu_);
    read = read_;
    series = series_;
  }
  // The callback runs without any lock: it reads other subsystems' state.
  if (read) {
    // Callback samples follow the stored series and carry no bucket counts.
    for (auto& s : read())
      series.push_back(
          {.labels = std::move(s.labels), .value = s.value, .counts = {}, .count = 0, .sum = 0});
  }
  out += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + KindName(kind_) + "\n";
  for (const auto& s : series) {
    if (kind_ != Kind::kHistogram) {
      out += name_ + LabelText(labels_, s.labels) + " " + Number(s.value) + "\n";
      continue;
    }
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
      // The stored counts are per bucket, and this running sum makes them cumulative. Counts 1, 0,
      // 2, 0 with count 4 print as 1, 1, 3, 3 and then +Inf 4.
      cumulative += s.counts[i];
      out += name_ + "_bucket" + LabelText(labels_, s.labels, "le", Number(bounds_[i])) + " " +
             std::to_string(cumulative) + "\n";
    }
    out += name_ + "_bucket" + LabelText(labels_, s.labels, "le", "+Inf") + " " +
           std::to_string(s.count) + "\n";
    out += name_ + "_sum" + LabelText(labels_, s.labels) + " " + Number(s.sum) + "\n";
    out += name_ + "_count" + LabelText(labels_, s.labels) + " " + std::to_string(s.count) + "\n";
  }
}

}  // namespace velmor::metrics
