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

// The x that minimises sum w |J x + r|^2 given A = sum w J^T J and
// b = sum w J^T r: minimum-norm solution of A x = -b on the system scaled to
// unit diagonal. Directions the rows do not constrain stay at zero; a
// non-finite system gives x = 0.
Vector6d solveMotion(const Matrix6d& A, const Vector6d& b);

// The directions of x that rows with A = sum w J^T J constrain, decided as
// solveMotion decides them: x = basis * y, where the last `rank` entries of y
// are constrained and the others stay zero (the eigenvectors of A scaled to
// unit diagonal, ascending, mapped back). A non-finite A constrains nothing.
struct MotionBasis {
  Matrix6d basis = Matrix6d::Zero();
  int rank = 0;
};
MotionBasis constrainedMotionBasis(const Matrix6d& A);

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
