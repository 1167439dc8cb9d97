// The registration loop's state: the model, its kd-tree, the moving cloud
// and the motion applied so far; the misalignment and the pose error.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "program/method_table.h"
#include "steps/methods.h"
#include "loop/matching.h"
#include "loop/rejection.h"

namespace icp {

class PreparedModel;

// The points (x y z) of six-number model records, one per column.
PointMatrix modelPoints(const std::vector<double>& records);

// Rz(a0) * Rx(a1) * Rz(a2), built through unit quaternions.
Matrix3d misalignmentRotation(double a0, double a1, double a2);

// The motion applied to the moving cloud so far: p -> R p + t, starting at
// the identity; each increment (dR, dt) is composed on the left.
struct TotalMotion {
  Matrix3d R = Matrix3d::Identity();
  Vector3d t = Vector3d::Zero();
  void apply(const Matrix3d& dR, const Vector3d& dt) {
    R = dR * R;
    t = dR * t + dt;
  }
};

// Error of the registration against the known misalignment (R0, t0): the
// angle in degrees of R R0 and the length of R t0 + t. Both are 0 when the
// total motion undoes the misalignment.
std::array<double, 2> poseError(const TotalMotion& total, const Matrix3d& R0, const Vector3d& t0);

// The origin of the frame the registration loop works in: the model's
// centroid when it lies farther from the origin than the model's bounding-box
// diagonal, else exactly zero. Each linearised step rotates about the frame's
// origin, so far from it a small rotation turns into a large translation
// error; about the centroid the steps stay as accurate as near the origin.
Vector3d workingFrameOrigin(const std::vector<double>& records);

// Statistics of the nearest-neighbour distances of one evaluation.
struct Evaluation {
  double mean = 0;
  double rms = 0;
  double largest = 0;
};

// The state of one registration run: the model, its kd-tree and the moving
// cloud, with the per-pass arrays allocated once. Points are held in the
// working frame (input coordinates minus frameOrigin()); distances, and so
// every statistic, are the same in both frames.
class Registration {
 public:
  // records: six numbers per model point (x y z nx ny nz); the moving cloud
  // starts as the model moved by (R0, t0), both in the input frame. The
  // matching searches as `matching` says.
  Registration(const std::vector<double>& records, const Matrix3d& R0, const Vector3d& t0,
               const MatchSettings& matching = MatchSettings());
  // The moving cloud starts as `moving` (3xM, M >= 1, in the model's frame)
  // moved by (R0, t0). Its normals (3xM, turned with it) are `movingNormals`,
  // or none when that is empty; the copy of the model above carries the model's.
  Registration(const std::vector<double>& records, PointMatrix moving, const Matrix3d& R0,
               const Vector3d& t0, Eigen::MatrixXd movingNormals = Eigen::MatrixXd(),
               const MatchSettings& matching = MatchSettings());
  // The same on a model prepared before, whose tree and covariances it
  // shares (an ANN matcher is still built for this run alone).
  Registration(std::shared_ptr<const PreparedModel> model, PointMatrix moving, const Matrix3d& R0,
               const Vector3d& t0, Eigen::MatrixXd movingNormals = Eigen::MatrixXd(),
               const MatchSettings& matching = MatchSettings());
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // The moving points.
  int size() const;
  // Which pairs enter the following steps; all of them unless set.
  void setRejection(const PairRejection& rejection) { rejection_ = rejection; }
  // Largest coordinate that keeps every squared distance and their sum finite.
  double coordinateLimit() const;
  // The same for any cloud of `points` points (icpbench-prepare refuses by it too).
  static double coordinateLimit(int points);
  // Largest absolute coordinate of the model and of the moving cloud, in
  // the working frame.
  double largestCoordinate() const;

  // Matches every moving point to its exact nearest model point. False if a
  // point has no match (only possible for non-finite coordinates).
  bool evaluate(Evaluation& e);

