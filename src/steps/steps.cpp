// The method table of the library: each method's step on given pairs, with
// its solver chosen by the settings, returning its outcome instead of printing.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "icpbench/methods.h"
#include "steps/common.h"
#include "steps/gicp.h"
#include "steps/huber.h"
#include "steps/robust.h"
#include "steps/symmetric.h"
#include "solvers/ipm.h"
#include "solvers/lp.h"
#include "solvers/sdp.h"
#include "solvers/solver_io.h"

namespace icp {

namespace {

using icpbench::Pairs;
using icpbench::StepSettings;

// Marks the outcome failed and records why; the motion is left as it is, so a failure set after
// motionOutcome keeps the motion the step computed.
void fail(StepOutcome& out, const char* why) {
  out.status = StepStatus::Failed;
  out.reason = why;
}

// An outcome from (R, t); a motion that is not finite is no step to take.
StepOutcome motionOutcome(const Matrix3d& R, const Vector3d& t) {
  StepOutcome out;
  // allFinite rejects a NaN or an infinity in any of the nine rotation entries or three
  // translation entries.
  if (!R.allFinite() || !t.allFinite()) {
    fail(out, "the step's motion is not finite");
    return out;
  }
  out.motion.R = R;
  out.motion.t = t;
  return out;
}

// The same from a linearised step that says whether it could be solved.
StepOutcome solvedOutcome(StepSolve solve, const Matrix3d& R, const Vector3d& t) {
  // The solve status is applied after the finiteness check, so when both fail, the solve's reason
  // overwrites the "not finite" reason.
  StepOutcome out = motionOutcome(R, t);
  if (solve != StepSolve::Solved) fail(out, stepSolveReason(solve));
  return out;
}

// Caller error, so it throws rather than returning a failed outcome. The normals need exactly
// three rows and one column per model point. For example, 3x9 normals with 10 pairs throws "...
// (got 3x9 for 10 pairs)".
void requireNormals(const char* method, const Pairs& p) {
  if (p.normals.rows() != 3 || p.normals.cols() != p.model.cols())
    throw std::invalid_argument(std::string(method) + ": a point-to-plane method needs 3xN normals (got " +
                                std::to_string(p.normals.rows()) + "x" +
                                std::to_string(p.normals.cols()) + " for " +
                                std::to_string(p.model.cols()) + " pairs)");
}

// The closed forms and least squares write (R, t) and cannot fail.
template <void (*Method)(const PointMatrix&, const PointMatrix&, Matrix3d&, Vector3d&)>
StepOutcome pointStep(double, const Pairs& p, const StepSettings&) {
  // R and t start uninitialised; the method writes both, and motionOutcome turns any non-finite
  // result into a failed step.
  Matrix3d R;
  Vector3d t;
  Method(p.model, p.moving, R, t);
  return motionOutcome(R, t);
}

// As pointStep, but the table's parameter (the exponent p for prw and prwt) is passed as the
// method's first argument.
template <void (*Method)(double, const PointMatrix&, const PointMatrix&, Matrix3d&, Vector3d&)>
StepOutcome reweightedPointStep(double param, const Pairs& p, const StepSettings&) {
  Matrix3d R;
  Vector3d t;
  Method(param, p.model, p.moving, R, t);
  return motionOutcome(R, t);
}

// The parameter is ignored; only the normals are checked here before the solve.
StepOutcome planeL2Step(double, const Pairs& p, const StepSettings&) {
  requireNormals("PlaneL2", p);
  Matrix3d R;
  Vector3d t;
  return solvedOutcome(PlaneL2(p.model, p.normals, p.moving, R, t), R, t);
}

StepOutcome planeRWStep(double param, const Pairs& p, const StepSettings&) {
  requireNormals("PlaneRW", p);
  Matrix3d R;
  Vector3d t;
  return solvedOutcome(PlaneRW(param, p.model, p.normals, p.moving, R, t), R, t);
}

// Huber: the problem on this call's stack, not in HUBERPARAM.
StepOutcome huberStep(const char* method, int planeMode, double delta, const Pairs& p) {
  // planeMode acts as a flag. Normals are checked and handed to checkContract only in plane mode;
  // the point variant passes nullptr.
  if (planeMode) requireNormals(method, p);
  checkContract(method, p.model, planeMode ? &p.normals : nullptr, p.moving, true);
  // The width is checked after the pair shapes. A width of 0, as in align with "p1h" and 0, throws
  // a message naming the Huber width.
  if (!validHuberWidth(delta))
    throw std::invalid_argument(std::string(method) + ": the Huber width must be finite and > 0");
  // The problem is a local built from copies of the pairs, so concurrent calls never share Huber
  // state.
  HuberParam problem;
  problem.planeMode = planeMode;
  problem.target = p.model;
  problem.source = p.moving;
  if (planeMode) problem.normals = p.normals;
  problem.delta = delta;
  Matrix3d R;
  Vector3d t;
  // The iteration count is reported even on non-convergence. In that case the status becomes
  // Failed, but the motion L-BFGS reached is kept if it is finite.
  const HuberOutcome h = minimiseHuber(&problem, R, t);
  StepOutcome out = motionOutcome(R, t);
  out.iterations = h.iterations;
  if (!h.converged) fail(out, "L-BFGS did not converge");
  return out;
}

StepOutcome pointL1HStep(double delta, const Pairs& p, const StepSettings&) {
  return huberStep("PointL1H", 0, delta, p);
}

StepOutcome planeL1HStep(double delta, const Pairs& p, const StepSettings&) {
  return huberStep("PlaneL1H", 1, delta, p);
}

// The motion is filled from the solution vector only when the solver converged. Otherwise the
// outcome carries the failure and the iteration count, with the motion left at its default.
StepOutcome ipmOutcome(const IpmOutcome& ipm) {
  StepOutcome out;
  out.iterations = ipm.iterations;
  if (ipm.converged)
    motionFromVector(ipm.x, out.motion.R, out.motion.t);
  else
    fail(out, "the interior-point solver did not converge");
  return out;
}

// pl1 and pli: GLPK, or the built-in solver.
StepOutcome planeNormStep(const char* method, PlaneNorm norm, const Pairs& p,
                          const StepSettings& settings) {
  requireNormals(method, p);
  checkContract(method, p.model, &p.normals, p.moving, true);
  // L1 minimises the sum of the absolute plane residuals and Linf their maximum; the same
  // objective selects the interior-point problem.
  const ConeObjective objective = norm == PlaneNorm::L1 ? ConeObjective::Sum : ConeObjective::Max;
  // The built-in solver path needs no scratch directory or solver I/O and returns at once.
  if (settings.solver == Solver::Ipm)
    return ipmOutcome(solvePlaneNorms(objective, p.model, p.normals, p.moving));
  // Only pli writes a scratch file.
  ScratchDirectory scratch(norm == PlaneNorm::Linf ? settings.scratchDirectory : ".");
  const SolverIo io = solverIo(settings, scratch.path());
  Matrix3d R;
  Vector3d t;
  const LpStepOutcome lp = planeLpStep(norm, settings.simplex, p.model, p.normals, p.moving, R, t, io);
  StepOutcome out = motionOutcome(R, t);
  out.iterations = lp.iterations;
  // The reason depends on whether the simplex ran. With any iterations or a restart, it ran but
  // found no optimum. With zero iterations and no restart, no program was set up, for example
  // iterations 0 and restarted false.
  if (!lp.optimal) fail(out, lp.iterations || lp.restarted ? "the simplex did not reach an optimum"
                                                            : "no linear program for these pairs");
  return out;
}

StepOutcome planeL1Step(double, const Pairs& p, const StepSettings& settings) {
  return planeNormStep("PlaneL1", PlaneNorm::L1, p, settings);
}

StepOutcome planeLiStep(double, const Pairs& p, const StepSettings& settings) {
  return planeNormStep("PlaneLi", PlaneNorm::Linf, p, settings);
}

// p1 and pi: csdp, or the built-in solver.
StepOutcome pointNormStep(const char* method, ConeObjective objective, const Pairs& p,
                          const StepSettings& settings) {
  // Point norms use no normals, hence nullptr. Unlike the plane path, the pairs are checked even
  // when the built-in solver is chosen.
  checkContract(method, p.model, nullptr, p.moving);
  if (settings.solver == Solver::Ipm)
    return ipmOutcome(solvePointNorms(objective, p.model, p.moving));
  // csdp always gets the settings' scratch directory, and csdpPointStep builds the whole
  // StepOutcome itself.
  ScratchDirectory scratch(settings.scratchDirectory);
  return csdpPointStep(objective, p.model, p.moving, solverIo(settings, scratch.path()));
}

StepOutcome pointL1Step(double, const Pairs& p, const StepSettings& settings) {
  return pointNormStep("PointL1", ConeObjective::Sum, p, settings);
}

StepOutcome pointLiStep(double, const Pairs& p, const StepSettings& settings) {
  return pointNormStep("PointLi", ConeObjective::Max, p, settings);
}

// A kernel step: the weights at this pose, the weighted problem solved once;
// every weight zero leaves nothing to solve, reported as a failed step, as
// is a weighted system that overflows.
template <Kernel K, bool Plane>
StepOutcome kernelStep(double k, const Pairs& p, const StepSettings&) {
  // The same template serves both variants; the name only labels the error messages.
  const char* name = Plane ? "PlaneKernel" : "PointKernel";
  if (Plane) requireNormals(name, p);
  // The scale is checked before solving. For example, -1 or 0 throws with the shared rule text, as
  // do NaN and infinity.
  if (!icpbench::validKernelScale(k))
    throw std::invalid_argument(std::string(name) + ": the kernel scale " +
                                icpbench::kKernelScaleRule);
  Matrix3d R;
  Vector3d t;
  // The kernel functions report through this pointer; it starts at Solved in case they leave it
  // untouched.
  StepSolve solved = StepSolve::Solved;
  if (Plane)
    PlaneKernel(K, k, p.model, p.normals, p.moving, R, t, &solved);
  else
    PointKernel(K, k, p.model, p.moving, R, t, &solved);
  return solvedOutcome(solved, R, t);
}

StepOutcome planeToPlaneStep(double, const Pairs& p, const StepSettings&) {
  // Both covariance lists must be present; a null pointer on either side throws before any solve.
  if (!p.modelCovariances || !p.movingCovariances)
    throw std::invalid_argument("PlaneToPlane: needs the covariances of both clouds' points");
  Matrix3d R;
  Vector3d t;
  return solvedOutcome(
      PlaneToPlane(p.model, *p.modelCovariances, p.moving, *p.movingCovariances, R, t), R, t);
}

StepOutcome symmetricPlaneStep(double, const Pairs& p, const StepSettings&) {
  requireNormals("SymmetricPlane", p);
  // The model normals are checked here. The moving normals are only required to be present; their
  // 3xN shape is checked inside SymmetricPlane.
  if (!p.movingNormals)
    throw std::invalid_argument("SymmetricPlane: needs the moving points' normals");
  Matrix3d R;
  Vector3d t;
  return solvedOutcome(SymmetricPlane(p.model, p.normals, p.moving, *p.movingNormals, R, t), R, t);
}

// Parameter descriptions shared by the table rows; "-" marks methods that ignore the parameter.
constexpr const char* kExponent = "exponent p: weights |r|^(p-2)";
constexpr const char* kHuberWidth = "Huber width (> 0)";
constexpr const char* kScale = "kernel scale k (> 0)";

using icpbench::MethodId;
using icpbench::MethodInfo;

// One row per method: code, id, two flags, name, family, parameter description and step function.
// The first flag is set exactly on rows whose description is not "-", and the second on the plane
// methods (codes starting "pl"). methods() exposes this order, and both lookups scan it front to
// back.
const std::array<MethodInfo, icpbench::kMethodCount> kMethods = {{
    {"p2", MethodId::P2, false, false, "PointL2", "least-squares", "-", pointStep<PointL2>},
    {"p2t", MethodId::P2T, false, false, "PointL2T", "least-squares", "-", pointStep<PointL2T>},
    {"p1", MethodId::P1, false, false, "PointL1", "sdp", "-", pointL1Step},
    {"pi", MethodId::PI, false, false, "PointLi", "sdp", "-", pointLiStep},
    {"prw", MethodId::PRW, true, false, "PointRW", "reweighted", kExponent,
     reweightedPointStep<PointRW>},
    {"prwt", MethodId::PRWT, true, false, "PointRWT", "reweighted", kExponent,
     reweightedPointStep<PointRWT>},
    {"p1h", MethodId::P1H, true, false, "PointL1H", "huber", kHuberWidth, pointL1HStep},
    {"pl2", MethodId::PL2, false, true, "PlaneL2", "least-squares", "-", planeL2Step},
    {"pl1", MethodId::PL1, false, true, "PlaneL1", "lp", "-", planeL1Step},
    {"pli", MethodId::PLI, false, true, "PlaneLi", "lp", "-", planeLiStep},
    {"plrw", MethodId::PLRW, true, true, "PlaneRW", "reweighted", kExponent, planeRWStep},
    {"pl1h", MethodId::PL1H, true, true, "PlaneL1H", "huber", kHuberWidth, planeL1HStep},
    {"pcauchy", MethodId::PCAUCHY, true, false, "PointCauchy", "kernel", kScale,
     kernelStep<Kernel::Cauchy, false>},
    {"pgm", MethodId::PGM, true, false, "PointGemanMcClure", "kernel", kScale,
     kernelStep<Kernel::GemanMcClure, false>},
    {"ptukey", MethodId::PTUKEY, true, false, "PointTukey", "kernel", kScale,
     kernelStep<Kernel::Tukey, false>},
    {"pwelsch", MethodId::PWELSCH, true, false, "PointWelsch", "kernel", kScale,
     kernelStep<Kernel::Welsch, false>},
    {"phuber", MethodId::PHUBER, true, false, "PointHuber", "kernel", kScale,
     kernelStep<Kernel::Huber, false>},
    {"plcauchy", MethodId::PLCAUCHY, true, true, "PlaneCauchy", "kernel", kScale,
     kernelStep<Kernel::Cauchy, true>},
    {"plgm", MethodId::PLGM, true, true, "PlaneGemanMcClure", "kernel", kScale,
     kernelStep<Kernel::GemanMcClure, true>},
    {"pltukey", MethodId::PLTUKEY, true, true, "PlaneTukey", "kernel", kScale,
     kernelStep<Kernel::Tukey, true>},
    {"plwelsch", MethodId::PLWELSCH, true, true, "PlaneWelsch", "kernel", kScale,
     kernelStep<Kernel::Welsch, true>},
    {"plhuber", MethodId::PLHUBER, true, true, "PlaneHuber", "kernel", kScale,
     kernelStep<Kernel::Huber, true>},
    {"plgicp", MethodId::PLGICP, false, true, "PlaneToPlane", "gicp", "-", planeToPlaneStep,
     true, false, false},
    {"plsym", MethodId::PLSYM, false, true, "SymmetricPlane", "symmetric", "-",
     symmetricPlaneStep, false, true},
}};

}  // namespace

}  // namespace icp

