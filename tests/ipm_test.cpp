// The built-in interior-point solver of pl1, pli, p1 and pi: its scaling, its
// optima against GLPK and csdp on real and random pairs, known optima with
// their certificates, and hostile input.
#include "solvers/ipm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "first_pass.h"
#include "steps/common.h"
#include "solvers/lp.h"
#include "solvers/sdp.h"
#include "test_support.h"

namespace {

using icp::ConeObjective;
using icp::IpmOutcome;
using icp::Matrix3d;
using icp::PointMatrix;
using icp::Vector3d;
using icp::Vector6d;

// ---------------------------------------------------------------------------
// Nesterov-Todd scaling

// A point strictly inside the cone {(h, t) : h >= |t|}, `margin` of |t| above
// the boundary.
template <int D>
icp::ConeVec<D> insideCone(std::mt19937& rng, double margin) {
  std::normal_distribution<double> g(0, 1);
  icp::ConeVec<D> x;
  for (int i = 0; i < D; ++i) x.t(i) = g(rng);
  x.h = x.t.norm() * (1 + margin) + (margin == 0 ? 1e-3 : 0);
  return x;
}

template <int D>
double distance(const icp::ConeVec<D>& a, const icp::ConeVec<D>& b) {
  return std::hypot(a.h - b.h, (a.t - b.t).norm());
}

template <int D>
void checkScaling() {
  std::mt19937 rng(5);
  for (double margin : {1.0, 0.1, 1e-4, 1e-8}) {
    for (int trial = 0; trial < 20; ++trial) {
      const icp::ConeVec<D> s = insideCone<D>(rng, margin), z = insideCone<D>(rng, 0.5);
      icp::NtScaling<D> w;
      icp::ConeVec<D> lambda;
      ASSERT_TRUE(w.compute(s, z, lambda));
      const double size = std::hypot(lambda.h, lambda.t.norm());
      // W z = W^-1 s = lambda.
      EXPECT_LT(distance(w.applyW(z), lambda), 1e-10 * size) << "margin " << margin;
      EXPECT_LT(distance(w.applyInverse(s), lambda), 1e-10 * size) << "margin " << margin;
      // W^-2 in closed form is W^-1 applied twice, and W preserves the cone's
      // form up to beta^2: (W x)^T J (W x) = beta^2 x^T J x.
      const icp::ConeVec<D> x = insideCone<D>(rng, 0.3);
      const icp::ConeVec<D> twice = w.applyInverse(w.applyInverse(x));
      EXPECT_LT(distance(w.applyInverseSquared(x), twice),
                1e-9 * std::hypot(twice.h, twice.t.norm()));
      const icp::ConeVec<D> wx = w.applyW(x);
      EXPECT_NEAR(wx.jDot(wx), w.beta * w.beta * x.jDot(x), 1e-9 * w.beta * w.beta * x.dot(x));
    }
  }
}

TEST(IpmScaling, WzEqualsWInverseS) {
  checkScaling<1>();
  checkScaling<3>();
}

TEST(IpmScaling, PointsOutsideTheConeAreRefused) {
  icp::NtScaling<3> w;
  icp::ConeVec<3> lambda;
  const icp::ConeVec<3> inside(2, Vector3d(1, 0, 0)), boundary(1, Vector3d(0, 1, 0));
  EXPECT_FALSE(w.compute(boundary, inside, lambda));
  EXPECT_FALSE(w.compute(inside, icp::ConeVec<3>(-1, Vector3d::Zero()), lambda));
  EXPECT_FALSE(w.compute(inside, icp::ConeVec<3>(NAN, Vector3d::Zero()), lambda));
}

// ---------------------------------------------------------------------------
// Pair sets and objectives

struct Pairs {
  PointMatrix Q, P;
  Eigen::MatrixXd M;
};

// The first-pass pairs of a bundled scan, loaded once per scan.
const icp::FirstPassPairs& scanPairs(const std::string& name) {
  static std::map<std::string, icp::FirstPassPairs> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    icp::FirstPassPairs pairs;
    EXPECT_TRUE(icp::loadFirstPass(std::string(ICPBENCH_EXAMPLES) + "/" + name, pairs)) << name;
    it = cache.emplace(name, pairs).first;
  }
  return it->second;
}

