// Symmetric point-to-plane ICP: both clouds' normals, the rotation split in
// half between the two clouds.
//
// Objective: sum ((p_j - q_j) . (n_j))^2 with n_j = np_j + nq_j (moving and
// model normals as given, never normalised). The moving cloud turns by a
// rotation R_h and the model by R_h^-1 about the pairs' centroid
// c = sum (p_j + q_j) / 2N; with p, q taken relative to c, R_h of angle theta
// about unit axis a, a~ = a tan(theta) and t~ = t / cos(theta), the
// linearised objective is
//   sum ((p_j - q_j).n_j + ((p_j + q_j) x n_j).a~ + n_j.t~)^2,
// minimised by the shared 6x6 solve (directions the pairs leave free stay at
// zero). The step: theta = atan |a~|, t = t~ cos(theta), and
//   p -> R_h (R_h (p - c) + t) + c,  i.e.  R = R_h^2,  t' = R_h t + c - R c.
#pragma once

#include "steps/methods.h"

namespace icp {

// One symmetric point-to-plane step on pairs (Q, P) with the model normals M
// and the moving normals N (rotated with the moving cloud), one per pair.
// NotFinite, with the identity written, when the system overflows (normals
// of length 1e200).
StepSolve SymmetricPlane(const PointMatrix& Q, const Eigen::MatrixXd& M, const PointMatrix& P,
                         const Eigen::MatrixXd& N, Matrix3d& R, Vector3d& t);

}  // namespace icp
