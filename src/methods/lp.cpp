// L1 and L-infinity point-to-plane methods as linear programs (pl1, pli).
#include "methods/common.h"

namespace icp {

void PlaneL1(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
             Vector3d& t) {
  checkContract("PlaneL1", Q, &M, P, true);
  setIdentityMotion(R, t);
  methodNotBuilt("pl1");
}

void PlaneLi(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
             Vector3d& t) {
  checkContract("PlaneLi", Q, &M, P, true);
  setIdentityMotion(R, t);
  methodNotBuilt("pli");
}

}  // namespace icp
