// Huber-smoothed L1 methods (p1h, pl1h), minimised by L-BFGS.
#include "steps/huber.h"

#include <cmath>
#include <memory>
#include <type_traits>

#include "steps/common.h"

namespace icp {

static_assert(std::is_same<lbfgsfloatval_t, double>::value,
              "liblbfgs must be built for double precision");

HuberParam HUBERPARAM;

lbfgsfloatval_t evaluateHuber(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g, int,
                              lbfgsfloatval_t) {
  const HuberParam& hp = instance ? *static_cast<const HuberParam*>(instance) : HUBERPARAM;
  const double delta = hp.delta;
  const Eigen::Index count = hp.target.cols();
  const double* source = hp.source.data();
  const double* target = hp.target.data();
  double f = 0;
  if (hp.planeMode == 0) {
    // With J = pointJacobian(s) = [-[s]x | I]: J x = w x s + t and J^T r = (s x r, r).
    // Written out, as the 3x6 products cost about 2.5 times as much per pair.
    const Eigen::Map<const Vector3d> w(x), t(x + 3);
    const double delta2 = delta * delta;
    Vector3d gw = Vector3d::Zero(), gt = Vector3d::Zero();
    for (Eigen::Index i = 0; i < count; ++i) {
      const Eigen::Map<const Vector3d> s(source + 3 * i), a(target + 3 * i);
      const Vector3d r = w.cross(s) + t + (s - a);
      const double S = r.squaredNorm();
      double scale;  // the zone's gradient weight is 1 / scale
      if (delta2 >= S) {
        f += S * 0.5 / delta;
        scale = delta;
      } else {
        scale = std::sqrt(S);
        f += scale - 0.5 * delta;
      }
      // r / scale rather than (1 / scale) r: a tiny width must not overflow.
      const Vector3d weighted = r / scale;
      gw += s.cross(weighted);
      gt += weighted;
    }
    Eigen::Map<Vector3d> gRotation(g), gTranslation(g + 3);
    gRotation = gw;
    gTranslation = gt;
  } else {
    const Eigen::Map<const Vector6d> motion(x);
    const double* normals = hp.normals.data();
    Vector6d G = Vector6d::Zero();
    for (Eigen::Index i = 0; i < count; ++i) {
      const Eigen::Map<const Vector3d> s(source + 3 * i), p(target + 3 * i), n(normals + 3 * i);
      const Vector6d h = planeRow(s, n);
      const double e = h.dot(motion) + n.dot(s - p);
      const double rho = std::fabs(e);
      if (delta >= rho) {
        f += e * e * 0.5 / delta;
        G += (e / delta) * h;
      } else {
        f += rho - 0.5 * delta;
        G += (e / rho) * h;
      }
    }
    Eigen::Map<Vector6d> gradient(g);
    gradient = G;
  }
  return f;
}

int progressHuber(void*, const lbfgsfloatval_t*, const lbfgsfloatval_t*, lbfgsfloatval_t,
                  lbfgsfloatval_t, lbfgsfloatval_t, lbfgsfloatval_t, int, int, int) {
  return 0;
}

bool validHuberWidth(double delta) { return std::isfinite(delta) && delta > 0; }

HuberOutcome minimiseHuber(HuberParam* problem, Matrix3d& R, Vector3d& t) {
  HuberOutcome out;
  const std::unique_ptr<lbfgsfloatval_t, void (*)(lbfgsfloatval_t*)> x(lbfgs_malloc(6),
                                                                         &lbfgs_free);
  if (!x) {
    setIdentityMotion(R, t);
    return out;
  }
  Eigen::Map<Vector6d> motion(x.get());
  motion.setZero();
  lbfgs_parameter_t param;
  lbfgs_parameter_init(&param);
  lbfgsfloatval_t fx = 0;
  // Iterations counted by the progress hook, which sees every accepted point.
  const auto count = [](void* instance, const lbfgsfloatval_t*, const lbfgsfloatval_t*,
                        lbfgsfloatval_t, lbfgsfloatval_t, lbfgsfloatval_t, lbfgsfloatval_t,
                        int, int k, int) -> int {
    static_cast<CountedHuber*>(instance)->iterations = k;
    return 0;
  };
  CountedHuber counted{problem ? problem : &HUBERPARAM, 0};
  const auto evaluate = [](void* instance, const lbfgsfloatval_t* xs, lbfgsfloatval_t* g, int n,
                           lbfgsfloatval_t step) {
    return evaluateHuber(static_cast<CountedHuber*>(instance)->problem, xs, g, n, step);
  };
  int ret = lbfgs(6, x.get(), &fx, evaluate, count, &counted, &param);
  out.iterations = counted.iterations;
  if (ret < 0) {
    // After a failed line search the library has put back its last accepted point.
    param.linesearch = LBFGS_LINESEARCH_BACKTRACKING;
    ret = lbfgs(6, x.get(), &fx, evaluate, count, &counted, &param);
    out.iterations += counted.iterations;
  }
  out.converged = !(ret < 0 || !std::isfinite(fx) || !motion.allFinite());
  if (!motion.allFinite()) {  // never hand out NaN
    setIdentityMotion(R, t);
    return out;
  }
  motionFromVector(motion, R, t);
  return out;
}

}  // namespace icp
