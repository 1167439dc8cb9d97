// The Python module icpbench: the library's methods, step and align on numpy
// arrays (N x 3 points and normals, 4 x 4 motions), the GIL released while a
// registration runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays.h"
#include "icpbench/icpbench.h"

namespace py = pybind11;

// program_bindings.cpp: the program's readers and corruptions.
void bindProgram(py::module_& mod);
// prepare_bindings.cpp: downsampling, normals, covariances and icpbench.Target;
// the Target that `model` is, if it is one.
void bindPrepare(py::module_& mod);
// Defined with the Target bindings. It gives an empty optional when `model` is not an
// icpbench.Target, and align then reads `model` as an N x 3 array.
std::optional<icpbench::Target> targetOf(const py::handle& model);

namespace {

using namespace icpbench_python;

// The checks run in order: shape, finiteness, then an exact last row of 0 0 0 1 (no tolerance,
// because fromMatrix never reads that row), then rigidityProblem on R within kRigidTolerance. Each
// failure raises ValueError, with `what` naming the argument.
icpbench::Motion motion(const Array& a, const char* what) {
  if (a.ndim() != 2 || a.shape(0) != 4 || a.shape(1) != 4)
    throw std::invalid_argument(std::string(what) + " must be a 4 x 4 array");
  const auto v = a.unchecked<2>();
  Eigen::Matrix4d m;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m(i, j) = v(i, j);
  if (!m.allFinite()) throw std::invalid_argument(std::string(what) + " must be finite");
  if (!(m.row(3) == Eigen::RowVector4d(0, 0, 0, 1)))
    throw std::invalid_argument(std::string(what) + " must end with the row 0 0 0 1");
  // What the program refuses in --init and --truth: a scale, a shear, a reflection.
  if (const std::string why = icpbench::rigidityProblem(m); !why.empty())
    throw std::invalid_argument(std::string(what) + " " + why);
  return icpbench::Motion::fromMatrix(m);
}

// Writes the full homogeneous form, so the last row is always 0 0 0 1.
py::array_t<double> matrix(const icpbench::Motion& m) {
  py::array_t<double> a({4, 4});
  auto v = a.mutable_unchecked<2>();
  const Eigen::Matrix4d x = m.matrix();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) v(i, j) = x(i, j);
  return a;
}

// An unknown code raises ValueError with every code in table order, for example '... the methods
// are p2 p2t ...'. Matching is exact and case-sensitive, as in findMethod.
const icpbench::MethodInfo& methodOf(const std::string& code) {
  const icpbench::MethodInfo* m = icpbench::findMethod(code);
  if (!m) {
    std::string codes;
    for (const icpbench::MethodInfo& x : icpbench::methods()) codes += std::string(" ") + x.code;
    throw std::invalid_argument("unknown method \"" + code + "\"; the methods are" + codes);
  }
  return *m;
}

// A method without a parameter gets 0, and any value passed for it is ignored. A method that needs
// one requires a finite value, and whether that value is a valid kernel scale is left to the step
// to check.
double paramOf(const icpbench::MethodInfo& m, const std::optional<double>& param) {
  if (!m.needsParam) return 0;
  if (!param) throw std::invalid_argument(std::string("method ") + m.code + " needs param (" + m.param + ")");
  if (!std::isfinite(*param)) throw std::invalid_argument("param must be finite");
  return *param;
}

// Takes exact, case-sensitive names. The iteration limit and the presolver keep their defaults.
// With no scratch_dir the directory stays empty, which means a fresh private temporary directory.
icpbench::StepSettings settingsOf(const std::string& solver, const std::string& simplex,
                                  const std::optional<std::string>& scratchDir) {
  icpbench::StepSettings s;
  if (solver == "ipm")
    s.solver = icpbench::Solver::Ipm;
  else if (solver == "external")
    s.solver = icpbench::Solver::External;
  else
    throw std::invalid_argument("solver must be \"ipm\" or \"external\", not \"" + solver + "\"");
  if (simplex == "dual")
    s.simplex.dual = true;
  else if (simplex != "primal")
    throw std::invalid_argument("simplex must be \"primal\" or \"dual\", not \"" + simplex + "\"");
  if (scratchDir) s.scratchDirectory = *scratchDir;
  return s;
}

