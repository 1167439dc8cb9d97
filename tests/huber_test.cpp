// Huber methods p1h / pl1h: the objective and gradient the minimiser sees,
// the steps against independently computed optima, and whole runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "steps/methods.h"
#include "steps/huber.h"
#include "test_support.h"

namespace icp {
namespace {

namespace fs = std::filesystem;
using test::motionVector;

// liblbfgs's default stopping test: |g| / max(1, |x|) <= this.
constexpr double kLbfgsEpsilon = 1e-5;
const char kFailure[] = "Optimization failed!";

enum class Mode { Point, Plane };

const char* modeName(Mode m) { return m == Mode::Point ? "Point" : "Plane"; }

// Matched pairs: model points Q, normals M (plane mode), moving points P.
struct Pairs {
  PointMatrix Q, P;
  Eigen::MatrixXd M;
};

// ---- Independent reference for the linearised Huber objective ------------

double huberPenalty(double rho, double delta) {
  return rho <= delta ? rho * rho / (2 * delta) : rho - delta / 2;
}

// Residual of pair j after the linearised motion x = (w, t): s + w x s + t - q.
Vector3d movedResidual(const Pairs& pr, Eigen::Index j, const Vector6d& x) {
  const Vector3d s = pr.P.col(j);
  return s + x.head<3>().cross(s) + x.tail<3>() - Vector3d(pr.Q.col(j));
}

double residualLength(Mode m, const Pairs& pr, Eigen::Index j, const Vector6d& x) {
  const Vector3d r = movedResidual(pr, j, x);
  return m == Mode::Point ? r.norm() : std::fabs(r.dot(pr.M.col(j)));
}

double referenceObjective(Mode m, const Pairs& pr, double delta, const Vector6d& x) {
  double f = 0;
  for (Eigen::Index j = 0; j < pr.Q.cols(); ++j) f += huberPenalty(residualLength(m, pr, j, x), delta);
  return f;
}

double maxResidual(Mode m, const Pairs& pr, const Vector6d& x) {
  double r = 0;
  for (Eigen::Index j = 0; j < pr.Q.cols(); ++j) r = std::fmax(r, residualLength(m, pr, j, x));
  return r;
}

// Smallest eigenvalue of sum J^T J (the Hessian of the objective times delta
// where every residual is in the quadratic zone).
double smallestCurvature(Mode m, const Pairs& pr) {
  Matrix6d A = Matrix6d::Zero();
  for (Eigen::Index j = 0; j < pr.Q.cols(); ++j) {
    const Vector3d s = pr.P.col(j);
    Eigen::Matrix<double, 3, 6> J;
    J << -cross2Skew(s), Matrix3d::Identity();
    if (m == Mode::Point) {
      A += J.transpose() * J;
    } else {
      const Vector6d h = J.transpose() * Vector3d(pr.M.col(j));
      A += h * h.transpose();
    }
  }
  return Eigen::SelfAdjointEigenSolver<Matrix6d>(A).eigenvalues()(0);
}

// Distance from the true minimiser that the stopping test allows, given that
// the objective is (1 / delta) * quadratic around it.
double stoppingTolerance(Mode m, const Pairs& pr, double delta, const Vector6d& x) {
  return 2 * kLbfgsEpsilon * std::fmax(1.0, x.norm()) * delta / smallestCurvature(m, pr);
}

void loadProblem(Mode m, const Pairs& pr, double delta) {
  HUBERPARAM.planeMode = m == Mode::Plane ? 1 : 0;
  HUBERPARAM.target = pr.Q;
  HUBERPARAM.source = pr.P;
  HUBERPARAM.normals = pr.M;
  HUBERPARAM.delta = delta;
}

double evaluate(const Vector6d& x, Vector6d& g) {
  Vector6d xc = x;
  return evaluateHuber(nullptr, xc.data(), g.data(), 6, 0.0);
}

// ---- Problems -------------------------------------------------------------

// N model points spread through [-1, 1]^3 around `centre`, random unit normals.
Pairs randomModel(int n, unsigned seed, const Vector3d& centre = Vector3d::Zero()) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Pairs pr;
  pr.Q.resize(3, n);
  pr.M.resize(3, n);
  for (int j = 0; j < n; ++j) {
    pr.Q.col(j) = centre + Vector3d(u(rng), u(rng), u(rng));
    Vector3d nrm(u(rng), u(rng), u(rng));
    while (nrm.norm() < 0.1) nrm = Vector3d(u(rng), u(rng), u(rng));
    pr.M.col(j) = nrm.normalized();
  }
  pr.P = pr.Q;
  return pr;
}

// Moving points = model points carried by the inverse of (R, t), so that
// (R, t) is the step that aligns them; plus Gaussian noise of size `noise`
// and `outliers` pairs displaced by 0.5 along a random direction.
void misalign(Pairs& pr, const Matrix3d& R, const Vector3d& t, double noise, int outliers,
              unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  for (Eigen::Index j = 0; j < pr.Q.cols(); ++j) {
    Vector3d p = R.transpose() * (Vector3d(pr.Q.col(j)) - t);
    p += noise * Vector3d(g(rng), g(rng), g(rng));
    if (j < outliers) p += 0.5 * Vector3d(g(rng), g(rng), g(rng)).normalized();
    pr.P.col(j) = p;
  }
}

struct Step {
  Matrix3d R;
  Vector3d t;
  std::string err;
  Vector6d x() const { return motionVector(R, t); }
};

Step runMethod(Mode m, double delta, const Pairs& pr) {
  Step s;
  s.R.setConstant(NAN);
  s.t.setConstant(NAN);
  testing::internal::CaptureStderr();
  if (m == Mode::Point)
    PointL1H(delta, pr.Q, pr.P, s.R, s.t);
  else
    PlaneL1H(delta, pr.Q, pr.M, pr.P, s.R, s.t);
  s.err = testing::internal::GetCapturedStderr();
  return s;
}

int countFailures(const std::string& text) {
  int count = 0;
  for (std::size_t at = text.find(kFailure); at != std::string::npos;
       at = text.find(kFailure, at + 1))
    ++count;
  return count;
}

void expectIdentity(const Step& s) {
  EXPECT_EQ(s.R, Matrix3d::Identity());
  EXPECT_EQ(s.t, Vector3d::Zero());
}

// ---- Objective: worked cases ------------------------------------------------

struct WorkedCase {
  const char* name;
  Mode mode;
  double delta;
  Vector3d target, source, normal;
  Vector6d x;
  double f;
  Vector6d g;
};

Vector6d v6(double a, double b, double c, double d, double e, double f) {
  Vector6d v;
  v << a, b, c, d, e, f;
  return v;
}

class HuberObjectiveWorked : public testing::TestWithParam<WorkedCase> {};

TEST_P(HuberObjectiveWorked, ValueAndGradient) {
  const WorkedCase& c = GetParam();
  Pairs pr;
  pr.Q = c.target;
  pr.P = c.source;
  pr.M = c.normal;
  loadProblem(c.mode, pr, c.delta);
  Vector6d g;
  EXPECT_NEAR(evaluate(c.x, g), c.f, 1e-15);
  EXPECT_LT((g - c.g).norm(), 1e-15) << g.transpose();
}

const Vector3d kZero = Vector3d::Zero();
const Vector3d kZAxis = Vector3d::UnitZ();
const double kSqrt125 = std::sqrt(1.25);

INSTANTIATE_TEST_SUITE_P(
    Cases, HuberObjectiveWorked,
    testing::Values(
        // |r| = 5 > 1: linear zone, gradient r / |r|; b x r vanishes (r parallel to b).
        WorkedCase{"point345", Mode::Point, 1, kZero, {3, 4, 0}, kZero, Vector6d::Zero(), 4.5,
                   v6(0, 0, 0, 0.6, 0.8, 0)},
        WorkedCase{"planePlus2", Mode::Plane, 1, kZero, {0, 0, 2}, kZAxis, Vector6d::Zero(), 1.5,
                   v6(0, 0, 0, 0, 0, 1)},
        WorkedCase{"planeMinus2", Mode::Plane, 1, kZero, {0, 0, -2}, kZAxis, Vector6d::Zero(),
                   1.5, v6(0, 0, 0, 0, 0, -1)},
        WorkedCase{"planeHalf", Mode::Plane, 1, kZero, {0, 0, 0.5}, kZAxis, Vector6d::Zero(),
                   0.125, v6(0, 0, 0, 0, 0, 0.5)},
        // |r| exactly delta: quadratic zone, delta / 2 and gradient r / delta.
        WorkedCase{"pointBoundary", Mode::Point, 5, kZero, {3, 4, 0}, kZero, Vector6d::Zero(), 2.5,
                   v6(0, 0, 0, 0.6, 0.8, 0)},
        WorkedCase{"planeBoundary", Mode::Plane, 0.5, kZero, {0, 0, -0.5}, kZAxis,
                   Vector6d::Zero(), 0.25, v6(0, 0, 0, 0, 0, -1)},
        // Non-zero motion: w = (0, 0, 0.5) turns b = (1, 0, 0) into r = (1, 0.5, 0);
        // rotation gradient b x r / |r| = (0, 0, 0.5) / |r|.
        WorkedCase{"pointRotated", Mode::Point, 1, kZero, {1, 0, 0}, kZero,
                   v6(0, 0, 0.5, 0, 0, 0), kSqrt125 - 0.5,
                   v6(0, 0, 0.5, 1, 0.5, 0) / kSqrt125},
        // s = (1, 0, 0) moved by w = (0, 0, 0.25), t = (0, 0.1, 0): e = 0.35 along
        // n = (0, 1, 0); h = (s x n, n) = (0, 0, 1, 0, 1, 0).
        WorkedCase{"planeMoved", Mode::Plane, 1, kZero, {1, 0, 0}, Vector3d::UnitY(),
                   v6(0, 0, 0.25, 0, 0.1, 0), 0.06125, v6(0, 0, 0.35, 0, 0.35, 0)},
        // All residuals zero: sliding within the tangent plane does not count.
        WorkedCase{"pointOnMatch", Mode::Point, 1, {1, 2, 3}, {1, 2, 3}, kZero, Vector6d::Zero(),
                   0, Vector6d::Zero()},
        WorkedCase{"planeInPlane", Mode::Plane, 1, {1, 2, 3}, {4, -1, 3}, kZAxis,
                   Vector6d::Zero(), 0, Vector6d::Zero()}),
    [](const testing::TestParamInfo<WorkedCase>& i) { return std::string(i.param.name); });

TEST(HuberObjective, NoPairsGiveZero) {
  for (Mode m : {Mode::Point, Mode::Plane}) {
    Pairs pr;
    pr.Q.resize(3, 0);
    pr.P.resize(3, 0);
    pr.M.resize(3, 0);
    loadProblem(m, pr, 0.1);
    Vector6d g = Vector6d::Constant(7);
    EXPECT_EQ(evaluate(v6(0.1, 0.2, 0.3, 1, 2, 3), g), 0.0) << modeName(m);
    EXPECT_EQ(g, Vector6d::Zero()) << modeName(m);
  }
}

TEST(HuberObjective, ProgressNeverStops) {
  Vector6d x = Vector6d::Zero();
  EXPECT_EQ(progressHuber(nullptr, x.data(), x.data(), 1, 0, 0, 1, 6, 1, 1), 0);
  EXPECT_EQ(progressHuber(nullptr, x.data(), x.data(), 0, 1e9, 1e-9, 0, 6, 1000, 40), 0);
}

// ---- Objective: value against the reference, gradient by differences --------

enum class Zone { Quadratic, Linear, Mixed };

const char* zoneName(Zone z) {
  return z == Zone::Quadratic ? "Quadratic" : z == Zone::Linear ? "Linear" : "Mixed";
}

struct GradientCase {
  Mode mode;
  Zone zone;
};

class HuberGradient : public testing::TestWithParam<GradientCase> {};

TEST_P(HuberGradient, MatchesReferenceAndCentralDifferences) {
  const GradientCase c = GetParam();
  std::mt19937 rng(17 + 3 * static_cast<int>(c.zone) + static_cast<int>(c.mode));
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 5; ++trial) {
    Pairs pr = randomModel(40, 100 + trial, Vector3d(0.5, -0.3, 0.2));
    misalign(pr, IR2R(Vector3d(0.05, -0.02, 0.04)), Vector3d(0.1, 0.05, -0.08), 0.05, 5,
             200 + trial);
    Vector6d x;
    for (int k = 0; k < 6; ++k) x(k) = 0.05 * u(rng);
    double rmin = HUGE_VAL, rmax = 0;
    for (Eigen::Index j = 0; j < pr.Q.cols(); ++j) {
      const double r = residualLength(c.mode, pr, j, x);
      rmin = std::fmin(rmin, r);
      rmax = std::fmax(rmax, r);
    }
    // The linear zone has a kink at 0 that differences must not straddle.
    if (c.zone != Zone::Quadratic) {
      ASSERT_GT(rmin, 1e-4);
    }
    const double delta =
        c.zone == Zone::Quadratic ? 2 * rmax : c.zone == Zone::Linear ? rmin / 2 : (rmin + rmax) / 3;
    loadProblem(c.mode, pr, delta);
    Vector6d g;
    const double f = evaluate(x, g);
    EXPECT_NEAR(f, referenceObjective(c.mode, pr, delta, x), 1e-12 * f);
    Vector6d fd;
    const double h = 1e-6;
    for (int k = 0; k < 6; ++k) {
      Vector6d xp = x, xm = x, unused;
      xp(k) += h;
      xm(k) -= h;
      fd(k) = (evaluate(xp, unused) - evaluate(xm, unused)) / (2 * h);
    }
    EXPECT_LT((g - fd).norm(), 1e-6 * g.norm()) << "trial " << trial << "\n g  " << g.transpose()
                                                << "\n fd " << fd.transpose();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, HuberGradient,
    testing::Values(GradientCase{Mode::Point, Zone::Quadratic}, GradientCase{Mode::Point, Zone::Linear},
                    GradientCase{Mode::Point, Zone::Mixed}, GradientCase{Mode::Plane, Zone::Quadratic},
                    GradientCase{Mode::Plane, Zone::Linear}, GradientCase{Mode::Plane, Zone::Mixed}),
    [](const testing::TestParamInfo<GradientCase>& i) {
      return std::string(modeName(i.param.mode)) + zoneName(i.param.zone);
    });

// ---- Methods ------------------------------------------------------------------

// Moving points = model points + d: the step is t = -d, R = I, in either zone.
struct TranslationCase {
  Mode mode;
  double offset;  // |d| in units of delta
};

class HuberTranslation : public testing::TestWithParam<TranslationCase> {};

TEST_P(HuberTranslation, Recovered) {
  const TranslationCase c = GetParam();
  const double delta = 0.05;
  const Vector3d d = c.offset * delta * Vector3d(2, -1, 2) / 3;
  Pairs pr = randomModel(60, 7, Vector3d(0.3, 0.2, -0.4));
  pr.P.colwise() += d;
  const Step s = runMethod(c.mode, delta, pr);
  EXPECT_EQ(countFailures(s.err), 0) << s.err;
  Vector6d expected;
  expected << 0, 0, 0, -d;
  const double tol = stoppingTolerance(c.mode, pr, delta, expected);
  EXPECT_LT((s.x() - expected).norm(), tol) << s.x().transpose();
  EXPECT_LT((s.R - Matrix3d::Identity()).norm(), 2 * tol);
}

INSTANTIATE_TEST_SUITE_P(Offsets, HuberTranslation,
                         testing::Values(TranslationCase{Mode::Point, 0.4}, TranslationCase{Mode::Point, 30},
                                         TranslationCase{Mode::Plane, 0.4}, TranslationCase{Mode::Plane, 30}),
                         [](const testing::TestParamInfo<TranslationCase>& i) {
                           return std::string(modeName(i.param.mode)) +
                                  (i.param.offset < 1 ? "InsideWidth" : "BeyondWidth");
                         });

// A small rotation and translation with noise and outliers, so both zones are
// populated at the optimum. The objective is convex: a point where no nearby
// motion does better is the minimiser.
class HuberMotion : public testing::TestWithParam<Mode> {};

TEST_P(HuberMotion, NoNearbyMotionDoesBetter) {
  const Mode m = GetParam();
  const double delta = 0.02;
  Pairs pr = randomModel(300, 11, Vector3d(0.2, -0.1, 0.3));
  misalign(pr, IR2R(Vector3d(0.03, -0.02, 0.04)), Vector3d(0.05, -0.03, 0.04), 0.01, 15, 12);
  const Step s = runMethod(m, delta, pr);
  EXPECT_EQ(countFailures(s.err), 0) << s.err;
  const Vector6d x = s.x();
  const double f0 = referenceObjective(m, pr, delta, Vector6d::Zero());
  const double f = referenceObjective(m, pr, delta, x);
  EXPECT_LT(f, 0.5 * f0);
  // Convexity plus the stopping test: f(y) >= f(x) - |g(x)| |y - x|.
  const double gmax = kLbfgsEpsilon * std::fmax(1.0, x.norm());
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<Vector6d> directions;
  for (int k = 0; k < 6; ++k) {
    directions.push_back(Vector6d::Unit(k));
    directions.push_back(-Vector6d::Unit(k));
  }
  for (int k = 0; k < 40; ++k) {
    Vector6d v;
    for (int i = 0; i < 6; ++i) v(i) = gauss(rng);
    directions.push_back(v.normalized());
  }
  for (double eps : {1e-2, 1e-3, 1e-4}) {
    for (const Vector6d& v : directions) {
      const double fy = referenceObjective(m, pr, delta, x + eps * v);
      EXPECT_GE(fy, f - gmax * eps - 1e-13 * f) << "eps " << eps << " v " << v.transpose();
    }
  }
  // Both zones are in play at the optimum, so this is not a least-squares step.
  int linear = 0;
  for (Eigen::Index j = 0; j < pr.Q.cols(); ++j) linear += residualLength(m, pr, j, x) > delta;
  EXPECT_GT(linear, 0);
  EXPECT_LT(linear, pr.Q.cols());
}

INSTANTIATE_TEST_SUITE_P(Modes, HuberMotion, testing::Values(Mode::Point, Mode::Plane),
                         [](const testing::TestParamInfo<Mode>& i) { return modeName(i.param); });

// With every residual inside the width the objective is least squares / (2 delta).
class HuberWideWidth : public testing::TestWithParam<Mode> {};

TEST_P(HuberWideWidth, EqualsLeastSquaresStep) {
  const Mode m = GetParam();
  const double delta = 1;
  Pairs pr = randomModel(200, 21, Vector3d(-0.2, 0.1, 0.1));
  misalign(pr, IR2R(Vector3d(-0.02, 0.03, 0.01)), Vector3d(0.02, 0.01, -0.03), 0.005, 0, 22);
  ASSERT_LT(maxResidual(m, pr, Vector6d::Zero()), 0.2 * delta);
  Step ls;
  if (m == Mode::Point)
    PointL2T(pr.Q, pr.P, ls.R, ls.t);
  else
    PlaneL2(pr.Q, pr.M, pr.P, ls.R, ls.t);
  const Vector6d xls = ls.x();
  ASSERT_LT(maxResidual(m, pr, xls), delta);  // so the least-squares step is the Huber optimum

  const Step s = runMethod(m, delta, pr);
  EXPECT_EQ(countFailures(s.err), 0) << s.err;
  const double tol = stoppingTolerance(m, pr, delta, xls);
  EXPECT_LT((s.x() - xls).norm(), tol) << "\n huber " << s.x().transpose() << "\n ls    "
                                       << xls.transpose();
}

INSTANTIATE_TEST_SUITE_P(Modes, HuberWideWidth, testing::Values(Mode::Point, Mode::Plane),
                         [](const testing::TestParamInfo<Mode>& i) { return modeName(i.param); });

// Inputs whose starting gradient already passes the stopping test: the
// minimiser's "already minimised" answer is a success, so the step is the
// identity and nothing is reported.
TEST(HuberMethods, AlreadyMinimisedGivesSilentIdentity) {
  struct Case {
    const char* name;
    Mode mode;
    Pairs pairs;
    double delta;
  };
  std::vector<Case> cases;
  for (Mode m : {Mode::Point, Mode::Plane}) {
    cases.push_back({"aligned", m, randomModel(50, 31), 0.01});
    Pairs empty;
    empty.Q.resize(3, 0);
    empty.P.resize(3, 0);
    empty.M.resize(3, 0);
    cases.push_back({"empty", m, empty, 0.01});
    // Gradient about |J^T r| / delta, far below 1e-5.
    Pairs tiny = randomModel(50, 32);
    misalign(tiny, Matrix3d::Identity(), Vector3d(0.01, 0, 0), 0, 0, 33);
    cases.push_back({"hugeWidth", m, tiny, 1e9});
  }
  // Moving points slid within their tangent planes: zero point-to-plane residuals.
  Pairs slid = randomModel(50, 34);
  for (Eigen::Index j = 0; j < slid.Q.cols(); ++j) {
    const Vector3d n = slid.M.col(j);
    slid.P.col(j) += 0.1 * n.unitOrthogonal();
  }
  cases.push_back({"slidInPlane", Mode::Plane, slid, 0.01});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + modeName(c.mode));
    const Step s = runMethod(c.mode, c.delta, c.pairs);
    EXPECT_EQ(s.err, "");
    expectIdentity(s);
  }
}

