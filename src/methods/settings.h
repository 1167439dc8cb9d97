// The choices that reach the methods from the command line, as one value the
// driver passes down with every step (--simplex and --solver).
#pragma once

namespace icp {

// How the simplex is run. The default is GLPK's own default (primal simplex,
// no presolver), which the methods pl1 and pli use.
struct SimplexSettings {
  bool dual = false;       // dual simplex, falling back to primal if it fails
  bool presolve = false;   // GLPK's LP presolver
  int iterationLimit = 0;  // per solve; 0: stuckSimplexLimit of the problem
};

// Who solves the programs of pl1, pli, p1 and pi: GLPK and the csdp program,
// or the built-in interior-point solver (methods/ipm.h).
enum class Solver { External, Ipm };

struct MethodSettings {
  SimplexSettings simplex;  // external pl1 and pli only
  Solver solver = Solver::External;
};

}  // namespace icp
