// Pieces shared by the method families: the contract check, the linearised
// residual rows, the 6x6 normal equations and their solve, IRLS weights, and
// the conversions from a solution to (R, t).
#pragma once

#include <cmath>

#include <Eigen/Geometry>

#include "steps/methods.h"

namespace icp {

using PointJacobian = Eigen::Matrix<double, 3, 6>;

// Throws std::invalid_argument with a message naming `method` unless Q, P
// (and M, if given) have 3 rows and the same column count, at least 1 (0
// allowed when allowEmpty).
void checkContract(const char* method, const PointMatrix& Q, const Eigen::MatrixXd* M,
                   const PointMatrix& P, bool allowEmpty = false);

// d r / d x of the point-to-point residual r = s - d + w x s + t: [-[s]x | I].
inline PointJacobian pointJacobian(const Vector3d& s) {
  PointJacobian J;
  J << -cross2Skew(s), Matrix3d::Identity();
  return J;
}

// d e / d x of the point-to-plane residual e = n.(s - d) + n.(w x s + t):
// (s x n, n).
inline Vector6d planeRow(const Vector3d& s, const Vector3d& n) {
  Vector6d a;
  a << s.cross(n), n;
  return a;
}

// Weighted normal equations of point-to-point rows, kept as running moments
// so that one pair costs a few flops: A = sum w J^T J, b = sum w J^T e.
struct PointNormalSums {
  double w = 0;
  Vector3d s = Vector3d::Zero();      // sum w s
  Matrix3d ss = Matrix3d::Zero();     // sum w s s^T
  Vector3d sxe = Vector3d::Zero();    // sum w s x e
  Vector3d e = Vector3d::Zero();      // sum w e

  void add(const Vector3d& si, const Vector3d& ei, double wi) {
    const Vector3d ws = wi * si;
    w += wi;
    s += ws;
    ss.noalias() += ws * si.transpose();
    sxe += ws.cross(ei);
    e += wi * ei;
  }
  void normalEquations(Matrix6d& A, Vector6d& b) const;
};

// Weighted normal equations of point-to-plane rows: A = sum w a a^T, b = sum w r a.
// The 21 distinct entries of A are accumulated packed: entry (i, j), i >= j,
// sums (w a_i) a_j.
struct PlaneNormalSums {
  double lower[21] = {};
  Vector6d b = Vector6d::Zero();

  void add(const Vector6d& a, double r, double wi) {
    const Vector6d wa = wi * a;
    int k = 0;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) lower[k++] += wa(i) * a(j);
    b += r * wa;
  }
  Matrix6d matrix() const {
    Matrix6d A;
    int k = 0;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) A(i, j) = A(j, i) = lower[k++];
    return A;
  }
};

// The length that puts rotations and translations in one unit when a step's
// degenerate directions are judged: the RMS distance from the origin of the
// moving points P of the pairs, or 1 when that is 0 or not finite.
double motionLength(const PointMatrix& P);

// The directions of x = (w, t) that normal equations A = sum w J^T J
// determine. They are judged in the unknowns y with x = scale .* y (scale > 0,
// up to a common factor): the eigenvectors v_k of diag(scale) A diag(scale)
// whose eigenvalue exceeds 1e-12 of the largest. A non-finite A or scale, or
// an A with no positive eigenvalue, determines none. For x = (w, t) in
// lengths, scale = (1/L, 1/L, 1/L, 1, 1, 1) with L = motionLength: a column
// that is tiny in absolute terms (a normal component of 1e-6, rotation
// columns at rounding level) stays tiny instead of being scaled up to look
// determined.
struct MotionDirections {
  // Columns scale .* v_k (scale taken with its largest entry 1), by
  // ascending eigenvalue.
  Matrix6d directions = Matrix6d::Zero();
  Vector6d lambda = Vector6d::Zero();  // the eigenvalues
  int rank = 0;                        // the last `rank` columns are determined

  // The x minimising sum w |J x + r|^2 given b = sum w J^T r: the
  // minimum-norm solution of A x = -b in y over the determined directions;
  // the others stay at zero. x = 0 when b is not finite.
  Vector6d solve(const Vector6d& b) const;
};
MotionDirections motionDirections(const Matrix6d& A, const Vector6d& scale);

// The step of the linearised methods: motionDirections(A, scale of length L).solve(b).
Vector6d solveMotion(const Matrix6d& A, const Vector6d& b, double length);
// The same, false (x = 0) when A, b or the solution is not finite: normal
// equations whose sums overflowed have no step to give, which is a failure,
// not the identity. A finite but degenerate A (a plane, zero normals) is
// solved as above.
bool solveMotion(const Matrix6d& A, const Vector6d& b, double length, Vector6d& x);

// R = I, t = 0: the step that leaves the cloud where it is.
inline void setIdentityMotion(Matrix3d& R, Vector3d& t) {
  R.setIdentity();
  t.setZero();
}

// R = IR2R(x[0..2]), t = x[3..5].
void motionFromVector(const Vector6d& x, Matrix3d& R, Vector3d& t);

// The proper rotation maximising trace(R^T H): U diag(1, 1, det(U V^T)) V^T.
Matrix3d rotationFromCovariance(const Matrix3d& H);

// IRLS weights |r|^(p-2), computed relative to a reference residual so that
// they neither overflow nor underflow: w = (max(|r|, floor) / ref)^(p-2) <= 1.
// Scaling every weight by one factor does not change a least-squares step.
class ReweightRule {
 public:
  // rmin / rmax: smallest and largest residual length; scale: largest
  // coordinate magnitude of the pairs (sets the floor).
  ReweightRule(double p, double rmin, double rmax, double scale);
  // True when every residual is exactly zero: the step is the identity.
  bool allZero() const { return allZero_; }
  double operator()(double r) const {
    return exponent_ == 0 ? 1.0 : std::pow(std::fmax(r, floor_) / ref_, exponent_);
  }

 private:
  double exponent_;
  double floor_;
  double ref_;
  bool allZero_;
};

// Residuals below this fraction of the coordinate scale count as zero in the
// IRLS weights; keeps the weight ratios well above the solve's cut-off.
constexpr double kResidualFloor = 1e-9;

// Smallest and largest residual length over the pairs and the magnitude of
// the numbers they were formed from: the inputs of ReweightRule.
struct ResidualRange {
  double rmin = HUGE_VAL;
  double rmax = 0;
  double scale = 0;

  void add(double r, double magnitude) {
    rmin = std::fmin(rmin, r);
    rmax = std::fmax(rmax, r);
    scale = std::fmax(scale, magnitude);
  }
  ReweightRule rule(double p) const { return ReweightRule(p, rmin, rmax, scale); }
};

}  // namespace icp