TEST(HuberMethods, InvalidWidthReportsAndSkipsTheMinimiser) {
  Pairs pr = randomModel(30, 41);
  misalign(pr, IR2R(Vector3d(0.01, 0, 0)), Vector3d(0.1, 0, 0), 0, 0, 42);
  const double inf = std::numeric_limits<double>::infinity();
  for (Mode m : {Mode::Point, Mode::Plane}) {
    for (double delta : {0.0, -0.0, -0.5, inf, -inf, std::nan("")}) {
      SCOPED_TRACE(std::string(modeName(m)) + " delta " + std::to_string(delta));
      HUBERPARAM.delta = 123;  // a loaded problem would overwrite it
      const Step s = runMethod(m, delta, pr);
      EXPECT_EQ(s.err, std::string(kFailure) + "\n");
      expectIdentity(s);
      EXPECT_EQ(HUBERPARAM.delta, 123);
    }
  }
}

// Pairs whose objective is not finite cannot be minimised: reported, and the
// motion stays finite (the identity when nothing could be evaluated).
TEST(HuberMethods, NonFinitePairsAreReported) {
  const double inf = std::numeric_limits<double>::infinity();
  for (Mode m : {Mode::Point, Mode::Plane}) {
    for (double bad : {std::nan(""), inf, 1e300}) {
      for (bool inNormal : {false, true}) {
        if (inNormal && m == Mode::Point) continue;  // point mode reads no normals
        SCOPED_TRACE(std::string(modeName(m)) + (inNormal ? " normal " : " point ") +
                     std::to_string(bad));
        Pairs pr = randomModel(20, 51);
        misalign(pr, Matrix3d::Identity(), Vector3d(0.1, 0.05, 0), 0, 0, 52);
        (inNormal ? pr.M : pr.P)(1, 3) = bad;
        const Step s = runMethod(m, 0.01, pr);
        EXPECT_EQ(s.err, std::string(kFailure) + "\n");
        EXPECT_TRUE(s.R.allFinite() && s.t.allFinite());
        if (!std::isfinite(bad)) expectIdentity(s);
      }
    }
  }
}

