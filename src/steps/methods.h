// Registration methods: one rigid step per call.
//
// Conventions, shared by every method:
//  - Q: matched model points, 3xN, one point per column.
//  - P: moving points, 3xN; column j of P is paired with column j of Q.
//  - M: matched model normals, 3xN, used as read (never normalised); passed
//    by value so a method may change its own copy.
//  - The result (R, t) is an increment applied on the left: p -> R p + t.
//  - Linearised and solver-based methods solve for the motion vector
//    x = (w, t): rotation vector w first (axis * angle, radians), translation
//    last; they return R = IR2R(w).
//  - Every method writes R and t on every path. Shapes are checked on entry
//    (3 rows, equal column counts, N >= 1); a violation throws
//    std::invalid_argument naming the method.
//  - The methods whose solver can fail print "Optimization failed!" on
//    standard error when it does; the library's steps (icpbench/step.h)
//    return that as a status instead. The linearised plane methods return
//    a StepSolve: a system that cannot be solved (numbers that overflow)
//    writes the identity and says so, never a silent identity.
#pragma once

#include <Eigen/Core>

#include "steps/settings.h"

namespace icp {

using Vector3d = Eigen::Vector3d;
using Matrix3d = Eigen::Matrix3d;
using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using PointMatrix = Eigen::MatrixXd;  // 3xN, column-major

// What a linearised step computed. Anything but Solved comes with the
// identity written: every weight zero, normal equations that are not finite
// (the pairs' numbers overflow when squared and summed), or a pair whose
// covariances do not sum to a positive definite matrix.
enum class StepSolve { Solved, NoWeight, NotFinite, NotPositiveDefinite };
// Why, in a few words, for a failed step's status ("" for Solved).
const char* stepSolveReason(StepSolve s);

// [v]x: the matrix with cross2Skew(v) * u == v.cross(u).
Matrix3d cross2Skew(const Vector3d& v);

// exp([w]x): rotation by |w| radians about w / |w|; identity for w = 0.
Matrix3d IR2R(const Vector3d& w);

// --- Point-to-point least squares -----------------------------------------

// p2: closed-form least squares, min sum |R p_j + t - q_j|^2. Rotation from
// the SVD of the centred cross-covariance, reflection removed on the
// smallest singular pair; t = cq - R cp. One point (or all equal) -> R = I.
void PointL2(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t);

// p2t: one Gauss-Newton step on sum |r_j|^2 with r_j = p_j - q_j + w x p_j + t.
// Directions the pairs leave free (collinear points, N < 3) are not moved.
void PointL2T(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t);

// prw: PointL2 with weights |r_j|^(p-2) (one IRLS step for sum |r_j|^p).
// Residuals are floored at a small fraction of the data scale; all residuals
// zero -> identity.
void PointRW(double p, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t);

// prwt: PointL2T with weights |r_j|^(p-2), floored as in PointRW.
void PointRWT(double p, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t);

// --- Point-to-plane least squares -----------------------------------------

// pl2: one Gauss-Newton step on sum e_j^2, e_j = n_j.(p_j - q_j) + (p_j x n_j, n_j).x.
// Unconstrained directions (flat model, sphere, N < 6) are not moved.
StepSolve PlaneL2(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
                  Vector3d& t);

// plrw: PlaneL2 with weights |e_j|^(p-2), floored as in PointRW.
StepSolve PlaneRW(double p, const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P,
                  Matrix3d& R, Vector3d& t);

// --- Huber-smoothed L1, minimised by L-BFGS --------------------------------

// p1h: min sum H_delta(|r_j|), r_j the linearised point-to-point residual.
void PointL1H(double delta, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R,
              Vector3d& t);

// pl1h: min sum H_delta(|e_j|), e_j the linearised point-to-plane residual.
void PlaneL1H(double delta, const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P,
              Matrix3d& R, Vector3d& t);

// --- Linear programs (GLPK) ------------------------------------------------

// pl1: min sum |e_j| as a linear program with one bound per pair.
void PlaneL1(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
             Vector3d& t);

// pli: min max |e_j| as a linear program with one shared bound; also writes
// the problem to "glpk.mps.gz" in the working directory.
void PlaneLi(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
             Vector3d& t);

// pl1 and pli with the program's settings: GLPK with settings.simplex, or the
// built-in solver (no file written; "Optimization failed!" and the identity
// when it does not converge). Without settings: GLPK's default simplex.
void PlaneL1(const MethodSettings& settings, const PointMatrix& Q, Eigen::MatrixXd M,
             const PointMatrix& P, Matrix3d& R, Vector3d& t);
void PlaneLi(const MethodSettings& settings, const PointMatrix& Q, Eigen::MatrixXd M,
             const PointMatrix& P, Matrix3d& R, Vector3d& t);

// --- Semidefinite programs (external csdp) ---------------------------------

// p1: min sum |r_j| (Euclidean), one second-order cone block per pair.
void PointL1(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t);

// pi: min max |r_j|, one shared bound over all blocks.
void PointLi(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t);

// p1 and pi with the program's settings: csdp, or the built-in solver (no
// file written; "Optimization failed!" and the identity when it does not
// converge). Without settings: csdp.
void PointL1(const MethodSettings& settings, const PointMatrix& Q, const PointMatrix& P,
             Matrix3d& R, Vector3d& t);
void PointLi(const MethodSettings& settings, const PointMatrix& Q, const PointMatrix& P,
             Matrix3d& R, Vector3d& t);

}  // namespace icp
