// Internals of the Huber methods (p1h, pl1h), visible to the tests: the
// problem record the L-BFGS callbacks read, and the callbacks themselves.
#pragma once

#include <lbfgs.h>

#include "steps/methods.h"

namespace icp {

// The problem of the current Huber minimisation. liblbfgs hands the callbacks
// no data of ours (the methods pass a null instance), so it lives here; each
// method call overwrites the fields it uses before minimising.
struct HuberParam {
  PointMatrix target;       // matched model points, 3xN
  PointMatrix source;       // moving points, 3xN
  Eigen::MatrixXd normals;  // matched normals, 3xN; read in plane mode only
  double delta = 1;         // Huber width
  int planeMode = 0;        // 0: point-to-point residuals, otherwise point-to-plane
};

// The problem of the specified functions PointL1H and PlaneL1H (one at a
// time); the library's steps keep theirs on the stack and pass it to the
// callbacks, so steps in several threads do not share it.
extern HuberParam HUBERPARAM;

// The callbacks' instance: the problem and the iterations counted.
struct CountedHuber {
  HuberParam* problem;
  int iterations;
};

// Sum over the pairs of H_delta(|residual|) at the motion x = (w, t), with the
// linearised residual of the mode in the HuberParam `instance` points to
// (HUBERPARAM when null); writes the gradient to g[0..5].
// H(r) = r^2 / (2 delta) for r <= delta, r - delta / 2 beyond.
lbfgsfloatval_t evaluateHuber(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g,
                              int n, lbfgsfloatval_t step);

// The width of a Huber step must be finite and > 0.
bool validHuberWidth(double delta);

struct HuberOutcome {
  bool converged = false;  // L-BFGS ended without error at a finite point
  int iterations = 0;      // L-BFGS iterations, both runs
};

// Minimises `problem` (HUBERPARAM when null) from the identity motion.
// liblbfgs's non-negative codes (converged, stopped, already minimised) are
// successes; only an error code earns the retry with a backtracking line
// search. R, t: the last point, or the identity when it is not finite.
HuberOutcome minimiseHuber(HuberParam* problem, Matrix3d& R, Vector3d& t);

// Progress hook of the minimiser: always 0 (continue).
int progressHuber(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g,
                  lbfgsfloatval_t fx, lbfgsfloatval_t xnorm, lbfgsfloatval_t gnorm,
                  lbfgsfloatval_t step, int n, int k, int ls);

}  // namespace icp