// Random pairs: model points in a box away from the origin, unit normals,
// moving points a rotation, a shift and noise away, a few far outliers.
Pairs randomPairs(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  const Matrix3d R = icp::test::axisAngle(0.05, Vector3d(1, 2, 3));
  Pairs p{PointMatrix(3, n), PointMatrix(3, n), Eigen::MatrixXd(3, n)};
  for (int j = 0; j < n; ++j) {
    p.Q.col(j) = Vector3d(2, -1, 3) + Vector3d(u(rng), u(rng), u(rng));
    p.M.col(j) = Vector3d(u(rng), u(rng), u(rng)).normalized();
    p.P.col(j) = R * p.Q.col(j) + Vector3d(0.1, -0.05, 0.02) +
                 0.01 * Vector3d(u(rng), u(rng), u(rng)) +
                 (j % 7 == 0 ? Vector3d(0.3, 0.2, -0.4) : Vector3d::Zero());
  }
  return p;
}

// `count` pairs of "bunny", "dragon" (first pass, spread evenly) or "random".
Pairs pairSet(const std::string& source, int count) {
  if (source == "random") return randomPairs(count, 17);
  const icp::FirstPassPairs s = icp::evenSubset(scanPairs(source), count);
  return {s.Q, s.P, s.M};
}

// Sum or largest linearised residual norm at x, written out from the pairs.
double objectiveAt(bool plane, ConeObjective o, const Pairs& p, const Vector6d& x) {
  double sum = 0, largest = 0;
  for (Eigen::Index j = 0; j < p.Q.cols(); ++j) {
    const Vector3d s = p.P.col(j);
    const Vector3d r = s + x.head<3>().cross(s) + x.tail<3>() - p.Q.col(j);
    const double e = plane ? std::fabs(p.M.col(j).dot(r)) : r.norm();
    sum += e;
    largest = std::max(largest, e);
  }
  return o == ConeObjective::Sum ? sum : largest;
}

IpmOutcome solve(bool plane, ConeObjective o, const Pairs& p) {
  return plane ? icp::solvePlaneNorms(o, p.Q, p.M, p.P) : icp::solvePointNorms(o, p.Q, p.P);
}

// The four exact methods.
struct Method {
  const char* code;
  bool plane;
  ConeObjective objective;
};
constexpr Method kPl1{"pl1", true, ConeObjective::Sum};
constexpr Method kPli{"pli", true, ConeObjective::Max};
constexpr Method kP1{"p1", false, ConeObjective::Sum};
constexpr Method kPi{"pi", false, ConeObjective::Max};
const Method kMethods[] = {kPl1, kPli, kP1, kPi};

// ---------------------------------------------------------------------------
// Against the external solvers

struct OracleCase {
  Method method;
  const char* source;
  int count;
};

void PrintTo(const OracleCase& c, std::ostream* os) {
  *os << c.method.code << " " << c.source << " " << c.count;
}

std::string caseName(const testing::TestParamInfo<OracleCase>& info) {
  return std::string(info.param.method.code) + "_" + info.param.source + "_" +
         std::to_string(info.param.count);
}

