// Huber-smoothed L1 methods (p1h, pl1h), minimised by L-BFGS.
#include "methods/common.h"

namespace icp {

void PointL1H(double, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointL1H", Q, nullptr, P, true);
  setIdentityMotion(R, t);
  methodNotBuilt("p1h");
}

void PlaneL1H(double, const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
              Vector3d& t) {
  checkContract("PlaneL1H", Q, &M, P, true);
  setIdentityMotion(R, t);
  methodNotBuilt("pl1h");
}

}  // namespace icp
