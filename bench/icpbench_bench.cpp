// Benchmarks on the bundled dragon at 5k, 23k and 100k points, with the
// bundled misalignment: the matching pass, one step of every method on the
// pairs of the first pass, the corruptions and the trimming of pairs, the
// scratch-file writers and whole passes. Also the second matching pass on a
// 60k sphere with and without 40k copies of a placeholder point, and the
// first pass of a crowd of queries at the centre of a 100k sphere beside a
// plain scan of the same queries.
// Inputs are loaded and paired outside the timed loops. Run it from a scratch
// directory (pli, p1 and pi write their files there) with OMP_NUM_THREADS=1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "program/corruption.h"
#include "program/driver.h"
#include "first_pass.h"
#include "loop/matcher.h"
#include "loop/covariances.h"
#include "solvers/lp.h"
#include "solvers/mps_writer.h"
#include "solvers/sdp.h"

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

// A unit sphere of `points` points drawn like scripts/bigcloud.sh draws it,
// followed by `placeholders` records "0 0 0 0 0 0" (what scanners write for
// no return).
std::vector<double> sphereRecords(int placeholders, int points = 60000) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> records;
  for (int i = 0; i < points; ++i) {
    const double z = 2 * u(gen) - 1, a = 6.283185307179586 * u(gen), r = std::sqrt(1 - z * z);
    records.insert(records.end(),
                   {r * std::cos(a), r * std::sin(a), z, r * std::cos(a), r * std::sin(a), z});
  }
  records.resize(records.size() + 6 * static_cast<std::size_t>(placeholders), 0.0);
  return records;
}

struct SecondPass {
  std::vector<double> records;
  std::unique_ptr<Registration> registration;  // after one pl2 pass
  std::unique_ptr<Matcher> matcher;
  std::vector<int> firstIndex;  // the matches of the first pass
};

// The sphere with `placeholders`, moved by no misalignment or by
// scripts/bigcloud.sh's "0.1 0.05 -0.1 0.02 -0.01 0.03", after one pass.
SecondPass& secondPass(int placeholders, bool misaligned) {
  static std::map<std::pair<int, bool>, SecondPass> cache;
  SecondPass& s = cache[{placeholders, misaligned}];
  if (s.registration) return s;
  s.records = sphereRecords(placeholders);
  const Matrix3d R0 = misaligned ? misalignmentRotation(0.1, 0.05, -0.1) : Matrix3d::Identity();
  const Vector3d t0 = misaligned ? Vector3d(0.02, -0.01, 0.03) : Vector3d::Zero();
  s.registration = std::make_unique<Registration>(s.records, R0, t0);
  s.matcher = std::make_unique<Matcher>(s.records, s.registration->size());
  std::vector<double> squaredDistance;
  s.matcher->matchAll(s.registration->moving(), s.firstIndex, squaredDistance);
  Evaluation e;
  double seconds;
  s.registration->evaluate(e);
  s.registration->step(MethodId::PL2, 0, MethodSettings(), seconds);
  return s;
}

// A crowd of queries: 2000 moving points in a 1e-3 cube at the centre of a
// 100k-point unit sphere, each about equally far from every model point.
struct Crowd {
  std::vector<double> records;
  PointMatrix queries;
  std::unique_ptr<Registration> registration;
};

Crowd& crowd() {
  static Crowd c;
  if (c.registration) return c;
  c.records = sphereRecords(0, 100000);
  std::mt19937 gen(2);
  std::uniform_real_distribution<double> u(-5e-4, 5e-4);
  c.queries.resize(3, 2000);
  for (Eigen::Index j = 0; j < c.queries.cols(); ++j)
    c.queries.col(j) = Vector3d(u(gen), u(gen), u(gen));
  c.registration = std::make_unique<Registration>(c.records, c.queries, Matrix3d::Identity(),
                                                  Vector3d::Zero());
  return c;
}

// The first pass of the crowd, as `icpbench --moving` runs it.
void BM_MatchCrowd(benchmark::State& state) {
  Crowd& c = crowd();
  Evaluation e;
  for (auto _ : state) {
    c.registration->forgetMatches();
    c.registration->evaluate(e);
  }
  state.SetItemsProcessed(state.iterations() * c.queries.cols());
}

