// The interior-point solver of the exact methods; see ipm.h for the problem.
// Notation as in Vandenberghe's "The CVXOPT linear and quadratic cone program
// solvers": primal u = (x, sigma), slacks s_j, duals z_j, scaling W.
#include "solvers/ipm.h"

#include <Eigen/Cholesky>
#include <Eigen/QR>
#include <algorithm>
#include <iostream>
#include <vector>

#include "steps/common.h"

namespace icp {

namespace {

// A point-to-plane pair of the scaled problem: r = h.x + e.
struct PlanePair {
  static constexpr int kDim = 1;
  using Residual = Eigen::Matrix<double, 1, 1>;
  Vector6d h;
  double e;

  Residual times(const Vector6d& x) const { return Residual(h.dot(x)); }
  Residual offset() const { return Residual(e); }
  Vector6d transposeTimes(const Residual& y) const { return y(0) * h; }
};

// A point-to-point pair of the scaled problem: r = w x p + t + e. The cross
// products are written out: Eigen's generic ones cost several times more
// in these per-pair sweeps.
struct PointPair {
  static constexpr int kDim = 3;
  using Residual = Vector3d;
  Vector3d p;
  Vector3d e;

  Residual times(const Vector6d& x) const {
    return Residual(x(1) * p(2) - x(2) * p(1) + x(3), x(2) * p(0) - x(0) * p(2) + x(4),
                    x(0) * p(1) - x(1) * p(0) + x(5));
  }
  const Residual& offset() const { return e; }
  Vector6d transposeTimes(const Residual& y) const {
    Vector6d g;
    g(0) = p(1) * y(2) - p(2) * y(1);
    g(1) = p(2) * y(0) - p(0) * y(2);
    g(2) = p(0) * y(1) - p(1) * y(0);
    g(3) = y(0);
    g(4) = y(1);
    g(5) = y(2);
    return g;
  }
};

// sum_j B_j^T S_j B_j for S_j = a I + c u u^T: point pairs keep the a-part as
// the moments sum a, sum a p, sum a p p^T (a few flops a pair), the rank-one
// part packed. `add` returns B_j^T u.
struct WeightedNormalSums {
  double w = 0;
  Vector3d s = Vector3d::Zero();
  double ss[6] = {};  // xx, xy, xz, yy, yz, zz
  PlaneNormalSums rankOne;

  // Plane pairs: S_j is the scalar `weight`.
  Vector6d add(const PlanePair& q, double weight, const PlanePair::Residual& u, double) {
    rankOne.add(q.h, 0, weight);
    return u(0) * q.h;
  }
  Vector6d add(const PointPair& q, double a, const Vector3d& u, double c) {
    const Vector3d ap = a * q.p;
    w += a;
    s += ap;
    ss[0] += ap(0) * q.p(0);
    ss[1] += ap(0) * q.p(1);
    ss[2] += ap(0) * q.p(2);
    ss[3] += ap(1) * q.p(1);
    ss[4] += ap(1) * q.p(2);
    ss[5] += ap(2) * q.p(2);
    const Vector6d g = q.transposeTimes(u);
    rankOne.add(g, 0, c);
    return g;
  }
  Matrix6d matrix() const {
    PointNormalSums moments;
    moments.w = w;
    moments.s = s;
    moments.ss << ss[0], ss[1], ss[2], ss[1], ss[3], ss[4], ss[2], ss[4], ss[5];
    Matrix6d A;
    Vector6d unused;
    moments.normalEquations(A, unused);
    return A + rankOne.matrix();
  }
};

// A point of a cone kept as (u, g) with the first entry u_0 = g + |u|: its
// distance g from the boundary is stored, not recomputed from u_0 - |u|,
// which loses every digit once an iterate is within rounding of the boundary
// (the active pairs of a minimax problem are, at a gap of 1e-10 / N).
template <int D>
struct ConePoint {
  using Vec = ConeVec<D>;
  using Tail = typename Vec::Tail;
  Tail u = Tail::Zero();
  double g = 1;
  double norm = 0;  // |u|

