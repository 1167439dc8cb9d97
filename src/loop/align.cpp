// The registration loop of the library: align() checks its input, builds the
// kd-tree and runs the passes, handing each to the caller's observer.
#include "loop/align_loop.h"

#include <Eigen/LU>
#include <climits>
#include <memory>
#include <utility>
#include <sstream>
#include <cmath>
#include <stdexcept>
#include <string>

#include "icpbench/target.h"
#include "loop/final_pairs.h"
#include "loop/prepared_model.h"
#include "solvers/solver_io.h"

namespace icp {

using icpbench::MethodInfo;
using icpbench::Motion;
using icpbench::Observer;
using icpbench::PassRecord;
using icpbench::StepSettings;

namespace {

Motion toMotion(const TotalMotion& total) {
  Motion m;
  m.R = total.R;
  m.t = total.t;
  return m;
}

// The caller's initial motion followed by the steps applied so far; with no initial motion, the
// steps alone.
Motion totalMotion(const Registration& registration, const Motion* initial) {
  const Motion steps = toMotion(registration.total());
  return initial ? initial->then(steps) : steps;
}

}  // namespace

// Only pli, p1 and pi under the external solver get the scratch directory in run.
bool usesScratchFiles(MethodId id, const StepSettings& settings) {
  return settings.solver == Solver::External &&
         (id == MethodId::PLI || id == MethodId::P1 || id == MethodId::PI);
}

// Each pass evaluates, records mean, RMS, max and the total motion, shows the record to the
// observer, and steps unless the pass is the last. After a step, the same pass number is shown
// again with stepped set. records gets one entry per pass. The result is Unmatched, Stopped
// (observer or cancel hook), Converged (stop rules met) or Done.
LoopEnd runAlignment(Registration& registration, const MethodInfo* method, double param,
                     std::uint32_t passes, const icpbench::StopRules& rules,
                     const StepSettings& settings, const Observer& observer,
                     const Motion* initial, std::vector<PassRecord>* records) {
  PassRecord previous;  // the evaluation before the last step
  for (std::uint32_t pass = 0;; ++pass) {
    Evaluation e;
    if (!registration.evaluate(e)) return LoopEnd::Unmatched;
    PassRecord record;
    record.mean = e.mean;
    record.rms = e.rms;
    record.max = e.largest;
    record.total = totalMotion(registration, initial);
    // Needs a method, at least one step taken (pass > 0) and some rule set. The change is measured
    // between this evaluation and the one before the last step.
    const bool converged = method && pass > 0 && rules.any() &&
                           icpbench::satisfies(rules, icpbench::stepChange(previous, record));
    // At most passes steps. With no method, only the first evaluation is made.
    const bool last = !method || !(pass < passes) || converged;
    // An observer returning false stops even on the last pass, and this pass's record is still
    // kept.
    if (observer && !observer(pass, record)) {
      if (records) records->push_back(record);
      return LoopEnd::Stopped;
    }
    if (last) {
      if (records) records->push_back(record);
      return converged ? LoopEnd::Converged : LoopEnd::Done;
    }
    // A host's cancel hook: the loop ends between passes, as an observer ends it.
    if (settings.cancelled && settings.cancelled()) {
      if (records) records->push_back(record);
      return LoopEnd::Stopped;
    }
    // previous is needed only by the stop rules.
    if (rules.any()) previous = record;
    record.stepped = true;
    // record.applied is false when the step's motion was refused; the loop still goes on to the
    // next pass.
    record.applied =
        registration.step(method->id, param, settings, record.stepSeconds, &record.outcome);
    if (records) records->push_back(record);
    // The second call lets the observer see the step's time, outcome and whether it was applied.
    if (observer && !observer(pass, record)) return LoopEnd::Stopped;
  }
}

}  // namespace icp

