#include "steps/common.h"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <unsupported/Eigen/MatrixFunctions>
#include <stdexcept>
#include <string>
#include <limits>

namespace icp {

namespace {
// Eigenvalues of the unit-diagonal system below this fraction of the largest
// count as unconstrained. Far above rounding noise (~1e-15), far below the
// weakest direction of a real scan (a cloud 1000x its size from the origin
// gives ~1e-6).
constexpr double kSolveCutoff = 1e-12;
}  // namespace

Matrix3d cross2Skew(const Vector3d& v) {
  Matrix3d S;
  S << 0, -v.z(), v.y(),
       v.z(), 0, -v.x(),
       -v.y(), v.x(), 0;
  return S;
}

Matrix3d IR2R(const Vector3d& w) {
  const Matrix3d S = cross2Skew(w);
  return S.exp();
}

void checkContract(const char* method, const PointMatrix& Q, const Eigen::MatrixXd* M,
                   const PointMatrix& P, bool allowEmpty) {
  const bool ok = Q.rows() == 3 && P.rows() == 3 && Q.cols() == P.cols() &&
                  (!M || (M->rows() == 3 && M->cols() == Q.cols())) &&
                  (allowEmpty || Q.cols() >= 1);
  if (ok) return;
  const auto shape = [](const Eigen::MatrixXd& A) {
    return std::to_string(A.rows()) + "x" + std::to_string(A.cols());
  };
  throw std::invalid_argument(std::string(method) +
                              ": pairs must be 3xN with N >= 1 and equal shapes (Q " + shape(Q) +
                              ", P " + shape(P) + (M ? ", M " + shape(*M) : std::string()) + ")");
}

void PointNormalSums::normalEquations(Matrix6d& A, Vector6d& b) const {
  // sum w (|s|^2 I - s s^T), each diagonal entry formed from the other two
  // squares so that a cloud far from the origin loses no digits.
  Matrix3d rr = -ss;
  rr(0, 0) = ss(1, 1) + ss(2, 2);
  rr(1, 1) = ss(0, 0) + ss(2, 2);
  rr(2, 2) = ss(0, 0) + ss(1, 1);
  const Matrix3d S = cross2Skew(s);
  A << rr, S, -S, w * Matrix3d::Identity();
  b << sxe, e;
}

namespace {

// A scaled to unit diagonal (As = D A D) and its eigen-decomposition, with the
// cut-off below which an eigenvalue counts as unconstrained. False when A is
// not finite or has no positive eigenvalue.
bool unitDiagonalEigen(const Matrix6d& A, Vector6d& d,
                       Eigen::SelfAdjointEigenSolver<Matrix6d>& eig, double& cut) {
  if (!A.allFinite()) return false;
  // Unit diagonal: the rank decision must not compare radians with lengths.
  for (int i = 0; i < 6; ++i) d(i) = A(i, i) > 0 ? 1.0 / std::sqrt(A(i, i)) : 0.0;
  const Matrix6d As = d.asDiagonal() * A * d.asDiagonal();
  eig.compute(As);
  const Vector6d& lambda = eig.eigenvalues();  // ascending
  cut = kSolveCutoff * lambda(5);
  return lambda(5) > 0;
}

}  // namespace

Vector6d solveMotion(const Matrix6d& A, const Vector6d& b) {
  Vector6d d;
  Eigen::SelfAdjointEigenSolver<Matrix6d> eig;
  double cut;
  if (!b.allFinite() || !unitDiagonalEigen(A, d, eig, cut)) return Vector6d::Zero();
  const Vector6d& lambda = eig.eigenvalues();
  Vector6d c = eig.eigenvectors().transpose() * (d.asDiagonal() * -b);
  for (int i = 0; i < 6; ++i) c(i) = lambda(i) > cut ? c(i) / lambda(i) : 0.0;
  return d.asDiagonal() * (eig.eigenvectors() * c);
}

MotionBasis constrainedMotionBasis(const Matrix6d& A) {
  MotionBasis m;
  Vector6d d;
  Eigen::SelfAdjointEigenSolver<Matrix6d> eig;
  double cut;
  if (!unitDiagonalEigen(A, d, eig, cut)) return m;
  m.basis = d.asDiagonal() * eig.eigenvectors();
  for (int i = 0; i < 6; ++i) m.rank += eig.eigenvalues()(i) > cut;
  return m;
}

void motionFromVector(const Vector6d& x, Matrix3d& R, Vector3d& t) {
  R = IR2R(x.head<3>());
  t = x.tail<3>();
}

Matrix3d rotationFromCovariance(const Matrix3d& H) {
  const Eigen::JacobiSVD<Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Matrix3d& U = svd.matrixU();
  const Matrix3d& V = svd.matrixV();
  Vector3d D(1, 1, (U * V.transpose()).determinant() < 0 ? -1 : 1);
  return U * D.asDiagonal() * V.transpose();
}

ReweightRule::ReweightRule(double p, double rmin, double rmax, double scale)
    : exponent_(p - 2),
      floor_(std::fmax(kResidualFloor * scale, std::numeric_limits<double>::min())),
      ref_(1),
      allZero_(!(rmax > 0)) {
  // Reference = the residual with the largest weight, so every weight is <= 1.
  ref_ = exponent_ > 0 ? std::fmax(rmax, floor_) : std::fmax(rmin, floor_);
}

}  // namespace icp
