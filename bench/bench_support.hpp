#pragma once
// The benchmarks' one convention. Every benchmark measures its work against
// a bare baseline (the least work any program must do for the same result)
// in the same process and run, in interleaved rounds, so that the load of
// the machine weighs on both sides alike:
//
//   int main(int argc, char** argv) {
//     quorlane::bench::Comparison scan;
//     scan.name = "local_scan_warm";      // the ratio's name
//     scan.target = 1.5;                  // the ratio it must stay within
//     scan.measured = [&] { ... };        // one round of the work
//     scan.baseline = [&] { ... };        // one round of the baseline
//     return quorlane::bench::run(argc, argv, {scan});
//   }
//
// A round runs each side once, the two in turn first. Each comparison prints
// the median and spread of both sides and the ratio (the median of the
// rounds' measured/baseline quotients); after all comparisons come the
// lines `ratio <name> <value>`, one per comparison, as the last lines of
// the output (scripts/bench.sh collects them, and the `target <name>
// <value>` line each comparison with a target prints after its summary). A
// comparison whose `prepare` answers a reason is skipped with that reason
// and prints no ratio.
//
// Where the bar is an absolute figure (a time in ms, a CPU share, a 99th
// percentile) rather than a ratio, a comparison's `limits` answers it from
// the rounds' outcome, and figures measured outside any comparison are
// handed to `run` as they are:
//
//     scan.limits = [](const quorlane::bench::Outcome& o) {
//       return std::vector<quorlane::bench::Limit>{{"local_scan_ms", o.measured.median, 50}};
//     };
//
// Each limit shows in its summary and as a line `limit <name> <value>
// <max>` before the ratio lines; scripts/bench.sh judges value <= max.
//
// Options: --rounds=N (every comparison), --only=<name>.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::bench {

// Keeps the compiler from dropping a value the work computed.
template <class T>
inline void keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// Median and spread (interquartile range over the median) of samples.
struct Stats {
  double median = 0;
  double spread = 0;
  double low = 0;
  double high = 0;
};

inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double fraction = at - static_cast<double>(below);
  return values[below] + (values[above] - values[below]) * fraction;
}

inline Stats stats_of(const std::vector<double>& values) {
  Stats s;
  s.median = quantile(values, 0.5);
  s.spread = s.median > 0 ? (quantile(values, 0.75) - quantile(values, 0.25)) / s.median : 0;
  s.low = values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  s.high = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  return s;
}

struct Outcome {
  std::string name;
  std::optional<std::string> skipped;
  Stats measured;  // milliseconds per round
  Stats baseline;
  Stats ratio;
  double target = 0;
  // Milliseconds of each timed round, in order.
  std::vector<double> measured_rounds;
  std::vector<double> baseline_rounds;
};

// An absolute bar: `value` must stay within `max`.
struct Limit {
  std::string name;
  double value = 0;
  double max = 0;
  std::string unit = "ms";
};

// The median over the rounds of measured minus baseline, in milliseconds
// per round: what the work adds on top of its baseline.
inline double median_difference(const Outcome& o) {
  std::vector<double> differences;
  for (std::size_t i = 0; i < o.measured_rounds.size() && i < o.baseline_rounds.size(); ++i) {
    differences.push_back(o.measured_rounds[i] - o.baseline_rounds[i]);
  }
  return quantile(std::move(differences), 0.5);
}

struct Comparison {
  std::string name;
  // The ratio the measured work must stay within; 0 for none.
  double target = 0;
  int rounds = 15;
  // Untimed rounds of both sides before the timed ones.
  int warmup = 1;
  // What one round does, to show per-item times ("calls", "parses"), and
  // how many items a round holds.
  std::string item = "round";
  double items_per_round = 1;
  std::function<void()> measured;
  std::function<void()> baseline;
  // In place of the time that one run of a side takes: the figure (in ms)
  // that one run of it answers, a percentile of the latencies its calls
  // had, say. Give both or neither.
  std::function<double()> measured_figure;
  std::function<double()> baseline_figure;
  // Untimed, before every timed run of either side (dropping the page
  // cache, say). A reason skips the comparison.
  std::function<std::optional<std::string>()> prepare;
  // Further lines of the comparison's summary (what the rounds measured
  // besides their time: latency percentiles, say), printed after it.
  std::function<void()> report;
  // Absolute bars judged from the outcome of the rounds (after `report`).
  std::function<std::vector<Limit>(const Outcome&)> limits;
};

