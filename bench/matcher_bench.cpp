// The exact matchers side by side: ANN's kd-tree against nanoflann's, the
// moving points in file order or along their Morton curve, each search cold
// or bounded by the previous pass's match, on 1 or 2 threads.
//
// Two pairs of clouds, both misaligned by the bundled motion:
//   copy:      the 23k dragon and a displaced copy of it;
//   samplings: two disjoint random 23k samplings of the 100k dragon.
// An iteration matches the cloud at its first-pass pose and at the pose one
// p2 step later (so a warm pass starts from the other pose's matches).
// bench/matcher_ratios.py runs this and prints the times as ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "loop/flann_matcher.h"
#include "loop/matcher.h"
#include "program/driver.h"

namespace icp {
namespace {

struct Poses {
  std::vector<double> records;  // the model
  PointMatrix first, second;    // the moving cloud at two successive poses
};

std::vector<double> readRecords(const std::string& file) {
  std::ifstream in(file);
  return readPointRecords(in);
}

// The cloud moved by the bundled misalignment, and then by one p2 step on
// its exact pairs.
Poses posesOf(std::vector<double> records, const PointMatrix& moving) {
  std::ifstream tin(std::string(ICPBENCH_EXAMPLES) + "/dragon/data/transform.txt");
  const std::array<double, 6> a = readTransform(tin);
  Poses p;
  p.records = std::move(records);
  p.first = (misalignmentRotation(a[0], a[1], a[2]) * moving).colwise() + Vector3d(a[3], a[4], a[5]);
  Matcher matcher(p.records, static_cast<int>(p.records.size() / 6));
  std::vector<int> index;
  std::vector<double> d2;
  matcher.matchAll(p.first, index, d2);
  PointMatrix Q(3, p.first.cols());
  for (Eigen::Index j = 0; j < Q.cols(); ++j) Q.col(j) = Eigen::Map<const Vector3d>(matcher.point(index[j]));
  Matrix3d R;
  Vector3d t;
  PointL2(Q, p.first, R, t);
  p.second = (R * p.first).colwise() + t;
  return p;
}

const Poses& poses(int data) {
  static std::map<int, Poses> cache;
  auto found = cache.find(data);
  if (found != cache.end()) return found->second;
  if (data == 0) {
    std::vector<double> records = readRecords(std::string(ICPBENCH_BENCH_DATA) + "/dragon-23k/data/points.xyz");
    const PointMatrix model = modelPoints(records);
    return cache[data] = posesOf(std::move(records), model);
  }
  const std::vector<double> all = readRecords(std::string(ICPBENCH_BENCH_DATA) + "/dragon-100k/data/points.xyz");
  std::vector<int> order(all.size() / 6);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  const int n = 22915;
  std::vector<double> records;
  PointMatrix moving(3, n);
  for (int k = 0; k < n; ++k) {
    records.insert(records.end(), &all[6 * static_cast<std::size_t>(order[k])],
                   &all[6 * static_cast<std::size_t>(order[k]) + 6]);
    moving.col(k) = Eigen::Map<const Vector3d>(&all[6 * static_cast<std::size_t>(order[n + k])]);
  }
  return cache[data] = posesOf(std::move(records), moving);
}

// Arguments: data (0 copy, 1 samplings), nanoflann (0 ANN), morton, warm, threads.
void BM_Matcher(benchmark::State& state) {
  const Poses& p = poses(static_cast<int>(state.range(0)));
  const int n = static_cast<int>(p.records.size() / 6);
  const bool warm = state.range(3) != 0;
  std::unique_ptr<NearestMatcher> matcher;
  if (state.range(1) == 0) {
    matcher = std::make_unique<Matcher>(p.records, n);
  } else {
    FlannMatcher::Options options;
    options.spatialOrder = state.range(2) != 0;
    options.warmStart = warm;
    options.threads = static_cast<int>(state.range(4));
    matcher = std::make_unique<FlannMatcher>(p.records, n, options);
  }
  std::vector<int> index;
  std::vector<double> d2;
  matcher->matchAll(p.first, index, d2);  // ANN's per-point caches, the curve: made before timing
  for (auto _ : state) {
    for (const PointMatrix* W : {&p.second, &p.first}) {
      if (!warm) matcher->forgetMatches();
      matcher->matchAll(*W, index, d2);
    }
    benchmark::DoNotOptimize(d2.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * p.first.cols());
}

void registerAll() {
  const auto add = [](const char* name, std::vector<std::int64_t> args) {
    benchmark::RegisterBenchmark(name, BM_Matcher)
        ->Args(args)
        ->ArgNames({"data", "nanoflann", "morton", "warm", "threads"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  for (int data : {0, 1}) {
    // ANN visits the model's own Morton order when the clouds have one size.
    for (int warm : {0, 1}) add(data ? "Matcher/samplings/ann" : "Matcher/copy/ann", {data, 0, 1, warm, 1});
    for (int morton : {0, 1})
      for (int warm : {0, 1})
        for (int threads : {1, 2})
          add(data ? "Matcher/samplings/nanoflann" : "Matcher/copy/nanoflann", {data, 1, morton, warm, threads});
  }
}

}  // namespace
}  // namespace icp

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  icp::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
