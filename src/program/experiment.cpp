#include "program/experiment.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

#include "loop/align_loop.h"
#include "loop/final_pairs.h"
#include "loop/registration.h"
#include "program/cloud_reader.h"
#include "program/corruption.h"
#include "program/io.h"
#include "program/motion_file.h"
#include "program/program_steps.h"
#include "solvers/safe_files.h"

namespace icp {

namespace {

constexpr const char* kPointsFile = "data/points.xyz";
constexpr const char* kTransformFile = "data/transform.txt";

int cannotWrite(std::ostream& err, const std::string& file) {
  err << "Cannot write " << file << "!" << std::endl;
  return 1;
}

// Standard output is the product: a failed write (a full disk) ends the run.
int outputFailed(std::ostream& out, std::ostream& err) {
  if (out) return 0;
  err << "Cannot write standard output!" << std::endl;
  return 1;
}

// Reported from prepared text: building a message could fail again.
int outOfMemory(std::ostream& err, const char* what, const std::string& detail) {
  err << what << detail << ": not enough memory" << std::endl;
  return 1;
}

// Opens `path` for reading, only if it is a regular file; on failure says
// `what` with the path and the reason.
bool openInput(InputFile& in, const std::string& path, const char* what, std::ostream& err) {
  errno = 0;
  in.open(path);
  if (in) return true;
  if (!in.refusal().empty())
    err << what << ' ' << in.refusal() << std::endl;
  else
    err << what << ' ' << path << ": " << (errno ? std::strerror(errno) : "cannot be opened")
        << std::endl;
  return false;
}

// The inputs of a run: the model records, the moving cloud as read and the
// motion applied to it before the loop (the misalignment, or --init), and
// the true motion of --truth.
struct Inputs {
  std::vector<double> records;
  PointMatrix moving;
  Eigen::MatrixXd movingNormals;  // 3x0 when the moving cloud has none
  Matrix3d R0;
  Vector3d t0;
  icpbench::Motion truth;
  std::optional<PoseErrors> poseErrors;  // with --pose and --init or --truth
};

// A rigid motion file of --init or --truth, refused with why.
int readMotionFile(const char* option, const std::string& path, std::ostream& err,
                   icpbench::Motion& motion) {
  const std::string what = std::string("Cannot read ") + option + "!";
  InputFile in;
  if (!openInput(in, path, what.c_str(), err)) return 1;
  std::string error;
  if (readRigidMotion(in, motion, error)) return 0;
  err << option << ' ' << path << ' ' << error << std::endl;
  return 1;
}

// --init and --truth, read first: a bad matrix stops the run before any cloud is read.
int readMotions(const Options& options, std::ostream& err, Inputs& in) {
  if (!options.initFile.empty()) {
    icpbench::Motion init;
    if (const int status = readMotionFile("--init", options.initFile, err, init)) return status;
    in.R0 = init.R;
    in.t0 = init.t;
  }
  if (!options.truthFile.empty())
    return readMotionFile("--truth", options.truthFile, err, in.truth);
  return 0;
}

// "1 point", "2 points".
std::string countOf(std::size_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Says where and why reading stopped before the end of `file`.
void reportEarlyStop(std::istream& in, const char* file, std::ostream& err, const std::string& after) {
  const StopPlace stop = locateStop(in);
  err << file << ": reading stopped at line " << stop.line << ": \"" << stop.found
      << "\" cannot be read as a number; " << after << std::endl;
}

int readModel(std::ostream& err, std::vector<double>& records) {
  InputFile in;
  if (!openInput(in, kPointsFile, "Cannot read points!", err)) return 1;
  if (firstLineColumns(in) == 3) {
    err << kPointsFile << " holds points without normals (three numbers on its first line): "
        << "icpbench needs x y z nx ny nz per point; icpbench-prepare computes the normals"
        << std::endl;
    return 1;
  }
  ReadEnd end;
  try {
    records = readPointRecords(in, end);
  } catch (const std::bad_alloc&) {
    return outOfMemory(err, "Cannot read points! ", kPointsFile);
  }
  const std::size_t count = records.size() / 6;
  if (end.early)
    reportEarlyStop(in, kPointsFile, err, countOf(count, "point") + " read");
  else if (end.numbers % 6)
    err << kPointsFile << ": the last " << countOf(end.numbers % 6, "number")
        << " after the last whole point (x y z nx ny nz) " << (end.numbers % 6 == 1 ? "is" : "are")
        << " ignored" << std::endl;
  return 0;
}

// Says how many points a cloud read through the point-cloud reader lost to
// --drop-nan; on a refusal, why, and returns 1.
int reportCloud(const CloudStatus& status, const Cloud& cloud, const std::string& path,
                const char* cannotRead, std::ostream& err) {
  if (status.kind == CloudStatus::CannotOpen) {
    err << cannotRead << ' ' << status.message << std::endl;
    return 1;
  }
  if (!status) {
    err << status.message
        << (status.kind == CloudStatus::NaNPoint ? " (--drop-nan skips such points)" : "")
        << std::endl;
    return 1;
  }
  if (cloud.droppedNaN)
    err << path << ": " << countOf(cloud.droppedNaN, "point") << " with a NaN skipped (--drop-nan)"
        << std::endl;
  return 0;
}

// The --model file, refused before anything is printed when it cannot serve.
int readModelFile(const Options& options, std::ostream& err, std::vector<double>& records) {
  const std::string& path = options.modelFile;
  CloudReadOptions read;
  read.dropNaN = options.dropNaN;
  Cloud cloud;
  const CloudStatus status = readCloud(path, read, cloud);
  if (const int failed = reportCloud(status, cloud, path, "Cannot read points!", err)) return failed;
  if (cloud.points.empty() || cloud.points.size() > static_cast<std::size_t>(INT_MAX)) {
    err << (cloud.points.empty() ? "No" : "Too many") << " points in " << path << "!" << std::endl;
    return 1;
  }
  if (cloud.normals.empty()) {
    err << path << " holds points without normals (" << formatName(cloud.format)
        << "): icpbench needs a normal per model point; icpbench-prepare computes the normals"
        << std::endl;
    return 1;
  }
  try {
    records.resize(6 * cloud.points.size());
  } catch (const std::bad_alloc&) {
    return outOfMemory(err, "Cannot read points! ", path);
  }
  for (std::size_t i = 0; i < cloud.points.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      records[6 * i + k] = cloud.points[i][k];
      records[6 * i + 3 + k] = cloud.normals[i][k];
    }
  return 0;
}

int reportModel(const Options& options, std::ostream& out, std::ostream& err,
                const std::vector<double>& records) {
  const std::string file = options.modelFile.empty() ? kPointsFile : options.modelFile;
  const std::size_t count = records.size() / 6;
  out << "Number of points:" << count << std::endl;
  if (const int status = outputFailed(out, err)) return status;
  if (count == 0) {
    err << "No points in " << file << "!" << std::endl;
    return 1;
  }
  if (count > static_cast<std::size_t>(INT_MAX)) {
    err << "Too many points in " << file << "!" << std::endl;
    return 1;
  }
  return 0;
}

int readMisalignment(std::ostream& err, Matrix3d& R0, Vector3d& t0) {
  InputFile in;
  if (!openInput(in, kTransformFile, "Cannot read transform!", err)) return 1;
  ReadEnd end;
  const std::array<double, 6> a = readTransform(in, end);
  if (end.early)
    reportEarlyStop(in, kTransformFile, err,
                    end.numbers == 0 ? "all six parameters are 0"
                                     : countOf(end.numbers, "number") + " before it used, the others 0");
  R0 = misalignmentRotation(a[0], a[1], a[2]);
  t0 = Vector3d(a[3], a[4], a[5]);
  return 0;
}

// Vectors as the columns of a 3xN matrix; false when it cannot be allocated.
bool toColumns(const std::vector<Eigen::Vector3d>& vectors, Eigen::MatrixXd& columns) {
  try {
    columns.resize(3, static_cast<Eigen::Index>(vectors.size()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t i = 0; i < vectors.size(); ++i) columns.col(static_cast<Eigen::Index>(i)) = vectors[i];
  return true;
}

// With the normals when the method takes them (3x0 otherwise); a file
// without normals is refused for such a method.
int readMovingFile(const Options& options, std::ostream& err, PointMatrix& moving,
                   Eigen::MatrixXd& normals) {
  const std::string& path = options.movingFile;
  CloudReadOptions read;
  read.dropNaN = options.dropNaN;
  Cloud cloud;
  const CloudStatus status = readCloud(path, read, cloud);
  if (const int failed = reportCloud(status, cloud, path, "Cannot read moving points!", err))
    return failed;
  if (cloud.points.empty() || cloud.points.size() > static_cast<std::size_t>(INT_MAX)) {
    err << (cloud.points.empty() ? "No" : "Too many") << " points in " << path << "!" << std::endl;
    return 1;
  }
  if (!toColumns(cloud.points, moving))
    return outOfMemory(err, "Cannot read moving points! ", path);
  if (!options.method || !options.method->movingNormals) return 0;
  if (cloud.normals.empty()) {
    err << "Method " << options.method->code << " needs normals on the moving cloud: " << path
        << " holds points without normals (" << formatName(cloud.format) << ")" << std::endl;
    return 1;
  }
  if (!toColumns(cloud.normals, normals))
    return outOfMemory(err, "Cannot read moving points! ", path);
  return 0;
}

// The moving cloud: the --moving file or a copy of the model, corrupted as
// asked; one line on standard error says what was done.
int makeMoving(const Options& options, std::ostream& err, Inputs& in) {
  const bool copy = options.movingFile.empty();
  const std::string source = copy ? "a copy of the model" : options.movingFile;
  // A --moving file is read with the model; the copy carries the model's normals.
  const bool wantNormals = options.method && options.method->movingNormals;
  if (copy) {
    in.moving = modelPoints(in.records);
    if (wantNormals)
      in.movingNormals = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<6>>(
          in.records.data() + 3, 3, in.moving.cols());
  }
  if (!options.poseFile.empty() && (!options.initFile.empty() || !options.truthFile.empty())) {
    icpbench::Motion init;
    init.R = in.R0;
    init.t = in.t0;
    try {
      in.poseErrors.emplace(in.moving, init, in.truth);
    } catch (const std::bad_alloc&) {
      return outOfMemory(err, "Cannot measure the pose errors of ", source);
    }
  }
  const Corruptions& c = options.corruptions;
  if (c.subsample && *c.subsample > static_cast<std::size_t>(in.moving.cols())) {
    err << "--subsample " << *c.subsample << " asks for more than the " << in.moving.cols()
        << " moving points!" << std::endl;
    return 1;
  }
  if (c.any()) {
    const CorruptionReport report =
        applyCorruptions(c, in.moving, wantNormals ? &in.movingNormals : nullptr);
    err << "Moving cloud from " << source << ", " << describeCorruptions(c, report) << std::endl;
  } else if (!copy) {
    err << "Moving cloud from " << source << ": " << in.moving.cols() << " points" << std::endl;
  }
  return 0;
}

// Every cloud is read, and refused if it must be, before anything is printed.
int readInputs(const Options& options, std::ostream& out, std::ostream& err, Inputs& in) {
  if (const int status = readMotions(options, err, in)) return status;
  if (const int status = options.modelFile.empty() ? readModel(err, in.records)
                                                   : readModelFile(options, err, in.records))
    return status;
  if (!options.movingFile.empty())
    if (const int status = readMovingFile(options, err, in.moving, in.movingNormals)) return status;
  if (const int status = reportModel(options, out, err, in.records)) return status;
  if (options.initFile.empty())
    if (const int status = readMisalignment(err, in.R0, in.t0)) return status;
  return makeMoving(options, err, in);
}

// The output files, created before the loop so that one that cannot be
// written stops the run before any work.
struct Outputs {
  OutputFile result, pose, motion, trajectory, times, information;
};

// The outputs that options ask for, with their file names.
std::array<std::pair<const std::string*, OutputFile*>, 4> optionalOutputs(const Options& options,
                                                                          Outputs& o) {
  return {{{&options.poseFile, &o.pose},
           {&options.motionFile, &o.motion},
           {&options.trajectoryFile, &o.trajectory},
           {&options.informationFile, &o.information}}};
}

// Every output is opened before any is emptied: one that cannot be written
// leaves the others as they were (and removes those this run created).
int openOutputs(const Options& options, std::ostream& err, Outputs& o) {
  const std::string result = "result.txt";
  std::vector<std::pair<const std::string*, OutputFile*>> files = {{&result, &o.result}};
  for (auto file : optionalOutputs(options, o))
    if (!file.first->empty()) files.push_back(file);
  if (!options.timesFile.empty()) files.push_back({&options.timesFile, &o.times});
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i].second->openKeeping(*files[i].first);
    if (*files[i].second) continue;
    for (std::size_t k = 0; k < i; ++k) files[k].second->abandon();
    return cannotWrite(err, *files[i].first);
  }
  for (auto [file, stream] : files) {
    stream->truncate();
    if (!*stream) return cannotWrite(err, *file);
  }
  return 0;
}

int closeOutputs(const Options& options, const Registration& registration, std::ostream& err,
                 Outputs& o) {
  o.result.close();
  if (!o.result) return cannotWrite(err, "result.txt");
  if (o.motion.is_open()) writeMotion(o.motion, registration.total());
  // The loop's last evaluation was at the final pose: its pairs, no new search.
  if (o.information.is_open())
    writeMatrix6(o.information,
                 finalPairs(registration, options.rejection.maxDistance, nullptr).information);
  for (auto [file, stream] : optionalOutputs(options, o)) {
    if (!stream->is_open()) continue;
    stream->close();
    if (!*stream) return cannotWrite(err, *file);
  }
  return 0;
}

// " turned 0.01 degrees (at most 0.1)": each measure a rule was given for.
std::string ruleMeasures(const icpbench::StopRules& rules, const icpbench::StepChange& c) {
  std::ostringstream s;
  const auto measure = [&](const std::optional<double>& rule, const char* what, double value,
                           const char* unit) {
    if (rule) s << (s.tellp() > 0 ? ", " : " ") << what << ' ' << value << unit << " (at most "
                << *rule << ')';
  };
  measure(rules.rotation, "turned", c.rotation, " degrees");
  measure(rules.translation, "moved", c.translation, "");
  measure(rules.rmsChange, "changed the RMS by", c.rmsChange, "");
  return s.str();
}

// Says after how many passes the loop ended and why, when stopping rules were given.
void reportStop(const Options& options, LoopEnd end, std::uint32_t steps,
                const icpbench::PassRecord& before, const icpbench::PassRecord& after,
                std::ostream& err) {
  if (!options.method || !options.stop.any()) return;
  err << "Stopped after " << steps << (steps == 1 ? " pass" : " passes");
  if (steps == 0)
    err << ", the most";
  else if (end == LoopEnd::Converged)
    err << ": the last step" << ruleMeasures(options.stop, icpbench::stepChange(before, after));
  else
    err << ", the most; the last step"
        << ruleMeasures(options.stop, icpbench::stepChange(before, after));
  err << std::endl;
}

// The --times file, written last: the wall time ends with the run's other outputs.
int writeTimes(const Options& options, std::chrono::steady_clock::time_point started,
               double matchingSeconds, double methodSeconds, std::ostream& err, Outputs& o) {
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  o.times << "wall " << wall << "\nmatching " << matchingSeconds << "\nmethod " << methodSeconds
          << '\n';
  o.times.close();
  return o.times ? 0 : cannotWrite(err, options.timesFile);
}

// Evaluates, reports and steps until the passes are done or the stopping rules
// hold; the method calls' seconds are added to `methodSeconds`.
int runLoop(const Options& options, Registration& registration, const Inputs& in, Outputs& o,
            std::ostream& out, std::ostream& err, double& methodSeconds) {
  int status = 0;
  std::uint32_t evaluations = 0;
  icpbench::PassRecord before, after;  // the last two evaluations
  const auto report = [&](std::uint32_t, const icpbench::PassRecord& r) {
    if (r.stepped) {
      methodSeconds += r.stepSeconds;
      if (!r.outcome.ok()) reportStepFailure(err);
      out << "Time:" << r.stepSeconds << std::endl;
      if ((status = outputFailed(out, err))) return false;
      if (!r.applied) reportStepFailure(err);
      return true;
    }
    out << "RMS:" << r.rms << std::endl;
    if ((status = outputFailed(out, err))) return false;
    ++evaluations;
    before = after;
    after = r;
    o.result << r.mean << '\t' << r.rms << '\t' << r.max << std::endl;
    if (!o.result) return (status = cannotWrite(err, "result.txt")), false;
    if (o.pose.is_open()) {
      if (in.poseErrors) {
        const std::array<double, 3> pe = (*in.poseErrors)(registration.total());
        o.pose << pe[0] << '\t' << pe[1] << '\t' << pe[2] << std::endl;
      } else {
        const std::array<double, 2> pe = poseError(registration.total(), in.R0, in.t0);
        o.pose << pe[0] << '\t' << pe[1] << std::endl;
      }
      if (!o.pose) return (status = cannotWrite(err, options.poseFile)), false;
    }
    if (o.trajectory.is_open()) {
      writeTrajectoryLine(o.trajectory, registration.total());
      if (!o.trajectory) return (status = cannotWrite(err, options.trajectoryFile)), false;
    }
    return true;
  };
  const LoopEnd end = runAlignment(registration, options.method, options.param, options.passes,
                                   options.stop, programSettings(options.settings, out, err),
                                   report, nullptr, nullptr);
  if (end == LoopEnd::Unmatched) {
    err << "A moving point has no nearest model point!" << std::endl;
    return 1;
  }
  if (status == 0 && evaluations > 0) reportStop(options, end, evaluations - 1, before, after, err);
  return status;
}

}  // namespace

int runExperiment(const Options& options, std::ostream& out, std::ostream& err,
                  std::chrono::steady_clock::time_point started) {
  if (const std::string refusal = linkedOutput(outputFiles(options)); !refusal.empty()) {
    err << refusal << std::endl;
    return 1;
  }
  Inputs in;
  if (const int status = readInputs(options, out, err, in)) return status;
  const int n = static_cast<int>(in.moving.cols());
  const std::string registering = "the registration of " + std::to_string(n) + " points";
  const std::string stopped =
      registering + (options.method ? std::string(" (method ") + options.method->code + ")" : "");
  std::optional<Registration> registration;
  try {
    registration.emplace(in.records, std::move(in.moving), in.R0, in.t0,
                         std::move(in.movingNormals), options.matching);
  } catch (const std::bad_alloc&) {
    std::vector<double>().swap(in.records);
    return outOfMemory(err, "Cannot build ", registering);
  }
  std::vector<double>().swap(in.records);
  registration->setRejection(options.rejection);
  if (!(registration->largestCoordinate() <= registration->coordinateLimit())) {
    err << "Coordinates too large: distances would overflow (the limit is "
        << registration->coordinateLimit() << " for " << n << " points)!" << std::endl;
    return 1;
  }

  Outputs o;
  if (const int status = openOutputs(options, err, o)) return status;
  double methodSeconds = 0;
  try {
    if (const int status = runLoop(options, *registration, in, o, out, err, methodSeconds))
      return status;
  } catch (const std::bad_alloc&) {
    return outOfMemory(err, "Cannot go on with ", stopped);
  }
  if (const int status = closeOutputs(options, *registration, err, o)) return status;
  if (!o.times.is_open()) return 0;
  return writeTimes(options, started, registration->matchingSeconds(), methodSeconds, err, o);
}

}  // namespace icp
