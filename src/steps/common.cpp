#include "steps/common.h"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <unsupported/Eigen/MatrixFunctions>
#include <stdexcept>
#include <string>
#include <limits>

namespace icp {

namespace {
// Eigenvalues of the scaled system below this fraction of the largest count
// as undetermined. Far above rounding noise (~1e-15), far below the weakest
// direction of a real scan (a cloud 1000x its size from the origin gives
// ~1e-6).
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
  const double angle = w.norm();
  // The exponential of a huge [w]x is not orthonormal (|R^T R - I| about
  // 1e-3 at 9e12 rad); the same rotation with its angle reduced is. sin and
  // cos reduce exactly, where a remainder by the rounded 2 pi would be off
  // by 0.04 rad at 1e15.
  if (angle > M_PI && std::isfinite(angle)) {
    const double reduced = std::atan2(std::sin(angle), std::cos(angle));  // in [-pi, pi]
    return cross2Skew(w * (reduced / angle)).exp();
  }
  return cross2Skew(w).exp();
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

double motionLength(const PointMatrix& P) {
  // Relative to the largest coordinate, so that no square overflows.
  const double largest = P.size() ? P.cwiseAbs().maxCoeff() : 0.0;
  if (!(largest > 0) || !std::isfinite(largest)) return 1;
  double sum = 0;
  for (Eigen::Index j = 0; j < P.cols(); ++j) sum += (P.col(j) / largest).squaredNorm();
  const double L = largest * std::sqrt(sum / static_cast<double>(P.cols()));
  return L > 0 && std::isfinite(L) ? L : 1.0;
}

MotionDirections motionDirections(const Matrix6d& A, const Vector6d& scale) {
  MotionDirections m;
  if (!A.allFinite() || !(scale.minCoeff() > 0) || !scale.allFinite()) return m;
  // Only the ratios of the scales matter; the largest is taken as 1 so that
  // the scaled system neither overflows nor underflows for extreme units.
  const Vector6d s = scale / scale.maxCoeff();
  const Eigen::SelfAdjointEigenSolver<Matrix6d> eig(s.asDiagonal() * A * s.asDiagonal());
  const Vector6d& lambda = eig.eigenvalues();  // ascending
  if (eig.info() != Eigen::Success || !lambda.allFinite() || !(lambda(5) > 0)) return m;
  m.directions = s.asDiagonal() * eig.eigenvectors();
  m.lambda = lambda;
  for (int i = 0; i < 6; ++i) m.rank += lambda(i) > kSolveCutoff * lambda(5);
  return m;
}

Vector6d MotionDirections::solve(const Vector6d& b) const {
  Vector6d x = Vector6d::Zero();
  if (!b.allFinite()) return x;
  // y_k = v_k . (scale .* -b) / lambda_k over the determined k; x = scale .* y.
  for (int k = 6 - rank; k < 6; ++k)
    x += (directions.col(k).dot(-b) / lambda(k)) * directions.col(k);
  return x;
}

Vector6d solveMotion(const Matrix6d& A, const Vector6d& b, double length) {
  Vector6d scale;
  scale << Vector3d::Constant(1 / length), Vector3d::Ones();
  return motionDirections(A, scale).solve(b);
}

bool solveMotion(const Matrix6d& A, const Vector6d& b, double length, Vector6d& x) {
  x.setZero();
  if (!A.allFinite() || !b.allFinite()) return false;
  const Vector6d y = solveMotion(A, b, length);
  if (!y.allFinite()) return false;
  x = y;
  return true;
}

const char* stepSolveReason(StepSolve s) {
  switch (s) {
    case StepSolve::Solved: return "";
    case StepSolve::NoWeight: return "every weight is zero";
    case StepSolve::NotFinite:
      return "the normal equations are not finite (the pairs' numbers overflow)";
    case StepSolve::NotPositiveDefinite:
      return "a pair's covariances do not sum to a positive definite matrix";
  }
  return "";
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