// Ctrl-C while the GIL is released: the library polls this hook (between
// passes, and while csdp runs), which takes the GIL briefly to run Python's
// signal handlers. An exception they raise (KeyboardInterrupt) is kept and
// raised once the library has returned, the child ended and its scratch
// folder removed. Python runs its handlers in the main thread only; other
// threads' hooks find nothing.
class Interruption {
 public:
  Interruption() = default;
  // The hook captures `this`, and the object owns references to Python objects, so copies are
  // refused.
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;
  // Runs when a kept exception was never raised, for example when the library threw after the hook
  // had fired. It then drops the references under the GIL, and gil_scoped_acquire also works when
  // the GIL is already held.
  ~Interruption() {
    if (!raised_) return;
    py::gil_scoped_acquire gil;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }

  // The hook for StepSettings::cancelled; at most one check per 10 ms.
  std::function<bool()> hook() {
    // Captures `this`, so every call of the hook must happen while this Interruption exists. The
    // callers declare it before the library call and keep it alive until after that call.
    return [this] {
      // Once an exception is kept, every later poll answers true without touching Python, so the
      // library keeps stopping.
      if (raised_) return true;
      const auto now = std::chrono::steady_clock::now();
      // Limits the checks: a poll within 10 ms of the last real check answers false without taking
      // the GIL. Polls at 0, 4 and 12 ms reach Python at 0 and 12 only.
      if (now - last_ < std::chrono::milliseconds(10)) return false;
      last_ = now;
      py::gil_scoped_acquire gil;
      // PyErr_CheckSignals returns 0 when no handler raised, and -1 with the exception set when
      // one did.
      if (PyErr_CheckSignals() == 0) return false;
      // Moves the exception into the fields and clears Python's error indicator, so the GIL is
      // released again with no error pending. From here the fields own the references.
      PyErr_Fetch(&type_, &value_, &traceback_);
      raised_ = true;
      return true;
    };
  }

  // With the GIL held: raises the kept exception, if there is one.
  void raiseIfAny() {
    if (!raised_) return;
    // Cleared first, so the destructor does not release the references as well.
    raised_ = false;
    // PyErr_Restore takes over the three references, which is why the fields are set to null next.
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    // error_already_set picks up the restored exception, and pybind11 raises it in Python, so
    // Ctrl-C becomes KeyboardInterrupt.
    throw py::error_already_set();
  }

 private:
  bool raised_ = false;
  std::chrono::steady_clock::time_point last_{};
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// For example "failed: cancelled" for a step that the hook ended.
std::string statusOf(const icpbench::StepOutcome& o) {
  return o.ok() ? "ok" : "failed: " + o.reason;
}

struct StepResult {
  py::array_t<double> motion;
  std::string status;
  int iterations = 0;
};

// The arrays per evaluation hold passes.size() entries, and the arrays per step (step times,
// iterations, statuses) hold one fewer.
struct AlignResult {
  py::array_t<double> motion;
  py::array_t<double> rms, mean, max, stepSeconds;
  py::array_t<int> iterations;
  std::vector<std::string> statuses;
  bool converged = false;
  std::string stopReason;
  double fitness = 0, inlierRmse = 0;
  py::array_t<int> correspondences;  // K x 2: moving row, model row
  py::array_t<double> correspondenceDistances, motions, information;
};

py::array_t<double> matrix6(const icpbench::Matrix6d& m) {
  py::array_t<double> a({6, 6});
  auto v = a.mutable_unchecked<2>();
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) v(i, j) = m(i, j);
  return a;
}

// The final pose's pairs, the totals and why the loop ended, as arrays.
void addFinalPairs(const icpbench::Result& r, AlignResult& out) {
  // Fills the fields that describe the final pose, and the total motion at each evaluation.
  out.stopReason = icpbench::stopReasonName(r.stopReason);
  out.fitness = r.fitness;
  out.inlierRmse = r.inlierRmse;
  out.information = matrix6(r.information);
  // k may be 0, which gives a 0 x 2 array and an empty distance array.
  const auto k = static_cast<py::ssize_t>(r.correspondences.size());
  out.correspondences = py::array_t<int>({k, py::ssize_t{2}});
  out.correspondenceDistances = py::array_t<double>(k);
  auto pairs = out.correspondences.mutable_unchecked<2>();
  auto distances = out.correspondenceDistances.mutable_unchecked<1>();
  for (py::ssize_t i = 0; i < k; ++i) {
    const icpbench::Correspondence& c = r.correspondences[static_cast<std::size_t>(i)];
    pairs(i, 0) = c.moving;
    pairs(i, 1) = c.model;
    distances(i) = c.distance;
  }
  // Gives one 4 x 4 total motion per evaluation, init included, so the last one equals r.motion.
  const auto e = static_cast<py::ssize_t>(r.passes.size());
  out.motions = py::array_t<double>({e, py::ssize_t{4}, py::ssize_t{4}});
  auto motions = out.motions.mutable_unchecked<3>();
  for (py::ssize_t n = 0; n < e; ++n) {
    const Eigen::Matrix4d x = r.passes[static_cast<std::size_t>(n)].total.matrix();
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) motions(n, i, j) = x(i, j);
  }
}

