// One registration step: a method's rigid increment from given pairs, with
// the settings of its solver, returned with a status instead of printed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "icpbench/geometry.h"

namespace icpbench {

// How GLPK's simplex runs pl1 and pli. The default is GLPK's own (primal
// simplex, no presolver).
struct SimplexSettings {
  bool dual = false;       // dual simplex, falling back to primal if it fails
  bool presolve = false;   // GLPK's LP presolver
  int iterationLimit = 0;  // per solve; 0: twice the rows plus columns
};

// Who solves the programs of pl1, pli, p1 and pi: GLPK and the csdp program
// (External), or the built-in interior-point solver (Ipm, no files, no child
// process).
enum class Solver { External, Ipm };

// What a solver says besides its answer. Console: text the solver writes for
// a console (GLPK's lines about pli's scratch file); Warning: a problem the
// step went on after (a scratch file that could not be written).
enum class MessageKind { Console, Warning };
using MessageSink = std::function<void(MessageKind, const std::string& text)>;

struct StepSettings {
  SimplexSettings simplex;  // external pl1 and pli only
  Solver solver = Solver::External;
  // Where the external solvers' scratch files go (pli: glpk.mps.gz; p1, pi:
  // prob.dat-s, prob.res). Empty: a fresh private temporary directory,
  // removed afterwards. "." is the working directory.
  std::string scratchDirectory;
  // Descriptors csdp's standard output and standard error go to; -1: discarded.
  int solverOutput = -1;
  int solverErrors = -1;
  // Receives the messages of a step as they happen; empty: discarded.
  MessageSink messages;
  // plgicp in align(): each point's covariance comes from this many nearest
  // points of its cloud (a step on given pairs takes them with the pairs).
  int gicpNeighbours = 20;
  // For a host that keeps its own signal handling (an interpreter): polled
  // between the passes of align() and while csdp runs; true ends the work:
  // csdp is killed (its step fails, reason "cancelled") and align() stops
  // (Result::stopped). No signal disposition is touched, and csdp runs in a
  // process group of its own, so that a Ctrl-C reaches the host alone.
  // Empty (the program): SIGINT, SIGTERM and SIGHUP while csdp runs are
  // passed on to it and then end the process by the same signal.
  std::function<bool()> cancelled;
};

// Matched pairs, by reference: column j of `model` (and of `normals`) is
// paired with column j of `moving`. All 3xN; point methods do not read
// `normals`, which may then be empty. Two methods take more, one entry per
// pair, in the moving points' current pose: plsym the moving points' normals
// (3xN), plgicp the covariances of the matched model points and of the
// moving points (see planeToPlaneCovariances).
struct Pairs {
  const Points& model;
  const Points& normals;
  const Points& moving;
  const Points* movingNormals = nullptr;
  const std::vector<Eigen::Matrix3d>* modelCovariances = nullptr;
  const std::vector<Eigen::Matrix3d>* movingCovariances = nullptr;
};

enum class StepStatus {
  Ok,      // the method's answer
  Failed,  // the solver did not reach an answer (see `reason`): the motion
           // is its last point when it had a finite one, else the identity
};

struct StepOutcome {
  Motion motion;  // the increment, applied on the left: p -> R p + t
  StepStatus status = StepStatus::Ok;
  std::string reason;  // why it failed; empty when Ok
  int iterations = 0;  // the solver's iterations (simplex, Newton, L-BFGS); 0 for closed forms
  bool ok() const { return status == StepStatus::Ok; }
};

enum class MethodId {
  P2, P2T, P1, PI, PRW, PRWT, P1H, PL2, PL1, PLI, PLRW, PL1H,
  // Robust kernels by reweighting, point and plane; generalized and symmetric ICP.
  PCAUCHY, PGM, PTUKEY, PWELSCH, PHUBER, PLCAUCHY, PLGM, PLTUKEY, PLWELSCH, PLHUBER,
  PLGICP, PLSYM
};

// One step of method `id` on the pairs. `param` is the exponent p of prw,
// prwt and plrw, the Huber width of p1h and pl1h, or the scale k of a
// kernel method; the other methods ignore it. Throws std::invalid_argument
// when the pairs are not all 3xN with equal N (N >= 1 for the closed forms,
// reweighted and kernel methods), when a plane method gets no normals, plsym
// no moving normals or plgicp no covariances, or a kernel scale is not a
// normal number > 0 (validKernelScale). A step that cannot be computed
// returns the identity with status Failed and the reason: every kernel
// weight zero, normal equations that overflow, plgicp covariances that do
// not sum to a positive definite matrix, a motion that is not finite.
StepOutcome step(MethodId id, double param, const Pairs& pairs,
                 const StepSettings& settings = StepSettings());
// The same by code ("p2", "pl1", ...); an unknown code throws std::invalid_argument.
StepOutcome step(const std::string& code, double param, const Pairs& pairs,
                 const StepSettings& settings = StepSettings());

// Generalized ICP's covariances: for each column x of `cloud` (3xN, N >= 1),
// its `neighbours` nearest columns (x included; all when N is smaller) give
// C = 1/K sum (y - m)(y - m)^T about their mean m; with C's eigenvalues
// l1 <= l2 <= l3 and e1 a unit eigenvector of l1, x's covariance is
// s (I - (1 - 1e-3) e1 e1^T), s = (l2 + l3) / 2. Where s is not > 0 (copies of
// one point) s is the mean of the cloud's positive ones, or 1 if none is.
// Throws std::invalid_argument for bad shapes, non-finite points or
// neighbours < 1.
constexpr int kGicpNeighbours = 20;
std::vector<Eigen::Matrix3d> planeToPlaneCovariances(const Points& cloud,
                                                     int neighbours = kGicpNeighbours);

}  // namespace icpbench
