// Tests of the linear-programming methods pl1 and pli.
#include <gtest/gtest.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "solvers/lp.h"
#include "test_support.h"

namespace {

using icp::Matrix3d;
using icp::PlaneNorm;
using icp::PointMatrix;
using icp::Vector3d;
using icp::Vector6d;
namespace fs = std::filesystem;
using icp::test::motionVector;

using Method = void (*)(const PointMatrix&, Eigen::MatrixXd, const PointMatrix&, Matrix3d&,
                        Vector3d&);

using ScratchDir = icp::test::ScopedWorkDir;

struct Pairs {
  PointMatrix Q;
  Eigen::MatrixXd M;
  PointMatrix P;
};

// Model points in a box away from the origin, unit normals in general
// position, moving points displaced from their matches by up to `noise`.
Pairs randomPairs(int n, double noise, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Pairs pr{PointMatrix(3, n), Eigen::MatrixXd(3, n), PointMatrix(3, n)};
  const Vector3d centre(2, -1, 3);
  for (int i = 0; i < n; ++i) {
    pr.Q.col(i) = centre + Vector3d(u(rng), u(rng), u(rng));
    pr.M.col(i) = Vector3d(u(rng), u(rng), u(rng)).normalized();
    pr.P.col(i) = pr.Q.col(i) + noise * Vector3d(u(rng), u(rng), u(rng));
  }
  return pr;
}

Pairs translatedPairs(int n, const Vector3d& d, unsigned seed) {
  Pairs pr = randomPairs(n, 0, seed);
  pr.P = pr.Q.colwise() + d;
  return pr;
}

// Linearised signed distances n.(s + w x s + t - q), written out directly.
Eigen::VectorXd distances(const Pairs& pr, const Vector6d& x) {
  const Vector3d w = x.head<3>(), t = x.tail<3>();
  Eigen::VectorXd e(pr.Q.cols());
  for (Eigen::Index i = 0; i < e.size(); ++i) {
    const Vector3d s = pr.P.col(i);
    e(i) = pr.M.col(i).dot(s + w.cross(s) + t - pr.Q.col(i));
  }
  return e;
}

double cost(PlaneNorm norm, const Eigen::VectorXd& e) {
  return norm == PlaneNorm::L1 ? e.cwiseAbs().sum() : e.cwiseAbs().maxCoeff();
}

double cost(PlaneNorm norm, const Pairs& pr, const Vector6d& x) {
  return cost(norm, distances(pr, x));
}

struct Step {
  Matrix3d R;
  Vector3d t;
  Vector6d x;
  std::string err;
};

Step runStep(Method method, const Pairs& pr) {
  Step s;
  s.R.setConstant(NAN);
  s.t.setConstant(NAN);
  testing::internal::CaptureStderr();
  method(pr.Q, pr.M, pr.P, s.R, s.t);
  s.err = testing::internal::GetCapturedStderr();
  s.x = motionVector(s.R, s.t);
  return s;
}

constexpr char kFailure[] = "Optimization failed!\n";

struct LpCase {
  const char* name;
  Method method;
  PlaneNorm norm;
};

void PrintTo(const LpCase& c, std::ostream* os) { *os << c.name; }

class LpMethodTest : public testing::TestWithParam<LpCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(LpMethodTest, PureTranslationIsUndoneExactly) {
  const struct {
    int n;
    Vector3d d;
  } cases[] = {{8, {0.1, -0.2, 0.05}}, {40, {1e-3, 2e-3, -1e-3}}, {300, {-0.5, 0.3, 0.2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const Pairs pr = translatedPairs(c.n, c.d, 7 + c.n);
    const Step s = runStep(GetParam().method, pr);
    EXPECT_EQ(s.err, "");
    EXPECT_LT((s.R - Matrix3d::Identity()).norm(), 1e-9);
    EXPECT_LT((s.t + c.d).norm(), 1e-9);
    EXPECT_LT(cost(GetParam().norm, pr, s.x), 1e-9);
  }
}

// Convex objective: a local check in every searched direction is a global one.
TEST_P(LpMethodTest, StepBeatsEveryMotionOfAGridAndRandomSearch) {
  const PlaneNorm norm = GetParam().norm;
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const Pairs pr = randomPairs(10, 0.1, seed);
    const Step s = runStep(GetParam().method, pr);
    EXPECT_EQ(s.err, "");
    const double best = cost(norm, pr, s.x);
    ASSERT_GT(best, 1e-3);  // the pairs cannot all be put on their planes

    double searched = HUGE_VAL;
    for (double h : {3e-2, 1e-4}) {
      for (int k = 0; k < 15625; ++k) {  // 5^6 grid, offsets -2h .. 2h
        Vector6d dx;
        for (int j = 0, code = k; j < 6; ++j, code /= 5) dx(j) = (code % 5 - 2) * h;
        searched = std::min(searched, cost(norm, pr, s.x + dx));
      }
    }
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    for (double scale : {1e-1, 1e-2, 1e-3, 1e-6})
      for (int k = 0; k < 3000; ++k) {
        Vector6d dx;
        for (int j = 0; j < 6; ++j) dx(j) = scale * g(rng);
        searched = std::min(searched, cost(norm, pr, s.x + dx));
      }
    EXPECT_GE(searched, best - 1e-12);

    // An optimal vertex: L1 puts at least 6 pairs on their planes; the
    // minimax step leaves at least 7 pairs at the largest distance.
    const Eigen::VectorXd e = distances(pr, s.x).cwiseAbs();
    const long onPlane = (e.array() < 1e-10).count();
    const long atMax = (e.array() > best * (1 - 1e-9)).count();
    if (norm == PlaneNorm::L1)
      EXPECT_GE(onPlane, 6);
    else
      EXPECT_GE(atMax, 7);
  }
}

// Moving a pair's point from the near to the far side of its plane (same
// distance) mirrors the problem about the exact fit: the cost must not change.
TEST_P(LpMethodTest, FarSideOfThePlaneCostsTheSameAsTheNearSide) {
  const Vector3d d(0.05, -0.1, 0.08);
  Vector6d exact;
  exact << 0, 0, 0, -d;
  const int outlier = 3;
  Step side[2];
  Pairs pr[2];
  for (int k = 0; k < 2; ++k) {
    pr[k] = translatedPairs(12, d, 5);
    pr[k].P.col(outlier) += (k == 0 ? 0.2 : -0.2) * pr[k].M.col(outlier);
    side[k] = runStep(GetParam().method, pr[k]);
    EXPECT_EQ(side[k].err, "");
    EXPECT_NEAR(distances(pr[k], exact)(outlier), k == 0 ? 0.2 : -0.2, 1e-12);
  }
  const double nearCost = cost(GetParam().norm, pr[0], side[0].x);
  EXPECT_NEAR(cost(GetParam().norm, pr[1], side[1].x), nearCost, 1e-10);
  if (GetParam().norm == PlaneNorm::L1) {
    // One outlier among eleven exact pairs does not move the L1 fit.
    EXPECT_NEAR(nearCost, 0.2, 1e-10);
    for (const Step& s : side) EXPECT_LT((s.x - exact).norm(), 1e-9);
  } else {
    EXPECT_GT(nearCost, 1e-3);
    EXPECT_LT(nearCost, 0.2);
  }
}

// Reversing a normal negates that pair's distance and row; the problem, and
// with generic pairs its unique optimum, stay the same.
TEST_P(LpMethodTest, ReversedNormalsGiveTheSameStep) {
  const Pairs pr = randomPairs(25, 0.05, 11);
  Pairs flipped = pr;
  for (int i = 0; i < 25; i += 2) flipped.M.col(i) *= -1;
  const Step a = runStep(GetParam().method, pr);
  const Step b = runStep(GetParam().method, flipped);
  EXPECT_LT((a.x - b.x).norm(), 1e-9);
  EXPECT_NEAR(cost(GetParam().norm, pr, a.x), cost(GetParam().norm, flipped, b.x), 1e-12);
}

TEST_P(LpMethodTest, WithoutPairsTheStepIsTheIdentityAndFails) {
  const Pairs pr{PointMatrix(3, 0), Eigen::MatrixXd(3, 0), PointMatrix(3, 0)};
  const Step s = runStep(GetParam().method, pr);
  EXPECT_EQ(s.err, kFailure);
  EXPECT_EQ(s.R, Matrix3d::Identity());
  EXPECT_EQ(s.t, Vector3d::Zero());
  EXPECT_FALSE(fs::exists("glpk.mps.gz"));
}

TEST_P(LpMethodTest, NonFinitePairsGiveTheIdentityAndFail) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    Pairs pr = randomPairs(10, 0.1, 3);
    if (which == 0) pr.P(1, 4) = NAN;
    if (which == 1) pr.M(2, 7) = INFINITY;
    if (which == 2) {  // finite coordinates whose difference overflows
      pr.Q.col(0).setConstant(1e308);
      pr.P.col(0).setConstant(-1e308);
    }
    const Step s = runStep(GetParam().method, pr);
    EXPECT_EQ(s.err, kFailure);
    EXPECT_EQ(s.R, Matrix3d::Identity());
    EXPECT_EQ(s.t, Vector3d::Zero());
  }
}

