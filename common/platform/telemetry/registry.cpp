/*
 * Keeps counter, gauge and histogram series in memory and renders them as Prometheus text. A
 * family is made through Registry, which checks its names, stores it and hands back a raw pointer
 * that stays valid as long as the registry lives. Callers pass label values in registration order;
 * SortedKey rearranges them on each update, so the maps, and with them the output, follow the
 * sorted label names. Locks nest in one direction, registry, then family, then histogram series,
 * and updates through a family pointer never touch the registry's lock.
 */
#include "common/platform/telemetry/registry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::telemetry {

namespace registry_internal {

bool IsMetricNameChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!IsMetricNameChar(name[i], i == 0)) return false;
  }
  return true;
}

// Label names: no colon, and names beginning "__" are reserved for the scraper.
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' || !IsMetricNameChar(name[i], i == 0)) return false;
  }
  return true;
}

}  // namespace registry_internal

// NaN and the infinities are handled first because fmt would write nan and inf, not the spellings
// the format expects.
std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

// Works in one pass over the input, so the backslashes it adds are not escaped again. A raw line
// feed would break the sample, which must fit on one line.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// The double quote stays as it is, because HELP text is not quoted.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- Family ----------------------------------------------------------------------------------------

Family::Family(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)) {
  // Sorts indices instead of names, so values can be put in the same order later. Names {zone,
  // alpha} give order_ {1, 0}, and SortedKey then turns the values {z, a} into {a, z}.
  order_.resize(label_names.size());
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return label_names[a] < label_names[b]; });
  for (std::size_t i : order_) sorted_names_.push_back(label_names[i]);
}

bool Family::SortedKey(const LabelValues& values, LabelValues& key) const {
  if (values.size() != order_.size()) return false;
  key.clear();
  key.reserve(order_.size());
  for (std::size_t i : order_) key.push_back(values[i]);
  return true;
}

// The extra label goes last, after the sorted ones, and its value is written unescaped; the only
// one passed is a bucket bound, whose text holds nothing to escape.
void Family::AppendLabels(std::string& out, const LabelValues& key, std::string_view extra_name,
                          std::string_view extra_value) const {
  if (key.empty() && extra_name.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ',';
    out += sorted_names_[i];
    out += "=\"";
    out += EscapeLabelValue(key[i]);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!key.empty()) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void Family::AppendHeader(std::string& out, std::string_view type) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  out += EscapeHelp(help_);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += type;
  out += '\n';
}

// ---- Counter and gauge -----------------------------------------------------------------------------

void CounterFamily::Add(const LabelValues& values, double delta) {
  if (!(delta >= 0)) return;  // counters only go up; NaN is refused too
  LabelValues key;
  if (!SortedKey(values, key)) return;
  std::unique_lock lock(mu_);
  // A missing series starts at 0, so a delta of 0 makes it appear in the output without counting
  // anything.
  series_[std::move(key)] += delta;
}

// The caller must hold the family's lock, since series is the live map, not a copy.
void Family::AppendScalarFamily(std::string& out, std::string_view type,
                                const std::map<LabelValues, double>& series) const {
  if (series.empty()) return;
  AppendHeader(out, type);
  for (const auto& [key, value] : series) {
    out += name_;
    AppendLabels(out, key, {}, {});
    out += ' ';
    out += FormatSampleValue(value);
    out += '\n';
  }
}

void CounterFamily::WriteText(std::string& out) const {
  std::shared_lock lock(mu_);
  AppendScalarFamily(out, "counter", series_);
}

void GaugeFamily::Set(const LabelValues& values, double value) {
  LabelValues key;
  if (!SortedKey(values, key)) return;
  std::unique_lock lock(mu_);
  series_.insert_or_assign(std::move(key), value);
}

void GaugeFamily::WriteText(std::string& out) const {
  std::shared_lock lock(mu_);
  AppendScalarFamily(out, "gauge", series_);
}

// ---- Histogram -------------------------------------------------------------------------------------

void HistogramFamily::Observe(const LabelValues& values, double value) {
  LabelValues key;
  if (!SortedKey(values, key)) return;
  // Buckets are inclusive upper bounds; a value above every bound (or NaN) lands in +Inf.
  const std::size_t bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // Called with mu_ held, shared or exclusive; the series' own lock then keeps bucket, sum and
  // count in step between observers that share mu_.
  auto record = [&](Series& s) {
    std::lock_guard series_lock(s.mu);
    ++s.counts[bucket];
    s.sum += value;
    ++s.count;
  };
  {
    // Common case: the series exists and the map is only read, so observers of different series do
    // not wait for each other.
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) {
      record(*it->second);
      return;
    }
  }
  std::unique_lock lock(mu_);
  // mu_ was free for a moment between the two locks, so another thread may have added the series;
  // try_emplace then finds it and inserted is false.
  auto [it, inserted] = series_.try_emplace(std::move(key));
  if (inserted) {
    it->second = std::make_unique<Series>();
    it->second->counts.assign(bounds_.size() + 1, 0);
  }
  record(*it->second);
}