  static double normOf(const Tail& t) {
    if constexpr (D == 1) {
      return std::fabs(t(0));
    } else {
      return t.norm();
    }
  }
  void set(const Tail& u_, double g_) {
    u = u_;
    g = g_;
    norm = normOf(u);
  }
  Vec vector() const { return Vec(g + norm, u); }
  double jSquare() const { return g * (g + 2 * norm); }
  // x += alpha d, the distance updated through |u + b| - |u| =
  // (2 u.b + |b|^2) / (|u + b| + |u|), free of cancellation (in one
  // dimension: +-b, or -(2 u + b) sign(u) when the sign changes).
  void move(double alpha, const Vec& d) {
    const Tail b = alpha * d.t;
    const Tail next = u + b;
    const double nextNorm = normOf(next);
    double grow;
    if constexpr (D == 1) {
      const double su = u(0) < 0 ? -1.0 : 1.0;
      grow = (next(0) < 0) == (u(0) < 0) ? su * b(0) : -su * (2 * u(0) + b(0));
    } else {
      const double norms = nextNorm + norm;
      grow = norms > 0 ? (2 * u.dot(b) + b.squaredNorm()) / norms : 0.0;
    }
    g += alpha * d.h - grow;
    u = next;
    norm = nextNorm;
  }
  void scale(double f) {
    u *= f;
    g *= f;
    norm *= f;
  }
  // x^T y as a sum of non-negative terms: |u||v| + u.v = |(|v| u + |u| v)|^2 / (2 |u||v|).
  double dot(const ConePoint& y) const {
    double p = g * y.g + g * y.norm + y.g * norm;
    if constexpr (D == 1) {
      if ((u(0) < 0) == (y.u(0) < 0)) p += 2 * norm * y.norm;
    } else {
      if (norm > 0 && y.norm > 0)
        p += (y.norm * u + norm * y.u).squaredNorm() / (2 * norm * y.norm);
    }
    return p;
  }
  // max(0, -lambda_min(Q(x^-1/2) d)): 1 / the largest alpha with x + alpha d
  // in the cone, given 1 / x^T J x. The eigenvalues are
  // rho0 +- sqrt(rho0^2 - d^T J d / x^T J x).
  double inverseStep(const Vec& d, double inverseJ) const {
    // x^T J d = (g + |u|) d_0 - u.d_1: the first-order change of g times |x|.
    const double xJd = (g + norm) * d.h - u.dot(d.t);
    const double dJd = d.h * d.h - d.t.squaredNorm();
    if (xJd >= 0 && dJd >= 0) return 0;  // moving inwards along a ray that stays inside
    const double rho0 = xJd * inverseJ, c = dJd * inverseJ;
    const double root = std::sqrt(std::max(0.0, rho0 * rho0 - c));
    return std::max(0.0, rho0 <= 0 ? root - rho0 : -c / (root + rho0));
  }
};

// x o y and the solution u of x o u = y in the Jordan algebra of the cone,
// with 1 / x^T J x = inverseXJ given.
template <int D>
ConeVec<D> jordanProduct(const ConeVec<D>& x, const ConeVec<D>& y) {
  return ConeVec<D>(x.dot(y), x.h * y.t + y.h * x.t);
}
template <int D>
ConeVec<D> jordanDivide(const ConeVec<D>& x, const ConeVec<D>& y, double inverseXJ) {
  const double u0 = x.jDot(y) * inverseXJ;
  return ConeVec<D>(u0, (1 / x.h) * (y.t - u0 * x.t));
}

// The motion the solver moves in, x = basis * y with the first 6 - rank
// entries of y held at zero: the directions the pairs determine, judged by
// the least-squares methods' policy (which also gives the least-squares
// solves of the start). The determined columns are orthonormal in the
// problem scaled to unit diagonal, where the stopping rule's dual residual is
// measured.
struct MotionSpace {
  MotionDirections directions;
  Matrix6d basis = Matrix6d::Zero();
  int rank = 0;
};

// A: the normal matrix of the (scaled) pairs; scale: as for motionDirections.
MotionSpace motionSpace(const Matrix6d& A, const Vector6d& scale) {
  MotionSpace m;
  m.directions = motionDirections(A, scale);
  m.rank = m.directions.rank;
  m.basis = m.directions.directions;
  if (m.rank == 0) return m;
  Vector6d d;
  for (int i = 0; i < 6; ++i) d(i) = A(i, i) > 0 ? 1 / std::sqrt(A(i, i)) : 1.0;
  // The determined columns, first, as W = Q R in the unit-diagonal scaling;
  // basis = directions R^-1 = d .* Q. Combining columns, never coordinates:
  // a coordinate the policy scales down by 1e17 (a rotation column at
  // rounding level) must not pick up rounding errors of the others.
  Matrix6d B = m.basis.rowwise().reverse();
  Matrix6d R = Eigen::HouseholderQR<Matrix6d>(d.cwiseInverse().asDiagonal() * B).matrixQR();
  R.topRightCorner(m.rank, 6 - m.rank).setZero();  // the free columns stay as they are
  R.bottomRightCorner(6 - m.rank, 6 - m.rank).setIdentity();
  R.triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(B);
  if (B.allFinite()) m.basis = B.rowwise().reverse();
  return m;
}

// Refinement rounds at most per step, and the dual residual of a step below
// which it needs none; fraction of the way to the cone boundary; the step
// below which the method has stalled.
constexpr int kRefinements = 2;
constexpr double kRefinementThreshold = 0.1 * kIpmFeasibilityTolerance;
constexpr double kStepFraction = 0.99;
constexpr double kSmallestStep = 1e-10;

template <class Pair, ConeObjective kObjective>
class ConeIpm {
 public:
  static constexpr bool kMax = kObjective == ConeObjective::Max;
  static constexpr int D = Pair::kDim, U = kMax ? 7 : 6;
  using Vec = ConeVec<D>;
  using VecU = Eigen::Matrix<double, U, 1>;
  using MatU = Eigen::Matrix<double, U, U>;
  using Residual = typename Pair::Residual;