// GLPK's optimal motion (dual simplex), from the problem pl1 / pli build.
Vector6d glpkMotion(ConeObjective o, const Pairs& p) {
  const icp::GlpProblem lp = icp::buildPlaneLp(
      o == ConeObjective::Sum ? icp::PlaneNorm::L1 : icp::PlaneNorm::Linf, p.Q, p.M, p.P);
  EXPECT_TRUE(lp);
  icp::SimplexSettings settings;
  settings.dual = true;
  glp_term_out(GLP_OFF);
  glp_smcp parm = icp::simplexControl(settings, lp.get());
  EXPECT_EQ(glp_simplex(lp.get(), &parm), 0);
  EXPECT_EQ(glp_get_status(lp.get()), GLP_OPT);
  Vector6d x;
  for (int k = 0; k < 6; ++k) x(k) = glp_get_col_prim(lp.get(), k + 1);
  return x;
}

// csdp's optimal motion: p1 / pi run it, their result file holds x.
Vector6d csdpMotion(ConeObjective o, const Pairs& p) {
  Matrix3d R;
  Vector3d t;
  testing::internal::CaptureStdout();
  if (o == ConeObjective::Sum)
    icp::PointL1(p.Q, p.P, R, t);
  else
    icp::PointLi(p.Q, p.P, R, t);
  testing::internal::GetCapturedStdout();
  const icp::SDPASolution solution = icp::readSolution();
  EXPECT_EQ(solution.count, 7);
  Vector6d x;
  for (int i = 0; i < 6; ++i) x(i) = solution.x[i];
  return x;
}

class IpmOracleTest : public testing::TestWithParam<OracleCase> {
 protected:
  icp::test::ScopedWorkDir dir_;  // csdp's files
};

// The objective at the solver's motion equals the external solver's optimum
// (the optimum may have many motions: objectives are compared, not motions),
// and the solver's own dual value certifies it.
TEST_P(IpmOracleTest, ObjectiveEqualsTheExternalOptimum) {
  const OracleCase& c = GetParam();
  const Pairs p = pairSet(c.source, c.count);
  const IpmOutcome out = solve(c.method.plane, c.method.objective, p);
  ASSERT_TRUE(out.converged);
  const double ours = objectiveAt(c.method.plane, c.method.objective, p, out.x);
  EXPECT_NEAR(out.primalObjective, ours, 1e-12 * ours);
  const Vector6d xe =
      c.method.plane ? glpkMotion(c.method.objective, p) : csdpMotion(c.method.objective, p);
  const double theirs = objectiveAt(c.method.plane, c.method.objective, p, xe);
  EXPECT_NEAR(ours, theirs, 1e-8 * theirs) << "iterations " << out.iterations;
  EXPECT_NEAR(out.dualObjective, ours, 1e-8 * ours);
}

const OracleCase kOracleCases[] = {
    {kPl1, "bunny", 7},     {kPl1, "bunny", 300}, {kPl1, "dragon", 50},  {kPl1, "dragon", 1000},
    {kPl1, "random", 60},   {kPli, "bunny", 8},   {kPli, "bunny", 1839}, {kPli, "dragon", 300},
    {kPli, "dragon", 3000}, {kPli, "random", 60}, {kP1, "bunny", 6},     {kP1, "bunny", 200},
    {kP1, "dragon", 50},    {kP1, "random", 40},  {kPi, "bunny", 10},    {kPi, "bunny", 200},
    {kPi, "dragon", 50},    {kPi, "random", 40},
    // Past the size at which the max problems solve on a working set.
    {kPli, "random", 5000}, {kPi, "dragon", 2000}, {kPi, "random", 1500},
};
INSTANTIATE_TEST_SUITE_P(Ipm, IpmOracleTest, testing::ValuesIn(kOracleCases), caseName);

// ---------------------------------------------------------------------------
// Known optima

class IpmMethodTest : public testing::TestWithParam<Method> {};

std::string methodName(const testing::TestParamInfo<Method>& info) { return info.param.code; }

// Pairs whose residuals all vanish at a known motion: the optimum is 0 and
// the gap certifies it; the motion is unique in the directions the pairs
// constrain and is the least-squares methods' (same degeneracy policy).
struct ExactCase {
  const char* name;
  PointMatrix Q;
  Eigen::MatrixXd M;
  Matrix3d R;
  Vector3d t;
};

