// Directions the pairs do not determine, through every method that solves
// for (w, t) by the shared policy: flat and spherical clouds whose
// undetermined columns are tiny in absolute terms, and one-pair steps.
#include "first_pass.h"
#include "icpbench/methods.h"
#include "steps/common.h"
#include "solvers/ipm.h"
#include "test_support.h"

namespace icp {
namespace {

using test::axisAngle;
using test::rotationDistance;

struct Method {
  const char* code;
  bool plane;
  void (*run)(const PointMatrix& Q, const Eigen::MatrixXd& M, const PointMatrix& P, Matrix3d& R,
              Vector3d& t);
};

// The linearised methods and the built-in solver's (--solver ipm).
const Method kMethods[] = {
    {"pl2", true, [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneL2(Q, M, P, R, t); }},
    {"plrw1.5", true,
     [](auto& Q, auto& M, auto& P, auto& R, auto& t) { PlaneRW(1.5, Q, M, P, R, t); }},
    {"pl1", true,
     [](auto& Q, auto& M, auto& P, auto& R, auto& t) {
       planeNormsStep(ConeObjective::Sum, Q, M, P, R, t);
     }},
    {"pli", true,
     [](auto& Q, auto& M, auto& P, auto& R, auto& t) {
       planeNormsStep(ConeObjective::Max, Q, M, P, R, t);
     }},
    {"p2t", false, [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointL2T(Q, P, R, t); }},
    {"prwt1.5", false,
     [](auto& Q, auto&, auto& P, auto& R, auto& t) { PointRWT(1.5, Q, P, R, t); }},
    {"p1", false,
     [](auto& Q, auto&, auto& P, auto& R, auto& t) {
       pointNormsStep(ConeObjective::Sum, Q, P, R, t);
     }},
    {"pi", false,
     [](auto& Q, auto&, auto& P, auto& R, auto& t) {
       pointNormsStep(ConeObjective::Max, Q, P, R, t);
     }},
};

// How far a step moves the farthest point of X.
double farthestMove(const Matrix3d& R, const Vector3d& t, const PointMatrix& X) {
  double m = 0;
  for (Eigen::Index j = 0; j < X.cols(); ++j)
    m = std::fmax(m, (R * X.col(j) + t - X.col(j)).norm());
  return m;
}

double diagonal(const PointMatrix& X) {
  return (X.rowwise().maxCoeff() - X.rowwise().minCoeff()).norm();
}

double rms(const PointMatrix& Q, const PointMatrix& P) {
  return std::sqrt((P - Q).colwise().squaredNorm().mean());
}

// A square grid i/(n-1), j/(n-1) with height slope * x, every normal
// `normal`, and the moving points `lift` above it along z.
struct Grid {
  PointMatrix Q, P;
  Eigen::MatrixXd M;
  Grid(int n, double slope, const Vector3d& normal, double lift)
      : Q(3, n * n), P(3, n * n), M(normal.replicate(1, n * n)) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double x = i / (n - 1.0), y = j / (n - 1.0);
        Q.col(n * i + j) = Vector3d(x, y, slope * x);
      }
    P = Q;
    P.row(2).array() += lift;
  }
};

// Pairs on a plane, every residual n.(p - q) the same: the plane methods
// undo it exactly by t = -(r / |n|^2) n, R = I (the only zero-residual
// motion in the determined directions: the shift along the normal and the
// tilts; the shifts along the plane and the spin about its normal are left
// unmoved). A direction that is tiny in absolute terms (a normal component
// of 1e-6 or 1e-3) used to count as determined: 1e-6 gave t_x = -5000, the
// tilted grid t_x = 5.
TEST(Degeneracy, FlatGridsMoveOnlyAlongTheNormal) {
  struct Case { const char* name; int n; double slope; Vector3d normal; };
  const Case cases[] = {
      {"20x20, normal (1e-6, 0, 1)", 20, 0, Vector3d(1e-6, 0, 1)},
      {"40x40 tilted by 1e-3", 40, 1e-3, Vector3d(-1e-3, 0, 1).normalized()},
  };
  for (const Case& c : cases) {
    const Grid g(c.n, c.slope, c.normal, 0.01);
    const double r = c.normal.dot(Vector3d(0, 0, 0.01));
    const Vector3d expected = -(r / c.normal.squaredNorm()) * c.normal;
    const double bound = diagonal(g.P) + 10 * rms(g.Q, g.P);
    for (const Method& m : kMethods) {
      if (!m.plane) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + m.code);
      Matrix3d R;
      Vector3d t;
      m.run(g.Q, g.M, g.P, R, t);
      EXPECT_LE(farthestMove(R, t, g.P), bound);
      EXPECT_LT(rotationDistance(R, Matrix3d::Identity()), 1e-12) << R;
      EXPECT_LT((t - expected).norm(), 1e-12) << t.transpose() << " vs " << expected.transpose();
    }
  }
}