  // x0: the start, e.g. the least-squares motion (in the scaled units).
  ConeIpm(const std::vector<Pair>& pairs, const MotionSpace& space, const Vector6d& x0)
      : pairs_(pairs), cones_(pairs.size()), rank_(space.rank), x_(x0) {
    basis_.setIdentity();
    basis_.template topLeftCorner<6, 6>() = space.basis;
    const double n = static_cast<double>(pairs.size());
    // The residuals at x0 go into the slacks at once; their bounds follow.
    double largest = 0, h2 = 0, r2 = 0;
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      const Pair& q = pairs[j];
      cones_[j].s.set(q.times(x_) + q.offset(), 0);
      largest = std::fmax(largest, cones_[j].s.norm);
      r2 += cones_[j].s.u.squaredNorm();
      h2 += q.offset().squaredNorm();
    }
    hNorm_ = std::sqrt(h2);
    // The strictly feasible start: max: one bound 1 above the largest
    // residual at x0, z = e / N; sum: bounds half the residuals' RMS (at
    // least 1e-3) above each residual, z near the central path (centreDual).
    sigma_ = largest + 1;
    const double above = std::fmax(0.5 * std::sqrt(r2 / n), 1e-3);
    for (Cone& c : cones_) {
      c.s.g = kMax ? sigma_ - c.s.norm : above;
      c.z.set(Residual::Zero(), kMax ? 1 / n : 1.0);
    }
    if (!kMax) centreDual(space.directions);
  }

  // Sum: replaces z = e by a start near the central path, which saves a few
  // iterations: z_j = (1, v_j) with v_j = -r_j / s_j0 (which makes s_j o z_j
  // a multiple of e), less B_j y so that sum_j B_j^T v_j = 0 (A y =
  // sum_j B_j^T v_j over the determined directions) and shrunk into the cone
  // if needed. Kept at z = e when a value is not finite.
  void centreDual(const MotionDirections& directions) {
    // v_j is formed in z_j's vector part and finished there.
    Vector6d g = Vector6d::Zero();
    for (std::size_t j = 0; j < cones_.size(); ++j) {
      Cone& c = cones_[j];
      c.z.u = c.s.u / -(c.s.g + c.s.norm);
      g += pairs_[j].transposeTimes(c.z.u);
    }
    const Vector6d y = -directions.solve(g);
    double largest = 0;
    for (std::size_t j = 0; j < cones_.size(); ++j) {
      Cone& c = cones_[j];
      c.z.u -= pairs_[j].times(y);
      largest = std::fmax(largest, ConePoint<D>::normOf(c.z.u));
    }
    if (!std::isfinite(largest)) {
      for (Cone& c : cones_) c.z.set(Residual::Zero(), 1);
      return;
    }
    const double shrink = largest < 0.9 ? 1.0 : 0.9 / largest;
    for (Cone& c : cones_) c.z.set(shrink * c.z.u, 1 - shrink * ConePoint<D>::normOf(c.z.u));
  }

  // Runs to convergence (true) or failure.
  bool solve();

  const Vector6d& x() const { return x_; }
  double dualObjective() const { return dualObjective_; }
  int iterations() const { return iterations_; }

 private:
  // W^-2 = a (2 jw jw^T - J), a = beta^-2, jw = J wb; kappa = |jw|^2.
  struct Weights {
    Vec jw;
    double a, kappa, inverseA, inverseKappa;
    Weights() = default;
    explicit Weights(const NtScaling<D>& w)
        : jw(w.jw()),
          a(w.inverseBeta * w.inverseBeta),
          kappa(jw.dot(jw)),
          inverseA(w.beta * w.beta),
          inverseKappa(1 / kappa) {}
  };

  struct Cone {
    ConePoint<D> s, z;
    NtScaling<D> w;  // at (s, z), with lambda = W z
    Weights m;       // of w
    Vec lambda;
    double sInverse, zInverse;  // 1 / s^T J s, 1 / z^T J z
    // W^-1 times the target of the scaled complementarity equation of the
    // combined step, lambda o (W dz + W^-1 ds) = -lambda o lambda +
    // centring e - W^-1 ds_a o W dz_a, is -z + base + centring s^-1
    // (W^-1 lambda^-1 = s^-1 for this scaling).
    Vec base;
    Vec ds, dz;  // the combined step, as its length was found
  };

  // The combined step's target minus -z.
  static Vec target(const Cone& c, double centring) {
    return c.base + (centring * c.sInverse) * c.s.vector().j();
  }

