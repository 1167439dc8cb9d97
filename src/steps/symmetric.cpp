// Symmetric point-to-plane step: rows of the linearised objective into the
// shared normal equations, then the half rotation applied twice.
#include "steps/symmetric.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "steps/common.h"

namespace icp {

StepSolve SymmetricPlane(const PointMatrix& Q, const Eigen::MatrixXd& M, const PointMatrix& P,
                         const Eigen::MatrixXd& N, Matrix3d& R, Vector3d& t) {
  // checkContract covers the pairs and the model normals. The moving normals are checked next,
  // needing exactly 3 rows and one column per moving point.
  checkContract("SymmetricPlane", Q, &M, P);
  if (N.rows() != 3 || N.cols() != P.cols())
    throw std::invalid_argument("SymmetricPlane: one moving normal per pair needed (3x" +
                                std::to_string(P.cols()) + ", got " + std::to_string(N.rows()) +
                                "x" + std::to_string(N.cols()) + ")");
  const Eigen::Index count = Q.cols();
  Vector3d sum = Vector3d::Zero();
  for (Eigen::Index j = 0; j < count; ++j) sum += P.col(j) + Q.col(j);
  const Vector3d c = sum / (2.0 * static_cast<double>(count));
  PlaneNormalSums sums;
  double lever = 0;  // sum |p + q|^2: the length the rotation columns carry
  for (Eigen::Index j = 0; j < count; ++j) {
    const Vector3d p = P.col(j) - c;
    const Vector3d q = Q.col(j) - c;
    // The two normals are added without normalising, so longer normals weigh their pair more.
    const Vector3d n = M.col(j) + N.col(j);
    Vector6d a;
    a << (p + q).cross(n), n;
    sums.add(a, (p - q).dot(n), 1.0);
    lever += (p + q).squaredNorm();
  }
  // L is the root mean of |p + q|^2. If all points sit at the centroid (L = 0) or the sum
  // overflows, 1 is used so solveMotion gets a positive finite length.
  double L = std::sqrt(lever / static_cast<double>(count));
  if (!(L > 0) || !std::isfinite(L)) L = 1;
  Vector6d x;
  if (!solveMotion(sums.matrix(), sums.b, L, x)) {
    setIdentityMotion(R, t);
    return StepSolve::NotFinite;
  }
  // The head of x is a~ = a tan(theta), so its norm is tan(theta). Scaling by theta / tan(theta)
  // gives the axis-angle vector of the half rotation, and a zero norm gives the identity.
  const double tanTheta = x.head<3>().norm();
  const double theta = std::atan(tanTheta);
  const Matrix3d Rh = tanTheta > 0 ? IR2R(x.head<3>() * (theta / tanTheta)) : Matrix3d::Identity();
  R = Rh * Rh;
  // From t = t~ cos(theta), moved by the second half rotation and re-centred about c, as the
  // header's composition gives.
  t = Rh * (x.tail<3>() * std::cos(theta)) + c - R * c;
  return StepSolve::Solved;
}

}  // namespace icp
