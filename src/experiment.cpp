/*
 * Runs the command-line experiment. Linked outputs are refused before anything is read; the inputs
 * are read through InputFile, the Registration is built in place, OutputFile writers are opened,
 * and the evaluate-report-step loop runs. std::bad_alloc is caught around reading, construction
 * and the loop, and reported with message text prepared beforehand. Each failure path returns exit
 * status 1.
 */
#include "experiment.h"

#include <climits>
#include <new>
#include <optional>
#include <ostream>

#include "io.h"
#include "registration.h"
#include "safe_files.h"

namespace icp {

namespace {

int cannotWrite(std::ostream& err, const std::string& file) {
  err << "Cannot write " << file << "!" << std::endl;
  return 1;
}

// The message for an input that cannot be read: `refusal` says why when the
// file exists but is not a regular file.
int cannotRead(std::ostream& err, const char* what, const std::string& refusal) {
  // A non-empty refusal follows one space, as in "Cannot read points! " followed by the refusal.
  err << "Cannot read " << what << "!" << (refusal.empty() ? "" : " ") << refusal << std::endl;
  return 1;
}

// Reported from prepared text: building a message could fail again.
int outOfMemory(std::ostream& err, const char* what, const std::string& detail) {
  // Only streams text that already exists. For example, "Cannot build " with "the registration of
  // 5 points" prints "Cannot build the registration of 5 points: not enough memory".
  err << what << detail << ": not enough memory" << std::endl;
  return 1;
}

// The model records and the misalignment; a non-zero exit status when an
// input cannot be used.
struct Inputs {
  // Six numbers per model point, as readPointRecords returns them.
  std::vector<double> records;
  Matrix3d R0;
  Vector3d t0;
};

int readInputs(std::ostream& out, std::ostream& err, Inputs& in) {
  InputFile pointsFile("data/points.xyz");
  if (!pointsFile) return cannotRead(err, "points", pointsFile.refusal());
  try {
    in.records = readPointRecords(pointsFile);
  } catch (const std::bad_alloc&) {
    return outOfMemory(err, "Cannot read points! ", "data/points.xyz");
  }
  // A trailing partial record was already dropped by the reader, so the division is exact.
  const std::size_t count = in.records.size() / 6;
  out << "Number of points:" << count << std::endl;
  if (count == 0) {
    err << "No points in data/points.xyz!" << std::endl;
    return 1;
  }
  if (count > static_cast<std::size_t>(INT_MAX)) {
    err << "Too many points in data/points.xyz!" << std::endl;
    return 1;
  }

  InputFile transformFile("data/transform.txt");
  if (!transformFile) return cannotRead(err, "transform", transformFile.refusal());
  const std::array<double, 6> a = readTransform(transformFile);
  // Missing transform numbers are 0, giving no turn and no shift for those parts.
  in.R0 = misalignmentRotation(a[0], a[1], a[2]);
  in.t0 = Vector3d(a[3], a[4], a[5]);
  return 0;
}

// Evaluates, reports and steps until the passes are done.
int runLoop(const Options& options, Registration& registration, const Inputs& in,
            OutputFile& result, OutputFile& pose, std::ostream& out, std::ostream& err) {
  // Pass 0 reports the initial misalignment. The loop returns 0 once passes steps are done, or
  // after the first evaluation when there is no method.
  for (std::uint32_t pass = 0;; ++pass) {
    Evaluation e;
    if (!registration.evaluate(e)) {
      err << "A moving point has no nearest model point!" << std::endl;
      return 1;
    }
    out << "RMS:" << e.rms << std::endl;
    result << e.mean << '\t' << e.rms << '\t' << e.largest << std::endl;
    if (!result) return cannotWrite(err, "result.txt");
    if (pose.is_open()) {
      const std::array<double, 2> pe = poseError(registration.total(), in.R0, in.t0);
      pose << pe[0] << '\t' << pe[1] << std::endl;
      if (!pose) return cannotWrite(err, options.poseFile);
    }

    if (!options.method || !(pass < options.passes)) return 0;

    double seconds = 0;
    // Unlike evaluate, a refused step does not end the run; it is reported below and the loop
    // continues.
    const bool applied =
        registration.step(options.method->id, options.param, options.settings, seconds);
    out << "Time:" << seconds << std::endl;
    if (!applied) err << "Optimization failed!" << std::endl;
  }
}

}  // namespace

int runExperiment(const Options& options, std::ostream& out, std::ostream& err) {
  // Checked before any input is read, so a refused command line reads and writes nothing.
  if (const std::string refusal = linkedOutput(outputFiles(options)); !refusal.empty()) {
    err << refusal << std::endl;
    return 1;
  }

  Inputs in;
  if (const int status = readInputs(out, err, in)) return status;
  const int n = static_cast<int>(in.records.size() / 6);
  // Both messages are built while memory is still available, before construction and the loop,
  // where bad_alloc may strike.
  const std::string registering = "the registration of " + std::to_string(n) + " points";
  const std::string stopped =
      registering + (options.method ? std::string(" (method ") + options.method->code + ")" : "");
  // optional lets the Registration be constructed inside try while still living beyond it.
  std::optional<Registration> registration;
  try {
    registration.emplace(in.records, in.R0, in.t0);
  } catch (const std::bad_alloc&) {
    // The records are released before the out-of-memory message is written.
    std::vector<double>().swap(in.records);
    return outOfMemory(err, "Cannot build ", registering);
  }
  std::vector<double>().swap(in.records);
  // The !(<=) form also refuses NaN coordinates, and this check comes before result.txt is opened.
  if (!(registration->largestCoordinate() <= registration->coordinateLimit())) {
    err << "Coordinates too large: distances would overflow (the limit is "
        << registration->coordinateLimit() << " for " << n << " points)!" << std::endl;
    return 1;
  }

  OutputFile result("result.txt");
  if (!result) return cannotWrite(err, "result.txt");
  OutputFile pose;
  if (!options.poseFile.empty()) {
    pose.open(options.poseFile);
    if (!pose) return cannotWrite(err, options.poseFile);
  }

  try {
    if (const int status = runLoop(options, *registration, in, result, pose, out, err))
      return status;
  } catch (const std::bad_alloc&) {
    return outOfMemory(err, "Cannot go on with ", stopped);
  }
  // Closing flushes the output, so a late write error still gives status 1.
  result.close();
  if (!result) return cannotWrite(err, "result.txt");
  if (pose.is_open()) {
    pose.close();
    if (!pose) return cannotWrite(err, options.poseFile);
  }
  return 0;
}

}  // namespace icp
