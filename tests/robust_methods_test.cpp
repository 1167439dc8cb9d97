// The robust-kernel, generalized-ICP and symmetric point-to-plane steps
// against independent oracles: derivatives of rho, dense weighted least
// squares, Horn's quaternion solution, known motions recovered by iteration.
#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <algorithm>

#include "loop/covariances.h"
#include "steps/gicp.h"
#include "steps/robust.h"
#include "steps/symmetric.h"
#include "test_support.h"

namespace icp {
namespace {

using test::axisAngle;
using test::motionVector;
using test::randomCloud;
using test::rotationDistance;
using test::transformCloud;

struct NamedKernel {
  const char* name;
  Kernel kernel;
};

void PrintTo(const NamedKernel& k, std::ostream* os) { *os << k.name; }

const NamedKernel kKernels[] = {{"cauchy", Kernel::Cauchy},
                                {"gm", Kernel::GemanMcClure},
                                {"tukey", Kernel::Tukey},
                                {"welsch", Kernel::Welsch},
                                {"huber", Kernel::Huber}};

Matrix3d skew(const Vector3d& v) {
  Matrix3d S;
  S << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return S;
}

Eigen::MatrixXd unitColumns(Eigen::MatrixXd X) {
  X.colwise().normalize();
  return X;
}

// A smooth bumpy surface z = 0.3 sin(2x) cos(3y) over [-1, 1]^2 on a grid
// with its unit normals: plane-like neighbourhoods with curvature in every
// direction, so that the covariance-weighted and symmetric steps constrain
// all six motion directions.
void bumpySurface(int side, PointMatrix& X, Eigen::MatrixXd& N) {
  X.resize(3, side * side);
  N.resize(3, side * side);
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      const double x = -1 + 2.0 * i / (side - 1), y = -1 + 2.0 * j / (side - 1);
      const int c = i * side + j;
      X.col(c) = Vector3d(x, y, 0.3 * std::sin(2 * x) * std::cos(3 * y));
      N.col(c) = Vector3d(-0.6 * std::cos(2 * x) * std::cos(3 * y),
                          0.9 * std::sin(2 * x) * std::sin(3 * y), 1)
                     .normalized();
    }
}

class KernelTest : public testing::TestWithParam<NamedKernel> {};

// w(r) = rho'(r) / r, the derivative by central differences, away from the
// kinks of Tukey and Huber at r = k.
TEST_P(KernelTest, WeightIsTheDerivativeOfRhoOverR) {
  const Kernel kernel = GetParam().kernel;
  for (double k : {0.5, 2.0}) {
    EXPECT_EQ(kernelWeight(kernel, 0, k), 1.0);
    EXPECT_EQ(kernelRho(kernel, 0, k), 0.0);
    for (double u : {1e-3, 0.1, 0.5, 0.9, 0.99, 1.01, 1.5, 3.0, 10.0}) {
      for (double sign : {1.0, -1.0}) {
        const double r = sign * u * k, h = 1e-6 * k;
        const double derivative = (kernelRho(kernel, r + h, k) - kernelRho(kernel, r - h, k)) / (2 * h);
        EXPECT_NEAR(kernelWeight(kernel, r, k), derivative / r, 1e-6)
            << "k " << k << ", r " << r;
      }
    }
  }
}

// The step on pairs with planted outliers, against the minimiser of the
// weighted problem on the same weights found independently: Horn's
// quaternion solution for the points, a dense QR solve for the planes.
TEST_P(KernelTest, StepMinimisesTheWeightedProblem) {
  const Kernel kernel = GetParam().kernel;
  const double k = 0.2;
  const PointMatrix Q = randomCloud(40, 21);
  const Eigen::MatrixXd M = unitColumns(randomCloud(40, 22));
  PointMatrix P = transformCloud(axisAngle(0.05, Vector3d(1, 2, -1)), Vector3d(0.02, -0.03, 0.01), Q) +
                  0.01 * randomCloud(40, 23);
  for (int j = 0; j < 40; j += 8) P.col(j) += Vector3d(0.15, -0.1, 0.2);  // some beyond Tukey's k
  Eigen::VectorXd w(40), wp(40);
  for (int j = 0; j < 40; ++j) {
    w(j) = kernelWeight(kernel, (P.col(j) - Q.col(j)).norm(), k);
    wp(j) = kernelWeight(kernel, M.col(j).dot(P.col(j) - Q.col(j)), k);
  }
  ASSERT_GT(w.minCoeff(), -1);
  ASSERT_LT(w.minCoeff(), 0.9);  // the outliers are down-weighted

  // Point-to-point: Horn's 4x4 matrix of the weighted, centred pairs.
  Matrix3d R;
  Vector3d t;
  ASSERT_TRUE(PointKernel(kernel, k, Q, P, R, t));
  const Vector3d cp = P * w / w.sum(), cq = Q * w / w.sum();
  Matrix3d S = Matrix3d::Zero();
  for (int j = 0; j < 40; ++j) S += w(j) * (P.col(j) - cp) * (Q.col(j) - cq).transpose();
  Eigen::Matrix4d Nh;
  Nh << S.trace(), S(1, 2) - S(2, 1), S(2, 0) - S(0, 2), S(0, 1) - S(1, 0),
      S(1, 2) - S(2, 1), S(0, 0) - S(1, 1) - S(2, 2), S(0, 1) + S(1, 0), S(2, 0) + S(0, 2),
      S(2, 0) - S(0, 2), S(0, 1) + S(1, 0), S(1, 1) - S(0, 0) - S(2, 2), S(1, 2) + S(2, 1),
      S(0, 1) - S(1, 0), S(2, 0) + S(0, 2), S(1, 2) + S(2, 1), S(2, 2) - S(0, 0) - S(1, 1);
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eig(Nh);
  const Eigen::Vector4d v = eig.eigenvectors().col(3);
  const Matrix3d Rh = Eigen::Quaterniond(v(0), v(1), v(2), v(3)).toRotationMatrix();
  EXPECT_LT(rotationDistance(R, Rh), 1e-12);
  EXPECT_LT((t - (cq - Rh * cp)).norm(), 1e-12);

  // Point-to-plane: rows sqrt(w) (p x n, n), right-hand side -sqrt(w) n.(p - q).
  ASSERT_TRUE(PlaneKernel(kernel, k, Q, M, P, R, t));
  Eigen::MatrixXd A(40, 6);
  Eigen::VectorXd b(40);
  for (int j = 0; j < 40; ++j) {
    const Vector3d p = P.col(j), n = M.col(j);
    A.row(j) << std::sqrt(wp(j)) * p.cross(n).transpose(), std::sqrt(wp(j)) * n.transpose();
    b(j) = -std::sqrt(wp(j)) * n.dot(p - Q.col(j));
  }
  const Vector6d x = A.colPivHouseholderQr().solve(b);
  EXPECT_LT((motionVector(R, t) - x).norm(), 1e-10) << motionVector(R, t).transpose() << "\n"
                                                      << x.transpose();
}

// Pairs in place but for a fifth moved far along their normals: pl2 (p2)
// follows the outliers, a kernel of scale well below their distance far less.
TEST_P(KernelTest, PlantedOutliersMoveTheStepLessThanLeastSquares) {
  const Kernel kernel = GetParam().kernel;
  const PointMatrix Q = randomCloud(100, 31);
  const Eigen::MatrixXd M = unitColumns(randomCloud(100, 32));
  PointMatrix P = Q;
  for (int j = 0; j < 100; j += 5) P.col(j) += 0.5 * M.col(j);
  Matrix3d R;
  Vector3d t;
  PlaneL2(Q, M, P, R, t);
  const double plane2 = motionVector(R, t).norm();
  ASSERT_TRUE(PlaneKernel(kernel, 0.05, Q, M, P, R, t));
  EXPECT_LT(motionVector(R, t).norm(), 0.2 * plane2);
  PointL2(Q, P, R, t);
  const double point2 = motionVector(R, t).norm();
  ASSERT_TRUE(PointKernel(kernel, 0.05, Q, P, R, t));
  EXPECT_LT(motionVector(R, t).norm(), 0.2 * point2);
}

// Only Tukey's weights vanish: every residual beyond k leaves no problem to solve.
TEST_P(KernelTest, EveryWeightZeroIsReportedWithTheIdentity) {
  const Kernel kernel = GetParam().kernel;
  const PointMatrix Q = randomCloud(20, 41);
  const Eigen::MatrixXd M = Vector3d(1, 1, 1).normalized().replicate(1, 20);
  const PointMatrix P = transformCloud(Matrix3d::Identity(), Vector3d(3, 3, 3), Q);  // |e| = 3 sqrt(3)
  Matrix3d R;
  Vector3d t;
  const bool tukey = kernel == Kernel::Tukey;
  EXPECT_EQ(PointKernel(kernel, 1, Q, P, R, t), !tukey);
  if (tukey) {
    EXPECT_TRUE(R.isIdentity(0) && t.isZero(0));
  }
  EXPECT_EQ(PlaneKernel(kernel, 1, Q, M, P, R, t), !tukey);
  if (tukey) {
    EXPECT_TRUE(R.isIdentity(0) && t.isZero(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, testing::ValuesIn(kKernels),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Generalized ICP

TEST(PlaneToPlaneCovariances, PlaneLikeFromTheNeighbours) {
  // Four points around the origin in the plane z = 0, each other's
  // neighbours: C = diag(1/2, 1/2, 0), so s = 1/2 and e1 = z.
  PointMatrix X(3, 4);
  X << 1, -1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 0;
  const Matrix3d expected = Vector3d(0.5, 0.5, 0.5e-3).asDiagonal();
  for (const Matrix3d& C : neighbourhoodCovariances(X, 20)) EXPECT_LT((C - expected).norm(), 1e-15) << C;
  // Tilted and moved, the covariances turn with the cloud.
  const Matrix3d Rm = axisAngle(0.7, Vector3d(1, 1, 0));
  for (const Matrix3d& C : neighbourhoodCovariances(transformCloud(Rm, Vector3d(5, 6, 7), X), 4))
    EXPECT_LT((C - Rm * expected * Rm.transpose()).norm(), 1e-14) << C;
  // Neighbourhoods of copies of one point take the mean scale of the others:
  // 30 copies of (9, 9, 9) with k = 20 next to the four points above.
  PointMatrix Y(3, 34);
  Y << X, Vector3d(9, 9, 9).replicate(1, 30);
  const std::vector<Matrix3d> C = neighbourhoodCovariances(Y, 4);
  EXPECT_LT((C[0] - expected).norm(), 1e-15);
  EXPECT_NEAR(C[20].trace(), 0.5 * (2 + 1e-3), 1e-15);
  EXPECT_NEAR(C[20].determinant(), 0.125e-3, 1e-15);
  // No positive scale anywhere: scale 1.
  EXPECT_NEAR(neighbourhoodCovariances(Vector3d(1, 2, 3).replicate(1, 5), 3)[2].trace(), 2 + 1e-3, 1e-15);
}

// The covariances of a random cloud against brute force: every point's K
// nearest by sorting all distances, their covariance, its eigenvectors. Also
// a crowd of copies of one point with a few points around.
TEST(PlaneToPlaneCovariances, NeighbourhoodsAsFoundByBruteForce) {
  const PointMatrix X = randomCloud(300, 71);
  for (int K : {3, 5, 20}) {
    const std::vector<Matrix3d> C = neighbourhoodCovariances(X, K);
    for (int j = 0; j < 300; j += 7) {
      std::vector<std::pair<double, int>> d;
      for (int i = 0; i < 300; ++i) d.push_back({(X.col(i) - X.col(j)).squaredNorm(), i});
      std::sort(d.begin(), d.end());
      Vector3d m = Vector3d::Zero();
      for (int i = 0; i < K; ++i) m += X.col(d[i].second) / K;
      Matrix3d S = Matrix3d::Zero();
      for (int i = 0; i < K; ++i) S += (X.col(d[i].second) - m) * (X.col(d[i].second) - m).transpose() / K;
      const Eigen::SelfAdjointEigenSolver<Matrix3d> eig(S);
      const Vector3d e1 = eig.eigenvectors().col(0);
      const double s = 0.5 * (eig.eigenvalues()(1) + eig.eigenvalues()(2));
      const Matrix3d expected = s * (Matrix3d::Identity() - (1 - 1e-3) * e1 * e1.transpose());
      // The closed-form 3x3 eigen-solver is good to about 1e-11 of the scale.
      EXPECT_LT((C[j] - expected).norm(), 1e-9 * expected.norm()) << "K " << K << ", point " << j;
    }
  }
}

// Model covariances once, the moving cloud's once in its own frame, turned
// with it: repeated steps on exact pairs recover the motion exactly.
TEST(PlaneToPlane, RecoversAKnownMotionFromExactPairs) {
  PointMatrix Q;
  Eigen::MatrixXd N;
  bumpySurface(12, Q, N);
  const std::vector<Matrix3d> Cq = neighbourhoodCovariances(Q, 20);
  const Matrix3d Rm = axisAngle(0.3, Vector3d(1, -2, 0.5));
  const Vector3d tm(0.2, -0.1, 0.15);
  PointMatrix P = transformCloud(Rm.transpose(), -Rm.transpose() * tm, Q);  // Q = Rm P + tm
  const std::vector<Matrix3d> Cp0 = neighbourhoodCovariances(P, 20);
  Matrix3d total = Matrix3d::Identity();
  Vector3d totalT = Vector3d::Zero();
  std::vector<Matrix3d> Cp(Cp0.size());
  for (int pass = 0; pass < 30; ++pass) {
    for (std::size_t j = 0; j < Cp.size(); ++j) Cp[j] = total * Cp0[j] * total.transpose();
    Matrix3d R;
    Vector3d t;
    PlaneToPlane(Q, Cq, P, Cp, R, t);
    P = transformCloud(R, t, P);
    total = R * total;
    totalT = R * totalT + t;
  }
  EXPECT_LT(rotationDistance(total, Rm), 1e-10);
  EXPECT_LT((totalT - tm).norm(), 1e-10);
}

// On noisy pairs with arbitrary covariances, the step is the minimiser of
// sum (d + J x)^T Omega (d + J x): a dense QR solve of the whitened rows.
TEST(PlaneToPlane, StepMinimisesTheLinearisedObjective) {
  const int n = 30;
  const PointMatrix Q = randomCloud(n, 51);
  const PointMatrix P = transformCloud(axisAngle(0.1, Vector3d(0, 1, 1)), Vector3d(0.1, 0, -0.05), Q) +
                        0.02 * randomCloud(n, 52);
  std::vector<Matrix3d> Cq(n), Cp(n);
  for (int j = 0; j < n; ++j) {
    const Matrix3d A = randomCloud(3, 100 + j), B = randomCloud(3, 200 + j);
    Cq[j] = A * A.transpose() + 0.01 * Matrix3d::Identity();
    Cp[j] = B * B.transpose();
  }
  Matrix3d R;
  Vector3d t;
  PlaneToPlane(Q, Cq, P, Cp, R, t);
  Eigen::MatrixXd A(3 * n, 6);
  Eigen::VectorXd b(3 * n);
  for (int j = 0; j < n; ++j) {
    // Omega = L L^T: rows L^T J, right-hand side -L^T d.
    const Matrix3d L = Eigen::LLT<Matrix3d>((Cq[j] + Cp[j]).inverse()).matrixL();
    Eigen::Matrix<double, 3, 6> J;
    J << -skew(P.col(j)), Matrix3d::Identity();
    A.middleRows<3>(3 * j) = L.transpose() * J;
    b.segment<3>(3 * j) = -L.transpose() * (P.col(j) - Q.col(j));
  }
  const Vector6d x = A.colPivHouseholderQr().solve(b);
  EXPECT_LT((motionVector(R, t) - x).norm(), 1e-10) << motionVector(R, t).transpose() << "\n"
                                                      << x.transpose();
}

// ---------------------------------------------------------------------------
// Symmetric point-to-plane

TEST(SymmetricPlane, RecoversAKnownMotionFromExactPairs) {
  PointMatrix Q;
  Eigen::MatrixXd Nq;
  bumpySurface(10, Q, Nq);
  const Matrix3d Rm = axisAngle(0.4, Vector3d(2, 1, -1));
  const Vector3d tm(-0.1, 0.25, 0.05);
  PointMatrix P = transformCloud(Rm.transpose(), -Rm.transpose() * tm, Q);
  const Eigen::MatrixXd Np0 = Rm.transpose() * Nq;  // the moving normals, in its own frame
  Matrix3d total = Matrix3d::Identity();
  Vector3d totalT = Vector3d::Zero();
  for (int pass = 0; pass < 20; ++pass) {
    Matrix3d R;
    Vector3d t;
    SymmetricPlane(Q, Nq, P, total * Np0, R, t);
    P = transformCloud(R, t, P);
    total = R * total;
    totalT = R * totalT + t;
  }
  EXPECT_LT(rotationDistance(total, Rm), 1e-10);
  EXPECT_LT((totalT - tm).norm(), 1e-10);
}

// On noisy pairs the step solves the stated linearised problem: the dense QR
// minimiser (a~, t~) of sum ((p - q).n + ((p + q) x n).a~ + n.t~)^2 about the
// pairs' centroid, turned into the motion by the half rotations.
TEST(SymmetricPlane, StepMinimisesTheLinearisedObjective) {
  const int n = 40;
  const PointMatrix Q = randomCloud(n, 61).array() + 3.0;  // away from the origin: the centring counts
  const Eigen::MatrixXd Nq = unitColumns(randomCloud(n, 62)), Np = unitColumns(randomCloud(n, 63));
  const PointMatrix P = transformCloud(axisAngle(0.2, Vector3d(1, 0, 1)), Vector3d(0.1, 0.2, -0.1), Q) +
                        0.02 * randomCloud(n, 64);
  Matrix3d R;
  Vector3d t;
  SymmetricPlane(Q, Nq, P, Np, R, t);
  const Vector3d c = (P.rowwise().sum() + Q.rowwise().sum()) / (2.0 * n);
  Eigen::MatrixXd A(n, 6);
  Eigen::VectorXd b(n);
  for (int j = 0; j < n; ++j) {
    const Vector3d p = P.col(j) - c, q = Q.col(j) - c, m = Nq.col(j) + Np.col(j);
    A.row(j) << (p + q).cross(m).transpose(), m.transpose();
    b(j) = -(p - q).dot(m);
  }
  const Vector6d x = A.colPivHouseholderQr().solve(b);
  // R = Rh^2 with Rh of angle theta = atan |a~| about a~; t = Rh t~ cos(theta) + c - R c.
  const double theta = std::atan(x.head<3>().norm());
  const Matrix3d Rh = axisAngle(theta, x.head<3>());
  EXPECT_LT(rotationDistance(R, Rh * Rh), 1e-12);
  EXPECT_LT((t - (Rh * x.tail<3>() * std::cos(theta) + c - Rh * Rh * c)).norm(), 1e-12);
}

}  // namespace
}  // namespace icp
