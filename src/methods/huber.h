// Internals of the Huber methods (p1h, pl1h), visible to the tests: the
// problem record the L-BFGS callbacks read, and the callbacks themselves.
#pragma once

#include <lbfgs.h>

#include "methods.h"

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

extern HuberParam HUBERPARAM;

// Sum over the pairs of H_delta(|residual|) at the motion x = (w, t), with the
// linearised residual of the mode in HUBERPARAM; writes the gradient to g[0..5].
// H(r) = r^2 / (2 delta) for r <= delta, r - delta / 2 beyond.
lbfgsfloatval_t evaluateHuber(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g,
                              int n, lbfgsfloatval_t step);

// Progress hook of the minimiser: always 0 (continue).
int progressHuber(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g,
                  lbfgsfloatval_t fx, lbfgsfloatval_t xnorm, lbfgsfloatval_t gnorm,
                  lbfgsfloatval_t step, int n, int k, int ls);

}  // namespace icp