StepResult step(const Array& model, const Array& moving, const std::string& method,
                std::optional<double> param, std::optional<Array> normals,
                const std::string& solver, const std::string& simplex,
                std::optional<std::string> scratchDir, std::optional<Array> movingNormals,
                std::optional<Array> modelCovariances, std::optional<Array> movingCovariances) {
  // Every argument is checked and copied while the GIL is held. Only the library call runs without
  // it.
  const icpbench::MethodInfo& m = methodOf(method);
  const double p = paramOf(m, param);
  const icpbench::Points Q = columnsOf(model, "model"), P = columnsOf(moving, "moving");
  // Equal counts are required, and at least one pair, for every method.
  if (Q.cols() != P.cols()) throw std::invalid_argument("model and moving must have as many rows");
  if (Q.cols() == 0) throw std::invalid_argument("there must be at least one pair");
  // Only methods that read model normals need them. plgicp is a plane method with modelNormals
  // false, so it takes covariances instead of normals.
  if (m.needsModelNormals() && !normals)
    throw std::invalid_argument(std::string("method ") + m.code + " needs normals");
  // Absent normals become an empty matrix, which Pairs allows for methods that never read them.
  // Normals that are given are checked for count even when the method ignores them.
  const icpbench::Points M = normals ? columnsOf(*normals, "normals") : icpbench::Points();
  if (normals && M.cols() != Q.cols()) throw std::invalid_argument("normals must have a row per pair");
  icpbench::StepSettings settings = settingsOf(solver, simplex, scratchDir);
  Interruption interruption;
  settings.cancelled = interruption.hook();
  // Pairs holds references to Q, M and P, and N, Cq and Cp are declared in this frame, so the
  // pointers set below stay valid until the step returns.
  icpbench::Pairs pairs{Q, M, P};
  icpbench::Points N;
  if (m.movingNormals) {
    if (!movingNormals) throw std::invalid_argument(std::string("method ") + m.code + " needs moving_normals");
    N = columnsOf(*movingNormals, "moving_normals");
    if (N.cols() != Q.cols()) throw std::invalid_argument("moving_normals must have a row per pair");
    pairs.movingNormals = &N;
  }
  std::vector<Eigen::Matrix3d> Cq, Cp;
  if (m.covariances) {
    if (!modelCovariances || !movingCovariances)
      throw std::invalid_argument(std::string("method ") + m.code +
                                  " needs model_covariances and moving_covariances");
    Cq = covariancesOf(*modelCovariances, "model_covariances");
    Cp = covariancesOf(*movingCovariances, "moving_covariances");
    if (static_cast<Eigen::Index>(Cq.size()) != Q.cols() || static_cast<Eigen::Index>(Cp.size()) != Q.cols())
      throw std::invalid_argument("the covariances must have one matrix per pair");
    pairs.modelCovariances = &Cq;
    pairs.movingCovariances = &Cp;
  }
  icpbench::StepOutcome out;
  {
    // The GIL is released only around the library call. The interruption hook takes it back
    // briefly to run signal handlers.
    py::gil_scoped_release unlocked;
    out = m.step(p, pairs, settings);
  }
  // The GIL is back once the scope above ends. A kept KeyboardInterrupt is raised here, and the
  // outcome of the interrupted step is discarded.
  interruption.raiseIfAny();
  return StepResult{matrix(out.motion), statusOf(out), out.iterations};
}

