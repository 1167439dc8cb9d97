// Huber-smoothed L1 methods (p1h, pl1h), minimised by L-BFGS.
#include "methods/huber.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <type_traits>

#include "methods/common.h"

namespace icp {

static_assert(std::is_same<lbfgsfloatval_t, double>::value,
              "liblbfgs must be built for double precision");

HuberParam HUBERPARAM;

lbfgsfloatval_t evaluateHuber(void*, const lbfgsfloatval_t* x, lbfgsfloatval_t* g, int,
                              lbfgsfloatval_t) {
  const HuberParam& hp = HUBERPARAM;
  const Eigen::Map<const Vector6d> motion(x);
  const double delta = hp.delta;
  const Eigen::Index count = hp.target.cols();
  double f = 0;
  Vector6d G = Vector6d::Zero();
  if (hp.planeMode == 0) {
    const double delta2 = delta * delta;
    for (Eigen::Index i = 0; i < count; ++i) {
      const Vector3d s = hp.source.col(i);
      const PointJacobian J = pointJacobian(s);
      const Vector3d r = J * motion + (s - hp.target.col(i));
      const double S = r.squaredNorm();
      // r / delta rather than (1 / delta) r: a tiny width must not overflow.
      if (delta2 >= S) {
        f += S * 0.5 / delta;
        G.noalias() += J.transpose() * (r / delta);
      } else {
        const double rho = std::sqrt(S);
        f += rho - 0.5 * delta;
        G.noalias() += J.transpose() * (r / rho);
      }
    }
  } else {
    for (Eigen::Index i = 0; i < count; ++i) {
      const Vector3d s = hp.source.col(i);
      const Vector3d n = hp.normals.col(i);
      const Vector6d h = planeRow(s, n);
      const double e = h.dot(motion) + n.dot(s - hp.target.col(i));
      const double rho = std::fabs(e);
      if (delta >= rho) {
        f += e * e * 0.5 / delta;
        G += (e / delta) * h;
      } else {
        f += rho - 0.5 * delta;
        G += (e / rho) * h;
      }
    }
  }
  Eigen::Map<Vector6d> gradient(g);
  gradient = G;
  return f;
}

int progressHuber(void*, const lbfgsfloatval_t*, const lbfgsfloatval_t*, lbfgsfloatval_t,
                  lbfgsfloatval_t, lbfgsfloatval_t, lbfgsfloatval_t, int, int, int) {
  return 0;
}

namespace {

void reportFailure() { std::cerr << "Optimization failed!" << std::endl; }

bool validWidth(double delta) { return std::isfinite(delta) && delta > 0; }

// Minimises the problem loaded in HUBERPARAM from the identity motion.
// liblbfgs's non-negative codes (converged, stopped, already minimised) are
// successes; only an error code earns the retry with a backtracking line
// search. A non-finite objective (non-finite pairs) is reported as well.
void minimiseHuber(Matrix3d& R, Vector3d& t) {
  const std::unique_ptr<lbfgsfloatval_t, void (*)(lbfgsfloatval_t*)> x(lbfgs_malloc(6),
                                                                         &lbfgs_free);
  if (!x) {
    reportFailure();
    return setIdentityMotion(R, t);
  }
  Eigen::Map<Vector6d> motion(x.get());
  motion.setZero();
  lbfgs_parameter_t param;
  lbfgs_parameter_init(&param);
  lbfgsfloatval_t fx = 0;
  int ret = lbfgs(6, x.get(), &fx, evaluateHuber, progressHuber, nullptr, &param);
  if (ret < 0) {
    // After a failed line search the library has put back its last accepted point.
    param.linesearch = LBFGS_LINESEARCH_BACKTRACKING;
    ret = lbfgs(6, x.get(), &fx, evaluateHuber, progressHuber, nullptr, &param);
  }
  if (ret < 0 || !std::isfinite(fx) || !motion.allFinite()) reportFailure();
  if (!motion.allFinite()) return setIdentityMotion(R, t);  // never hand out NaN
  motionFromVector(motion, R, t);
}

}  // namespace

void PointL1H(double delta, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R,
              Vector3d& t) {
  checkContract("PointL1H", Q, nullptr, P, true);
  if (!validWidth(delta)) {
    reportFailure();
    return setIdentityMotion(R, t);
  }
  HUBERPARAM.planeMode = 0;
  HUBERPARAM.target = Q;
  HUBERPARAM.source = P;
  HUBERPARAM.delta = delta;
  minimiseHuber(R, t);
}

void PlaneL1H(double delta, const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P,
              Matrix3d& R, Vector3d& t) {
  checkContract("PlaneL1H", Q, &M, P, true);
  if (!validWidth(delta)) {
    reportFailure();
    return setIdentityMotion(R, t);
  }
  HUBERPARAM.planeMode = 1;
  HUBERPARAM.target = Q;
  HUBERPARAM.source = P;
  HUBERPARAM.normals = std::move(M);  // our own copy already
  HUBERPARAM.delta = delta;
  minimiseHuber(R, t);
}

}  // namespace icp
