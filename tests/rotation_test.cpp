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

TEST(SolveMotion, WellConditionedMatchesLdlt) {
  std::mt19937 gen(3);
  std::normal_distribution<double> g;
  for (int k = 0; k < 20; ++k) {
    const Eigen::Matrix<double, 12, 6> J = Eigen::Matrix<double, 12, 6>::NullaryExpr([&] { return g(gen); });
    const Matrix6d A = J.transpose() * J;
    const Vector6d b = Vector6d::NullaryExpr([&] { return g(gen); });
    const Vector6d expected = A.ldlt().solve(-b);
    EXPECT_TRUE(solveMotion(A, b).isApprox(expected, 1e-10));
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
  const Vector6d x = solveMotion(A, b);
  const Eigen::Matrix2d A2 = (Eigen::Matrix2d() << 4, 10, 10, 1e6).finished();
  const Eigen::Vector2d x2 = A2.ldlt().solve(-Eigen::Vector2d(1, 2));
  EXPECT_NEAR(x(2), x2(0), 1e-15);
  EXPECT_NEAR(x(3), x2(1), 1e-15);
  for (int i : {0, 1, 4, 5}) EXPECT_EQ(x(i), 0.0);
}

TEST(SolveMotion, NonFiniteSystemGivesZero) {
  Matrix6d A = Matrix6d::Identity();
  A(1, 1) = NAN;
  EXPECT_EQ(solveMotion(A, Vector6d::Ones()), Vector6d::Zero());
  EXPECT_EQ(solveMotion(Matrix6d::Identity(), Vector6d::Constant(INFINITY)), Vector6d::Zero());
  EXPECT_EQ(solveMotion(Matrix6d::Zero(), Vector6d::Zero()), Vector6d::Zero());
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