// What the crowd's pass costs at least: each query scanning every model point.
void BM_ScanCrowd(benchmark::State& state) {
  const Crowd& c = crowd();
  const std::size_t n = c.records.size() / 6;
  for (auto _ : state)
    for (Eigen::Index j = 0; j < c.queries.cols(); ++j) {
      const double x = c.queries(0, j), y = c.queries(1, j), z = c.queries(2, j);
      double best = HUGE_VAL;
      for (std::size_t i = 0; i < n; ++i) {
        const double* p = &c.records[6 * i];
        const double d2 = (x - p[0]) * (x - p[0]) + (y - p[1]) * (y - p[1]) + (z - p[2]) * (z - p[2]);
        if (d2 < best) best = d2;
      }
      benchmark::DoNotOptimize(best);
    }
  state.SetItemsProcessed(state.iterations() * c.queries.cols());
}

// The matching of the second pass, which the first pass's matches bound.
// Argument 0: placeholders; argument 1: misaligned.
void BM_MatchSecondPass(benchmark::State& state) {
  SecondPass& s = secondPass(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::vector<int> index;
  std::vector<double> squaredDistance;
  for (auto _ : state) {
    state.PauseTiming();
    index = s.firstIndex;
    state.ResumeTiming();
    s.matcher->matchAll(s.registration->moving(), index, squaredDistance);
  }
  state.SetItemsProcessed(state.iterations() * s.registration->size());
}

// One method step on first-pass pairs with the given settings. Argument 0:
// pairs; argument 1: the dual simplex for pl1 / pli (as in the name).
void BM_Step(benchmark::State& state, MethodId id, double param, const MethodSettings& settings) {
  const FirstPassPairs p = pairsOf(static_cast<int>(state.range(0)));
  // Scratch files in the benchmark's working directory, as the program has them.
  MethodSettings here = settings;
  here.scratchDirectory = ".";
  const icpbench::StepFunction step = icpbench::method(id).step;
  for (auto _ : state) benchmark::DoNotOptimize(step(param, {p.Q, p.M, p.P}, here));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One plgicp or plsym step on first-pass pairs with what the loop passes
// them: covariances of the pairs' own points (set up outside the timing),
// or the model normals as the moving ones.
void BM_StepWithExtras(benchmark::State& state, MethodId id) {
  const FirstPassPairs p = pairsOf(static_cast<int>(state.range(0)));
  std::vector<Matrix3d> Cq, Cp;
  icpbench::Pairs pairs{p.Q, p.M, p.P};
  if (id == MethodId::PLGICP) {
    Cq = neighbourhoodCovariances(p.Q, icpbench::kGicpNeighbours);
    Cp = neighbourhoodCovariances(p.P, icpbench::kGicpNeighbours);
    pairs.modelCovariances = &Cq;
    pairs.movingCovariances = &Cp;
  } else {
    pairs.movingNormals = &p.M;
  }
  const icpbench::StepFunction step = icpbench::method(id).step;
  for (auto _ : state) benchmark::DoNotOptimize(step(0, pairs, MethodSettings()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// plgicp's set-up: the covariances of the model and of the moving cloud.
void BM_GicpSetup(benchmark::State& state) {
  const Dataset& d = dataset(static_cast<int>(state.range(0)));
  const PointMatrix model = modelPoints(d.records);
  for (auto _ : state) {
    benchmark::DoNotOptimize(neighbourhoodCovariances(model, icpbench::kGicpNeighbours));
    benchmark::DoNotOptimize(neighbourhoodCovariances(d.registration->moving(), icpbench::kGicpNeighbours));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Whole passes from the misaligned start: matching, statistics, step and
// move; the time is per pass. plgicp's covariances are set up untimed.
void BM_Pass(benchmark::State& state, MethodId id) {
  const Dataset& d = dataset(static_cast<int>(state.range(0)));
  const int passes = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    Registration r(d.records, d.R0, d.t0);
    if (id == MethodId::PLGICP) r.prepareCovariances(icpbench::kGicpNeighbours);
    state.ResumeTiming();
    Evaluation e;
    double seconds;
    for (int k = 0; k < passes; ++k) {
      r.evaluate(e);
      r.step(id, 0, MethodSettings(), seconds);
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

bool writeSDPAHere(const SDPASparse& problem) { return writeSDPA(problem); }

template <bool (*Write)(const SDPASparse&)>
void BM_WriteSDPA(benchmark::State& state) {
  const FirstPassPairs p = pairsOf(static_cast<int>(state.range(0)));
  const SDPASparse problem = buildPointSDP(p.Q, p.P, false);
  for (auto _ : state)
    if (!Write(problem)) state.SkipWithError("cannot write prob.dat-s");
}

// pli's scratch file as our writer writes it (what pli does), and as GLPK's.
bool writeMpsOurs(glp_prob* lp) {
  const int fd = ::open("glpk.mps.gz", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = writeFixedMpsGz(lp, fd).status == MpsWriteStatus::Written;
  return ::close(fd) == 0 && written;
}

bool writeMpsGlpk(glp_prob* lp) {
  return glp_write_mps(lp, GLP_MPS_DECK, nullptr, "glpk.mps.gz") == 0;
}

template <bool (*Write)(glp_prob*)>
void BM_WriteMPS(benchmark::State& state) {
  const FirstPassPairs p = pairsOf(static_cast<int>(state.range(0)));
  const GlpProblem lp = buildPlaneLp(PlaneNorm::Linf, p.Q, p.M, p.P);
  glp_term_out(GLP_OFF);
  for (auto _ : state)
    if (!Write(lp.get())) state.SkipWithError("cannot write glpk.mps.gz");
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
  if (family == "kernel") return {{{k23, k100}, 0.013}};       // about 5 % of the diagonal
  if (family == "gicp" || family == "symmetric") return {};     // BM_StepWithExtras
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
  benchmark::RegisterBenchmark("MatchFirstPass/crowd2000/sphere100k", BM_MatchCrowd)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ScanCrowd/crowd2000/sphere100k", BM_ScanCrowd)->Unit(benchmark::kMillisecond);
  for (int placeholders : {0, 40000})
    for (int moved : {0, 1})
      benchmark::RegisterBenchmark("MatchSecondPass/sphere60k", BM_MatchSecondPass)
          ->Args({placeholders, moved})
          ->ArgNames({"placeholders", "misaligned"})
          ->Unit(benchmark::kMillisecond);
  for (const MethodInfo& m : methodTable())
    for (const StepPlan& plan : stepPlans(m))
      for (int n : plan.sizes) {
        auto* b = benchmark::RegisterBenchmark(
            (std::string("Step/") + m.code + (plan.dual ? "/dual" : "")).c_str(),
            [id = m.id, param = plan.param, dual = plan.dual](benchmark::State& s) {
              MethodSettings settings;
              settings.simplex.dual = dual;
              BM_Step(s, id, param, settings);
            });
        b->Args({n, plan.dual})->Unit(benchmark::kMillisecond)->UseRealTime();
        if (plan.once) b->Iterations(1);
      }
  for (MethodId id : {MethodId::PLGICP, MethodId::PLSYM})
    for (int n : {k23, k100})
      benchmark::RegisterBenchmark(id == MethodId::PLGICP ? "Step/plgicp" : "Step/plsym",
                                   [id](benchmark::State& s) { BM_StepWithExtras(s, id); })
          ->Args({n, 0})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  for (int n : {k5, k23, k100})
    benchmark::RegisterBenchmark("GicpSetup", BM_GicpSetup)->Arg(n)->Unit(benchmark::kMillisecond);
  // The built-in solver for pl1, pli, p1 and pi.
  MethodSettings ipm;
  ipm.solver = Solver::Ipm;
  for (const MethodInfo& m : methodTable())
    if (std::string(m.family) == "lp" || std::string(m.family) == "sdp")
      for (int n : {1000, 3000, 5000, k23, k100})
        benchmark::RegisterBenchmark((std::string("Step/") + m.code + "/ipm").c_str(),
                                     [id = m.id, ipm](benchmark::State& s) { BM_Step(s, id, 0, ipm); })
            ->Args({n, 0})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
  for (int n : {k5, k23, k100}) {
    benchmark::RegisterBenchmark("Corrupt", BM_Corrupt)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TrimPairs", BM_TrimPairs)->Arg(n)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("WriteSDPA", BM_WriteSDPA<writeSDPAHere>)->Arg(k23)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WriteSDPA/fprintf", BM_WriteSDPA<writeSDPAWithFprintf>)->Arg(k23)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WriteMPS", BM_WriteMPS<writeMpsOurs>)->Arg(k23)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WriteMPS/glpk", BM_WriteMPS<writeMpsGlpk>)->Arg(k23)->Unit(benchmark::kMillisecond);
  for (const auto& [name, id] : {std::pair{"Pass/p2", MethodId::P2}, std::pair{"Pass/pl2", MethodId::PL2},
                                 std::pair{"Pass/plgicp", MethodId::PLGICP}})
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