std::vector<ExactCase> exactCases() {
  std::vector<ExactCase> cases;
  const PointMatrix cloud = icp::test::randomCloud(30, 3);
  const Eigen::MatrixXd normals = icp::test::randomCloud(30, 4).colwise().normalized();
  cases.push_back({"identity", cloud, normals, Matrix3d::Identity(), Vector3d::Zero()});
  cases.push_back({"translation", cloud, normals, Matrix3d::Identity(), Vector3d(0.3, -0.2, 0.1)});
  cases.push_back({"one pair", cloud.leftCols(1), normals.leftCols(1), Matrix3d::Identity(),
                   Vector3d(0.01, 0.02, -0.03)});
  PointMatrix line(3, 8);
  for (int j = 0; j < 8; ++j) line.col(j) = Vector3d(1, 2, 3) + j * Vector3d(0.2, -0.1, 0.3);
  cases.push_back(
      {"collinear", line, normals.leftCols(8), Matrix3d::Identity(), Vector3d(0.05, 0, -0.02)});
  cases.push_back({"three pairs", cloud.leftCols(3), normals.leftCols(3), Matrix3d::Identity(),
                   Vector3d(0.02, 0.01, 0.03)});
  // Enough pairs for the max problems' working set: a cloud, and a line
  // whose spin about itself only the last of its pairs, off the line, fixes
  // (pure shifts: a rotation leaves linearised residuals).
  const PointMatrix big = icp::test::randomCloud(3000, 5);
  const Eigen::MatrixXd bigNormals = icp::test::randomCloud(3000, 6).colwise().normalized();
  cases.push_back({"3000 pairs", big, bigNormals, Matrix3d::Identity(), Vector3d(0.01, -0.02, 0.03)});
  const Vector3d along = Vector3d(0.2, -0.1, 0.3).normalized();
  PointMatrix longLine(3, 2001);
  for (int j = 0; j < 2000; ++j) longLine.col(j) = Vector3d(1, 2, 3) + (j / 2000.0) * along;
  longLine.col(2000) = Vector3d(1.5, 2, 3);
  cases.push_back({"line of 2000 and one point", longLine, bigNormals.leftCols(2001),
                   Matrix3d::Identity(), Vector3d(0.02, 0, -0.01)});
  return cases;
}

TEST_P(IpmMethodTest, KnownOptimaAreReachedAndCertified) {
  const Method& m = GetParam();
  for (const ExactCase& c : exactCases()) {
    // Moving points the inverse motion away from the model: the step (R, t)
    // brings them back exactly; plane residuals vanish too.
    const PointMatrix P = icp::test::transformCloud(c.R.transpose(), -c.R.transpose() * c.t, c.Q);
    const Pairs p{c.Q, P, c.M};
    const IpmOutcome out = solve(m.plane, m.objective, p);
    ASSERT_TRUE(out.converged) << c.name;
    const double start = objectiveAt(m.plane, m.objective, p, Vector6d::Zero());
    EXPECT_LE(out.primalObjective, 1e-9 * start) << c.name;
    EXPECT_LE(out.primalObjective - out.dualObjective, 1e-9 * start) << c.name;
    Matrix3d R, Rls;
    Vector3d t, tls;
    if (m.plane)
      icp::PlaneL2(p.Q, p.M, p.P, Rls, tls);
    else
      icp::PointL2T(p.Q, p.P, Rls, tls);
    icp::motionFromVector(out.x, R, t);
    if (std::string(c.name) != "identity") {
      EXPECT_LT(icp::test::rotationDistance(R, Rls), 1e-8) << c.name << "\n" << R << "\n" << Rls;
      EXPECT_LT((t - tls).norm(), 1e-8 * c.t.norm())
          << c.name << ": " << t.transpose() << " vs " << tls.transpose();
    } else {
      EXPECT_EQ(out.iterations, 0);
      EXPECT_EQ(out.x, Vector6d::Zero());
    }
  }
}

