// Generalized ICP (plane-to-plane): the plane-like regularisation of a
// neighbourhood's covariance, and one Gauss-Newton step of the
// covariance-weighted distance. The neighbourhoods themselves are found on
// the cloud's kd-tree (icpbench::planeToPlaneCovariances).
//
// Regularisation: with C's eigenvalues l1 <= l2 <= l3 and e1 a unit
// eigenvector of l1, the point's covariance is the plane-like
//   C' = s V diag(eps, 1, 1) V^T = s (I - (1 - eps) e1 e1^T),  eps = 1e-3,
// s = (l2 + l3) / 2 its local scale.
//
// Step: with d_j = p_j - q_j and Omega_j = (Cq_j + Cp_j)^-1 (Cp_j: the moving
// point's covariance rotated with it, R Cp R^T), one Gauss-Newton step of
// sum d_j^T Omega_j d_j: the x = (w, t) minimising
//   sum (d_j + J_j x)^T Omega_j (d_j + J_j x),  J_j = [-[p_j]x | I],
// through the shared 6x6 solve (directions the pairs leave free are not
// moved); R = IR2R(w).
#pragma once

#include <vector>

#include "steps/methods.h"

namespace icp {

constexpr double kGicpEpsilon = 1e-3;

// The regularised form of one neighbourhood covariance C (before the
// fallback of a scale that is not positive): s and e1 as above.
struct PlaneLikeCovariance {
  double scale = 0;
  Vector3d normal = Vector3d::UnitX();
};
PlaneLikeCovariance planeLikeCovariance(const Matrix3d& C);
Matrix3d planeLikeMatrix(const Vector3d& normal, double scale);

// One plane-to-plane step on pairs (Q, P) with the covariances of the matched
// model points Cq and of the moving points Cp (already rotated with them),
// one per pair. Throws std::invalid_argument unless there is one of each per
// pair. Each sum Cq_j + Cp_j must be positive definite (NotPositiveDefinite
// otherwise: 0, -I); it is inverted at its own scale, so 1e-150 I and
// 1e150 I give the step of I. NotFinite when the system overflows. Both
// failures write the identity.
StepSolve PlaneToPlane(const PointMatrix& Q, const std::vector<Matrix3d>& Cq, const PointMatrix& P,
                       const std::vector<Matrix3d>& Cp, Matrix3d& R, Vector3d& t);

}  // namespace icp
