// The linear programs behind pl1 and pli, open to tests and benchmarks: the
// problem builder, the simplex settings and a step that reports its outcome.
#pragma once

#include <glpk.h>

#include <memory>

#include "steps/methods.h"
#include "steps/settings.h"
#include "solvers/solver_io.h"

namespace icp {

enum class PlaneNorm { L1, Linf };

// The control parameters for `settings` on problem `lp`; every solve takes
// them from here. They are GLPK's defaults but for the method, the presolver
// and an iteration limit.
glp_smcp simplexControl(const SimplexSettings& settings, glp_prob* lp);

// Iterations after which a solve counts as stuck: twice the rows plus
// columns, about twice the most a healthy solve of these problems takes.
int stuckSimplexLimit(int rows, int cols);

struct GlpProblemDeleter {
  void operator()(glp_prob* lp) const { glp_delete_prob(lp); }
};
using GlpProblem = std::unique_ptr<glp_prob, GlpProblemDeleter>;

// Largest pair count whose 14N triplets GLPK can index with an int.
constexpr long kMaxLpPairs = (2147483647L - 1) / 14;

// The loaded (unsolved) problem of one step: columns 1-6 the free motion
// x = (w, t); then one bound column per pair (L1) or one shared bound (Linf),
// each >= 0 with objective 1; rows 2i+1: h_i.x + u >= c_i, 2i+2: h_i.x - u <= c_i,
// with h_i = (s x n, n) and c_i = -n.(s - q). Null when there are no pairs,
// more than kMaxLpPairs, or a coefficient is not finite.
GlpProblem buildPlaneLp(PlaneNorm norm, const PointMatrix& Q, const Eigen::MatrixXd& M,
                        const PointMatrix& P);

struct LpStepOutcome {
  bool optimal = false;    // the simplex ran and reported an optimal basis
  bool restarted = false;  // the first solve hit the iteration limit
  int iterations = 0;      // simplex iterations of both solves
  double objective = 0;    // as GLPK reports it; 0 when nothing was solved
};

// One pl1 (L1) or pli (Linf) step with the given simplex settings. A solve
// that reaches the iteration limit is repeated from the standard basis with
// the other simplex. Writes R and t on every path (the identity when no
// problem could be built); `optimal` says whether it succeeded. Linf also
// writes the problem to "glpk.mps.gz" in io's directory first; GLPK's console
// lines and the file's troubles go to io's sink.
LpStepOutcome planeLpStep(PlaneNorm norm, const SimplexSettings& settings, const PointMatrix& Q,
                          const Eigen::MatrixXd& M, const PointMatrix& P, Matrix3d& R,
                          Vector3d& t, const SolverIo& io = SolverIo());

}  // namespace icp
