// The built-in solver of the exact methods (p1, pi, pl1, pli): a primal-dual
// interior-point method for
//
//   minimise  sum_j |r_j(x)|   or   max_j |r_j(x)|,   r_j(x) = B_j x + e_j,
//
// over the motion x = (w, t), with residuals of dimension 1 (point-to-plane:
// B_j = (s x n, n)^T, e_j = n.(s - q)) or 3 (point-to-point: B_j x = w x s + t,
// e_j = s - q). As a cone program: minimise c^T u subject to G u + s = h,
// s in K_1 x ... x K_N, each K_j = {(a, v) : a >= |v|} holding
// (sigma_j, r_j(x)) (sum) or (sigma, r_j(x)) (max). Its dual: maximise
// -sum_j e_j . v_j over z_j = (eta_j, v_j) in K_j with sum_j B_j^T v_j = 0 and
// eta_j = 1 (sum) or sum_j eta_j = 1 (max).
//
// Nesterov-Todd scaling and Mehrotra's predictor-corrector; the per-pair
// variables are eliminated cone by cone, so an iteration is a few sweeps over
// the pairs and one 6x6 (sum) or 7x7 (max) solve. Directions of x that the
// pairs leave free (collinear points, a plane, N < 6) are found once, as the
// least-squares methods find them, and are not moved.
#pragma once

#include <cmath>

#include "steps/methods.h"

namespace icp {

enum class ConeObjective { Sum, Max };

struct IpmOutcome {
  bool converged = false;  // the last iterate met the stopping rule
  int iterations = 0;      // Newton steps taken
  // Sum or largest |r_j(x)| at the returned x, and the dual's value at the
  // last iterate (a lower bound on the optimum up to the dual residual).
  // Without convergence x = 0, primalObjective is the objective there (0 for
  // input that is not finite) and dualObjective the trivial bound 0.
  double primalObjective = 0;
  double dualObjective = 0;
  Vector6d x = Vector6d::Zero();
};

// The stopping rule, on the problem scaled so that the RMS of |e_j| is 1:
// relative primal residual |G u + s - h| / max(1, |h|), relative dual
// residual |G^T z + c| / max(1, |c|) (in the constrained directions) and gap
// s^T z / max(1, |c^T u|). The solver stops once the first two are <= 1e-9
// and the gap <= 1e-10. Should it stop making progress before (the iteration
// limit, a step of almost nothing, a breakdown near the boundary), its last
// iterate with all three <= 1e-8 is the answer; without one it has failed.
constexpr double kIpmFeasibilityTolerance = 1e-9;
constexpr double kIpmGapTolerance = 1e-10;
constexpr double kIpmAcceptableTolerance = 1e-8;
// Newton steps after which the solver stops.
constexpr int kIpmIterationLimit = 100;

// Pairs (Q, M, P) as for PlaneL1: residual n.(s + w x s + t - q).
IpmOutcome solvePlaneNorms(ConeObjective objective, const PointMatrix& Q, const Eigen::MatrixXd& M,
                           const PointMatrix& P);
// Pairs (Q, P) as for PointL1: residual s + w x s + t - q.
IpmOutcome solvePointNorms(ConeObjective objective, const PointMatrix& Q, const PointMatrix& P);

// One step of pl1 / pli (plane) or p1 / pi (point) by the solver above: R, t
// from its x; without convergence the identity.
IpmOutcome planeNormsStep(ConeObjective objective, const PointMatrix& Q, const Eigen::MatrixXd& M,
                          const PointMatrix& P, Matrix3d& R, Vector3d& t);
IpmOutcome pointNormsStep(ConeObjective objective, const PointMatrix& Q, const PointMatrix& P,
                          Matrix3d& R, Vector3d& t);

// A vector (h, t) of R x R^D, the space of one cone K = {(h, t) : h >= |t|}
// (D = 1 or 3). Kept as a scalar and a D-vector: the per-pair sweeps split
// every cone vector into these parts, which a packed (D+1)-vector makes dear.
template <int D>
struct ConeVec {
  using Tail = Eigen::Matrix<double, D, 1>;
  double h = 0;
  Tail t = Tail::Zero();

  ConeVec() = default;
  ConeVec(double h_, const Tail& t_) : h(h_), t(t_) {}
  static ConeVec unit() { return ConeVec(1, Tail::Zero()); }

