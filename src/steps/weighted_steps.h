// The weighted steps the least-squares and robust-kernel methods share: the
// closed-form point-to-point step and the linearised point-to-plane step,
// each with a per-pair weight given as a callable.
#pragma once

#include "steps/common.h"

namespace icp {

// Weighted closed-form step in one pass; returns the total weight (the step
// is only meaningful when it is > 0). Coordinates are taken relative to the
// first pair, so the centring correction below subtracts numbers of the size
// of the cloud, not of its distance from the origin.
template <class Weight>
double closedFormStep(const PointMatrix& Q, const PointMatrix& P, Weight weight, Matrix3d& R,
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
  return W;
}

// Weighted linearised point-to-plane step (weight(e) of the residual
// e = n.(p - q)) through the shared solve; NoWeight when the weights sum to
// no positive number, NotFinite when the system overflows (identity written).
template <class Weight>
StepSolve planeStep(const PointMatrix& Q, const Eigen::MatrixXd& M, const PointMatrix& P,
                 Weight weight, Matrix3d& R, Vector3d& t) {
  PlaneNormalSums sums;
  double W = 0;
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
    const Vector3d s = P.col(j);
    const Vector3d n = M.col(j);
    const double r = (s - Q.col(j)).dot(n);
    const double w = weight(r);
    W += w;
    sums.add(planeRow(s, n), r, w);
  }
  Vector6d x;
  const StepSolve s = !(W > 0) ? StepSolve::NoWeight
                      : solveMotion(sums.matrix(), sums.b, motionLength(P), x) ? StepSolve::Solved
                                                                               : StepSolve::NotFinite;
  if (s == StepSolve::Solved)
    motionFromVector(x, R, t);
  else
    setIdentityMotion(R, t);
  return s;
}

}  // namespace icp