AlignResult align(const py::object& model, const Array& moving, const std::string& method,
                  std::optional<double> param, std::uint32_t passes, std::optional<Array> init,
                  const std::string& solver, std::optional<double> maxDistance, double trim,
                  std::optional<Array> modelNormals, const std::string& simplex,
                  std::optional<std::string> scratchDir, std::optional<double> stopRotation,
                  std::optional<double> stopTranslation, std::optional<double> stopRmsChange,
                  std::optional<Array> movingNormals, int gicpNeighbours,
                  const std::string& matcher, int threads) {
  const icpbench::MethodInfo& m = methodOf(method);
  const double p = paramOf(m, param);
  // A Target brings its own points, normals and tree.
  const std::optional<icpbench::Target> prepared = targetOf(model);
  icpbench::Cloud target;
  if (prepared) {
    // A Target carries its own normals, so separate model normals are refused rather than silently
    // ignored.
    if (modelNormals) throw std::invalid_argument("model_normals: a Target carries its own normals");
    if (m.needsModelNormals() && !prepared->hasNormals())
      throw std::invalid_argument(std::string("method ") + m.code + " needs model_normals (the Target has none)");
  } else {
    // Array::ensure returns a null handle instead of throwing when the conversion fails, which the
    // next line turns into TypeError.
    const Array modelArray = Array::ensure(model);
    if (!modelArray) throw py::type_error("model must be an N x 3 array or an icpbench.Target");
    target.points = columnsOf(modelArray, "model");
    // Normals given to a point method are still parsed and checked.
    if (modelNormals) target.normals = columnsOf(*modelNormals, "model_normals");
    if (m.needsModelNormals() && !modelNormals)
      throw std::invalid_argument(std::string("method ") + m.code + " needs model_normals");
  }
  icpbench::Cloud source{columnsOf(moving, "moving"), {}};
  if (movingNormals) source.normals = columnsOf(*movingNormals, "moving_normals");
  if (m.movingNormals && !movingNormals)
    throw std::invalid_argument(std::string("method ") + m.code + " needs moving_normals");
  // With no init the loop starts from the identity.
  const icpbench::Motion initial = init ? motion(*init, "init") : icpbench::Motion();
  icpbench::AlignOptions options;
  options.passes = passes;
  options.step = settingsOf(solver, simplex, scratchDir);
  // Without max_distance the rejection default is kept. trim and the stop thresholds go through
  // unchecked, for align() to judge.
  if (maxDistance) options.rejection.maxDistance = *maxDistance;
  options.rejection.trim = trim;
  options.stop.rotation = stopRotation;
  options.stop.translation = stopTranslation;
  options.stop.rmsChange = stopRmsChange;
  options.step.gicpNeighbours = gicpNeighbours;
  // "nanoflann" keeps the default matcher, "ann" selects ANN, and any other name raises
  // ValueError.
  if (matcher == "ann")
    options.matcher = icpbench::MatcherKind::Ann;
  else if (matcher != "nanoflann")
    throw std::invalid_argument("matcher must be \"nanoflann\" or \"ann\", not \"" + matcher + "\"");
  options.threads = threads;
  Interruption interruption;
  options.step.cancelled = interruption.hook();
  icpbench::Result r;
  {
    // The two overloads give bit-identical results, as target.h states. The Target path reuses its
    // tree and covariances.
    py::gil_scoped_release unlocked;
    r = prepared ? icpbench::align(*prepared, source, initial, m.id, p, options)
                 : icpbench::align(target, source, initial, m.id, p, options);
  }
  interruption.raiseIfAny();
  AlignResult out;
  out.motion = matrix(r.motion);
  out.converged = r.converged;
  addFinalPairs(r, out);
  const py::ssize_t evaluations = static_cast<py::ssize_t>(r.passes.size());
  // The first evaluation comes before any step, so there is one step fewer than evaluations. For
  // example, 31 records give 30 steps. An empty record list gives 0 steps rather than -1.
  const py::ssize_t steps = evaluations > 0 ? evaluations - 1 : 0;
  out.rms = py::array_t<double>(evaluations);
  out.mean = py::array_t<double>(evaluations);
  out.max = py::array_t<double>(evaluations);
  out.stepSeconds = py::array_t<double>(steps);
  out.iterations = py::array_t<int>(steps);
  auto rms = out.rms.mutable_unchecked<1>(), mean = out.mean.mutable_unchecked<1>(),
       max = out.max.mutable_unchecked<1>(), seconds = out.stepSeconds.mutable_unchecked<1>();
  auto iterations = out.iterations.mutable_unchecked<1>();
  for (py::ssize_t k = 0; k < evaluations; ++k) {
    const icpbench::PassRecord& x = r.passes[static_cast<std::size_t>(k)];
    rms(k) = x.rms;
    mean(k) = x.mean;
    max(k) = x.max;
    // Record k supplies the time and outcome of step k. The last record's step fields are not
    // read.
    if (k < steps) {
      seconds(k) = x.stepSeconds;
      iterations(k) = x.outcome.iterations;
      // There are three cases: a failed step, a step that was applied, or an ok step that the loop
      // did not apply.
      out.statuses.push_back(!x.outcome.ok() ? statusOf(x.outcome)
                             : x.applied     ? "ok"
                                             : "not applied: no pair left, or a motion not finite or too large");
    }
  }
  return out;
}