// Milliseconds that one call of `work` takes.
inline double time_ms(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline Outcome compare(const Comparison& c, int rounds) {
  Outcome out;
  out.name = c.name;
  out.target = c.target;
  const auto timed = [&](const std::function<void()>& work,
                         const std::function<double()>& figure) -> std::optional<double> {
    if (c.prepare) {
      if (auto reason = c.prepare()) {
        out.skipped = std::move(*reason);
        return std::nullopt;
      }
    }
    return figure ? figure() : time_ms(work);
  };
  const auto timed_baseline = [&] { return timed(c.baseline, c.baseline_figure); };
  const auto timed_measured = [&] { return timed(c.measured, c.measured_figure); };
  for (int i = 0; i < c.warmup; ++i) {
    if (!timed_baseline() || !timed_measured()) return out;
  }
  std::vector<double> measured;
  std::vector<double> baseline;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    std::optional<double> m;
    std::optional<double> b;
    if (round % 2 == 0) {
      b = timed_baseline();
      if (b) m = timed_measured();
    } else {
      m = timed_measured();
      if (m) b = timed_baseline();
    }
    if (!m || !b) return out;
    measured.push_back(*m);
    baseline.push_back(*b);
    ratios.push_back(*b > 0 ? *m / *b : 0);
  }
  out.measured = stats_of(measured);
  out.baseline = stats_of(baseline);
  out.ratio = stats_of(ratios);
  out.measured_rounds = std::move(measured);
  out.baseline_rounds = std::move(baseline);
  return out;
}

inline std::string per_item(const Comparison& c, double ms) {
  if (c.items_per_round <= 1) return fmt::format("{:.3f} ms", ms);
  return fmt::format("{:.3f} ms ({:.4f} ms per {})", ms, ms / c.items_per_round, c.item);
}

inline bool within(const Limit& l) { return l.value <= l.max; }

inline void print(const Limit& l) {
  fmt::print("  limit     {} {:.6g} {}  max {:g} {}{}\n", l.name, l.value, l.unit, l.max, l.unit,
             within(l) ? "" : "  OVER LIMIT");
}

inline void print(const Comparison& c, const Outcome& o, int rounds) {
  if (o.skipped) {
    fmt::print("{}: skipped: {}\n", c.name, *o.skipped);
    return;
  }
  fmt::print("{}: {} rounds\n", c.name, rounds);
  fmt::print("  measured  median {}  spread {:.1f} %  [{:.3f} .. {:.3f}]\n", per_item(c, o.measured.median),
             100 * o.measured.spread, o.measured.low, o.measured.high);
  fmt::print("  baseline  median {}  spread {:.1f} %  [{:.3f} .. {:.3f}]\n", per_item(c, o.baseline.median),
             100 * o.baseline.spread, o.baseline.low, o.baseline.high);
  if (c.target > 0) {
    fmt::print("  ratio     {:.3f}  spread {:.1f} %  target <= {:.2f}{}\n", o.ratio.median,
               100 * o.ratio.spread, c.target, o.ratio.median <= c.target ? "" : "  OVER TARGET");
  } else {
    fmt::print("  ratio     {:.3f}  spread {:.1f} %\n", o.ratio.median, 100 * o.ratio.spread);
  }
  if (c.report) c.report();
  std::fflush(stdout);
}

// Runs the comparisons in order and prints their limit lines, then their
// ratio lines, last; `measured` are limits whose figures the benchmark took
// outside the comparisons. Answers 0, or 2 for an option it does not know.
inline int run(int argc, char** argv, const std::vector<Comparison>& comparisons,
               std::vector<Limit> measured = {}) {
  std::optional<int> rounds;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg.starts_with("--only=")) {
      only = std::string(arg.substr(7));
    } else {
      fmt::print(stderr, "usage: {} [--rounds=N] [--only=NAME]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Limit> limits;
  for (Limit& l : measured) {
    print(l);
    limits.push_back(std::move(l));
  }
  std::vector<Outcome> outcomes;
  for (const Comparison& c : comparisons) {
    if (!only.empty() && c.name != only) continue;
    const int n = rounds.value_or(c.rounds);
    outcomes.push_back(compare(c, n));
    print(c, outcomes.back(), n);
    if (c.limits && !outcomes.back().skipped) {
      for (Limit& l : c.limits(outcomes.back())) {
        print(l);
        limits.push_back(std::move(l));
      }
    }
    if (c.target > 0) fmt::print("target {} {:.2f}\n", c.name, c.target);
  }
  for (const Limit& l : limits) fmt::print("limit {} {:.6f} {:g}\n", l.name, l.value, l.max);
  for (const Outcome& o : outcomes) {
    if (!o.skipped) fmt::print("ratio {} {:.3f}\n", o.name, o.ratio.median);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace quorlane::bench