// The loaded problem, read back from GLPK: columns, bounds, objective and
// every coefficient, against h_i = (s x n, n) and c_i = -n.(s - q) written out.
TEST_P(LpMethodTest, LoadedProblemHasOneRowPairPerPair) {
  const PlaneNorm norm = GetParam().norm;
  const int n = 9;
  const Pairs pr = randomPairs(n, 0.2, 4);
  const icp::GlpProblem lp = icp::buildPlaneLp(norm, pr.Q, pr.M, pr.P);
  ASSERT_TRUE(lp);
  glp_prob* p = lp.get();
  const int cols = norm == PlaneNorm::L1 ? n + 6 : 7;
  ASSERT_EQ(glp_get_num_rows(p), 2 * n);
  ASSERT_EQ(glp_get_num_cols(p), cols);
  EXPECT_EQ(glp_get_num_nz(p), 14 * n);
  EXPECT_EQ(glp_get_obj_dir(p), GLP_MIN);
  for (int j = 1; j <= cols; ++j) {
    EXPECT_EQ(glp_get_col_type(p, j), j <= 6 ? GLP_FR : GLP_LO);
    if (j > 6) {
      EXPECT_EQ(glp_get_col_lb(p, j), 0.0);
    }
    EXPECT_EQ(glp_get_obj_coef(p, j), j <= 6 ? 0.0 : 1.0);
  }
  std::vector<int> ind(cols + 1);
  std::vector<double> val(cols + 1);
  for (int i = 0; i < n; ++i) {
    const Vector3d s = pr.P.col(i), nn = pr.M.col(i), q = pr.Q.col(i);
    const double h[6] = {s.y() * nn.z() - s.z() * nn.y(), s.z() * nn.x() - s.x() * nn.z(),
                         s.x() * nn.y() - s.y() * nn.x(), nn.x(), nn.y(), nn.z()};
    const double c = -(nn.x() * (s.x() - q.x()) + nn.y() * (s.y() - q.y()) +
                       nn.z() * (s.z() - q.z()));
    const int bound = norm == PlaneNorm::L1 ? 7 + i : 7;
    for (int r = 0; r < 2; ++r) {
      const int row = 2 * i + 1 + r;
      EXPECT_EQ(glp_get_row_type(p, row), r == 0 ? GLP_LO : GLP_UP);
      EXPECT_NEAR(r == 0 ? glp_get_row_lb(p, row) : glp_get_row_ub(p, row), c, 1e-15);
      std::vector<double> dense(cols + 1, 0.0);
      const int len = glp_get_mat_row(p, row, ind.data(), val.data());
      for (int k = 1; k <= len; ++k) dense[ind[k]] = val[k];
      for (int j = 1; j <= 6; ++j) EXPECT_NEAR(dense[j], h[j - 1], 1e-15);
      for (int j = 7; j <= cols; ++j) EXPECT_EQ(dense[j], j == bound ? (r == 0 ? 1.0 : -1.0) : 0.0);
    }
  }
}