namespace icpbench {

// The identity gives atan2(0, 1) = 0. A half turn about x, diag(1, -1, -1), has a zero skew part
// and trace -1, giving atan2(0, -1) = 180.
double rotationDegrees(const Eigen::Matrix3d& R) {
  // From both the sine and the cosine part: accurate near 0 and near 180 degrees.
  const Eigen::Vector3d axis(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
  return std::atan2(axis.norm() / 2, (R.trace() - 1) / 2) * 180 / M_PI;
}

StepChange stepChange(const PassRecord& before, const PassRecord& after) {
  // The step S with after.total = S before.total.
  const Eigen::Matrix3d R = after.total.R * before.total.R.transpose();
  StepChange c;
  c.rotation = rotationDegrees(R);
  // The step's translation is t_S = after.t − R_S before.t.
  c.translation = (after.total.t - R * before.total.t).norm();
  const double change = std::fabs(after.rms - before.rms);
  // The RMS change relative to the previous RMS; 2.0 to 1.5 gives 0.25. An unchanged RMS gives 0
  // without dividing, even when both values are 0.
  c.rmsChange = change == 0 ? 0 : change / before.rms;
  return c;
}

// Passes is handled after the switch, so it shares the fallback return.
const char* stopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::Rules: return "rules";
    case StopReason::Observer: return "observer";
    case StopReason::Passes: break;
  }
  return "passes";
}

// The total motion after each recorded pass, in order.
std::vector<Motion> Result::motions() const {
  std::vector<Motion> totals;
  totals.reserve(passes.size());
  for (const PassRecord& record : passes) totals.push_back(record.total);
  return totals;
}

// Every rule that is present must hold, and an absent rule imposes nothing. A NaN change fails the
// comparison for its rule.
bool satisfies(const StopRules& rules, const StepChange& change) {
  return (!rules.rotation || change.rotation <= *rules.rotation) &&
         (!rules.translation || change.translation <= *rules.translation) &&
         (!rules.rmsChange || change.rmsChange <= *rules.rmsChange);
}

