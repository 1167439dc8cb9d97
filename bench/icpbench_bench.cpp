// Benchmarks on the bundled dragon at 5k, 23k and 100k points, with the
// bundled misalignment: the matching pass, one step of every method on the
// pairs of the first pass, the corruptions and the trimming of pairs, the
// scratch-file writers and whole passes.
// Inputs are loaded and paired outside the timed loops. Run it from a scratch
// directory (pli, p1 and pi write their files there) with OMP_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "corruption.h"
#include "driver.h"
#include "first_pass.h"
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

// All four corruptions of the moving cloud, once per run: linear in N.
void BM_Corrupt(benchmark::State& state) {
  const Dataset& d = dataset(static_cast<int>(state.range(0)));
  const PointMatrix model = modelPoints(d.records);
  Corruptions c;
  c.subsample = model.cols() / 2;
  c.overlap = 0.7;
  c.outliers = 0.2;
  c.noise = 1e-4;
  for (auto _ : state) {
    state.PauseTiming();
    PointMatrix X = model;
    state.ResumeTiming();
    benchmark::DoNotOptimize(applyCorruptions(c, X));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The pairs of a pass that enter a trimmed step (the closest 80 %).
void BM_TrimPairs(benchmark::State& state) {
  const Dataset& d = dataset(static_cast<int>(state.range(0)));
  const PointMatrix& P = d.pairs.P;
  std::vector<double> d2(P.cols());
  for (Eigen::Index j = 0; j < P.cols(); ++j) d2[j] = (P.col(j) - d.pairs.Q.col(j)).squaredNorm();
  std::vector<int> selected;
  std::vector<double> scratch;
  for (auto _ : state) selectPairs({HUGE_VAL, 0.8}, d2, selected, scratch);
  state.SetItemsProcessed(state.iterations() * state.range(0));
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

// How one method's step is timed: at which pair counts, with which
// parameter, whether by the dual simplex, and whether a single run suffices.
struct StepPlan {
  std::vector<int> sizes;
  double param = 0;
  bool dual = false;
  bool once = false;
};

// The solver programs grow with the pairs, the sum-of-norms ones (pl1 by
// the primal simplex, p1) fastest: they are timed once, on fewer pairs.
std::vector<StepPlan> stepPlans(const MethodInfo& m) {
  const std::string family = m.family;
  if (family == "least-squares") return {{{k23, k100}}};
  if (family == "reweighted") return {{{k23, k100}, 1}};        // exponent p = 1
  if (family == "huber") return {{{k23}, 0.0027}};             // about 1 % of the diagonal
  if (family == "lp")
    return {{m.id == MethodId::PL1 ? std::vector<int>{1000, 5000} : std::vector<int>{1000, 5000, k23}, 0, false, true},
            {{1000, 5000, k23}, 0, true, true}};
  return {{m.id == MethodId::P1 ? std::vector<int>{300, 1000, 3000} : std::vector<int>{1000, 5000, k23}, 0, false, true}};
}

void registerAll() {
  for (int n : {k5, k23, k100}) {
    benchmark::RegisterBenchmark("MatchFirstPass", BM_MatchFirstPass)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MatchConverged", BM_MatchConverged)->Arg(n)->Unit(benchmark::kMillisecond);
  }
  for (const MethodInfo& m : methodTable())
    for (const StepPlan& plan : stepPlans(m))
      for (int n : plan.sizes) {
        auto* b = benchmark::RegisterBenchmark(
            (std::string("Step/") + m.code + (plan.dual ? "/dual" : "")).c_str(),
            [id = m.id, param = plan.param](benchmark::State& s) { BM_Step(s, id, param); });
        b->Args({n, plan.dual})->Unit(benchmark::kMillisecond)->UseRealTime();
        if (plan.once) b->Iterations(1);
      }
  for (int n : {k5, k23, k100}) {
    benchmark::RegisterBenchmark("Corrupt", BM_Corrupt)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TrimPairs", BM_TrimPairs)->Arg(n)->Unit(benchmark::kMillisecond);
  }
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