// The record the callbacks read is the only state kept between calls: a call
// of the other mode, on other data, must not change a result from what a
// fresh process (empty record) gives.
TEST(HuberMethods, NoStateCarriedBetweenCalls) {
  Pairs a = randomModel(80, 61, Vector3d(0.1, 0.2, 0.3));
  misalign(a, IR2R(Vector3d(0.02, 0.01, -0.03)), Vector3d(0.03, -0.02, 0.01), 0.01, 4, 62);
  Pairs b = randomModel(120, 63);
  misalign(b, IR2R(Vector3d(-0.04, 0.02, 0.01)), Vector3d(-0.05, 0.02, 0.03), 0.02, 6, 64);
  for (Mode m : {Mode::Point, Mode::Plane}) {
    const Mode other = m == Mode::Point ? Mode::Plane : Mode::Point;
    HUBERPARAM = HuberParam();
    const Step fresh = runMethod(m, 0.02, a);
    runMethod(other, 0.3, b);
    const Step after = runMethod(m, 0.02, a);
    EXPECT_EQ(fresh.R, after.R) << modeName(m);
    EXPECT_EQ(fresh.t, after.t) << modeName(m);
    EXPECT_EQ(fresh.err, after.err) << modeName(m);
    EXPECT_GT((fresh.x()).norm(), 0.01) << modeName(m);  // a real step, not a no-op
  }
}