  // ds, dz of a cone for the reduced solution du and the target -z + t
  // (primal feasibility is kept exact, so G du + ds = 0). With the pair's
  // bound eliminated (sum), its row of the arrow system gives ds_0.
  void direction(const Weights& m, const Vec& z, const Pair& q, const VecU& du, const Vec& t,
                 Vec& ds, Vec& dz) const {
    ds.t = q.times(du.template head<6>());
    ds.h = kMax ? du(U - 1)
                : ((t.h - z.h) * m.inverseA - 2 * m.jw.h * m.jw.t.dot(ds.t)) * m.inverseKappa;
    dz = t - z - m.a * (2 * m.jw.dot(ds) * m.jw - ds.j());
    if (!kMax) dz.h = 0;  // eta_j = 1 holds exactly
  }

  // Adds a cone's part of the reduced right-hand side for the target -z + t:
  // with the bounds eliminated (sum) B^T (t_1 + (2 jw_0 (z_0 - t_0) / kappa)
  // jw_1), for max (B^T t_1, t_0).
  void addRhs(const Weights& m, const Pair& q, double z0, const Vec& t, VecU& rhs) const {
    if (kMax) {
      rhs.template head<6>() += q.transposeTimes(t.t);
      rhs(U - 1) += t.h;
    } else {
      const Residual y = t.t + (2 * m.jw.h * (z0 - t.h) * m.inverseKappa) * m.jw.t;
      rhs.template head<6>() += q.transposeTimes(y);
    }
  }

  // Factors basis^T H basis, the free directions replaced by the identity.
  bool factor(const MatU& H) {
    MatU T = basis_.transpose() * H * basis_;
    for (int i = 0; i < 6 - rank_; ++i) {
      T.row(i).setZero();
      T.col(i).setZero();
      T(i, i) = 1;
    }
    if (!T.allFinite()) return false;
    ldlt_.compute(T);
    return ldlt_.info() == Eigen::Success;
  }
  VecU solveReduced(const VecU& r) const {
    VecU y = basis_.transpose() * r;
    y.head(6 - rank_).setZero();
    y = ldlt_.solve(y);
    y.head(6 - rank_).setZero();
    return basis_ * y;
  }
  // The relative dual residual |G^T z + c| / max(1, |c|) for the x part r
  // (taken in the constrained directions) and the sigma part rs.
  double dualResidual(const Vector6d& r, double rs) const {
    const double x = (basis_.template topLeftCorner<6, 6>().transpose() * r).tail(rank_).norm();
    return kMax ? std::hypot(x, rs) : x / std::sqrt(static_cast<double>(cones_.size()));
  }

  // The relative primal and dual residuals of the iterate, and its dual value.
  struct Residuals {
    double primal, dualResidual, dual;
  };
  Residuals residuals() const {
    double primal = 0, dual = 0, zSum = 0;
    Vector6d rx = Vector6d::Zero();
    for (std::size_t j = 0; j < cones_.size(); ++j) {
      const Cone& c = cones_[j];
      const Pair& q = pairs_[j];
      primal += (q.times(x_) + q.offset() - c.s.u).squaredNorm();
      if (kMax) {
        const double r0 = c.s.g + c.s.norm - sigma_;
        primal += r0 * r0;
      }
      dual -= q.offset().dot(c.z.u);
      rx += q.transposeTimes(c.z.u);
      zSum += c.z.g + c.z.norm;
    }
    return {std::sqrt(primal) / std::fmax(1.0, hNorm_), dualResidual(rx, kMax ? 1 - zSum : 0.0),
            dual};
  }

  // Ends a solve that cannot go on: with the last acceptable iterate, if any.
  bool stop() {
    if (!acceptable_) return false;
    x_ = acceptableX_;
    dualObjective_ = acceptableDual_;
    return true;
  }

