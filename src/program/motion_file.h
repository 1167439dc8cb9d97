// Rigid motions given as files (--init, --truth), and the errors of an
// estimated motion against the true one.
#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <vector>

#include "icpbench/geometry.h"
#include "steps/methods.h"

namespace icp {

struct TotalMotion;

// How far a rotation part may be from a rotation: |det R - 1| and every
// entry of R^T R - I at most this, and a 4x4's last row within it of 0 0 0 1.
constexpr double kRigidTolerance = icpbench::kRigidTolerance;

// A motion [R t] as --motion writes it: four lines of four numbers (the last
// 0 0 0 1), three lines of four, or one line of 16 or 12, row by row; blank
// lines are skipped. False with `error` saying where and what when the text
// is not such a matrix, holds a number that is not finite, or the matrix is
// not rigid (with its deviation).
bool readRigidMotion(std::istream& in, icpbench::Motion& motion, std::string& error);

// The errors of a registration against the true motion T_truth that maps
// the moving points as read onto the model's frame, the loop having started
// from T_init: for T_est = T_total T_init and E = T_est T_truth^-1, the angle
// of E in degrees, the length of its translation, and the mean over the
// points p of |T_est p - T_truth p| / |T_truth p - c|, c the centroid of the
// T_truth p (a scale-free error). Points at c itself are left out; when every
// point is there the last error is 0 if T_est puts them right, else inf.
class PoseErrors {
 public:
  PoseErrors(const PointMatrix& points, const icpbench::Motion& init,
             const icpbench::Motion& truth);
  std::array<double, 3> operator()(const TotalMotion& total) const;

 private:
  icpbench::Motion init_, truthInverse_;
  PointMatrix truePoints_;            // T_truth p
  std::vector<double> inverseSpread_;  // 1 / |T_truth p - c|, 0 for a point at c
  Vector3d centroid_ = Vector3d::Zero();
  bool spread_ = false;                // some point lies away from c
};

}  // namespace icp