TEST_P(IpmMethodTest, WithoutPairsTheIdentityIsOptimal) {
  const Method& m = GetParam();
  const Pairs p{PointMatrix(3, 0), PointMatrix(3, 0), Eigen::MatrixXd(3, 0)};
  const IpmOutcome out = solve(m.plane, m.objective, p);
  EXPECT_TRUE(out.converged);
  EXPECT_EQ(out.x, Vector6d::Zero());
}

// ---------------------------------------------------------------------------
// Hostile input

// A non-finite coefficient anywhere: a clean failure, the identity step and
// the usual message.
TEST_P(IpmMethodTest, NonFiniteInputFailsCleanly) {
  const Method& m = GetParam();
  const double bad[] = {NAN, HUGE_VAL, -HUGE_VAL};
  for (double value : bad) {
    for (int which = 0; which < 3; ++which) {
      if (which == 2 && !m.plane) continue;  // point methods read no normals
      Pairs p = pairSet("random", 20);
      (which == 0 ? p.P : which == 1 ? p.Q : p.M)(1, 7) = value;
      const IpmOutcome out = solve(m.plane, m.objective, p);
      EXPECT_FALSE(out.converged);
      EXPECT_EQ(out.x, Vector6d::Zero());
      Matrix3d R;
      Vector3d t;
      testing::internal::CaptureStderr();
      if (m.plane)
        icp::planeNormsStep(m.objective, p.Q, p.M, p.P, R, t);
      else
        icp::pointNormsStep(m.objective, p.Q, p.P, R, t);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the caller reports it
      EXPECT_EQ(R, Matrix3d::Identity());
      EXPECT_EQ(t, Vector3d::Zero());
    }
  }
}

// Coordinates and normals at 1e-150 or 1e150: the same optimum, scaled; the
// motion as far as the tolerance determines it (where the objective is smooth
// at its minimum, a gap of 1e-10 leaves the motion free to about 1e-5).
TEST_P(IpmMethodTest, HugeAndTinyScalesGiveTheScaledAnswer) {
  const Method& m = GetParam();
  const Pairs base = pairSet("bunny", 100);
  const IpmOutcome reference = solve(m.plane, m.objective, base);
  ASSERT_TRUE(reference.converged);
  for (double k : {1e-150, 1e150}) {
    for (double normalScale : {1.0, k}) {
      const Pairs p{k * base.Q, k * base.P, normalScale * base.M};
      const IpmOutcome out = solve(m.plane, m.objective, p);
      ASSERT_TRUE(out.converged) << k << " " << normalScale;
      const double scale = m.plane ? k * normalScale : k;
      EXPECT_NEAR(out.primalObjective / scale, reference.primalObjective,
                  1e-9 * reference.primalObjective);
      EXPECT_LT((out.x.head<3>() - reference.x.head<3>()).norm(),
                1e-5 * reference.x.head<3>().norm());
      EXPECT_LT((out.x.tail<3>() / k - reference.x.tail<3>()).norm(),
                1e-5 * reference.x.tail<3>().norm());
    }
  }
}

// Every residual exactly zero: the identity, at once.
TEST_P(IpmMethodTest, AllZeroResidualsGiveTheIdentityAtOnce) {
  const Method& m = GetParam();
  Pairs p = pairSet("random", 12);
  p.P = p.Q;
  const IpmOutcome out = solve(m.plane, m.objective, p);
  EXPECT_TRUE(out.converged);
  EXPECT_EQ(out.iterations, 0);
  EXPECT_EQ(out.x, Vector6d::Zero());
  EXPECT_EQ(out.primalObjective, 0);
}

INSTANTIATE_TEST_SUITE_P(Ipm, IpmMethodTest, testing::ValuesIn(kMethods), methodName);

// ---------------------------------------------------------------------------
// Whole runs of the program