// Empty when m is rigid within kRigidTolerance. It checks, in order, that the bottom row is 0 0 0
// 1, that R^T R is the identity and that det R is 1, and returns the message for the first check
// that fails. The !(x <= tol) forms make NaN fail too.
std::string rigidityProblem(const Eigen::Matrix4d& m) {
  const auto text = [](double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  };
  const std::string limit = " (at most " + text(kRigidTolerance) + ")";
  double off = 0;
  for (int j = 0; j < 4; ++j) off = std::fmax(off, std::fabs(m(3, j) - (j == 3 ? 1 : 0)));
  if (!(off <= kRigidTolerance))
    return "is not a rigid motion: the last row is " + text(m(3, 0)) + " " + text(m(3, 1)) + " " +
           text(m(3, 2)) + " " + text(m(3, 3)) + ", off 0 0 0 1 by " + text(off) + limit;
  const Eigen::Matrix3d R = m.topLeftCorner<3, 3>();
  const double orthogonality = (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  if (!(orthogonality <= kRigidTolerance))
    return "is not a rigid motion: R^T R differs from the identity by " + text(orthogonality) + limit;
  const double det = R.determinant();
  if (!(std::fabs(det - 1) <= kRigidTolerance)) {
    std::ostringstream value;
    // Ten digits, so a determinant just off 1 shows its difference instead of rounding to 1.
    value.precision(10);
    value << det;
    return "is not a rigid motion: det R is " + value.str() + ", off 1 by " +
           text(std::fabs(det - 1)) + limit + (det < 0 ? ": a reflection" : "");
  }
  return "";
}

// The same z-x-z rotation the command-line driver applies as its misalignment.
Motion transformMotion(double a0, double a1, double a2, const Eigen::Vector3d& t) {
  Motion m;
  m.R = icp::misalignmentRotation(a0, a1, a2);
  m.t = t;
  return m;
}

namespace {

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

void checkCloud(const char* what, const Points& points) {
  require(points.rows() == 3, std::string(what) + " must be 3xN (got " +
                                  std::to_string(points.rows()) + " rows)");
  require(points.cols() >= 1, std::string(what) + " must hold at least one point");
  // Registration indexes points with int, so larger clouds are refused.
  require(points.cols() <= INT_MAX, std::string(what) + " holds too many points");
  require(points.allFinite(), std::string(what) + " must be finite");
}

void checkNormals(const char* which, const Cloud& cloud) {
  // Normals are optional, but when present they must match the points column for column.
  if (!cloud.hasNormals()) return;
  const std::string what(which);
  require(cloud.normals.rows() == 3 && cloud.normals.cols() == cloud.points.cols(),
          what + " normals must be 3xN like the " + what + " points");
  require(cloud.normals.allFinite(), what + " normals must be finite");
}

// Everything align() checks but the model's points and normals.
void checkRun(const MethodInfo& m, bool modelNormals, const Cloud& moving, const Motion& initial,
              double param, const AlignOptions& options) {
  checkNormals("moving", moving);
  require(!m.needsModelNormals() || modelNormals,
          std::string("method ") + m.code + " needs the model's normals");
  require(!m.movingNormals || moving.hasNormals(),
          std::string("method ") + m.code + " needs the moving cloud's normals");
  // Only methods that use covariances need a neighbour count.
  require(!m.covariances || options.step.gicpNeighbours >= 1,
          "the covariance neighbours must be >= 1");
  require(!m.needsParam || std::isfinite(param),
          std::string("method ") + m.code + " needs a finite parameter");
  // Methods are picked out by their family string, so the parameter rules follow the table and not
  // the id.
  require(std::string(m.family) != "huber" || param > 0,
          std::string("method ") + m.code + ": the Huber width must be > 0");
  require(std::string(m.family) != "kernel" || validKernelScale(param),
          std::string("method ") + m.code + ": the kernel scale " + kKernelScaleRule);
  require(initial.R.allFinite() && initial.t.allFinite(), "the initial motion must be finite");
  if (const std::string why = rigidityProblem(initial.matrix()); !why.empty())
    throw std::invalid_argument("the initial motion " + why);
  const PairRejection& rejection = options.rejection;
  require(rejection.maxDistance > 0, "the maximum pair distance must be > 0");
  require(rejection.trim > 0 && rejection.trim <= 1, "the trim fraction must be in (0, 1]");
  const StopRules& stop = options.stop;
  // Each stop rule may be absent; a present rule must be finite and non-negative.
  for (const std::optional<double>& rule : {stop.rotation, stop.translation, stop.rmsChange})
    require(!rule || (std::isfinite(*rule) && *rule >= 0), "a stopping rule must be finite and >= 0");
  require(options.threads >= 1, "the thread count must be >= 1");
  require(options.threads == 1 || options.matcher == MatcherKind::Nanoflann,
          "several threads need the nanoflann matcher (ANN searches one query at a time)");
}

icp::MatchSettings matchSettings(const AlignOptions& options) {
  icp::MatchSettings matching;
  matching.kind = options.matcher;
  matching.threads = options.threads;
  return matching;
}

// The passes on a registration set up from checked input.
Result run(icp::Registration& registration, const MethodInfo& m, double param,
           const Motion& initial, const AlignOptions& options, const Observer& observer) {
  const PairRejection& rejection = options.rejection;
  // The rejection must be set before the loop's first evaluate.
  registration.setRejection(rejection);
  require(registration.largestCoordinate() <= registration.coordinateLimit(),
          "coordinates too large: distances would overflow (the limit is " +
              std::to_string(registration.coordinateLimit()) + ")");

  // The scratch directory exists for every run, but its path reaches the solver only when
  // usesScratchFiles holds.
  icp::ScratchDirectory scratch(options.step.scratchDirectory);
  StepSettings settings = options.step;
  if (icp::usesScratchFiles(m.id, settings)) settings.scratchDirectory = scratch.path();

  Result result;
  // Reserves one record per pass plus the first evaluation, capped at 100000 so a huge pass count
  // does not claim memory up front; the vector still grows past the cap.
  result.passes.reserve(options.passes + 1u < 100000u ? options.passes + 1u : 100000u);
  const icp::LoopEnd end = icp::runAlignment(registration, &m, param, options.passes, options.stop,
                                             settings, observer, &initial, &result.passes);
  if (end == icp::LoopEnd::Unmatched)
    throw std::runtime_error("a moving point has no nearest model point");
  result.stopped = end == icp::LoopEnd::Stopped;
  result.converged = end == icp::LoopEnd::Converged;
  result.stopReason = result.stopped     ? StopReason::Observer
                      : result.converged ? StopReason::Rules
                                         : StopReason::Passes;
  // Stopped right after a step that moved the cloud: its pairs are not yet known.
  if (result.stopped && !result.passes.empty() && result.passes.back().applied) {
    // Re-matching here lets finalPairs see pairs for the cloud as it now stands.
    icp::Evaluation e;
    if (!registration.evaluate(e)) throw std::runtime_error("a moving point has no nearest model point");
  }
  const icp::FinalPairs pairs =
      icp::finalPairs(registration, rejection.maxDistance, &result.correspondences);
  // The fraction of moving points that have a final pair, for example 90 of 100 gives 0.9. size()
  // is at least 1 after checkCloud.
  result.fitness = static_cast<double>(pairs.count) / static_cast<double>(registration.size());
  // 0 when no pair survives, which avoids 0/0.
  result.inlierRmse = pairs.count ? std::sqrt(pairs.squaredSum / static_cast<double>(pairs.count)) : 0;
  result.information = pairs.information;
  const icp::TotalMotion steps = registration.total();
  Motion applied;
  applied.R = steps.R;
  applied.t = steps.t;
  // The same composition as record.total: the initial motion first, then the applied steps.
  result.motion = initial.then(applied);
  return result;
}

// Six numbers per point, x y z nx ny nz (normals 0 when there are none).
std::vector<double> recordsOf(const Cloud& model) {
  const Eigen::Index n = model.points.cols();
  // Zero-filled, so a model without normals keeps 0 in the last three slots of each record.
  std::vector<double> records(static_cast<std::size_t>(6 * n), 0.0);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) records[6 * i + k] = model.points(k, i);
    if (model.hasNormals())
      for (int k = 0; k < 3; ++k) records[6 * i + 3 + k] = model.normals(k, i);
  }
  return records;
}

}  // namespace