void HistogramFamily::WriteText(std::string& out) const {
  std::shared_lock lock(mu_);
  if (series_.empty()) return;
  AppendHeader(out, "histogram");
  const std::string bucket_name = name_ + "_bucket";
  for (const auto& [key, series] : series_) {
    std::vector<std::uint64_t> counts;
    double sum = 0;
    std::uint64_t count = 0;
    {
      // Copies all three under the series' lock, so the buckets, sum and count written below agree
      // even while other threads observe.
      std::lock_guard series_lock(series->mu);
      counts = series->counts;
      sum = series->sum;
      count = series->count;
    }
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Stored counts are per bucket, but the format wants running totals: {2, 0, 1} is written as
      // 2, 2, 3, and the last equals the count.
      cumulative += counts[i];
      out += bucket_name;
      AppendLabels(out, key, "le", i < bounds_.size() ? FormatSampleValue(bounds_[i]) : "+Inf");
      out += ' ';
      out += fmt::format("{}", cumulative);
      out += '\n';
    }
    out += name_;
    out += "_sum";
    AppendLabels(out, key, {}, {});
    out += ' ';
    out += FormatSampleValue(sum);
    out += '\n';
    out += name_;
    out += "_count";
    AppendLabels(out, key, {}, {});
    out += ' ';
    out += fmt::format("{}", count);
    out += '\n';
  }
}

// ---- Registry --------------------------------------------------------------------------------------

Status Registry::CheckNew(const std::string& name, const std::vector<std::string>& label_names) const {
  if (!registry_internal::IsValidMetricName(name)) {
    return Fail(Error::New(fmt::format("metric name {} is invalid", Quote(name))));
  }
  for (std::size_t i = 0; i < label_names.size(); ++i) {
    if (!registry_internal::IsValidLabelName(label_names[i])) {
      return Fail(Error::New(fmt::format("label name {} of metric {} is invalid", Quote(label_names[i]), name)));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (label_names[j] == label_names[i]) {
        return Fail(Error::New(fmt::format("label name {} of metric {} is repeated", label_names[i], name)));
      }
    }
  }
  // The caller must hold mu_ from this test until the family is stored, or two threads could both
  // register the same name.
  if (families_.contains(name)) return Fail(Error::New(fmt::format("metric {} is already registered", name)));
  return Ok();
}

Result<CounterFamily*> Registry::NewCounter(std::string name, std::string help, std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  NORVA_TRY_VOID(CheckNew(name, label_names));
  auto family = std::make_unique<CounterFamily>(name, std::move(help), std::move(label_names));
  CounterFamily* ptr = family.get();
  families_.emplace(std::move(name), std::move(family));
  return ptr;
}

Result<GaugeFamily*> Registry::NewGauge(std::string name, std::string help, std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  NORVA_TRY_VOID(CheckNew(name, label_names));
  auto family = std::make_unique<GaugeFamily>(name, std::move(help), std::move(label_names));
  GaugeFamily* ptr = family.get();
  families_.emplace(std::move(name), std::move(family));
  return ptr;
}

Result<HistogramFamily*> Registry::NewHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                                std::vector<double> upper_bounds) {
  std::lock_guard lock(mu_);
  NORVA_TRY_VOID(CheckNew(name, label_names));
  // WriteText adds le to each bucket line itself, so a label of that name would appear twice.
  if (std::find(label_names.begin(), label_names.end(), "le") != label_names.end()) {
    return Fail(Error::New(fmt::format("histogram {} cannot have the label le", name)));
  }
  // WriteText adds the +Inf bucket by itself, so {1, +Inf} is stored as {1}; if kept, the bound
  // would give two +Inf lines.
  if (!upper_bounds.empty() && std::isinf(upper_bounds.back()) && upper_bounds.back() > 0) upper_bounds.pop_back();
  for (std::size_t i = 0; i < upper_bounds.size(); ++i) {
    // Observe finds the bucket by binary search, which needs sorted bounds.
    if (!std::isfinite(upper_bounds[i]) || (i > 0 && !(upper_bounds[i] > upper_bounds[i - 1]))) {
      return Fail(Error::New(fmt::format("bucket bounds of histogram {} must be finite and increasing", name)));
    }
  }
  auto family = std::make_unique<HistogramFamily>(name, std::move(help), std::move(label_names), std::move(upper_bounds));
  HistogramFamily* ptr = family.get();
  families_.emplace(std::move(name), std::move(family));
  return ptr;
}

// Holds mu_ for the whole page, so a new registration waits until the page is done.
std::string Registry::WriteText() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [name, family] : families_) family->WriteText(out);
  return out;
}

}  // namespace norva::telemetry
