// L1 and L-infinity point-to-point methods as semidefinite programs (p1, pi),
// solved by the external csdp program.
#include "methods/common.h"

namespace icp {

void PointL1(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointL1", Q, nullptr, P);
  setIdentityMotion(R, t);
  methodNotBuilt("p1");
}

void PointLi(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointLi", Q, nullptr, P);
  setIdentityMotion(R, t);
  methodNotBuilt("pi");
}

}  // namespace icp