  // Runs the method's step on the pairs of the last evaluation that the
  // rejection lets through, timing the call (including the copy of the
  // normals the plane methods receive), and moves the whole cloud. Returns
  // false, leaving the cloud alone, if no pair is left (no method runs,
  // seconds = 0, outcome Ok), or if the motion is not finite or would take a
  // coordinate past coordinateLimit(). The step's outcome goes to `outcome`.
  // The methods that take covariances compute both clouds' on their first
  // step (untimed; see setupSeconds()); those that take the moving normals
  // get them turned with the cloud (the step throws when there are none).
  bool step(MethodId id, double param, const MethodSettings& settings, double& seconds,
            icpbench::StepOutcome* outcome = nullptr);

  // Whether the moving cloud carries normals.
  bool hasMovingNormals() const { return movingNormals_.cols() > 0; }
  // Computes the per-point covariances of both clouds for plane-to-plane
  // steps from `neighbours` nearest points, unless already done with that
  // count: the model's in its frame, the moving cloud's at its current pose,
  // turned with it from then on.
  void prepareCovariances(int neighbours);
  // Seconds the covariance set-up took (0 before it has run).
  double setupSeconds() const { return setupSeconds_; }
  // Seconds spent matching so far: the nearest-neighbour searches of every
  // evaluation and the pairing before every method call (rejection, gathering
  // the pairs), without the covariance set-up and the call itself.
  double matchingSeconds() const { return matchingSeconds_; }

  // The pairs of the last evaluation, in moving-point order: the matched
  // model points (working frame) and their normals.
  void pairs(PointMatrix& Q, Eigen::MatrixXd& M) const;
  // The last evaluation's nearest model point of every moving point (first
  // occurrences) and its squared distance, in moving-point order.
  const std::vector<int>& matches() const { return index_; }
  const std::vector<double>& squaredDistances() const { return squaredDistance_; }
  // Model point i in the input frame.
  Vector3d modelPoint(int i) const;
  // Forgets the previous matches, so the next evaluation searches unbounded.
  void forgetMatches();

  // The motion applied so far, in the input frame.
  TotalMotion total() const;
  // The moving cloud, in the working frame.
  const PointMatrix& moving() const { return W_; }
  // Where the working frame's origin lies in the input frame.
  const Vector3d& frameOrigin() const { return origin_; }

 private:
  // The rest of construction, once the matcher and the frame are set:
  // `records` are the model's (its normals are read from them).
  void setUp(const std::vector<double>& records, const Matrix3d& R0, const Vector3d& t0);
  // evaluate() without its timing.
  bool evaluateDistances(Evaluation& e);

  // Q, M (and P) of `count` pairs: moving columns columns[0..count), or the
  // first `count` when columns is null.
  void gatherPairs(Eigen::Index count, const int* columns, PointMatrix& Q, Eigen::MatrixXd& M,
                   PointMatrix* P) const;

  // The covariances and moving normals of the selected pairs, turned with
  // the cloud, for the methods that take them.
  void gatherExtras(const icpbench::MethodInfo& method, Eigen::Index count, const int* columns);

  std::shared_ptr<const PreparedModel> prepared_;  // or null
  std::unique_ptr<NearestMatcher> matcher_;
  Eigen::MatrixXd normals_;
  PointMatrix W_, Q_;
  Eigen::MatrixXd M_;
  std::vector<int> index_;
  std::vector<double> squaredDistance_;
  PairRejection rejection_;
  PointMatrix P_;               // the moving points of the selected pairs
  std::vector<int> selected_;   // their columns
  std::vector<double> scratch_;
  double modelLargest_ = 0;
  double movingLargest_ = 0;
  Vector3d origin_ = Vector3d::Zero();
  bool shifted_ = false;
  TotalMotion total_;  // in the working frame
  // Moving normals as they started (after the misalignment); empty when none.
  Eigen::MatrixXd movingNormals_, N_;
  // Plane-to-plane covariances: the model's, the moving cloud's as of the
  // rotation covariancesR_, and those of the selected pairs.
  std::shared_ptr<const std::vector<Matrix3d>> modelCovariances_;
  std::vector<Matrix3d> movingCovariances_, Cq_, Cp_;
  Matrix3d covariancesR_ = Matrix3d::Identity();
  int covarianceNeighbours_ = 0;
  double setupSeconds_ = 0;
  double matchingSeconds_ = 0;
};

}  // namespace icp
