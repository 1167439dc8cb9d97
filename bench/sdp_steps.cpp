// Where the time of one p1 / pi step goes: building the problem, writing
// "prob.dat-s" (against one fprintf per line), and the whole step with csdp.
//
//   sdp_steps [benchmark flags] [--points=FILE]
//
// Pairs: the first N points of the cloud (x y z nx ny nz per line; default
// the bundled dragon), repeated with small shifts when N exceeds it, each
// paired with itself moved by a small rotation and translation. Run it in a
// scratch directory: it writes "prob.dat-s" and "prob.res" there. Set
// OMP_NUM_THREADS=1 for csdp's BLAS on a small machine.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "methods.h"
#include "methods/sdp.h"

namespace {

std::vector<Eigen::Vector3d> gCloud;

void loadCloud(const std::string& path) {
  std::ifstream in(path);
  double v[6];
  while (in >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5]) gCloud.emplace_back(v[0], v[1], v[2]);
  if (gCloud.empty()) {
    std::cerr << "sdp_steps: no points in " << path << "\n";
    std::exit(1);
  }
}

void makePairs(int n, icp::PointMatrix& Q, icp::PointMatrix& P) {
  Q.resize(3, n);
  const double extent = 0.01;
  for (int j = 0; j < n; ++j) {
    const std::size_t i = static_cast<std::size_t>(j) % gCloud.size();
    const double copy = static_cast<double>(static_cast<std::size_t>(j) / gCloud.size());
    Q.col(j) = gCloud[i] + copy * extent * Eigen::Vector3d(1, 0.5, 0.25);
  }
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()).toRotationMatrix();
  P = (R * Q).colwise() + Eigen::Vector3d(0.004, -0.006, 0.002);
}

// The plain writer: one fprintf per entry line.
bool writeWithFprintf(const icp::SDPASparse& problem) {
  std::FILE* f = std::fopen("prob.dat-s", "w");
  if (!f) return false;
  std::fprintf(f, "%d\n%d\n", problem.mDim, problem.nBlock);
  for (int b : problem.blockStruct) std::fprintf(f, "%d ", b);
  std::fprintf(f, "\n");
  for (double c : problem.c) std::fprintf(f, "%g ", c);
  std::fprintf(f, "\n");
  for (std::size_t k = 0; k < problem.F.size(); ++k)
    for (const icp::SDPABlock& block : problem.F[k])
      for (int e = 0; e < block.second.nnz; ++e)
        std::fprintf(f, "%d %d %d %d %.18e\n", static_cast<int>(k), block.first, block.second.row[e],
                     block.second.col[e], block.second.value[e]);
  return std::fclose(f) == 0;
}

void BM_BuildProblem(benchmark::State& state) {
  icp::PointMatrix Q, P;
  makePairs(static_cast<int>(state.range(0)), Q, P);
  for (auto _ : state) benchmark::DoNotOptimize(icp::buildPointSDP(Q, P, state.range(1) != 0));
}

template <bool (*Write)(const icp::SDPASparse&)>
void BM_Write(benchmark::State& state) {
  icp::PointMatrix Q, P;
  makePairs(static_cast<int>(state.range(0)), Q, P);
  const icp::SDPASparse problem = icp::buildPointSDP(Q, P, state.range(1) != 0);
  for (auto _ : state)
    if (!Write(problem)) state.SkipWithError("cannot write prob.dat-s");
  state.SetItemsProcessed(state.iterations() * 25 * state.range(0));  // entry lines
}

template <void (*Method)(const icp::PointMatrix&, const icp::PointMatrix&, Eigen::Matrix3d&,
                         Eigen::Vector3d&)>
void BM_Step(benchmark::State& state) {
  icp::PointMatrix Q, P;
  makePairs(static_cast<int>(state.range(0)), Q, P);
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  for (auto _ : state) Method(Q, P, R, t);
}

// (pairs, one bound per pair?)
void writerArgs(benchmark::internal::Benchmark* b) {
  for (long n : {1000, 5000, 23000}) b->Args({n, 0});
  b->Args({3000, 1});
}

}  // namespace

BENCHMARK(BM_BuildProblem)->Apply(writerArgs)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Write, icp::writeSDPA)->Apply(writerArgs)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Write, writeWithFprintf)->Apply(writerArgs)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Step, icp::PointLi)
    ->Arg(1000)->Arg(5000)->Arg(23000)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Step, icp::PointL1)
    ->Arg(300)->Arg(1000)->Arg(3000)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string points = std::string(ICPBENCH_EXAMPLES) + "/dragon/data/points.xyz";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--points=", 9) == 0) {
      points = argv[i] + 9;
    } else {
      std::cerr << "sdp_steps: unknown argument " << argv[i] << "\n";
      return 2;
    }
  }
  loadCloud(points);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
