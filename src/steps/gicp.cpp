// Generalized ICP: the plane-like covariances and the covariance-weighted
// Gauss-Newton step through the shared solve.
#include "steps/gicp.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <cmath>
#include <stdexcept>
#include <string>

#include "steps/common.h"

namespace icp {

PlaneLikeCovariance planeLikeCovariance(const Matrix3d& C) {
  PlaneLikeCovariance c;
  // The closed-form 3x3 solver: only e1 and l2 + l3 are kept, and e1 matters
  // only where l1 stands apart from l2.
  Eigen::SelfAdjointEigenSolver<Matrix3d> eig;
  eig.computeDirect(C);
  const Vector3d& l = eig.eigenvalues();  // ascending
  c.scale = 0.5 * (l(1) + l(2));
  if (eig.info() == Eigen::Success && l.allFinite()) c.normal = eig.eigenvectors().col(0);
  return c;
}

Matrix3d planeLikeMatrix(const Vector3d& normal, double scale) {
  return scale * (Matrix3d::Identity() - (1 - kGicpEpsilon) * normal * normal.transpose());
}

namespace {

// C^-1 for a positive definite C, false otherwise. Inverted at a power-of-two
// scale, exact for ordinary C (the same bits as C.inverse()), so that the
// determinant of 1e-150 I or 1e150 I neither underflows nor overflows.
bool positiveDefiniteInverse(const Matrix3d& C, Matrix3d& inverse) {
  const double largest = C.cwiseAbs().maxCoeff();
  if (!(largest > 0) || !std::isfinite(largest)) return false;
  int exponent = 0;
  std::frexp(largest, &exponent);
  const double scale = std::ldexp(1.0, -exponent);
  const Matrix3d S = scale * C;
  // Sylvester's criterion: the leading principal minors are positive.
  if (!(S(0, 0) > 0 && S(0, 0) * S(1, 1) - S(0, 1) * S(1, 0) > 0 && S.determinant() > 0))
    return false;
  inverse = scale * S.inverse();
  return inverse.allFinite();
}

}  // namespace

StepSolve PlaneToPlane(const PointMatrix& Q, const std::vector<Matrix3d>& Cq, const PointMatrix& P,
                       const std::vector<Matrix3d>& Cp, Matrix3d& R, Vector3d& t) {
  checkContract("PlaneToPlane", Q, nullptr, P);
  const auto n = static_cast<std::size_t>(Q.cols());
  if (Cq.size() != n || Cp.size() != n)
    throw std::invalid_argument("PlaneToPlane: one covariance of each cloud per pair needed (" +
                                std::to_string(n) + " pairs, " + std::to_string(Cq.size()) +
                                " and " + std::to_string(Cp.size()) + ")");
  // Per pair, with S = [p]x: J^T Omega J = [-S Omega S, S Omega; -Omega S, Omega]
  // and J^T Omega d = (p x Omega d, Omega d).
  Matrix6d A = Matrix6d::Zero();
  Vector6d b = Vector6d::Zero();
  for (std::size_t j = 0; j < n; ++j) {
    const Vector3d p = P.col(j);
    const Vector3d d = p - Q.col(j);
    Matrix3d Omega;
    if (!positiveDefiniteInverse(Cq[j] + Cp[j], Omega)) {
      setIdentityMotion(R, t);
      return StepSolve::NotPositiveDefinite;
    }
    const Matrix3d S = cross2Skew(p);
    const Matrix3d OmegaS = Omega * S;
    A.topLeftCorner<3, 3>().noalias() -= S * OmegaS;
    A.bottomLeftCorner<3, 3>() -= OmegaS;
    A.bottomRightCorner<3, 3>() += Omega;
    const Vector3d Od = Omega * d;
    b.head<3>() += p.cross(Od);
    b.tail<3>() += Od;
  }
  A.topRightCorner<3, 3>() = A.bottomLeftCorner<3, 3>().transpose();
  Vector6d x;
  if (!solveMotion(A, b, motionLength(P), x)) {
    setIdentityMotion(R, t);
    return StepSolve::NotFinite;
  }
  motionFromVector(x, R, t);
  return StepSolve::Solved;
}

}  // namespace icp