  const std::vector<Pair>& pairs_;
  std::vector<Cone> cones_;
  MatU basis_;
  int rank_;
  Eigen::LDLT<MatU> ldlt_;
  Vector6d x_;
  double sigma_ = 0;
  double hNorm_ = 0;
  double dualObjective_ = 0;
  int iterations_ = 0;
  bool acceptable_ = false;
  Vector6d acceptableX_;
  double acceptableDual_ = 0;
};

template <class Pair, ConeObjective kObjective>
bool ConeIpm<Pair, kObjective>::solve() {
  const std::size_t n = cones_.size();
  VecU du = VecU::Zero();  // the last step's direction, taken in the next sweep
  double alpha = 0, centring = 0, nextZSum = 1;
  bool stored = true;  // each cone holds the ds, dz of du

  for (iterations_ = 0;; ++iterations_) {
    // Sweep 1: take the last step, scale, and set up the Newton system (in
    // two loops).
    const Vector6d x = x_ + alpha * du.template head<6>();
    const double sigma = kMax ? sigma_ + alpha * du(U - 1) : 0.0;
    const double zScale = 1 / nextZSum;
    WeightedNormalSums hxx;
    Vector6d hxs = Vector6d::Zero();  // max: the x-sigma column of the 7x7 system
    double hss = 0, gap = 0, primal = 0;
    VecU affineRhs = VecU::Zero();
    for (std::size_t j = 0; j < n; ++j) {
      Cone& c = cones_[j];
      const Pair& q = pairs_[j];
      if (alpha > 0) {
        if (!stored) direction(c.m, c.z.vector(), q, du, target(c, centring), c.ds, c.dz);
        c.s.move(alpha, c.ds);
        c.z.move(alpha, c.dz);
        if (kMax) c.z.scale(zScale);
      }
      const Vec s = c.s.vector(), z = c.z.vector();
      const double sz = c.s.dot(c.z), sJs = c.s.jSquare(), zJz = c.z.jSquare();
      if (!c.w.compute(s, z, sJs, zJz, sz, c.lambda)) return stop();
      const double ilj = c.w.inverseLambdaJ;  // 1 / (|s|_J |z|_J)
      c.sInverse = ilj * ilj * zJz;
      c.zInverse = ilj * ilj * sJs;
      c.m = Weights(c.w);
      gap += sz;
      primal += s.h;
    }
    // A loop of its own: short bodies let the processor overlap the square
    // roots and divisions of several pairs above.
    for (std::size_t j = 0; j < n; ++j) {
      const Cone& c = cones_[j];
      const Pair& q = pairs_[j];
      const Weights& m = c.m;
      if (kMax) {
        const Vector6d g = hxx.add(q, D == 1 ? m.a * m.kappa : m.a, m.jw.t, 2 * m.a);
        hxs += (2 * m.a * m.jw.h) * g;
        hss += m.a * m.kappa;
      } else {
        hxx.add(q, D == 1 ? m.a * m.inverseKappa : m.a, m.jw.t, -2 * m.a * m.inverseKappa);
        addRhs(m, q, c.z.g + c.z.norm, Vec(), affineRhs);
      }
    }
    x_ = x;
    sigma_ = sigma;
    const double objective = kMax ? sigma_ : primal;
    const double scale = std::fmax(1.0, std::fabs(objective));
    if (!std::isfinite(gap)) return stop();
    // The residuals stay at rounding level by construction; they are
    // measured (in a sweep of their own) only once the gap is small.
    if (gap <= kIpmAcceptableTolerance * scale) {
      const Residuals r = residuals();
      dualObjective_ = r.dual;
      if (r.primal <= kIpmFeasibilityTolerance && r.dualResidual <= kIpmFeasibilityTolerance &&
          gap <= kIpmGapTolerance * scale)
        return true;
      if (std::fmax(r.primal, r.dualResidual) <= kIpmAcceptableTolerance) {
        acceptable_ = true;
        acceptableX_ = x_;
        acceptableDual_ = r.dual;
      }
    }
    if (iterations_ == kIpmIterationLimit) return stop();

    MatU H;
    H.template topLeftCorner<6, 6>() = hxx.matrix();
    if (kMax) {
      H.template topRightCorner<6, 1>() = hxs;
      H.template bottomLeftCorner<1, 6>() = hxs.transpose();
      H(6, 6) = hss;
      affineRhs(U - 1) = -1;
    }
    if (!factor(H)) return stop();

    // Sweep 2: the affine step, its length, Mehrotra's term, and the two
    // parts of the combined right-hand side (the centring weight is known
    // only at the end).
    const VecU dua = solveReduced(affineRhs);
    if (!dua.allFinite()) return stop();
    VecU baseRhs = VecU::Zero(), inverseRhs = VecU::Zero();
    double stepS = 0, stepZ = 0, sdz = 0, dsz = 0, dsdz = 0;  // inverse steps
    for (std::size_t j = 0; j < n; ++j) {
      Cone& c = cones_[j];
      const Pair& q = pairs_[j];
      const Vec s = c.s.vector(), z = c.z.vector();
      const Weights& m = c.m;
      Vec ds, dz;
      direction(m, z, q, dua, Vec(), ds, dz);
      stepS = std::max(stepS, c.s.inverseStep(ds, c.sInverse));
      stepZ = std::max(stepZ, c.z.inverseStep(dz, c.zInverse));
      sdz += s.dot(dz);
      dsz += ds.dot(z);
      dsdz += ds.dot(dz);
      // W^-1 ds + W dz = -lambda for the affine step.
      const Vec sc = c.w.applyInverse(ds);
      const Vec corr = jordanProduct(sc, -c.lambda - sc);
      c.base = -c.w.applyInverse(jordanDivide(c.lambda, corr, c.w.inverseLambdaJ));
      addRhs(m, q, z.h, c.base, baseRhs);
      addRhs(m, q, 0, c.sInverse * s.j(), inverseRhs);
    }
    const double alphaA = 1 / std::max(1.0, std::max(stepS, stepZ));
    const double mu = gap / n;
    const double muA = (gap + alphaA * (sdz + dsz) + alphaA * alphaA * dsdz) / n;
    const double ratio = std::clamp(muA / mu, 0.0, 1.0);
    centring = ratio * ratio * ratio * mu;
    if (kMax) baseRhs(U - 1) -= 1;
    du = solveReduced(baseRhs + centring * inverseRhs);

    // Sweep 3: the length of the combined step; its dual residual
    // G^T (z + dz) + c, which when it is not small is solved for again
    // (iterative refinement: near the end the reduced system is as
    // ill-conditioned as mu is small); and (max) the sum of the new eta_j, by
    // which z is divided as it is taken, so that sum eta_j = 1 holds to
    // rounding.
    double etaSum = 0, etaStep = 0;
    struct Trial {
      VecU du;
      double stepS, stepZ, etaSum, etaStep, error;
    } last{VecU::Zero(), 0, 0, 0, 0, 0};
    stored = true;
    for (int round = 0;; ++round) {
      if (!du.allFinite()) return stop();
      stepS = stepZ = 0;
      etaSum = etaStep = 0;
      VecU residual = VecU::Zero();
      for (std::size_t j = 0; j < n; ++j) {
        Cone& c = cones_[j];
        const Pair& q = pairs_[j];
        const Vec z = c.z.vector();
        Vec& ds = c.ds;
        Vec& dz = c.dz;
        direction(c.m, z, q, du, target(c, centring), ds, dz);
        stepS = std::max(stepS, c.s.inverseStep(ds, c.sInverse));
        stepZ = std::max(stepZ, c.z.inverseStep(dz, c.zInverse));
        etaSum += z.h;
        etaStep += dz.h;
        residual.template head<6>() += q.transposeTimes(c.z.u + dz.t);
      }
      if (kMax) residual(U - 1) = etaSum + etaStep - 1;
      const double error = dualResidual(residual.template head<6>(), kMax ? residual(U - 1) : 0.0);
      if (round > 0 && !(error < last.error)) {
        // The correction made it worse: the system is past what refinement
        // can fix. Keep the direction before it.
        du = last.du;
        stored = false;  // the cones hold the rejected correction's steps
        stepS = last.stepS;
        stepZ = last.stepZ;
        etaSum = last.etaSum;
        etaStep = last.etaStep;
        break;
      }
      if (round == kRefinements || !(error > kRefinementThreshold)) break;
      last = {du, stepS, stepZ, etaSum, etaStep, error};
      du += solveReduced(residual);
    }
    alpha = std::min(1.0, kStepFraction / std::max(stepS, stepZ));
    nextZSum = etaSum + alpha * etaStep;
    if (!(alpha >= kSmallestStep)) return stop();
  }
}

// Sum or largest of the residual norms norm(x, j) at x, from the pairs as given.
template <class Norm>
double objectiveAt(ConeObjective objective, Eigen::Index n, const Norm& norm, const Vector6d& x) {
  double sum = 0, largest = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    const double r = norm(x, j);
    sum += r;
    largest = std::fmax(largest, r);
  }
  return objective == ConeObjective::Sum ? sum : largest;
}

