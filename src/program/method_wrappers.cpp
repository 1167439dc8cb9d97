// The specified step functions whose solvers can fail or use files: thin
// wrappers over the library's steps that run them as the program does and
// print "Optimization failed!" as the methods always have.
#include <cstdio>
#include <iostream>

#include "icpbench/methods.h"
#include "steps/methods.h"
#include "steps/common.h"
#include "steps/huber.h"
#include "program/program_steps.h"

namespace icp {

// Fixes how the program runs a step: scratch files go in the working directory, solver output and
// errors go to 1 and 2, and Console messages go to `out` and any other kind to `err`, each
// flushed. The lambda keeps references to both streams, so they must outlive every use of the
// returned settings.
MethodSettings programSettings(MethodSettings settings, std::ostream& out, std::ostream& err) {
  settings.scratchDirectory = ".";
  settings.solverOutput = 1;
  settings.solverErrors = 2;
  settings.messages = [&out, &err](MessageKind kind, const std::string& text) {
    (kind == MessageKind::Console ? out : err) << text << std::flush;
  };
  return settings;
}

void reportStepFailure(std::ostream& err) { err << "Optimization failed!" << std::endl; }

namespace {

void runStep(MethodId id, const MethodSettings& settings, const PointMatrix& Q,
             const Eigen::MatrixXd& M, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  // Our own lines first: csdp writes to the same console.
  std::cout.flush();
  // Flushing stdio too, not only std::cout, keeps lines written through either buffer ahead of the
  // solver's.
  std::fflush(stdout);
  const icpbench::StepOutcome out = icpbench::step(
      id, 0, icpbench::Pairs{Q, M, P}, programSettings(settings, std::cout, std::cerr));
  // The motion is copied out even when the step failed; a failure only adds the message.
  R = out.motion.R;
  t = out.motion.t;
  if (!out.ok()) reportStepFailure(std::cerr);
}

// Loads HUBERPARAM, as the specified functions do, and minimises it.
void huberWrapper(const char* method, int planeMode, double delta, const PointMatrix& Q,
                  Eigen::MatrixXd* M, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract(method, Q, M, P, true);
  // An invalid width gives the identity motion and the failure message without running the
  // minimiser.
  if (!validHuberWidth(delta)) {
    reportStepFailure(std::cerr);
    return setIdentityMotion(R, t);
  }
  // HUBERPARAM is shared state that minimiseHuber reads, so its fields are set before the call;
  // when M is null the normals field keeps whatever it held before.
  HUBERPARAM.planeMode = planeMode;
  HUBERPARAM.target = Q;
  HUBERPARAM.source = P;
  if (M) HUBERPARAM.normals = std::move(*M);  // our own copy already
  HUBERPARAM.delta = delta;
  if (!minimiseHuber(nullptr, R, t).converged) reportStepFailure(std::cerr);
}

}  // namespace

void PointL1H(double delta, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R,
              Vector3d& t) {
  // Plane mode 0 and no normals select the point-to-point Huber residual; PlaneL1H passes 1 and
  // its by-value normals, which huberWrapper may move from.
  huberWrapper("PointL1H", 0, delta, Q, nullptr, P, R, t);
}

void PlaneL1H(double delta, const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P,
              Matrix3d& R, Vector3d& t) {
  huberWrapper("PlaneL1H", 1, delta, Q, &M, P, R, t);
}

void PlaneL1(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
             Vector3d& t) {
  // Runs with default settings; the overloads that take settings do the contract check and run the
  // step.
  PlaneL1(MethodSettings(), Q, std::move(M), P, R, t);
}

void PlaneL1(const MethodSettings& settings, const PointMatrix& Q, Eigen::MatrixXd M,
             const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PlaneL1", Q, &M, P, true);
  runStep(MethodId::PL1, settings, Q, M, P, R, t);
}

void PlaneLi(const PointMatrix& Q, Eigen::MatrixXd M, const PointMatrix& P, Matrix3d& R,
             Vector3d& t) {
  PlaneLi(MethodSettings(), Q, std::move(M), P, R, t);
}

void PlaneLi(const MethodSettings& settings, const PointMatrix& Q, Eigen::MatrixXd M,
             const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  checkContract("PlaneLi", Q, &M, P, true);
  runStep(MethodId::PLI, settings, Q, M, P, R, t);
}

void PointL1(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  PointL1(MethodSettings(), Q, P, R, t);
}

void PointL1(const MethodSettings& settings, const PointMatrix& Q, const PointMatrix& P,
             Matrix3d& R, Vector3d& t) {
  checkContract("PointL1", Q, nullptr, P);
  // Point-to-point methods pass an empty normals matrix.
  runStep(MethodId::P1, settings, Q, Eigen::MatrixXd(), P, R, t);
}

void PointLi(const PointMatrix& Q, const PointMatrix& P, Matrix3d& R, Vector3d& t) {
  PointLi(MethodSettings(), Q, P, R, t);
}

void PointLi(const MethodSettings& settings, const PointMatrix& Q, const PointMatrix& P,
             Matrix3d& R, Vector3d& t) {
  checkContract("PointLi", Q, nullptr, P);
  runStep(MethodId::PI, settings, Q, Eigen::MatrixXd(), P, R, t);
}

}  // namespace icp
