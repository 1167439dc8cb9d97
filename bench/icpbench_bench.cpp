// Benchmarks on the bundled dragon at 5k, 23k and 100k points, with the
// bundled misalignment: the matching pass, one step of every method on the
// pairs of the first pass, the scratch-file writers and whole passes.
// Inputs are loaded and paired outside the timed loops. Run it from a scratch
// directory (pli, p1 and pi write their files there) with OMP_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "driver.h"
#include "first_pass.h"
#include "methods/ipm.h"
#include "methods/lp.h"
#include "methods/sdp.h"

namespace icp {
namespace {

struct Dataset {
  std::unique_ptr<Registration> registration;  // state after the first evaluation
  FirstPassPairs pairs;
  std::vector<double> records;
  Matrix3d R0;
  Vector3d t0;
};

std::string pointsFile(int size) {
  if (size == 5177) return std::string(ICPBENCH_EXAMPLES) + "/dragon/data/points.xyz";
  return std::string(ICPBENCH_BENCH_DATA) + "/dragon-" + (size == 22915 ? "23k" : "100k") +
         "/data/points.xyz";
}

// The dragon at 5177, 22915 or 100043 points, misaligned and evaluated once.
Dataset& dataset(int size) {
  static std::map<int, Dataset> cache;
  Dataset& d = cache[size];
  if (d.registration) return d;
  std::ifstream in(pointsFile(size));
  std::ifstream tin(std::string(ICPBENCH_EXAMPLES) + "/dragon/data/transform.txt");
  d.records = readPointRecords(in);
  const std::array<double, 6> a = readTransform(tin);
  d.R0 = misalignmentRotation(a[0], a[1], a[2]);
  d.t0 = Vector3d(a[3], a[4], a[5]);
  d.registration = std::make_unique<Registration>(d.records, d.R0, d.t0);
  firstPassPairs(*d.registration, d.pairs);
  return d;
}

// n first-pass pairs of the 23k (or 100k) dragon, spread evenly over the cloud.
FirstPassPairs pairsOf(int n) {
  return evenSubset(dataset(n <= 22915 ? 22915 : 100043).pairs, n);
}

void BM_MatchFirstPass(benchmark::State& state) {
  Dataset& d = dataset(static_cast<int>(state.range(0)));
  Evaluation e;
  for (auto _ : state) {
    d.registration->forgetMatches();
    d.registration->evaluate(e);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Near convergence: the moving cloud on the model, matches from the pass before.
void BM_MatchConverged(benchmark::State& state) {
  const Dataset& d = dataset(static_cast<int>(state.range(0)));
  Registration aligned(d.records, Matrix3d::Identity(), Vector3d::Zero());
  Evaluation e;
  aligned.evaluate(e);
  aligned.evaluate(e);  // settles what the matcher caches on first use
  for (auto _ : state) aligned.evaluate(e);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One method step on first-pass pairs. Argument 0: pairs; argument 1: the
// dual simplex for pl1 / pli.
void BM_Step(benchmark::State& state, MethodId id, double param) {
  const FirstPassPairs p = pairsOf(static_cast<int>(state.range(0)));
  SimplexSettings simplex;
  simplex.dual = state.range(1) != 0;
  setMethodSimplexSettings(simplex);
  Matrix3d R;
  Vector3d t;
  for (auto _ : state) runMethod(id, param, p.Q, p.M, p.P, R, t);
  setMethodSimplexSettings(SimplexSettings());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One step of pl1, pli, p1 or pi by the built-in interior-point solver.
void BM_IpmStep(benchmark::State& state, bool plane, ConeObjective objective) {
  const FirstPassPairs p = pairsOf(static_cast<int>(state.range(0)));
  Matrix3d R;
  Vector3d t;
  for (auto _ : state) {
    const IpmOutcome out = plane ? planeNormsStep(objective, p.Q, p.M, p.P, R, t)
                                 : pointNormsStep(objective, p.Q, p.P, R, t);
    state.counters["iterations"] = out.iterations;
    if (!out.converged) state.SkipWithError("no convergence");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Whole passes from the misaligned start: matching, statistics, step and
// move; the time is per pass.
void BM_Pass(benchmark::State& state, MethodId id) {
  const Dataset& d = dataset(static_cast<int>(state.range(0)));
  const int passes = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    Registration r(d.records, d.R0, d.t0);
    state.ResumeTiming();
    Evaluation e;
    double seconds;
    for (int k = 0; k < passes; ++k) {
      r.evaluate(e);
      r.step(id, 0, seconds);
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * passes);
  state.counters["per_pass"] = benchmark::Counter(
      passes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The one-fprintf-per-line writer that writeSDPA replaces, for comparison.
bool writeSDPAWithFprintf(const SDPASparse& problem) {
  std::FILE* f = std::fopen("prob.dat-s", "w");
  if (!f) return false;
  std::fprintf(f, "%d\n%d\n", problem.mDim, problem.nBlock);
  for (int b : problem.blockStruct) std::fprintf(f, "%d ", b);
  std::fprintf(f, "\n");
  for (double c : problem.c) std::fprintf(f, "%g ", c);
  std::fprintf(f, "\n");
  for (std::size_t k = 0; k < problem.F.size(); ++k)
    for (const SDPABlock& block : problem.F[k])
      for (int e = 0; e < block.second.nnz; ++e)
        std::fprintf(f, "%d %d %d %d %.18e\n", static_cast<int>(k), block.first,
                     block.second.row[e], block.second.col[e], block.second.value[e]);
  return std::fclose(f) == 0;
}

template <bool (*Write)(const SDPASparse&)>
void BM_WriteSDPA(benchmark::State& state) {
  const FirstPassPairs p = pairsOf(static_cast<int>(state.range(0)));
  const SDPASparse problem = buildPointSDP(p.Q, p.P, false);
  for (auto _ : state)
    if (!Write(problem)) state.SkipWithError("cannot write prob.dat-s");
}

void BM_WriteMPS(benchmark::State& state) {
  const FirstPassPairs p = pairsOf(static_cast<int>(state.range(0)));
  const GlpProblem lp = buildPlaneLp(PlaneNorm::Linf, p.Q, p.M, p.P);
  glp_term_out(GLP_OFF);
  for (auto _ : state) glp_write_mps(lp.get(), GLP_MPS_DECK, nullptr, "glpk.mps.gz");
}

constexpr int k5 = 5177, k23 = 22915, k100 = 100043;

void registerAll() {
  for (int n : {k5, k23, k100}) {
    benchmark::RegisterBenchmark("MatchFirstPass", BM_MatchFirstPass)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MatchConverged", BM_MatchConverged)->Arg(n)->Unit(benchmark::kMillisecond);
  }
  struct StepCase { const char* name; MethodId id; double param; std::vector<int> sizes; bool dual; int iterations; };
  const StepCase steps[] = {
      {"p2", MethodId::P2, 0, {k23, k100}, false, 0},
      {"p2t", MethodId::P2T, 0, {k23, k100}, false, 0},
      {"prw", MethodId::PRW, 1, {k23, k100}, false, 0},
      {"prwt", MethodId::PRWT, 1, {k23, k100}, false, 0},
      {"pl2", MethodId::PL2, 0, {k23, k100}, false, 0},
      {"plrw", MethodId::PLRW, 1, {k23, k100}, false, 0},
      {"p1h", MethodId::P1H, 0.0027, {k23}, false, 0},
      {"pl1h", MethodId::PL1H, 0.0027, {k23}, false, 0},
      {"pli", MethodId::PLI, 0, {1000, 5000, k23}, false, 1},
      {"pli", MethodId::PLI, 0, {1000, 5000, k23}, true, 1},
      {"pl1", MethodId::PL1, 0, {1000, 5000}, false, 1},
      {"pl1", MethodId::PL1, 0, {1000, 5000, k23}, true, 1},
      {"p1", MethodId::P1, 0, {300, 1000, 3000}, false, 1},
      {"pi", MethodId::PI, 0, {1000, 5000, k23}, false, 1},
  };
  for (const StepCase& c : steps)
    for (int n : c.sizes) {
      auto* b = benchmark::RegisterBenchmark(
          (std::string("Step/") + c.name + (c.dual ? "/dual" : "")).c_str(),
          [c](benchmark::State& s) { BM_Step(s, c.id, c.param); });
      b->Args({n, c.dual})->Unit(benchmark::kMillisecond)->UseRealTime();
      if (c.iterations) b->Iterations(c.iterations);
    }
  struct IpmCase { const char* name; bool plane; ConeObjective objective; };
  const IpmCase ipmSteps[] = {{"pl1", true, ConeObjective::Sum}, {"pli", true, ConeObjective::Max},
                              {"p1", false, ConeObjective::Sum}, {"pi", false, ConeObjective::Max}};
  for (const IpmCase& c : ipmSteps)
    for (int n : {1000, 5000, k23, k100})
      benchmark::RegisterBenchmark((std::string("Step/") + c.name + "/ipm").c_str(),
                                   [c](benchmark::State& s) { BM_IpmStep(s, c.plane, c.objective); })
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("WriteSDPA", BM_WriteSDPA<writeSDPA>)->Arg(k23)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WriteSDPA/fprintf", BM_WriteSDPA<writeSDPAWithFprintf>)->Arg(k23)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WriteMPS", BM_WriteMPS)->Arg(k23)->Unit(benchmark::kMillisecond);
  for (const auto& [name, id] : {std::pair{"Pass/p2", MethodId::P2}, std::pair{"Pass/pl2", MethodId::PL2}})
    for (int n : {k5, k23, k100})
      benchmark::RegisterBenchmark(name, [id = id](benchmark::State& s) { BM_Pass(s, id); })
          ->Args({n, 30})->Unit(benchmark::kMillisecond);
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