  double dot(const ConeVec& y) const { return h * y.h + t.dot(y.t); }
  double jDot(const ConeVec& y) const { return h * y.h - t.dot(y.t); }  // x^T J y
  ConeVec j() const { return ConeVec(h, -t); }                          // J x
  ConeVec operator+(const ConeVec& y) const { return ConeVec(h + y.h, t + y.t); }
  ConeVec operator-(const ConeVec& y) const { return ConeVec(h - y.h, t - y.t); }
  ConeVec operator-() const { return ConeVec(-h, -t); }
  friend ConeVec operator*(double a, const ConeVec& x) { return ConeVec(a * x.h, a * x.t); }
  bool allFinite() const { return std::isfinite(h) && t.allFinite(); }
};

// Nesterov-Todd scaling of one second-order cone, J = diag(1, -I): for s, z
// in its interior, the W = beta (2 v v^T - J) (v^T J v = 1) with
// W z = W^-1 s = lambda. With s_ = s / |s|_J, z_ = z / |z|_J,
// gamma = sqrt((1 + s_.z_) / 2), the scaling point wb = (s_ + J z_) / (2 gamma)
// has wb^T J wb = 1, v = (wb + e) / sqrt(2 (wb_0 + 1)),
// beta = (s^T J s / z^T J z)^(1/4), and W^-2 = beta^-2 (2 (J wb)(J wb)^T - J).
template <int D>
struct NtScaling {
  using Vec = ConeVec<D>;

  double beta = 1, inverseBeta = 1;
  Vec v = Vec::unit();
  double lambdaJ = 1;         // lambda^T J lambda = |s|_J |z|_J
  double inverseLambdaJ = 1;  // its inverse

  // x^T J x as (x_0 - |x_1|)(x_0 + |x_1|): no cancellation between the squares.
  static double jSquare(const Vec& x) {
    const double n = x.t.norm();
    return (x.h - n) * (x.h + n);
  }

  // The scaling of (s, z) and lambda = W z, given s^T J s, z^T J z and s^T z
  // (which the caller may know more accurately than the vectors tell).
  // False unless both lie strictly inside the cone (or a value is not finite).
  bool compute(const Vec& s, const Vec& z, double sJs, double zJz, double sz, Vec& lambda) {
    if (!(sJs > 0 && zJz > 0 && s.h > 0 && z.h > 0) || !std::isfinite(sJs * zJz)) return false;
    const double a = std::sqrt(sJs), b = std::sqrt(zJz);
    lambdaJ = a * b;
    const double iab = 1 / lambdaJ, ia = b * iab, ib = a * iab;  // one division for three
    inverseLambdaJ = iab;
    const double gamma = std::sqrt((1 + sz * iab) / 2);
    // With wb = (s_ + J z_) / (2 gamma) and d = 2 gamma + s_0 + z_0,
    // 2 (wb_0 + 1) = d / gamma, so v = (wb + e) / sqrt(2 (wb_0 + 1)) =
    // (s_ + J z_ + 2 gamma e) k with k = 1 / (2 sqrt(gamma d)): one square
    // root and one division after gamma (these chains bound the sweep).
    const double sn0 = s.h * ia, zn0 = z.h * ib;
    const double d = 2 * gamma + sn0 + zn0;
    const double k = 0.5 / std::sqrt(gamma * d);
    v.h = d * k;
    v.t = ((ia * k) * s.t - (ib * k) * z.t);
    beta = std::sqrt(a * ib);
    inverseBeta = beta * b * ia;  // beta^2 = a / b
    // lambda as in CVXOPT's compute_scaling.
    const double id = 4 * gamma * k * k;  // 1 / d
    const double root = beta * b;  // sqrt(a b)
    lambda.h = gamma * root;
    lambda.t = ((gamma + zn0) * id * ia * root) * s.t + ((gamma + sn0) * id * ib * root) * z.t;
    return lambda.allFinite() && v.allFinite() && std::isfinite(inverseBeta);
  }
  bool compute(const Vec& s, const Vec& z, Vec& lambda) {
    return compute(s, z, jSquare(s), jSquare(z), s.dot(z), lambda);
  }

  Vec applyW(const Vec& x) const { return beta * (2 * v.dot(x) * v - x.j()); }
  Vec applyInverse(const Vec& x) const {
    const Vec jv = v.j();
    return inverseBeta * (2 * jv.dot(x) * jv - x.j());
  }
  // J wb, from v: wb = (2 v v^T - J) e = 2 v_0 v - e.
  Vec jw() const { return Vec(2 * v.h * v.h - 1, (-2 * v.h) * v.t); }
  Vec applyInverseSquared(const Vec& x) const {
    const Vec j = jw();
    return (inverseBeta * inverseBeta) * (2 * j.dot(x) * j - x.j());
  }
};

}  // namespace icp