// align() by name: the clouds as model and moving (by position or keyword), or
// by Open3D's names target (the model) and source (the moving cloud) -- never
// a mixture of the two, never one cloud twice, which would silently solve the
// inverse problem or drop a cloud. Then the typed align() does the rest.
py::object alignByName(const py::object& typed, py::args args, py::kwargs kwargs) {
  // Pops the keyword, so the remaining kwargs can go to the typed align without a duplicate. A
  // null object means the keyword was absent.
  const auto take = [&](const char* name) {
    return kwargs.contains(name) ? kwargs.attr("pop")(name) : py::object();
  };
  py::object model = take("model"), moving = take("moving");
  const py::object target = take("target"), source = take("source");
  const std::size_t positional = args.size();
  const char* both =
      "the clouds are model, moving (by position or keyword) or Open3D's target= (the model) "
      "and source= (the moving cloud), not a mixture";
  // With Open3D's names, anything else naming a cloud raises TypeError. align(a, target=b) gives
  // "align(): got a cloud by position with target=; ...". Both target= and source= are needed.
  if (target || source) {
    std::string given;
    if (positional > 0) given = positional == 1 ? "a cloud by position" : "clouds by position";
    if (model) given += std::string(given.empty() ? "" : " and ") + "model=";
    if (moving) given += std::string(given.empty() ? "" : " and ") + "moving=";
    if (!given.empty())
      throw py::type_error(std::string("align(): got ") + given + " with " +
                           (target && source ? "target= and source=" : target ? "target=" : "source=") +
                           "; " + both);
    if (!target) throw py::type_error("align(): source= (the moving cloud) needs target= (the model)");
    if (!source) throw py::type_error("align(): target= (the model) needs source= (the moving cloud)");
    model = target;
    moving = source;
  } else {
    // Without Open3D's names the clouds come by position, by keyword, or one of each, and a cloud
    // named twice raises TypeError.
    if (positional >= 1 && model)
      throw py::type_error("align(): got the model twice, by position and as model=");
    if (positional >= 2 && moving)
      throw py::type_error("align(): got the moving cloud twice, by position and as moving=");
    if (positional >= 1) model = args[0];
    if (positional >= 2) moving = args[1];
    if (!model) throw py::type_error(std::string("align(): missing the model; ") + both);
    if (!moving) throw py::type_error(std::string("align(): missing the moving cloud; ") + both);
  }
  // The tuple is at least two long. Positional arguments after the clouds (method, param, ...)
  // follow them, so align(target=Q, source=P, method="p2") becomes typed(Q, P, method="p2").
  py::tuple all(std::max<std::size_t>(positional, 2));
  all[0] = model;
  all[1] = moving;
  for (std::size_t i = 2; i < positional; ++i) all[i] = args[i];
  // The typed pybind11 align then matches and converts every argument itself and raises its own
  // errors.
  return typed(*all, **kwargs);
}

// Rejects a non-finite angle or offset before building Rz(a0) Rx(a1) Rz(a2) and t.
py::array_t<double> transformMotion(double a0, double a1, double a2, double t0, double t1, double t2) {
  for (const double v : {a0, a1, a2, t0, t1, t2})
    if (!std::isfinite(v)) throw std::invalid_argument("transform_motion takes six finite numbers");
  return matrix(icpbench::transformMotion(a0, a1, a2, Eigen::Vector3d(t0, t1, t2)));
}

}  // namespace

