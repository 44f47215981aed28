#pragma once
// A small metrics registry: counter, gauge and histogram families with fixed label names, written in
// the Prometheus text exposition format (version 0.0.4).
//
// Every family keeps its series under its own reader/writer lock: updates take it for writing (or,
// for an existing histogram series, for reading plus the series' own lock), the text writer takes it
// for reading, so a scrape sees each update either wholly before or wholly after it. Updates never
// fail: label values that do not match the family's label names are dropped.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::telemetry {

// Label values in the order of the family's label names as they were registered.
using LabelValues = std::vector<std::string>;

// What every family shares: name, help text, label names and the text writer.
class Family {
 public:
  virtual ~Family() = default;
  const std::string& name() const { return name_; }
  // Appends "# HELP", "# TYPE" and every series; nothing when the family has no series yet.
  virtual void WriteText(std::string& out) const = 0;

 protected:
  Family(std::string name, std::string help, std::vector<std::string> label_names);
  // The values rearranged into the order of the sorted label names; false when the count is wrong.
  bool SortedKey(const LabelValues& values, LabelValues& key) const;
  // `{a="x",b="y"` without the closing brace, or empty when there are no labels and no extra label.
  void AppendLabels(std::string& out, const LabelValues& key, std::string_view extra_name,
                    std::string_view extra_value) const;
  void AppendHeader(std::string& out, std::string_view type) const;
  // The header and one sample line per series of a counter or gauge.
  void AppendScalarFamily(std::string& out, std::string_view type, const std::map<LabelValues, double>& series) const;

  std::string name_;
  std::string help_;
  std::vector<std::string> sorted_names_;  // label names in byte order
  std::vector<std::size_t> order_;         // order_[i]: index in the registered names of sorted_names_[i]
};

class CounterFamily final : public Family {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> label_names)
      : Family(std::move(name), std::move(help), std::move(label_names)) {}
  // Adds delta (ignored when negative or not a number) to the series of the values.
  void Add(const LabelValues& values, double delta);
  void WriteText(std::string& out) const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<LabelValues, double> series_;
};

class GaugeFamily final : public Family {
 public:
  GaugeFamily(std::string name, std::string help, std::vector<std::string> label_names)
      : Family(std::move(name), std::move(help), std::move(label_names)) {}
  // Stores the value for the values; the series stays until it is set again, it is never removed.
  void Set(const LabelValues& values, double value);
  void WriteText(std::string& out) const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<LabelValues, double> series_;
};

class HistogramFamily final : public Family {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> label_names,
                  std::vector<double> upper_bounds)
      : Family(std::move(name), std::move(help), std::move(label_names)), bounds_(std::move(upper_bounds)) {}
  // Counts the value in the first bucket whose upper bound is at least the value (+Inf otherwise).
  void Observe(const LabelValues& values, double value);
  void WriteText(std::string& out) const override;

 private:
  struct Series {
    mutable std::mutex mu;
    std::vector<std::uint64_t> counts;  // one per bound, then the +Inf bucket; not cumulative
    double sum = 0;
    std::uint64_t count = 0;
  };
  std::vector<double> bounds_;  // finite, strictly increasing
  mutable std::shared_mutex mu_;
  std::map<LabelValues, std::unique_ptr<Series>> series_;
};

class Registry {
 public:
  // Each refuses an invalid metric or label name, a duplicate label name and a name already
  // registered; the histogram also the label name "le" and bounds that are not finite and strictly
  // increasing (a trailing +Inf is implied and may be left out).
  Result<CounterFamily*> NewCounter(std::string name, std::string help, std::vector<std::string> label_names = {});
  Result<GaugeFamily*> NewGauge(std::string name, std::string help, std::vector<std::string> label_names = {});
  Result<HistogramFamily*> NewHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                        std::vector<double> upper_bounds);

  // The exposition of every family that has a series, families sorted by name, series by their
  // label values, labels by name.
  std::string WriteText() const;

 private:
  Status CheckNew(const std::string& name, const std::vector<std::string>& label_names) const;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_;
};

// Sample value text: shortest round-trip decimal, "+Inf", "-Inf" or "NaN".
std::string FormatSampleValue(double value);
// Label value escaping of the text format: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);
// HELP text escaping: backslash and line feed.
std::string EscapeHelp(std::string_view help);

}  // namespace norva::telemetry
