// Point-to-plane least squares, linearised: pl2 and its reweighted form plrw.
#include "steps/weighted_steps.h"

namespace icp {

StepSolve PlaneL2(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
                  Vector3d& t) {
  checkContract("PlaneL2", Q, &M, P);
  // Every pair gets weight 1, so this is plain least squares through the same planeStep path the
  // reweighted form uses.
  return planeStep(Q, M, P, [](double) { return 1.0; }, R, t);
}

StepSolve PlaneRW(double p, const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P,
                  Matrix3d& R, Vector3d& t) {
  checkContract("PlaneRW", Q, &M, P);
  ResidualRange range;
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
    const Vector3d n = M.col(j);
    const double magnitude =
        std::fmax(P.col(j).cwiseAbs().maxCoeff(), Q.col(j).cwiseAbs().maxCoeff()) *
        n.cwiseAbs().maxCoeff();
    // Each pair adds its unsigned point-to-plane distance and a magnitude, the larger point
    // coordinate times the largest normal component: p=(2,0,0), q=(0,-3,0), n=(0,0.5,0) give 1.5
    // and 1.5.
    range.add(std::fabs((P.col(j) - Q.col(j)).dot(n)), magnitude);
  }
  const ReweightRule rule = range.rule(p);
  // When every weight is zero, the identity is written and reported as Solved, not as a failure.
  if (rule.allZero()) {
    setIdentityMotion(R, t);
    return StepSolve::Solved;
  }
  return planeStep(Q, M, P, [&](double r) { return rule(std::fabs(r)); }, R, t);
}

}  // namespace icp