// A unit sphere with its radial normals, the moving copy scaled by 1.01:
// every rotation about the origin leaves every residual as it is, so no
// step may rotate (the rotation columns s x n are at rounding level; they
// used to be scaled up to unit size, and pl2 turned the cloud by 71 degrees).
TEST(Degeneracy, SphereScaledAboutItsCentreIsNotRotated) {
  const int n = 500;
  PointMatrix S(3, n);
  for (int k = 0; k < n; ++k) {  // a Fibonacci sphere
    const double z = 1 - (2 * k + 1.0) / n, rho = std::sqrt(1 - z * z);
    const double phi = k * M_PI * (3 - std::sqrt(5.0));
    S.col(k) = Vector3d(rho * std::cos(phi), rho * std::sin(phi), z);
  }
  const PointMatrix P = 1.01 * S;
  const double bound = diagonal(P) + 10 * rms(S, P);
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.code);
    Matrix3d R;
    Vector3d t;
    m.run(S, S, P, R, t);
    EXPECT_LT(rotationDistance(R, Matrix3d::Identity()), 1e-12) << R;
    EXPECT_LE(farthestMove(R, t, P), bound);
  }
}

// Each first-pass pair of the bunny alone (as --trim 1e-9 gives them): no
// step may move the cloud farther than its diagonal plus ten times the pair's
// distance. With the unit-diagonal scaling 36 of the 1839 pairs threw the
// cloud 60 diagonals away (a component of s x n or n near zero).
TEST(Degeneracy, OnePairStepsStayNearTheCloud) {
  FirstPassPairs bunny;
  ASSERT_TRUE(loadFirstPass(std::string(ICPBENCH_EXAMPLES) + "/bunny", bunny));
  const double size = diagonal(bunny.P);
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.code);
    int far = 0;
    for (Eigen::Index j = 0; j < bunny.Q.cols(); ++j) {
      Matrix3d R;
      Vector3d t;
      m.run(bunny.Q.col(j), bunny.M.col(j), bunny.P.col(j), R, t);
      const double distance = (bunny.P.col(j) - bunny.Q.col(j)).norm();
      far += !(farthestMove(R, t, bunny.P) <= size + 10 * distance);
    }
    EXPECT_EQ(far, 0);
  }
}

// The program: one pass over the 1e-6 grid shifts the cloud by
// -(0.01 / |n|^2) n, so the RMS goes from 0.01 to |t_x| = 1e-8 (it used to
// go to 4999.5, t_x = -5000), and the motion written says so.
TEST(Degeneracy, FlatGridRunRegistersInOnePass) {
  std::ostringstream points;
  points.precision(17);
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) points << i / 19.0 << ' ' << j / 19.0 << " 0 1e-6 0 1\n";
  for (const char* method : {"1 pl2", "1 plrw 1.5", "--solver ipm 1 pl1", "--solver ipm 1 pli"}) {
    SCOPED_TRACE(method);
    test::TempDir dir;
    test::writeFile(dir.path() / "data" / "points.xyz", points.str());
    test::writeFile(dir.path() / "data" / "transform.txt", "0 0 0 0 0 0.01\n");
    const test::RunResult run =
        test::runIcpbench(dir.path(), std::string("--motion motion.txt ") + method);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> rms = test::linesStartingWith(run.out, "RMS:");
    ASSERT_EQ(rms.size(), 2u) << run.out;
    EXPECT_NEAR(std::stod(rms[0]), 0.01, 1e-12);
    EXPECT_NEAR(std::stod(rms[1]), 1e-8, 1e-11) << run.out;
    std::istringstream motion(test::readFile(dir.path() / "motion.txt"));
    double m[16];
    for (double& v : m) ASSERT_TRUE(motion >> v);
    EXPECT_NEAR(m[3], -1e-8, 1e-11) << "t_x";
  }
}