template <class Pair, ConeObjective kObjective>
bool runIpm(const std::vector<Pair>& pairs, const MotionSpace& space, const Vector6d& x0,
            Vector6d& x, double& dual, int& iterations) {
  ConeIpm<Pair, kObjective> ipm(pairs, space, x0);
  const bool converged = ipm.solve();
  x = ipm.x();
  dual = ipm.dualObjective();
  iterations = ipm.iterations();
  return converged;
}

// The norm of pair q's residual at x.
template <class Pair>
double residualNorm(const Pair& q, const Vector6d& x) {
  return (q.times(x) + q.offset()).norm();
}

// Working-set sizes of the max problems: below kWholeProblem pairs the whole
// problem is solved at once; otherwise the first set holds the kFarthest
// pairs farthest off at the least-squares motion and kSpread pairs spread
// over the input, and each round adds up to kAdded of the pairs the last
// answer violates most.
constexpr std::size_t kWholeProblem = 512, kFarthest = 64, kSpread = 64, kAdded = 128;
constexpr int kWorkingSetRounds = 20;

// The largest residual is decided by a handful of pairs: solves the max
// problem on a working set, adds the pairs that its answer leaves farther off
// than its optimum, and repeats. An answer that no other pair exceeds is
// optimal for all of them with the same certificate (the set's dual, zero
// elsewhere, is feasible for the whole problem; the primal bound holds for
// every pair), up to a margin of a tenth of the gap tolerance. Falls back
// to the whole problem if the set fails to settle or grows past half of it.
template <class Pair>
bool runMaxByWorkingSet(const std::vector<Pair>& pairs, const MotionSpace& space,
                        const Vector6d& xRank, Vector6d& x, double& dual, int& iterations) {
  const std::size_t n = pairs.size();
  iterations = 0;
  if (n <= kWholeProblem)
    return runIpm<Pair, ConeObjective::Max>(pairs, space, Vector6d::Zero(), x, dual, iterations);

  std::vector<std::pair<double, std::size_t>> ranked;  // (residual, pair)
  std::vector<char> inSet(n, 0);
  std::vector<std::size_t> set;
  // Adds the (up to) `count` pairs of `ranked` farthest off.
  const auto addFarthest = [&](std::size_t count) {
    count = std::min(count, ranked.size());
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count),
                     ranked.end(), std::greater<>());
    for (std::size_t k = 0; k < count; ++k) {
      inSet[ranked[k].second] = 1;
      set.push_back(ranked[k].second);
    }
  };
  ranked.reserve(n);
  for (std::size_t j = 0; j < n; ++j) ranked.emplace_back(residualNorm(pairs[j], xRank), j);
  addFarthest(kFarthest);
  for (std::size_t k = 0; k < kSpread; ++k) {
    const std::size_t j = k * n / kSpread;
    if (!inSet[j]) {
      inSet[j] = 1;
      set.push_back(j);
    }
  }

  std::vector<Pair> subset;
  Vector6d start = Vector6d::Zero();
  for (int round = 0; round < kWorkingSetRounds && set.size() <= n / 2; ++round) {
    std::sort(set.begin(), set.end());  // the input's order, whatever the rounds added
    subset.clear();
    for (std::size_t j : set) subset.push_back(pairs[j]);
    Vector6d xs;
    double ds;
    int steps = 0;
    const bool solved = runIpm<Pair, ConeObjective::Max>(subset, space, start, xs, ds, steps);
    iterations += steps;
    if (!solved) break;
    double largest = 0;
    for (const Pair& q : subset) largest = std::fmax(largest, residualNorm(q, xs));
    const double bound = largest + 0.1 * kIpmGapTolerance * std::fmax(1.0, largest);
    ranked.clear();
    for (std::size_t j = 0; j < n; ++j) {
      if (inSet[j]) continue;
      const double r = residualNorm(pairs[j], xs);
      if (!(r <= bound)) ranked.emplace_back(r, j);
    }
    if (ranked.empty()) {
      x = xs;
      dual = ds;
      return true;
    }
    addFarthest(kAdded);
    start = xs;
  }
  int steps = 0;
  const bool solved =
      runIpm<Pair, ConeObjective::Max>(pairs, space, Vector6d::Zero(), x, dual, steps);
  iterations += steps;
  return solved;
}

