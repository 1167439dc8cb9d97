// Robust-kernel steps: the weights from the kernels, the weighted problems
// from the shared least-squares steps.
#include "steps/robust.h"

#include "steps/weighted_steps.h"

namespace icp {

namespace {

// Calls f with a value of the kernel type behind `kernel`.
template <class F>
auto withKernel(Kernel kernel, F f) {
  // Each case hands f a different type, so a generic lambda is instantiated once per kernel, and
  // every instantiation must return the same type for auto deduction.
  switch (kernel) {
    case Kernel::Cauchy:
      return f(CauchyKernel());
    case Kernel::GemanMcClure:
      return f(GemanMcClureKernel());
    case Kernel::Tukey:
      return f(TukeyKernel());
    case Kernel::Welsch:
      return f(WelschKernel());
    case Kernel::Huber:
      break;
  }
  // Huber, and any value outside the listed enumerators, reaches the Huber kernel.
  return f(HuberKernel());
}

}  // namespace

double kernelRho(Kernel kernel, double r, double k) {
  return withKernel(kernel, [&](auto K) { return K.rho(r, k); });
}

double kernelWeight(Kernel kernel, double r, double k) {
  return withKernel(kernel, [&](auto K) { return K.weight(r, k); });
}

bool PointKernel(Kernel kernel, double k, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R,
                 Vector3d& t, StepSolve* why) {
  checkContract("PointKernel", Q, nullptr, P);
  const double W = withKernel(kernel, [&](auto K) {
    return closedFormStep(
        Q, P, [&](Eigen::Index j) { return K.weight((P.col(j) - Q.col(j)).norm(), k); }, R, t);
  });
  // The closed form's returned value decides the status: above zero counts as Solved, anything
  // else, zero, negative or NaN, as NoWeight.
  const StepSolve s = W > 0 ? StepSolve::Solved : StepSolve::NoWeight;
  if (why) *why = s;
  if (s == StepSolve::Solved) return true;
  // The identity overwrites whatever closedFormStep left in R and t.
  setIdentityMotion(R, t);
  return false;
}

bool PlaneKernel(Kernel kernel, double k, const PointMatrix& Q, const Eigen::MatrixXd& M,
                 const PointMatrix& P, Matrix3d& R, Vector3d& t, StepSolve* why) {
  checkContract("PlaneKernel", Q, &M, P);
  const StepSolve s = withKernel(kernel, [&](auto K) {
    // planeStep hands over a signed residual; every kernel's weight is even in r, so the sign does
    // not change it.
    return planeStep(Q, M, P, [&](double r) { return K.weight(r, k); }, R, t);
  });
  if (why) *why = s;
  // planeStep's status is passed through unchanged; unlike PointKernel, no identity is written
  // here.
  return s == StepSolve::Solved;
}

}  // namespace icp
