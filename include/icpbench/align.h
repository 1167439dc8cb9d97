// The registration loop: exact nearest neighbours on the model's kd-tree,
// optional pair rejection, one method step per pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "icpbench/methods.h"

namespace icpbench {

// A pair enters a step when both hold: its distance is at most maxDistance,
// and it is among the max(1, floor(trim * N + 0.5)) closest of the N pairs
// (equal distances ranked by column). The defaults keep every pair.
struct PairRejection {
  double maxDistance = HUGE_VAL;
  double trim = 1;
  bool active() const { return maxDistance < HUGE_VAL || trim < 1; }
};

// Rules that end the loop early: after a step that satisfies every rule
// given, the loop evaluates once more and ends. A step's rotation and
// translation are those of the motion it applied, in the input frame (the
// change between two records' totals); its RMS change is |rms' - rms| / rms
// between the evaluations before and after it (0 when both are 0). None
// given: the loop runs every pass.
struct StopRules {
  std::optional<double> rotation;     // degrees
  std::optional<double> translation;  // length
  std::optional<double> rmsChange;    // relative
  bool any() const { return rotation || translation || rmsChange; }
};

// The exact nearest-neighbour search. Both give the same distances bit for
// bit (only between equally near model points may the pairs differ): ANN's
// kd-tree searches one query at a time in the whole process (its state is
// global); nanoflann's holds no lock, so aligns in several threads overlap,
// and it may split each pass over threads.
enum class MatcherKind { Ann, Nanoflann };

struct AlignOptions {
  std::uint32_t passes = 30;  // steps at most; the loop evaluates passes + 1 times
  PairRejection rejection;
  StepSettings step;          // solver, simplex, scratch directory, messages
  StopRules stop;
  MatcherKind matcher = MatcherKind::Nanoflann;
  // Threads of the matching (>= 1; more than one needs nanoflann). The
  // matches are the same for any number.
  int threads = 1;
};

// One evaluation of the nearest-neighbour distances, and the step that
// followed it (none after the last evaluation).
struct PassRecord {
  double mean = 0, rms = 0, max = 0;  // distances of the moving points to their nearest model points
  Motion total;                       // the motion applied before this evaluation
  bool stepped = false;               // a step followed
  double stepSeconds = 0;             // its time (0 when no pair was left)
  StepOutcome outcome;                // its outcome
  bool applied = false;               // the cloud moved by it (false: no pair left, or a
                                      // motion that is not finite or too large)
};

// Sees each pass as it happens: after an evaluation (record.stepped false)
// and after the step that follows it (the same record, stepped true).
// Returning false stops the loop.
using Observer = std::function<bool(std::uint32_t pass, const PassRecord& record)>;

// What the stopping rules compare for the step between two evaluations.
struct StepChange {
  double rotation = 0;     // degrees, the angle of the step's rotation
  double translation = 0;  // the length of its translation
  double rmsChange = 0;    // relative change of the RMS
};
StepChange stepChange(const PassRecord& before, const PassRecord& after);
// Every rule given holds for `change`.
bool satisfies(const StopRules& rules, const StepChange& change);

// The angle of a rotation in degrees, in [0, 180], accurate near 0 and 180.
double rotationDegrees(const Eigen::Matrix3d& R);

// Why the loop ended.
enum class StopReason {
  Passes,    // every pass was run
  Rules,     // a step met the stopping rules
  Observer,  // the observer returned false
};
// "passes", "rules", "observer".
const char* stopReasonName(StopReason reason);

// A moving point and its nearest model point at the final pose (columns of
// the clouds as given; of equal model points, the first).
struct Correspondence {
  int moving = 0;
  int model = 0;
  double distance = 0;
};

using Matrix6d = Eigen::Matrix<double, 6, 6>;

struct Result {
  Motion motion;                    // the total motion that registers moving onto model
  std::vector<PassRecord> passes;   // one per evaluation
  bool stopped = false;             // the observer, or the step settings' cancel hook,
                                    // stopped the loop
  bool converged = false;           // the stopping rules ended the loop
  StopReason stopReason = StopReason::Passes;

  // The pairs at the final pose (`motion`) whose distance is at most the
  // rejection's maxDistance (all of them without one), as Open3D's
  // RegistrationResult counts them (its test is strict: a pair exactly at the
  // distance is ours, not its): fitness is their number over the moving
  // points, inlierRmse the RMS of their distances (0 when there are none).
  // The last evaluation's matches, unless the observer stopped the loop
  // after a step: then the moving cloud is matched once more.
  double fitness = 0;
  double inlierRmse = 0;
  std::vector<Correspondence> correspondences;  // in moving-point order
  // Open3D's get_information_matrix_from_point_clouds(source = moving,
  // target = model, max_correspondence_distance = maxDistance,
  // transformation = motion): the sum over those pairs of G^T G with
  // G = [-[q]x | I] at the model point q (input frame), i.e. the Gauss-Newton
  // information of the point-to-point residuals of a small motion
  // (w, t) -> q + w x q + t, 6-vector ordered (rotation, translation). Normals
  // do not enter. Its inverse is the covariance of that motion; a pose graph
  // takes it as the edge information of `motion` between the two scans.
  Matrix6d information = Matrix6d::Zero();

  // The total motion at each evaluation (passes[k].total; init included),
  // what the program's --trajectory writes. The last is `motion` unless the
  // observer stopped the loop after a step.
  std::vector<Motion> motions() const;
};

// Registers `moving` onto `model` from the initial motion (applied to the
// moving points first; the result includes it), with method `id` and its
// parameter. The model needs normals for the plane methods. Throws
// std::invalid_argument for bad shapes, non-finite or too large coordinates,
// empty clouds, normals a plane method lacks, or a bad thread count.
Result align(const Cloud& model, const Cloud& moving, const Motion& initial, MethodId id,
             double param, const AlignOptions& options = AlignOptions(),
             const Observer& observer = Observer());
Result align(const Cloud& model, const Cloud& moving, const Motion& initial,
             const std::string& code, double param, const AlignOptions& options = AlignOptions(),
             const Observer& observer = Observer());

}  // namespace icpbench
