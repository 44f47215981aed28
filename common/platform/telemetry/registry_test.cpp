/*
 * Checks the registry through its public calls: one test compares a whole page with a fixed text,
 * one feeds registrations that must fail, and one checks the text of single numbers. The tests
 * share no state; each that needs a registry makes its own.
 */
#include "common/platform/telemetry/registry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace norva::telemetry::registry_test {

TEST(TelemetryRegistry, WritesGoldenExposition) {
  Registry r;
  auto* requests = r.NewCounter("app_requests_total", "Requests\\answered\nso far.", {"path", "code"}).value();
  auto* temperature = r.NewGauge("app_temperature_celsius", "Temperature.").value();
  // The names are registered out of order, so the page must show alpha before zone, with each
  // value moved along with its name.
  auto* latency = r.NewHistogram("app_latency_seconds", "Latency.", {"zone", "alpha"}, {0.1, 1}).value();
  r.NewGauge("app_unused", "Never set, so never written.").value();

  requests->Add({"/b", "200"}, 1);
  // The path value holds all three characters that need escaping: a double quote, a backslash and
  // a line feed.
  requests->Add({"/a\"q\\\n", "500"}, 2);
  // Same values as the first Add, so the same series: 1 + 0.5 gives the 1.5 expected below.
  requests->Add({"/b", "200"}, 0.5);
  requests->Add({"/b", "200"}, -4);                // counters never go down
  requests->Add({"/b"}, 7);                        // wrong number of values: dropped
  temperature->Set({}, 21.5);
  temperature->Set({}, -3);                        // the last value set is reported
  latency->Observe({"z", "a"}, 0.1);               // a bound is inclusive
  latency->Observe({"z", "a"}, 0.05);
  // Above both bounds, so it counts only in +Inf; the stored counts {2, 0, 1} come out as 2, 2, 3
  // and the sum as 30.15.
  latency->Observe({"z", "a"}, 30);
  // Series are ordered by the rearranged values, so {c, b} comes after {a, z} although its zone b
  // sorts before z.
  latency->Observe({"b", "c"}, 1);

  EXPECT_EQ(r.WriteText(),
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{alpha=\"a\",zone=\"z\",le=\"0.1\"} 2\n"
            "app_latency_seconds_bucket{alpha=\"a\",zone=\"z\",le=\"1\"} 2\n"
            "app_latency_seconds_bucket{alpha=\"a\",zone=\"z\",le=\"+Inf\"} 3\n"
            "app_latency_seconds_sum{alpha=\"a\",zone=\"z\"} 30.15\n"
            "app_latency_seconds_count{alpha=\"a\",zone=\"z\"} 3\n"
            "app_latency_seconds_bucket{alpha=\"c\",zone=\"b\",le=\"0.1\"} 0\n"
            "app_latency_seconds_bucket{alpha=\"c\",zone=\"b\",le=\"1\"} 1\n"
            "app_latency_seconds_bucket{alpha=\"c\",zone=\"b\",le=\"+Inf\"} 1\n"
            "app_latency_seconds_sum{alpha=\"c\",zone=\"b\"} 1\n"
            "app_latency_seconds_count{alpha=\"c\",zone=\"b\"} 1\n"
            "# HELP app_requests_total Requests\\\\answered\\nso far.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{code=\"200\",path=\"/b\"} 1.5\n"
            "app_requests_total{code=\"500\",path=\"/a\\\"q\\\\\\n\"} 2\n"
            "# HELP app_temperature_celsius Temperature.\n"
            "# TYPE app_temperature_celsius gauge\n"
            "app_temperature_celsius -3\n");
}

TEST(TelemetryRegistry, RefusesInvalidRegistrations) {
  Registry r;
  // Registered first so that the "name taken" case below meets a real duplicate; the ASSERT stops
  // the test if that fails.
  ASSERT_TRUE(r.NewGauge("taken", "x").has_value());
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> labels;
    std::vector<double> bounds;
    bool histogram;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"empty name", "", {}, {}, false},
      {"name starting with a digit", "1abc", {}, {}, false},
      {"name with a dash", "a-b", {}, {}, false},
      {"name taken", "taken", {}, {}, false},
      {"label with a colon", "g1", {"a:b"}, {}, false},
      {"reserved label", "g2", {"__name"}, {}, false},
      {"repeated label", "g3", {"a", "a"}, {}, false},
      {"le on a histogram", "h1", {"le"}, {1}, true},
      {"decreasing bounds", "h2", {}, {1, 0.5}, true},
      {"repeated bound", "h3", {}, {1, 1}, true},
      {"NaN bound", "h4", {}, {std::nan("")}, true},
      {"-Inf bound", "h5", {}, {-inf, 1}, true},
  };
  for (const auto& c : cases) {
    // Bounds matter only for histograms; the other cases go through NewGauge, as the name and
    // label checks are the same for each kind.
    const bool ok = c.histogram ? r.NewHistogram(c.name, "x", c.labels, c.bounds).has_value()
                                : r.NewGauge(c.name, "x", c.labels).has_value();
    EXPECT_FALSE(ok) << c.what;
  }
  // A trailing +Inf bound is implied and accepted; "le" is an ordinary label outside histograms.
  EXPECT_TRUE(r.NewHistogram("h_ok", "x", {}, {1, inf}).has_value());
  EXPECT_TRUE(r.NewGauge("g_le", "x", {"le"}).has_value());
}

TEST(TelemetryRegistry, FormatsSampleValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e21 covers the exponent form, and the infinities and NaN the spellings that fmt alone would
  // not give.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},     {1, "1"},        {2.5, "2.5"},   {0.005, "0.005"}, {-3, "-3"},
      {inf, "+Inf"}, {-inf, "-Inf"}, {std::nan(""), "NaN"}, {1e21, "1e+21"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatSampleValue(value), text) << text;
}

}  // namespace norva::telemetry::registry_test