// ---- The retry ---------------------------------------------------------------
// What liblbfgs itself does on the loaded problem: the default run, and the
// backtracking retry when the default run ends in an error.
struct LibraryOutcome {
  int first = 0;
  int retry = 0;  // only meaningful when first < 0
  Vector6d x = Vector6d::Zero();
};

LibraryOutcome runLibrary() {
  LibraryOutcome o;
  lbfgsfloatval_t fx = 0;
  lbfgs_parameter_t param;
  lbfgs_parameter_init(&param);
  o.first = lbfgs(6, o.x.data(), &fx, evaluateHuber, progressHuber, nullptr, &param);
  if (o.first < 0) {
    param.linesearch = LBFGS_LINESEARCH_BACKTRACKING;
    o.retry = lbfgs(6, o.x.data(), &fx, evaluateHuber, progressHuber, nullptr, &param);
  }
  return o;
}

// Many pairs in the linear zone: the default line search often runs out of
// precision before the absolute gradient test is met.
TEST(HuberRetry, FollowsTheLibraryOutcome) {
  int retrySucceeded = 0, bothFailed = 0;
  for (unsigned seed = 1; seed <= 5; ++seed) {
    for (Mode m : {Mode::Point, Mode::Plane}) {
      Pairs pr = randomModel(2000, seed, Vector3d(0.2, 0.1, 0));
      misalign(pr, IR2R(Vector3d(0.05, -0.03, 0.08)), Vector3d(0.03, 0.02, -0.04), 0.005, 0, seed);
      const double delta = 0.002;
      loadProblem(m, pr, delta);
      const LibraryOutcome lib = runLibrary();
      if (lib.first >= 0) continue;
      const Step s = runMethod(m, delta, pr);
      SCOPED_TRACE(std::string(modeName(m)) + " seed " + std::to_string(seed));
      EXPECT_EQ(s.R, IR2R(lib.x.head<3>()));
      EXPECT_EQ(s.t, lib.x.tail<3>());
      if (lib.retry >= 0) {
        ++retrySucceeded;
        EXPECT_EQ(s.err, "");
      } else {
        ++bothFailed;
        EXPECT_EQ(s.err, std::string(kFailure) + "\n");
        // The library keeps its last accepted point: never worse than the start.
        EXPECT_LT(referenceObjective(m, pr, delta, lib.x),
                  referenceObjective(m, pr, delta, Vector6d::Zero()));
      }
    }
  }
  EXPECT_GT(retrySucceeded, 0);
  EXPECT_GT(bothFailed, 0);
}


