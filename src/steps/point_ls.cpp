// Point-to-point least squares: closed form (p2, prw) and linearised (p2t, prwt).
#include "steps/weighted_steps.h"

namespace icp {

namespace {

// Residual range of point-to-point pairs, for the IRLS weights.
ResidualRange pointResiduals(const PointMatrix& Q, const PointMatrix& P) {
  ResidualRange range;
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
    // Each pair adds its Euclidean distance and the largest absolute coordinate of either point:
    // p=(1,-4,2), q=(3,0,0) give sqrt(24), about 4.90, and 4.
    range.add((P.col(j) - Q.col(j)).norm(),
              std::fmax(P.col(j).cwiseAbs().maxCoeff(), Q.col(j).cwiseAbs().maxCoeff()));
  }
  return range;
}

template <class Weight>
void linearisedStep(const PointMatrix& Q, const PointMatrix& P, Weight weight, Matrix3d& R,
                    Vector3d& t) {
  PointNormalSums sums;
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
    const Vector3d s = P.col(j);
    // The moving point is passed with its residual p - q; weight is called with the column index,
    // so each caller's lambda looks up pair j itself.
    sums.add(s, s - Q.col(j), weight(j));
  }
  Matrix6d A;
  Vector6d b;
  sums.normalEquations(A, b);
  // The normal equations are solved with motionLength(P) passed alongside, and the solved
  // six-vector becomes R and t.
  motionFromVector(solveMotion(A, b, motionLength(P)), R, t);
}

}  // namespace

void PointL2(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointL2", Q, nullptr, P);
  // Unit weights reduce the weighted closed form to plain p2.
  closedFormStep(Q, P, [](Eigen::Index) { return 1.0; }, R, t);
}

void PointL2T(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointL2T", Q, nullptr, P);
  linearisedStep(Q, P, [](Eigen::Index) { return 1.0; }, R, t);
}

void PointRW(double p, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointRW", Q, nullptr, P);
  const ReweightRule rule = pointResiduals(Q, P).rule(p);
  // When the rule gives every pair zero weight, the identity is written without solving.
  if (rule.allZero()) return setIdentityMotion(R, t);
  // Each weight is recomputed from the same distance pointResiduals fed to the range.
  closedFormStep(Q, P, [&](Eigen::Index j) { return rule((P.col(j) - Q.col(j)).norm()); }, R, t);
}

void PointRWT(double p, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointRWT", Q, nullptr, P);
  const ReweightRule rule = pointResiduals(Q, P).rule(p);
  if (rule.allZero()) return setIdentityMotion(R, t);
  // The same weights as PointRW, applied in one linearised step instead of the closed form.
  linearisedStep(Q, P, [&](Eigen::Index j) { return rule((P.col(j) - Q.col(j)).norm()); }, R, t);
}

}  // namespace icp