PYBIND11_MODULE(icpbench, mod) {
  mod.doc() =
      "Rigid registration of 3-D point clouds: icpbench's methods (least squares, "
      "reweighted, Huber, exact L1 and L-infinity, robust kernels, generalized and symmetric "
      "ICP) and its ICP loop, on numpy arrays.";

  py::class_<StepResult>(mod, "StepResult", "The outcome of one step.")
      .def_readonly("motion", &StepResult::motion, "4 x 4 increment, applied on the left")
      .def_readonly("status", &StepResult::status, "\"ok\" or \"failed: why\"")
      .def_readonly("iterations", &StepResult::iterations, "the solver's iterations")
      .def("__repr__", [](const StepResult& s) {
        return "<icpbench.StepResult " + s.status + ", " + std::to_string(s.iterations) + " iterations>";
      });

  py::class_<AlignResult>(mod, "AlignResult", "The outcome of a registration.")
      .def_readonly("motion", &AlignResult::motion,
                    "4 x 4 total motion taking moving onto model (init included)")
      .def_readonly("rms", &AlignResult::rms, "RMS distance at each evaluation (passes + 1)")
      .def_readonly("mean", &AlignResult::mean, "mean distance at each evaluation")
      .def_readonly("max", &AlignResult::max, "largest distance at each evaluation")
      .def_readonly("step_seconds", &AlignResult::stepSeconds, "time of each step (passes)")
      .def_readonly("iterations", &AlignResult::iterations, "solver iterations of each step")
      .def_readonly("statuses", &AlignResult::statuses, "\"ok\" or why not, for each step")
      .def_readonly("converged", &AlignResult::converged, "the stopping rules ended the loop")
      .def_readonly("stop_reason", &AlignResult::stopReason,
                    "why the loop ended: \"passes\" (all run) or \"rules\" (the stopping rules)")
      .def_readonly("fitness", &AlignResult::fitness,
                    "the fraction of moving points whose nearest model point at the final pose "
                    "lies within max_distance (all without it), as Open3D's fitness")
      .def_readonly("inlier_rmse", &AlignResult::inlierRmse,
                    "the RMS distance of those pairs (0 when there are none), as Open3D's inlier_rmse")
      .def_readonly("correspondences", &AlignResult::correspondences,
                    "those pairs, K x 2: moving row, model row (Open3D's correspondence_set)")
      .def_readonly("correspondence_distances", &AlignResult::correspondenceDistances,
                    "their distances (K)")
      .def_readonly("motions", &AlignResult::motions,
                    "the 4 x 4 total motion at each evaluation (init included), as --trajectory; "
                    "the last is motion")
      .def_readonly("information", &AlignResult::information,
                    "6 x 6 information matrix of those pairs, rotation first: Open3D's "
                    "get_information_matrix_from_point_clouds(source=moving, target=model, "
                    "max_distance, motion); the point-to-point Gauss-Newton information at the "
                    "model points, normals unused")
      .def("__repr__", [](const AlignResult& r) {
        // rms holds one entry per evaluation. The check below keeps an empty array from being
        // indexed.
        const auto rms = r.rms.unchecked<1>();
        std::string s = "<icpbench.AlignResult " + std::to_string(r.statuses.size()) + " steps";
        std::ostringstream text;
        text << s;
        // For example "<icpbench.AlignResult 30 steps, rms 0.5 -> 0.01>": the first and the last
        // RMS.
        if (rms.shape(0) > 0) text << ", rms " << rms(0) << " -> " << rms(rms.shape(0) - 1);
        return text.str() + ">";
      });

  // Table order, one dict per method. The MethodId and the step function are not exposed.
  mod.def("methods", [] {
    py::list list;
    for (const icpbench::MethodInfo& m : icpbench::methods()) {
      py::dict d;
      d["code"] = m.code;
      d["name"] = m.name;
      d["residual"] = m.residual();
      d["family"] = m.family;
      d["param"] = m.param;
      d["needs_param"] = m.needsParam;
      list.append(d);
    }
    return list;
  }, "The methods: code, name, residual, family and what param means.");

  // This typed align is registered first and is replaced below by a wrapper that stays reachable
  // from Python. The wrapper then reaches the typed align only through its capture.
  mod.def("align", &align, py::arg("model"), py::arg("moving"), py::arg("method") = "pl1",
          py::arg("param") = py::none(), py::arg("passes") = 30,
          py::arg("init") = py::none(),
          py::arg("solver") = "ipm", py::arg("max_distance") = py::none(), py::arg("trim") = 1.0,
          py::arg("model_normals") = py::none(), py::arg("simplex") = "primal",
          py::arg("scratch_dir") = py::none(), py::arg("stop_rotation") = py::none(),
          py::arg("stop_translation") = py::none(), py::arg("stop_rms_change") = py::none(),
          py::arg("moving_normals") = py::none(), py::arg("gicp_neighbours") = icpbench::kGicpNeighbours,
          py::arg("matcher") = "nanoflann", py::arg("threads") = 1,
          "Registers moving (M x 3) onto model (N x 3, or an icpbench.Target): passes of exact nearest neighbours and "
          "one step of the method each, from the 4 x 4 init (None: the identity). The plane methods need "
          "model_normals (N x 3), plsym moving_normals (M x 3) too; plgicp forms each point's "
          "covariance from its gicp_neighbours nearest points. solver: \"ipm\" (built in) or \"external\" (GLPK, csdp; "
          "their files go to scratch_dir, by default a private temporary directory). Pairs "
          "farther than max_distance, or beyond the closest trim fraction, do not enter a step. "
          "The loop ends early after a step that meets every stopping rule given: a rotation "
          "of at most stop_rotation degrees, a translation at most stop_translation long, a "
          "relative RMS change at most stop_rms_change (passes is then the most). "
          "matcher: \"nanoflann\" (no lock: aligns in several Python threads overlap) or "
          "\"ann\", the same distances; threads (nanoflann only) split each pass, with the "
          "same matches for any number. "
          "Bad input raises ValueError.");

  // The same align, taking the clouds by Open3D's names too (see alignByName).
  static const std::string alignDoc =
      py::cast<std::string>(mod.attr("align").attr("__doc__")) +
      "\n\nThe clouds come first: model (Open3D's target), then moving (Open3D's source); or by "
      "keyword, model= and moving=, or target= and source= (not a mixture: TypeError). The "
      "result's fitness, inlier_rmse, correspondences and information are those of the final "
      "pose; with passes=0 they are those of init.";
  // The wrapper takes the typed function's docstring plus the extra text. The static string keeps
  // that buffer alive for the program's lifetime.
  mod.attr("align") = py::cpp_function(
      [typed = py::object(mod.attr("align"))](py::args args, py::kwargs kwargs) {
        return alignByName(typed, std::move(args), std::move(kwargs));
      },
      py::name("align"), py::scope(mod), py::doc(alignDoc.c_str()));

  mod.def("step", &step, py::arg("model"), py::arg("moving"), py::arg("method") = "pl1",
          py::arg("param") = py::none(), py::arg("normals") = py::none(),
          py::arg("solver") = "ipm", py::arg("simplex") = "primal",
          py::arg("scratch_dir") = py::none(), py::arg("moving_normals") = py::none(),
          py::arg("model_covariances") = py::none(), py::arg("moving_covariances") = py::none(),
          "One step of the method on matched pairs: row j of model (and of normals, "
          "moving_normals, the N x 3 x 3 covariances) is paired with row j of moving. plsym needs "
          "moving_normals, plgicp both covariances (see covariances()). Returns the 4 x 4 "
          "increment that moves moving towards model.");

  // The cloud is copied with the GIL held, and only the computation runs without it.
  mod.def("covariances", [](const Array& cloud, int neighbours) {
    const icpbench::Points X = columnsOf(cloud, "cloud");
    std::vector<Eigen::Matrix3d> c;
    {
      py::gil_scoped_release unlocked;
      c = icpbench::planeToPlaneCovariances(X, neighbours);
    }
    return covarianceArray(c);
  }, py::arg("cloud"), py::arg("neighbours") = icpbench::kGicpNeighbours,
  "Generalized ICP's covariance of every point of cloud (N x 3) from its neighbours nearest "
  "points, regularised to a plane: N x 3 x 3.");

  mod.def("transform_motion", &transformMotion, py::arg("a0"), py::arg("a1"), py::arg("a2"),
          py::arg("t0"), py::arg("t1"), py::arg("t2"),
          "The 4 x 4 motion of an icpbench transform.txt: Rz(a0) Rx(a1) Rz(a2), then t.");

  // The other files' bindings are added last. bindPrepare defines icpbench.Target, which targetOf
  // recognises.
  bindProgram(mod);
  bindPrepare(mod);
}