// Runs the solver on the scaled pairs; `unscale` maps its x back. scale: as
// for motionDirections, the solver's x in the unknowns in which the
// directions are judged.
template <class Pair, class Unscale>
IpmOutcome solveScaled(ConeObjective objective, const std::vector<Pair>& pairs,
                       const Matrix6d& normalMatrix, const Vector6d& scale, double length,
                       Unscale unscale) {
  const MotionSpace space = motionSpace(normalMatrix, scale);
  // The least-squares motion: the start of the sum problems, which shortens
  // the solve, and where the max problems choose their first working set.
  Vector6d b = Vector6d::Zero();
  for (const Pair& q : pairs) b += q.transposeTimes(q.offset());
  const Vector6d xLs = space.directions.solve(b);
  IpmOutcome out;
  Vector6d x;
  double dual;
  const bool converged =
      objective == ConeObjective::Sum
          ? runIpm<Pair, ConeObjective::Sum>(pairs, space, xLs, x, dual, out.iterations)
          : runMaxByWorkingSet(pairs, space, xLs, x, dual, out.iterations);
  x = unscale(x);
  out.converged = converged && x.allFinite() && std::isfinite(length * dual);
  if (out.converged) {
    out.x = x;
    out.dualObjective = length * dual;
  }
  return out;
}

// The length unit of the scaled problem: the RMS of the residual norms at
// x = 0, formed without overflow from the largest coordinate `largest`.
template <class Residuals>
double rmsLength(const Residuals& e, double largest) {
  double sum = 0;
  for (Eigen::Index j = 0; j < e.cols(); ++j) sum += (e.col(j) / largest).squaredNorm();
  return largest * std::sqrt(sum / static_cast<double>(e.cols()));
}

// The outcome for n finite pairs with residual norms norm(x, j), the largest
// coordinate of their residuals at x = 0 being `largest`: when that is zero,
// x = 0 is optimal; otherwise `solve(length)` solves the scaled problem.
template <class Norm, class Solve>
IpmOutcome solveNorms(ConeObjective objective, Eigen::Index n, double largest, const Norm& norm,
                      const Solve& solve) {
  IpmOutcome out;
  out.primalObjective = objectiveAt(objective, n, norm, Vector6d::Zero());
  if (largest == 0) {
    out.converged = true;
    return out;
  }
  const IpmOutcome solved = solve();
  out.iterations = solved.iterations;
  if (!solved.converged) return out;
  out = solved;
  out.primalObjective = objectiveAt(objective, n, norm, out.x);
  return out;
}

}  // namespace

