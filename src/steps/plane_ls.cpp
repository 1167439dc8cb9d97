// Point-to-plane least squares, linearised: pl2 and its reweighted form plrw.
#include "steps/common.h"

namespace icp {

namespace {

template <class Weight>
void planeStep(const PointMatrix& Q, const Eigen::MatrixXd& M, const PointMatrix& P, Weight weight,
               Matrix3d& R, Vector3d& t) {
  PlaneNormalSums sums;
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
    const Vector3d s = P.col(j);
    const Vector3d n = M.col(j);
    const double r = (s - Q.col(j)).dot(n);
    sums.add(planeRow(s, n), r, weight(r));
  }
  motionFromVector(solveMotion(sums.matrix(), sums.b, motionLength(P)), R, t);
}

}  // namespace

void PlaneL2(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
             Vector3d& t) {
  checkContract("PlaneL2", Q, &M, P);
  planeStep(Q, M, P, [](double) { return 1.0; }, R, t);
}

void PlaneRW(double p, const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P,
             Matrix3d& R, Vector3d& t) {
  checkContract("PlaneRW", Q, &M, P);
  ResidualRange range;
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
    const Vector3d n = M.col(j);
    const double magnitude =
        std::fmax(P.col(j).cwiseAbs().maxCoeff(), Q.col(j).cwiseAbs().maxCoeff()) *
        n.cwiseAbs().maxCoeff();
    range.add(std::fabs((P.col(j) - Q.col(j)).dot(n)), magnitude);
  }
  const ReweightRule rule = range.rule(p);
  if (rule.allZero()) return setIdentityMotion(R, t);
  planeStep(Q, M, P, [&](double r) { return rule(std::fabs(r)); }, R, t);
}

}  // namespace icp