// A step whose system cannot be computed fails with its reason instead of
// giving the identity with status ok: normals so long that the sums
// overflow (pl2, plsym), covariances that sum to no positive definite matrix
// (plgicp). Where it can be computed, a pure translation t of the model is
// recovered exactly, whatever the normals' length or the covariances' scale.
// The program prints "Optimization failed!" for each such step.
TEST(Degeneracy, StepsThatCannotBeComputedFail) {
  const PointMatrix Q = test::randomCloud(40, 3);
  const Vector3d t(1e-3, -2e-3, 5e-4);
  const PointMatrix P = Q.colwise() - t;
  Eigen::MatrixXd N = test::randomCloud(40, 4);
  N.colwise().normalize();
  struct Case {
    const char* code;
    double normals;     // their length
    double covariance;  // each point's covariance: this times I
    const char* failure;  // nullptr: the step is (I, t)
  };
  const Case cases[] = {
      {"pl2", 1, 0, nullptr},           {"pl2", 1e100, 0, nullptr},
      {"pl2", 1e300, 0, "not finite"},  {"plsym", 1e100, 0, nullptr},
      {"plsym", 1e200, 0, "not finite"}, {"plgicp", 1, 1, nullptr},
      {"plgicp", 1, 1e-150, nullptr},   {"plgicp", 1, 1e150, nullptr},
      {"plgicp", 1, 0, "positive definite"}, {"plgicp", 1, -1, "positive definite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " normals " + std::to_string(c.normals) + " covariance " +
                 std::to_string(c.covariance));
    const Eigen::MatrixXd M = c.normals * N;
    const std::vector<Matrix3d> C(40, c.covariance * Matrix3d::Identity());
    icpbench::Pairs pairs{Q, M, P};
    pairs.movingNormals = &M;
    pairs.modelCovariances = &C;
    pairs.movingCovariances = &C;
    const icpbench::StepOutcome out = icpbench::step(c.code, 0, pairs);
    if (c.failure) {
      EXPECT_FALSE(out.ok());
      EXPECT_NE(out.reason.find(c.failure), std::string::npos) << out.reason;
      EXPECT_EQ(out.motion.matrix(), Eigen::Matrix4d::Identity());
    } else {
      EXPECT_TRUE(out.ok()) << out.reason;
      EXPECT_LT(rotationDistance(out.motion.R, Matrix3d::Identity()), 1e-12);
      EXPECT_LT((out.motion.t - t).norm(), 1e-14) << out.motion.t.transpose();
    }
  }
}

// The program: model normals of length 1e200 used to leave pl2 and plsym
// standing still with no failure said and exit 0 (plcauchy said it).
TEST(Degeneracy, OverflowingNormalsFailEachStepInTheProgram) {
  std::ostringstream points;
  points.precision(17);
  const PointMatrix X = test::randomCloud(30, 5);
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const Vector3d n = 1e200 * X.col(j).normalized();
    points << X(0, j) << ' ' << X(1, j) << ' ' << X(2, j) << ' ' << n.x() << ' ' << n.y() << ' '
           << n.z() << '\n';
  }
  for (const char* method : {"2 pl2", "2 plsym", "2 plcauchy 0.1"}) {
    SCOPED_TRACE(method);
    test::TempDir dir;
    test::writeFile(dir.path() / "data" / "points.xyz", points.str());
    test::writeFile(dir.path() / "data" / "transform.txt", "0 0 0.05 0.01 0 0\n");
    const test::RunResult run = test::runIcpbench(dir.path(), method);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Optimization failed!\nOptimization failed!\n");
    const std::vector<std::string> rms = test::linesStartingWith(run.out, "RMS:");
    ASSERT_EQ(rms.size(), 3u) << run.out;
    EXPECT_EQ(rms[0], rms[2]) << "the cloud stays where it is";
  }
}

}  // namespace
}  // namespace icp
