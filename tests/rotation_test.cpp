// Rotation helpers and the shared 6x6 solve.
#include <Eigen/Cholesky>

#include "steps/common.h"
#include "test_support.h"

namespace icp {
namespace {

using test::axisAngle;
using test::rotationDistance;

TEST(Cross2Skew, MatchesCrossProduct) {
  Matrix3d expected;
  expected << 0, -3, 2, 3, 0, -1, -2, 1, 0;
  EXPECT_EQ(cross2Skew(Vector3d(1, 2, 3)), expected);
  EXPECT_EQ(cross2Skew(Vector3d::Zero()), Matrix3d::Zero());

  std::mt19937 gen(1);
  std::normal_distribution<double> g;
  for (int k = 0; k < 20; ++k) {
    const Vector3d v(g(gen), g(gen), g(gen)), u(g(gen), g(gen), g(gen));
    EXPECT_TRUE((cross2Skew(v) * u).isApprox(v.cross(u), 1e-14));
    EXPECT_LT((cross2Skew(v) * v).norm(), 1e-14);
    EXPECT_EQ(cross2Skew(v) + cross2Skew(v).transpose(), Matrix3d::Zero());
  }
}

TEST(IR2R, RotationAboutZ) {
  for (double theta : {0.0, 1e-9, 0.3, -1.2, M_PI, 4.0, 10.0}) {
    Matrix3d expected;
    expected << std::cos(theta), -std::sin(theta), 0, std::sin(theta), std::cos(theta), 0, 0, 0, 1;
    const Matrix3d R = IR2R(Vector3d(0, 0, theta));
    EXPECT_LT((R - expected).cwiseAbs().maxCoeff(), 1e-14) << "theta " << theta << "\n" << R;
  }
}

TEST(IR2R, ProperRotationAboutTheAxis) {
  std::mt19937 gen(2);
  std::normal_distribution<double> g(0, 2);
  for (int k = 0; k < 50; ++k) {
    const Vector3d w(g(gen), g(gen), g(gen));
    const Matrix3d R = IR2R(w);
    EXPECT_LT((R.transpose() * R - Matrix3d::Identity()).norm(), 1e-13);
    EXPECT_NEAR(R.determinant(), 1.0, 1e-13);
    // Closed form: Rodrigues for the same axis and angle (angles beyond pi wrap).
    EXPECT_LT(rotationDistance(R, axisAngle(w.norm(), w)), 1e-12) << w.transpose();
  }
}

TEST(RotationFromCovariance, AlwaysProper) {
  // Singular and reflecting covariances still give det = +1.
  const Matrix3d cases[] = {Vector3d(-9, 4, 1).asDiagonal(), Vector3d(3, 2, 0).asDiagonal(),
                            Matrix3d::Zero(), Vector3d(1, 0, 0) * Vector3d(0, 1, 0).transpose()};
  for (const Matrix3d& H : cases) {
    const Matrix3d R = rotationFromCovariance(H);
    EXPECT_NEAR(R.determinant(), 1.0, 1e-14) << H;
    EXPECT_LT((R.transpose() * R - Matrix3d::Identity()).norm(), 1e-14);
  }
  // Reflection removed on the smallest singular pair: half turn about y.
  EXPECT_TRUE(rotationFromCovariance(Vector3d(-9, 4, 1).asDiagonal())
                  .isApprox(Matrix3d(Vector3d(-1, 1, -1).asDiagonal()), 1e-14));
}

// Rotation vectors far longer than pi: the exponential of such a [w]x is no
// longer orthonormal (at 1e15 not even close); the rotation is the one
// Rodrigues' formula gives for the full angle, whose sine and cosine the C
// library reduces exactly (a remainder by the rounded 2 pi would be 0.04 rad
// off at 1e15).
TEST(IR2R, HugeVectorsGiveTheReducedRotation) {
  for (double length : {1e3, 1e8, 1e15}) {
    for (const Vector3d& axis : {Vector3d(0, 0, 1), Vector3d(1, 2, 3), Vector3d(-0.3, 0.9, 0.1)}) {
      const Vector3d w = length * axis.normalized();
      const Matrix3d R = IR2R(w);
      SCOPED_TRACE(testing::Message() << "w = " << w.transpose() << "\n" << R);
      EXPECT_LT((R.transpose() * R - Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
      EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
      const double theta = w.norm();
      const Vector3d u = w / theta;
      Matrix3d K;
      K << 0, -u.z(), u.y(), u.z(), 0, -u.x(), -u.y(), u.x(), 0;
      const Matrix3d expected =
          Matrix3d::Identity() + std::sin(theta) * K + (1 - std::cos(theta)) * K * K;
      EXPECT_LT((R - expected).cwiseAbs().maxCoeff(), 1e-12) << "expected\n" << expected;
    }
  }
}

// Where nothing is cut the scale L changes nothing: the exact solution.
TEST(SolveMotion, WellConditionedMatchesLdlt) {
  std::mt19937 gen(3);
  std::normal_distribution<double> g;
  for (int k = 0; k < 20; ++k) {
    const Eigen::Matrix<double, 12, 6> J = Eigen::Matrix<double, 12, 6>::NullaryExpr([&] { return g(gen); });
    const Matrix6d A = J.transpose() * J;
    const Vector6d b = Vector6d::NullaryExpr([&] { return g(gen); });
    const Vector6d expected = A.ldlt().solve(-b);
    for (double length : {1.0, 0.1, 10.0})
      EXPECT_TRUE(solveMotion(A, b, length).isApprox(expected, 1e-10)) << "L " << length;
  }
}

TEST(SolveMotion, UnconstrainedDirectionsStayZero) {
  // Only w_z and t_x are constrained: the rest must not move.
  Matrix6d A = Matrix6d::Zero();
  A(2, 2) = 4;
  A(3, 3) = 1e6;
  A(2, 3) = A(3, 2) = 10;
  Vector6d b = Vector6d::Zero();
  b(2) = 1;
  b(3) = 2;
  const Vector6d x = solveMotion(A, b, 1);
  const Eigen::Matrix2d A2 = (Eigen::Matrix2d() << 4, 10, 10, 1e6).finished();
  const Eigen::Vector2d x2 = A2.ldlt().solve(-Eigen::Vector2d(1, 2));
  EXPECT_NEAR(x(2), x2(0), 1e-15);
  EXPECT_NEAR(x(3), x2(1), 1e-15);
  for (int i : {0, 1, 4, 5}) EXPECT_EQ(x(i), 0.0);
}

// A rotation is judged by what it moves at the distance L: a w_x column of
// 1e-7 beside translation columns of 1 is undetermined (1e-14 of the
// largest eigenvalue) for a cloud of size 1, determined for one of size 0.01
// (1e-10), where it takes its exact value -b / A.
TEST(SolveMotion, RotationsAreJudgedAtTheCloudsSize) {
  Matrix6d A = Matrix6d::Zero();
  A.bottomRightCorner<3, 3>().setIdentity();
  A(0, 0) = 1e-14;
  Vector6d b = Vector6d::Zero();
  b(0) = 1e-7;
  b(3) = 0.5;
  struct Case { double length, wx; };
  for (const Case& c : {Case{1, 0}, Case{10, 0}, Case{0.01, -1e7}}) {
    const Vector6d x = solveMotion(A, b, c.length);
    EXPECT_NEAR(x(0), c.wx, 1e-9 * std::fabs(c.wx)) << "L " << c.length;
    EXPECT_NEAR(x(3), -0.5, 1e-15) << "L " << c.length;
  }
}

TEST(SolveMotion, NonFiniteSystemGivesZero) {
  Matrix6d A = Matrix6d::Identity();
  A(1, 1) = NAN;
  EXPECT_EQ(solveMotion(A, Vector6d::Ones(), 1), Vector6d::Zero());
  EXPECT_EQ(solveMotion(Matrix6d::Identity(), Vector6d::Constant(INFINITY), 1), Vector6d::Zero());
  EXPECT_EQ(solveMotion(Matrix6d::Zero(), Vector6d::Zero(), 1), Vector6d::Zero());
  EXPECT_EQ(solveMotion(Matrix6d::Identity(), Vector6d::Ones(), NAN), Vector6d::Zero());
}

// L = sqrt(mean |s|^2), without overflow; 1 when that is 0 or not finite.
TEST(MotionLength, RmsDistanceFromTheOrigin) {
  struct Case { const char* name; PointMatrix P; double L; };
  PointMatrix two(3, 2), huge(3, 2), bad(3, 2);
  two << 3, 0, 4, 0, 0, 0;  // |s| = 5 and 0
  huge = 1e200 * two;
  bad << 1, NAN, 0, 0, 0, 0;
  const Case cases[] = {
      {"two points", two, std::sqrt(12.5)},
      {"1e200", huge, 1e200 * std::sqrt(12.5)},
      {"origin", PointMatrix::Zero(3, 4), 1},
      {"NaN", bad, 1},
      {"infinite", PointMatrix::Constant(3, 1, INFINITY), 1},
  };
  for (const Case& c : cases) EXPECT_NEAR(motionLength(c.P), c.L, 1e-15 * c.L) << c.name;
}

TEST(ReweightRule, WeightsArePowersOfTheResidual) {
  // |r|^(p-2) up to one common factor: ratios against the residual 1.
  struct Case { double p; double r; double ratio; };
  for (const Case& c : {Case{1, 2, 0.5}, Case{1, 4, 0.25}, Case{3, 2, 2}, Case{3, 4, 4}, Case{2, 4, 1}}) {
    const ReweightRule rule(c.p, 1, 4, 10);
    EXPECT_NEAR(rule(c.r) / rule(1), c.ratio, 1e-15) << "p " << c.p << " r " << c.r;
    EXPECT_LE(rule(c.r), 1.0);
  }
  // Extreme exponents neither overflow nor give NaN; a zero residual is floored.
  for (double p : {-300.0, 0.0, 1.0, 300.0}) {
    const ReweightRule rule(p, 0, 1, 1);
    for (double r : {0.0, 1e-300, 1e-3, 1.0}) {
      EXPECT_TRUE(std::isfinite(rule(r))) << p << " " << r;
      EXPECT_GE(rule(r), 0.0);
    }
  }
  EXPECT_TRUE(ReweightRule(1, 0, 0, 1).allZero());
  EXPECT_FALSE(ReweightRule(1, 0, 1e-300, 1).allZero());
}

}  // namespace
}  // namespace icp