// The largest nearest-neighbour distance of every evaluation (result.txt).
std::vector<double> largestDistances(const icp::test::fs::path& dir) {
  std::vector<double> largest;
  for (const std::string& line : icp::test::splitLines(icp::test::readFile(dir / "result.txt"))) {
    std::istringstream in(line);
    double mean, rms, max;
    if (in >> mean >> rms >> max) largest.push_back(max);
  }
  return largest;
}

class IpmProgramTest : public testing::TestWithParam<Method> {
 protected:
  icp::test::TempDir dir_;
};

// --solver ipm on the bunny: nothing printed but the program's own lines, no
// scratch file; the sum methods bring the copy onto the model, pi lowers the
// largest distance on every pass as with csdp, pli settles where its minimax
// stops improving (GLPK's dual simplex settles at the same distances).
TEST_P(IpmProgramTest, BunnyRunIsQuietAndConverges) {
  const Method& m = GetParam();
  icp::test::copyExample("bunny", dir_.path());
  const icp::test::RunResult run =
      icp::test::runIcpbenchConsole(dir_.path(), std::string("--solver ipm 20 ") + m.code);
  ASSERT_EQ(run.status, 0) << run.out;
  const icp::test::PassLog log = icp::test::readPassLog(run.out);
  EXPECT_EQ(log.failuresAway, 0u) << run.out;
  EXPECT_TRUE(log.other.empty()) << run.out;
  EXPECT_EQ(log.times, 20u);
  ASSERT_EQ(log.rms.size(), 21u);
  for (const char* scratch : {"prob.dat-s", "prob.res", "glpk.mps.gz"})
    EXPECT_FALSE(icp::test::fs::exists(dir_.path() / scratch)) << scratch;
  const std::vector<double> largest = largestDistances(dir_.path());
  ASSERT_EQ(largest.size(), 21u);
  if (m.objective == ConeObjective::Sum) {
    EXPECT_LT(log.rms.back(), 1e-9 * log.rms.front()) << run.out;
  } else if (!m.plane) {
    EXPECT_LT(log.rms.back(), 0.5 * log.rms.front()) << run.out;
    for (std::size_t i = 1; i < largest.size(); ++i) EXPECT_LT(largest[i], largest[i - 1]) << i;
  } else {
    EXPECT_LT(log.rms.back(), 0.5 * log.rms.front()) << run.out;
    for (std::size_t i = 16; i < largest.size(); ++i)
      EXPECT_NEAR(largest[i], largest[15], 1e-5 * largest[15]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ipm, IpmProgramTest, testing::ValuesIn(kMethods), methodName);

// Without --solver, pl1 and pli run GLPK as with --solver external: the same
// numbers and the same scratch file.
TEST(IpmProgram, DefaultSolverIsTheExternalOne) {
  for (const char* code : {"pl1", "pli"}) {
    SCOPED_TRACE(code);
    icp::test::TempDir plain, external;
    icp::test::copyExample("bunny", plain.path());
    icp::test::copyExample("bunny", external.path());
    const auto a = icp::test::runIcpbench(plain.path(), std::string("1 ") + code);
    const auto b =
        icp::test::runIcpbench(external.path(), std::string("--solver external 1 ") + code);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(icp::test::linesStartingWith(a.out, "RMS:"),
              icp::test::linesStartingWith(b.out, "RMS:"));
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(icp::test::readFile(plain.path() / "result.txt"),
              icp::test::readFile(external.path() / "result.txt"));
    const bool scratch = std::string(code) == "pli";
    EXPECT_EQ(icp::test::fs::exists(plain.path() / "glpk.mps.gz"), scratch);
    if (scratch) {
      EXPECT_EQ(icp::test::readFile(plain.path() / "glpk.mps.gz"),
                icp::test::readFile(external.path() / "glpk.mps.gz"));
    }
  }
}

}  // namespace