namespace icpbench {

// Returns the static table itself, so references and pointers into it stay valid for the program's
// life.
const std::array<MethodInfo, kMethodCount>& methods() { return icp::kMethods; }

// Linear scan by exact code string; an unknown code such as "p3" gives nullptr rather than
// throwing.
const MethodInfo* findMethod(const std::string& code) {
  for (const MethodInfo& m : icp::kMethods)
    if (code == m.code) return &m;
  return nullptr;
}

// Unlike findMethod, an id not in the table throws, with its integer value in the message.
const MethodInfo& method(MethodId id) {
  for (const MethodInfo& m : icp::kMethods)
    if (m.id == id) return m;
  throw std::invalid_argument("unknown method id " + std::to_string(static_cast<int>(id)));
}

bool validKernelScale(double k) {
  // numeric_limits<double>::min is the smallest positive normal double, about 2.2e-308. So zero,
  // negatives, subnormals, infinities and NaN all fail.
  return std::isfinite(k) && k >= std::numeric_limits<double>::min();
}

StepOutcome step(MethodId id, double param, const Pairs& pairs, const StepSettings& settings) {
  // An unknown id throws from method(); exceptions from the step function itself pass through
  // unchanged.
  return method(id).step(param, pairs, settings);
}

StepOutcome step(const std::string& code, double param, const Pairs& pairs,
                 const StepSettings& settings) {
  const MethodInfo* m = findMethod(code);
  // Unknown codes throw here, as step("x", ...) does, instead of dereferencing the null result.
  if (!m) throw std::invalid_argument("unknown method code \"" + code + "\"");
  return m->step(param, pairs, settings);
}

}  // namespace icpbench