TEST_P(LpMethodTest, DualSimplexWithOrWithoutPresolveReachesTheSameOptimum) {
  const Pairs pr = randomPairs(60, 0.1, 9);
  const icp::SimplexSettings variants[] = {{false, false}, {true, false}, {true, true}};
  double objective[3];
  Vector6d x[3];
  for (int k = 0; k < 3; ++k) {
    Matrix3d R;
    Vector3d t;
    testing::internal::CaptureStderr();
    const icp::LpStepOutcome out =
        icp::planeLpStep(GetParam().norm, variants[k], pr.Q, pr.M, pr.P, R, t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(out.optimal);
    x[k] = motionVector(R, t);
    objective[k] = out.objective;
    EXPECT_NEAR(out.objective, cost(GetParam().norm, pr, x[k]), 1e-9);
  }
  for (int k = 1; k < 3; ++k) {
    EXPECT_NEAR(objective[k], objective[0], 1e-9);
    EXPECT_LT((x[k] - x[0]).norm(), 1e-7);
  }
}

const LpCase kLpCases[] = {{"pl1", icp::PlaneL1, PlaneNorm::L1},
                           {"pli", icp::PlaneLi, PlaneNorm::Linf}};
INSTANTIATE_TEST_SUITE_P(Methods, LpMethodTest, testing::ValuesIn(kLpCases),
                         [](const testing::TestParamInfo<LpCase>& info) {
                           return std::string(info.param.name);
                         });

// A solve stopped by the iteration limit is solved again from scratch by the
// other simplex; when that one stops too, the step fails but still returns a
// finite motion.
TEST_P(LpMethodTest, AStuckSolveIsFinishedByTheOtherSimplex) {
  const Pairs pr = randomPairs(60, 0.1, 9);
  icp::LpStepOutcome plain[2];
  for (const bool dual : {false, true}) {
    Matrix3d R;
    Vector3d t;
    plain[dual] = icp::planeLpStep(GetParam().norm, {dual, false, 0}, pr.Q, pr.M, pr.P, R, t);
    ASSERT_TRUE(plain[dual].optimal);
    EXPECT_FALSE(plain[dual].restarted);
  }
  // Start with the simplex that needs more iterations, limited to what the
  // other one needs (GLPK checks the limit before it sees the optimum).
  const bool slowIsDual = plain[1].iterations > plain[0].iterations;
  const int fast = plain[!slowIsDual].iterations + 1;
  ASSERT_GT(plain[slowIsDual].iterations, fast);
  ASSERT_GT(fast, 2);

  Matrix3d R;
  Vector3d t;
  testing::internal::CaptureStderr();
  icp::LpStepOutcome out =
      icp::planeLpStep(GetParam().norm, {slowIsDual, false, fast}, pr.Q, pr.M, pr.P, R, t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(out.restarted);
  EXPECT_TRUE(out.optimal);
  EXPECT_NEAR(out.objective, plain[0].objective, 1e-9);
  EXPECT_NEAR(cost(GetParam().norm, pr, motionVector(R, t)), plain[0].objective, 1e-9);

  testing::internal::CaptureStderr();
  out = icp::planeLpStep(GetParam().norm, {slowIsDual, false, 1}, pr.Q, pr.M, pr.P, R, t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the caller reports it
  EXPECT_TRUE(out.restarted);
  EXPECT_FALSE(out.optimal);
  EXPECT_TRUE(R.allFinite() && t.allFinite());
}

// The methods must run GLPK's simplex as the library ships it, but for a
// limit that only a stuck solve reaches.
TEST(LpSimplexSettings, DefaultsAreTheLibraryDefaultsWithAnIterationLimit) {
  glp_smcp lib;
  glp_init_smcp(&lib);
  const Pairs pr = randomPairs(10, 0.1, 4);
  const icp::GlpProblem lp = icp::buildPlaneLp(PlaneNorm::L1, pr.Q, pr.M, pr.P);
  const glp_smcp ours = icp::simplexControl(icp::SimplexSettings(), lp.get());
  EXPECT_EQ(ours.meth, lib.meth);
  EXPECT_EQ(ours.meth, GLP_PRIMAL);
  EXPECT_EQ(ours.presolve, GLP_OFF);
  EXPECT_EQ(ours.pricing, lib.pricing);
  EXPECT_EQ(ours.r_test, lib.r_test);
  EXPECT_EQ(ours.tol_bnd, lib.tol_bnd);
  EXPECT_EQ(ours.tol_dj, lib.tol_dj);
  EXPECT_EQ(ours.tol_piv, lib.tol_piv);
  EXPECT_EQ(ours.tm_lim, lib.tm_lim);
  EXPECT_EQ(ours.shift, lib.shift);
  EXPECT_EQ(ours.aorn, lib.aorn);
  EXPECT_EQ(ours.excl, lib.excl);
  // 20 rows and 16 columns; GLPK's own default is no limit at all.
  EXPECT_EQ(ours.it_lim, 2 * (20 + 16));
  EXPECT_EQ(lib.it_lim, INT_MAX);
  EXPECT_EQ(icp::stuckSimplexLimit(INT_MAX / 2, INT_MAX / 2), INT_MAX);
}

TEST(LpNorms, EachMethodWinsInItsOwnNorm) {
  ScratchDir dir;
  for (unsigned seed : {21u, 22u, 23u}) {
    const Pairs pr = randomPairs(40, 0.1, seed);
    const Step l1 = runStep(icp::PlaneL1, pr);
    const Step li = runStep(icp::PlaneLi, pr);
    const Eigen::VectorXd e1 = distances(pr, l1.x), ei = distances(pr, li.x);
    EXPECT_LE(cost(PlaneNorm::L1, e1), cost(PlaneNorm::L1, ei) + 1e-12);
    EXPECT_LE(cost(PlaneNorm::Linf, ei), cost(PlaneNorm::Linf, e1) + 1e-12);
    // Generic pairs: the two norms disagree, so neither check is vacuous.
    EXPECT_GT((l1.x - li.x).norm(), 1e-6);
  }
}

// Reads an MPS file back through GLPK's own reader; null if it is not one.
icp::GlpProblem readMps(const char* file) {
  icp::GlpProblem lp(glp_create_prob());
  if (glp_read_mps(lp.get(), GLP_MPS_DECK, nullptr, file) != 0) return nullptr;
  return lp;
}

TEST(LpScratchFile, PliLeavesTheProblemAsGzippedMpsAndReplacesItEachCall) {
  ScratchDir dir;
  for (int n : {5, 8}) {
    SCOPED_TRACE(n);
    const Pairs pr = randomPairs(n, 0.1, n);
    runStep(icp::PlaneLi, pr);
    std::ifstream f("glpk.mps.gz", std::ios::binary);
    ASSERT_TRUE(f.good());
    unsigned char magic[2] = {0, 0};
    f.read(reinterpret_cast<char*>(magic), 2);
    EXPECT_EQ(magic[0], 0x1f);
    EXPECT_EQ(magic[1], 0x8b);
    const icp::GlpProblem lp = readMps("glpk.mps.gz");
    ASSERT_TRUE(lp);
    EXPECT_EQ(glp_get_num_rows(lp.get()), 2 * n);
    EXPECT_EQ(glp_get_num_cols(lp.get()), 7);
    EXPECT_EQ(glp_get_num_nz(lp.get()), 14 * n);
    EXPECT_EQ(glp_get_obj_coef(lp.get(), 7), 1.0);
  }
}

TEST(LpScratchFile, PlOneWritesNoFile) {
  ScratchDir dir;
  runStep(icp::PlaneL1, randomPairs(10, 0.1, 1));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// --- The program end to end on the bundled scans ----------------------------

struct ProgramRun {
  icp::test::PassLog log;
  int writeMessages = 0;
  int firstTimeLine = -1, lastWriteLine = -1;
};

ProgramRun runProgram(const fs::path& dir, const std::string& example, const std::string& args) {
  icp::test::copyExample(example, dir);
  const icp::test::RunResult result = icp::test::runIcpbenchConsole(dir, args);
  EXPECT_EQ(result.status, 0) << result.out;
  ProgramRun run;
  run.log = icp::test::readPassLog(result.out);
  const std::vector<std::string> lines = icp::test::splitLines(result.out);
  for (int k = 0; k < static_cast<int>(lines.size()); ++k) {
    if (lines[k].rfind("Time:", 0) == 0 && run.firstTimeLine < 0) run.firstTimeLine = k;
    if (lines[k].find("glpk.mps.gz") != std::string::npos) ++run.writeMessages, run.lastWriteLine = k;
  }
  return run;
}

double bunnySize() {
  std::ifstream in(fs::path(ICPBENCH_EXAMPLES) / "bunny" / "data" / "points.xyz");
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(HUGE_VAL), hi = -lo;
  double r[6];
  while (in >> r[0] >> r[1] >> r[2] >> r[3] >> r[4] >> r[5]) {
    const Eigen::Vector3d p(r[0], r[1], r[2]);
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  return (hi - lo).norm();
}

TEST(LpEndToEnd, PlOneBringsTheBunnyCopyOntoTheModel) {
  ScratchDir dir;
  const ProgramRun run = runProgram(dir.path(), "bunny", "30 pl1");
  // Once on the model, GLPK's outcome on pairs at rounding level is left open.
  EXPECT_EQ(run.log.failuresAway, 0u);
  EXPECT_TRUE(run.log.other.empty()) << run.log.other.front();
  EXPECT_EQ(run.log.times, 30u);
  const std::vector<double>& rms = run.log.rms;
  ASSERT_EQ(rms.size(), 31u);
  const double size = bunnySize();
  ASSERT_GT(size, 10);
  EXPECT_GT(rms.front(), 1e-2 * size);
  EXPECT_LT(rms.back(), 1e-6 * size);
  EXPECT_EQ(run.writeMessages, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "glpk.mps.gz"));
}

// A short run, away from the model throughout, with no failure and nothing
// printed but GLPK's report of writing its problem (two lines: the file, the
// records), whose RMS falls on every pass.
void expectQuietRunLowersRmsEachPass(const ProgramRun& run, std::size_t passes) {
  const std::vector<double>& rms = run.log.rms;
  ASSERT_EQ(rms.size(), passes + 1);
  EXPECT_GT(rms.back(), 1e-9 * rms.front());
  EXPECT_EQ(run.log.failuresAway, 0u);
  EXPECT_EQ(run.log.other.size(), 2u * run.writeMessages);
  EXPECT_EQ(run.log.times, passes);
  for (std::size_t k = 1; k <= passes; ++k) EXPECT_LT(rms[k], rms[k - 1]) << k;
}

TEST(LpEndToEnd, PliReducesTheBunnyRmsAndLeavesItsProblemFile) {
  ScratchDir dir;
  const ProgramRun run = runProgram(dir.path(), "bunny", "3 pli");
  expectQuietRunLowersRmsEachPass(run, 3);
  // GLPK reports the first write, then its output is off for the run.
  EXPECT_EQ(run.writeMessages, 1);
  EXPECT_LT(run.lastWriteLine, run.firstTimeLine);
  const icp::GlpProblem lp = readMps((dir.path() / "glpk.mps.gz").c_str());
  ASSERT_TRUE(lp);
  EXPECT_EQ(glp_get_num_rows(lp.get()), 2 * 1839);
  EXPECT_EQ(glp_get_num_cols(lp.get()), 7);
}

// On the third pass of pl1 over the dragon, GLPK's default primal simplex
// cycles without end (a nearly degenerate problem near convergence). The
// step must still finish, with an optimum. Slow: about four minutes, nearly
// all of it the stuck solve up to its iteration limit.
TEST(LpEndToEnd, DragonPlOneOutlastsACyclingSimplex) {
  ScratchDir dir;
  expectQuietRunLowersRmsEachPass(runProgram(dir.path(), "dragon", "3 pl1"), 3);
}

}  // namespace