// ---- Whole runs of the program --------------------------------------------

// Runs the program in `dir`; the whole console in order.
test::PassLog runIn(const test::TempDir& dir, const std::string& args) {
  const test::RunResult run = test::runIcpbenchConsole(dir.path(), args);
  EXPECT_EQ(run.status, 0) << args << "\n" << run.out;
  return test::readPassLog(run.out);
}

class HuberRun : public testing::TestWithParam<const char*> {};

// 50 passes on the dragon with a width of about 1 % of its size. The moving
// cloud is a copy of the model, so a converged run sits on it. On the way
// L-BFGS may end a step with a line-search error (reported: the library's own
// outcome), and what it does once the pairs are down to its tolerance depends
// on the last bits of the arithmetic: failures are only counted.
TEST_P(HuberRun, DragonConverges) {
  test::TempDir dir;
  test::copyExample("dragon", dir.path());
  const test::PassLog log = runIn(dir, std::string("50 ") + GetParam() + " 0.0027");
  ASSERT_EQ(log.rms.size(), 51u);
  EXPECT_GT(log.rms.front(), 1e-3);
  EXPECT_LT(log.rms.back(), 1e-6);
  EXPECT_EQ(log.times, 50u);
  EXPECT_TRUE(log.other.empty()) << "unexpected console line: " << log.other.front();
  RecordProperty("failure_messages", static_cast<int>(log.failuresAway + log.failuresConverged));
  EXPECT_EQ(test::splitLines(test::readFile(dir.path() / "result.txt")).size(), 51u);
}

INSTANTIATE_TEST_SUITE_P(Methods, HuberRun, testing::Values("p1h", "pl1h"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A cloud that starts on the model: every step is the identity, silently.
TEST(HuberRunAligned, StaysSilent) {
  for (const char* code : {"p1h", "pl1h"}) {
    test::TempDir dir;
    test::copyExample("bunny", dir.path());
    test::writeFile(dir.path() / "data" / "transform.txt", "0 0 0 0 0 0\n");
    const test::PassLog log = runIn(dir, std::string("3 ") + code + " 0.15");
    EXPECT_EQ(log.failuresAway + log.failuresConverged, 0u) << code;
    EXPECT_TRUE(log.other.empty()) << code;
    ASSERT_EQ(log.rms.size(), 4u) << code;
    for (double r : log.rms) EXPECT_EQ(r, 0.0) << code;
  }
}

}  // namespace
}  // namespace icp