// Every check runs before the kd-tree is built, and any violation throws invalid_argument.
Result align(const Cloud& model, const Cloud& moving, const Motion& initial, MethodId id,
             double param, const AlignOptions& options, const Observer& observer) {
  const MethodInfo& m = method(id);
  checkCloud("model points", model.points);
  checkCloud("moving points", moving.points);
  checkNormals("model", model);
  checkRun(m, model.hasNormals(), moving, initial, param, options);

  std::vector<double> records = recordsOf(model);
  icp::Registration registration(records, moving.points, initial.R, initial.t,
                                 m.movingNormals ? moving.normals : Points(), matchSettings(options));
  // The records are released before the passes, since the registration is already built.
  std::vector<double>().swap(records);
  return run(registration, m, param, initial, options, observer);
}

// Checks and prepares the model once, so that several align calls can share it. Covariances must
// be empty or one finite matrix per point.
Target::Target(const Cloud& model, std::vector<Eigen::Matrix3d> covariances) {
  checkCloud("model points", model.points);
  checkNormals("model", model);
  require(covariances.empty() ||
              static_cast<Eigen::Index>(covariances.size()) == model.points.cols(),
          "the model covariances must be one per point");
  for (const Eigen::Matrix3d& c : covariances)
    require(c.allFinite(), "the model covariances must be finite");
  model_ = std::make_shared<const icp::PreparedModel>(recordsOf(model), model.hasNormals(),
                                                      std::move(covariances));
}

Eigen::Index Target::size() const { return model_->size(); }
bool Target::hasNormals() const { return model_->hasNormals(); }
bool Target::hasCovariances() const { return model_->hasGivenCovariances(); }

// The model's points and normals were checked when the Target was built, so only the moving cloud
// and the run are checked here.
Result align(const Target& model, const Cloud& moving, const Motion& initial, MethodId id,
             double param, const AlignOptions& options, const Observer& observer) {
  const MethodInfo& m = method(id);
  checkCloud("moving points", moving.points);
  checkRun(m, model.hasNormals(), moving, initial, param, options);
  icp::Registration registration(model.prepared(), moving.points, initial.R, initial.t,
                                 m.movingNormals ? moving.normals : Points(), matchSettings(options));
  return run(registration, m, param, initial, options, observer);
}

// Looks up the code exactly and delegates to the MethodId overload; an unknown code throws
// invalid_argument.
Result align(const Target& model, const Cloud& moving, const Motion& initial,
             const std::string& code, double param, const AlignOptions& options,
             const Observer& observer) {
  const MethodInfo* m = findMethod(code);
  if (!m) throw std::invalid_argument("unknown method code \"" + code + "\"");
  return align(model, moving, initial, m->id, param, options, observer);
}

// Same lookup as for a Target, then the Cloud overload builds the model for this call only.
Result align(const Cloud& model, const Cloud& moving, const Motion& initial,
             const std::string& code, double param, const AlignOptions& options,
             const Observer& observer) {
  const MethodInfo* m = findMethod(code);
  if (!m) throw std::invalid_argument("unknown method code \"" + code + "\"");
  return align(model, moving, initial, m->id, param, options, observer);
}

}  // namespace icpbench
