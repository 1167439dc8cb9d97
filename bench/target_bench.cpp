// Many aligns against one model: a Target made once (its kd-tree, and for
// plgicp its covariances, built a single time) against the same aligns on
// the model's arrays (each builds them again). An iteration runs `starts`
// aligns of `passes` passes from starts a little apart, as many starts or
// odometry against one map would; the Target is made inside the iteration.
// The ratio of the two rows is the README's figure (medians of 5, CPU time):
//   OMP_NUM_THREADS=1 build/bench/target_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "icpbench/icpbench.h"
#include "loop/registration.h"
#include "program/io.h"

namespace {

struct Data {
  icpbench::Cloud model, moving;
  icpbench::Motion start;
};

// The 23k dragon as the model; every other point of it, misaligned by the
// bundled motion, as the moving cloud.
const Data& dragon() {
  static const Data d = [] {
    std::ifstream in(std::string(ICPBENCH_BENCH_DATA) + "/dragon-23k/data/points.xyz");
    std::ifstream tin(std::string(ICPBENCH_EXAMPLES) + "/dragon/data/transform.txt");
    const std::vector<double> records = icp::readPointRecords(in);
    const std::array<double, 6> a = icp::readTransform(tin);
    const auto n = static_cast<Eigen::Index>(records.size() / 6);
    Data d;
    d.model.points.resize(3, n);
    d.model.normals.resize(3, n);
    for (Eigen::Index i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) {
        d.model.points(k, i) = records[6 * i + k];
        d.model.normals(k, i) = records[6 * i + 3 + k];
      }
    d.moving.points = d.model.points(Eigen::all, Eigen::seq(0, n - 1, 2));
    d.start.R = icp::misalignmentRotation(a[0], a[1], a[2]);
    d.start.t = Eigen::Vector3d(a[3], a[4], a[5]);
    return d;
  }();
  return d;
}

icpbench::Motion startOf(const Data& d, int k) {
  icpbench::Motion s = d.start;
  s.t += Eigen::Vector3d(1e-4 * k, 0, 0);
  return s;
}

// Arguments: the number of aligns, their passes.
void BM_AlignsOnArrays(benchmark::State& state, const char* method) {
  const Data& d = dragon();
  icpbench::AlignOptions options;
  options.passes = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state)
    for (int k = 0; k < state.range(0); ++k)
      benchmark::DoNotOptimize(
          icpbench::align(d.model, d.moving, startOf(d, k), method, 0, options));
}

void BM_AlignsOnTarget(benchmark::State& state, const char* method) {
  const Data& d = dragon();
  icpbench::AlignOptions options;
  options.passes = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    const icpbench::Target target(d.model);
    for (int k = 0; k < state.range(0); ++k)
      benchmark::DoNotOptimize(
          icpbench::align(target, d.moving, startOf(d, k), method, 0, options));
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_AlignsOnArrays, pl2, "pl2")
    ->Args({10, 1})
    ->Args({10, 5})
    ->Args({10, 30})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AlignsOnTarget, pl2, "pl2")
    ->Args({10, 1})
    ->Args({10, 5})
    ->Args({10, 30})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AlignsOnArrays, plgicp, "plgicp")
    ->Args({10, 5})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AlignsOnTarget, plgicp, "plgicp")
    ->Args({10, 5})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
