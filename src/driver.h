// The experiment driver: command line, input files, misalignment, the
// registration loop and its reports.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "methods.h"

namespace icp {

enum class MethodId { P2, P2T, P1, PI, PRW, PRWT, P1H, PL2, PL1, PLI, PLRW, PL1H };

struct MethodInfo {
  const char* code;
  MethodId id;
  bool needsParam;
  bool plane;  // takes the matched normals
};

// The twelve codes in dispatch order.
const std::array<MethodInfo, 12>& methodTable();
// nullptr when the code is not one of the twelve (exact, case-sensitive).
const MethodInfo* findMethod(const std::string& code);

struct Options {
  bool help = false;
  std::uint32_t passes = 0;
  const MethodInfo* method = nullptr;  // nullptr: evaluate once and stop
  double param = 0;
  std::string poseFile;  // --pose: also write the ground-truth pose error here
  bool dualSimplex = false;  // --simplex dual: pl1 and pli use GLPK's dual simplex
};

struct ParsedCommandLine {
  Options options;
  std::string error;  // empty when the command line is valid
};

// Validates the whole command line; nothing is read or written.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);
std::string usageText();

// Six numbers per record (x y z nx ny nz), read until the first number that
// cannot be read; an incomplete last record is dropped.
std::vector<double> readPointRecords(std::istream& in);

// Up to six numbers a0..a5; those not read stay 0.
std::array<double, 6> readTransform(std::istream& in);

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

class Matcher;

// Statistics of the nearest-neighbour distances of one evaluation.
struct Evaluation {
  double mean = 0;
  double rms = 0;
  double largest = 0;
};

// The state of one registration run: the model, its kd-tree and the moving
// cloud, with the per-pass arrays allocated once.
class Registration {
 public:
  // records: six numbers per model point (x y z nx ny nz); the moving cloud
  // starts as the model moved by (R0, t0).
  Registration(const std::vector<double>& records, const Matrix3d& R0, const Vector3d& t0);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  int size() const;
  // Largest coordinate that keeps every squared distance and their sum finite.
  double coordinateLimit() const;
  // Largest absolute coordinate of the model and of the moving cloud.
  double largestCoordinate() const;

  // Matches every moving point to its exact nearest model point. False if a
  // point has no match (only possible for non-finite coordinates).
  bool evaluate(Evaluation& e);

  // Runs the method on the pairs of the last evaluation, timing the call
  // (including the copy of the normals the plane methods receive), and moves
  // the cloud. Returns false, leaving the cloud alone, if the motion is not
  // finite or would take a coordinate past coordinateLimit().
  bool step(MethodId id, double param, double& seconds);

  // The pairs of the last evaluation, in moving-point order: the matched
  // model points and their normals.
  void pairs(PointMatrix& Q, Eigen::MatrixXd& M) const;
  // Forgets the previous matches, so the next evaluation searches unbounded.
  void forgetMatches();

  const TotalMotion& total() const { return total_; }
  const PointMatrix& moving() const { return W_; }

 private:
  std::unique_ptr<Matcher> matcher_;
  Eigen::MatrixXd normals_;
  PointMatrix W_, Q_;
  Eigen::MatrixXd M_;
  std::vector<int> index_;
  std::vector<double> squaredDistance_;
  double modelLargest_ = 0;
  double movingLargest_ = 0;
  TotalMotion total_;
};

// Calls the method behind `id`. R and t are reset to the identity first so a
// method path that forgot them cannot leave stale values.
void runMethod(MethodId id, double param, const PointMatrix& Q, const Eigen::MatrixXd& M,
               const PointMatrix& W, Matrix3d& R, Vector3d& t);

// The whole experiment in the working directory; returns the exit status.
int runExperiment(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace icp
