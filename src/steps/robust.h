// Robust kernels applied by iteratively reweighted least squares: Cauchy,
// Geman-McClure, Tukey's biweight, Welsch and Huber, point-to-point and
// point-to-plane.
//
// Each kernel has a scale k > 0 and is one small type holding rho(r) and the
// IRLS weight w(r) = rho'(r) / r (w(0) = 1, every w in [0, 1]). With u = r / k:
//   Cauchy         rho = k^2/2 log(1 + u^2)              w = 1 / (1 + u^2)
//   Geman-McClure  rho = r^2/2 / (1 + u^2)               w = 1 / (1 + u^2)^2
//   Tukey          rho = k^2/6 (1 - (1 - u^2)^3), |u|<=1 w = (1 - u^2)^2, |u| <= 1
//                  rho = k^2/6,                   |u|>1  w = 0,           |u| > 1
//   Welsch         rho = k^2/2 (1 - exp(-u^2))           w = exp(-u^2)
//   Huber          rho = r^2/2,          |r| <= k        w = 1,           |r| <= k
//                  rho = k (|r| - k/2),  |r| > k         w = k / |r|,     |r| > k
//
// One step computes the weights w_j from the residuals at the current pose
// and solves the weighted least-squares problem once:
//  - point-to-point: r_j = |p_j - q_j|; the weighted closed form
//    min sum w_j |R p_j + t - q_j|^2 (as p2, with weights);
//  - point-to-plane: r_j = n_j.(p_j - q_j); one Gauss-Newton step on
//    sum w_j e_j^2 through the shared linearised solve (as pl2, with weights;
//    directions the weighted pairs leave free are not moved).
// When every weight is zero (Tukey with every residual >= k, or a weight
// underflowing, Welsch past about 27 k) there is no weighted problem: the
// step writes the identity and returns NoWeight; a plane step whose weighted
// system overflows returns NotFinite, likewise with the identity.
#pragma once

#include <cmath>

#include "steps/methods.h"

namespace icp {

enum class Kernel { Cauchy, GemanMcClure, Tukey, Welsch, Huber };

struct CauchyKernel {
  static double rho(double r, double k) { return 0.5 * k * k * std::log1p((r / k) * (r / k)); }
  static double weight(double r, double k) { return 1 / (1 + (r / k) * (r / k)); }
};

struct GemanMcClureKernel {
  static double rho(double r, double k) { return 0.5 * r * r / (1 + (r / k) * (r / k)); }
  static double weight(double r, double k) {
    const double d = 1 + (r / k) * (r / k);
    return 1 / (d * d);
  }
};

struct TukeyKernel {
  static double rho(double r, double k) {
    if (!(std::fabs(r) < k)) return k * k / 6;
    const double v = 1 - (r / k) * (r / k);
    return k * k / 6 * (1 - v * v * v);
  }
  static double weight(double r, double k) {
    if (!(std::fabs(r) < k)) return 0;
    const double v = 1 - (r / k) * (r / k);
    return v * v;
  }
};

struct WelschKernel {
  static double rho(double r, double k) { return 0.5 * k * k * -std::expm1(-(r / k) * (r / k)); }
  static double weight(double r, double k) { return std::exp(-(r / k) * (r / k)); }
};

struct HuberKernel {
  static double rho(double r, double k) {
    const double a = std::fabs(r);
    return a <= k ? 0.5 * r * r : k * (a - 0.5 * k);
  }
  static double weight(double r, double k) {
    const double a = std::fabs(r);
    return a <= k ? 1.0 : k / a;
  }
};

// rho and w of `kernel` at scale k, for callers that choose it at run time.
double kernelRho(Kernel kernel, double r, double k);
double kernelWeight(Kernel kernel, double r, double k);

// One IRLS step of the point-to-point kernel (see above). False, with the
// identity written, when every weight is zero (`why`, if given: NoWeight).
bool PointKernel(Kernel kernel, double k, const PointMatrix& Q, const PointMatrix& P, Matrix3d& R,
                 Vector3d& t, StepSolve* why = nullptr);

// One IRLS step of the point-to-plane kernel (see above). False, with the
// identity written, when every weight is zero or the weighted system
// overflows (`why`, if given: NoWeight or NotFinite).
bool PlaneKernel(Kernel kernel, double k, const PointMatrix& Q, const Eigen::MatrixXd& M,
                 const PointMatrix& P, Matrix3d& R, Vector3d& t, StepSolve* why = nullptr);

}  // namespace icp