IpmOutcome solvePlaneNorms(ConeObjective objective, const PointMatrix& Q, const Eigen::MatrixXd& M,
                           const PointMatrix& P) {
  const Eigen::Index n = Q.cols();
  std::vector<PlanePair> pairs(static_cast<std::size_t>(n));
  Eigen::RowVectorXd e(n);
  Vector6d columnScale = Vector6d::Zero();
  for (Eigen::Index j = 0; j < n; ++j) {
    const Vector3d s = P.col(j), normal = M.col(j);
    PlanePair& q = pairs[static_cast<std::size_t>(j)];
    q.h = planeRow(s, normal);
    e(j) = normal.dot(s - Q.col(j));
    columnScale = columnScale.cwiseMax(q.h.cwiseAbs());
  }
  if (!columnScale.allFinite() || !e.allFinite()) return IpmOutcome();
  const auto norm = [&](const Vector6d& x, Eigen::Index j) {
    const Vector3d s = P.col(j);
    return std::fabs(M.col(j).dot(s + x.head<3>().cross(s) + x.tail<3>() - Q.col(j)));
  };
  const double largest = n ? e.cwiseAbs().maxCoeff() : 0.0;
  return solveNorms(objective, n, largest, norm, [&] {
    // Columns of B and the residuals scaled to about 1.
    const double length = rmsLength(e, largest);
    for (int i = 0; i < 6; ++i)
      if (columnScale(i) == 0) columnScale(i) = 1;
    PlaneNormalSums normalSums;
    for (Eigen::Index j = 0; j < n; ++j) {
      PlanePair& q = pairs[static_cast<std::size_t>(j)];
      q.h = q.h.cwiseQuotient(columnScale);
      q.e = e(j) / length;
      normalSums.add(q.h, 0, 1);
    }
    // Directions judged in (w L, t), L = motionLength(P) (up to the common
    // factor 1 / length).
    Vector6d scale;
    scale << columnScale.head<3>() / motionLength(P), columnScale.tail<3>();
    const auto unscale = [&](const Vector6d& x) {
      return Vector6d(length * x.cwiseQuotient(columnScale));
    };
    return solveScaled(objective, pairs, normalSums.matrix(), scale, length, unscale);
  });
}

IpmOutcome solvePointNorms(ConeObjective objective, const PointMatrix& Q, const PointMatrix& P) {
  const Eigen::Index n = Q.cols();
  const PointMatrix e = P - Q;
  if (!P.allFinite() || !e.allFinite()) return IpmOutcome();
  const auto norm = [&](const Vector6d& x, Eigen::Index j) {
    const Vector3d s = P.col(j);
    return (s + x.head<3>().cross(s) + x.tail<3>() - Q.col(j)).norm();
  };
  const double largest = n ? e.cwiseAbs().maxCoeff() : 0.0;
  return solveNorms(objective, n, largest, norm, [&] {
    // Residuals scaled to about 1; one scale for the rotation (the
    // coordinates), so that w x p keeps its form.
    const double length = rmsLength(e, largest);
    double coordinate = P.cwiseAbs().maxCoeff();
    if (coordinate == 0) coordinate = 1;
    std::vector<PointPair> pairs(static_cast<std::size_t>(n));
    PointNormalSums normalSums;
    for (Eigen::Index j = 0; j < n; ++j) {
      PointPair& q = pairs[static_cast<std::size_t>(j)];
      q.p = P.col(j) / coordinate;
      q.e = e.col(j) / length;
      normalSums.add(q.p, Vector3d::Zero(), 1);
    }
    Matrix6d A;
    Vector6d unused;
    normalSums.normalEquations(A, unused);
    // Directions judged in (w L, t), as for the plane pairs.
    Vector6d scale;
    scale << Vector3d::Constant(coordinate / motionLength(P)), Vector3d::Ones();
    return solveScaled(objective, pairs, A, scale, length, [&](const Vector6d& x) {
      Vector6d y;
      y << (length / coordinate) * x.head<3>(), length * x.tail<3>();
      return y;
    });
  });
}

namespace {

IpmOutcome finishStep(const IpmOutcome& out, Matrix3d& R, Vector3d& t) {
  if (out.converged) {
    motionFromVector(out.x, R, t);
  } else {
    setIdentityMotion(R, t);
  }
  return out;
}

}  // namespace

IpmOutcome planeNormsStep(ConeObjective objective, const PointMatrix& Q, const Eigen::MatrixXd& M,
                          const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  return finishStep(solvePlaneNorms(objective, Q, M, P), R, t);
}

IpmOutcome pointNormsStep(ConeObjective objective, const PointMatrix& Q, const PointMatrix& P,
                          Matrix3d& R, Vector3d& t) {
  return finishStep(solvePointNorms(objective, Q, P), R, t);
}

}  // namespace icp
