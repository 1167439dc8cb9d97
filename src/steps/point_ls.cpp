// Point-to-point least squares: closed form (p2, prw) and linearised (p2t, prwt).
#include "steps/common.h"

namespace icp {

namespace {

// Weighted closed-form step in one pass. Coordinates are taken relative to
// the first pair, so the centring correction below subtracts numbers of the
// size of the cloud, not of its distance from the origin.
template <class Weight>
void closedFormStep(const PointMatrix& Q, const PointMatrix& P, Weight weight, Matrix3d& R,
                    Vector3d& t) {
  const Vector3d q0 = Q.col(0);
  const Vector3d p0 = P.col(0);
  double W = 0;
  Vector3d sq = Vector3d::Zero();
  Vector3d sp = Vector3d::Zero();
  Matrix3d H = Matrix3d::Zero();
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
    const Vector3d dq = Q.col(j) - q0;
    const Vector3d dp = P.col(j) - p0;
    const double w = weight(j);
    W += w;
    sq += w * dq;
    sp += w * dp;
    H.noalias() += (w * dq) * dp.transpose();
  }
  const Vector3d cq = sq / W;
  const Vector3d cp = sp / W;
  H.noalias() -= (W * cq) * cp.transpose();  // sum w (q - cq)(p - cp)^T
  R = rotationFromCovariance(H);
  t = (q0 + cq) - R * (p0 + cp);
}

// Residual range of point-to-point pairs, for the IRLS weights.
ResidualRange pointResiduals(const PointMatrix& Q, const PointMatrix& P) {
  ResidualRange range;
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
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
    sums.add(s, s - Q.col(j), weight(j));
  }
  Matrix6d A;
  Vector6d b;
  sums.normalEquations(A, b);
  motionFromVector(solveMotion(A, b, motionLength(P)), R, t);
}

}  // namespace

void PointL2(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointL2", Q, nullptr, P);
  closedFormStep(Q, P, [](Eigen::Index) { return 1.0; }, R, t);
}

void PointL2T(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointL2T", Q, nullptr, P);
  linearisedStep(Q, P, [](Eigen::Index) { return 1.0; }, R, t);
}

void PointRW(double p, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointRW", Q, nullptr, P);
  const ReweightRule rule = pointResiduals(Q, P).rule(p);
  if (rule.allZero()) return setIdentityMotion(R, t);
  closedFormStep(Q, P, [&](Eigen::Index j) { return rule((P.col(j) - Q.col(j)).norm()); }, R, t);
}

void PointRWT(double p, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PointRWT", Q, nullptr, P);
  const ReweightRule rule = pointResiduals(Q, P).rule(p);
  if (rule.allZero()) return setIdentityMotion(R, t);
  linearisedStep(Q, P, [&](Eigen::Index j) { return rule((P.col(j) - Q.col(j)).norm()); }, R, t);
}

}  // namespace icp
