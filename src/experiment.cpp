#include "experiment.h"

#include <climits>
#include <fstream>
#include <ostream>

#include "io.h"
#include "methods/lp.h"
#include "registration.h"

namespace icp {

namespace {

int cannotWrite(std::ostream& err, const std::string& file) {
  err << "Cannot write " << file << "!" << std::endl;
  return 1;
}

// The model records and the misalignment; a non-zero exit status when an
// input cannot be used.
struct Inputs {
  std::vector<double> records;
  Matrix3d R0;
  Vector3d t0;
};

int readInputs(std::ostream& out, std::ostream& err, Inputs& in) {
  std::ifstream pointsFile("data/points.xyz");
  if (!pointsFile) {
    err << "Cannot read points!" << std::endl;
    return 1;
  }
  in.records = readPointRecords(pointsFile);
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

  std::ifstream transformFile("data/transform.txt");
  if (!transformFile) {
    err << "Cannot read transform!" << std::endl;
    return 1;
  }
  const std::array<double, 6> a = readTransform(transformFile);
  in.R0 = misalignmentRotation(a[0], a[1], a[2]);
  in.t0 = Vector3d(a[3], a[4], a[5]);
  return 0;
}

// Evaluates, reports and steps until the passes are done.
int runLoop(const Options& options, Registration& registration, const Inputs& in,
            std::ofstream& result, std::ofstream& pose, std::ostream& out, std::ostream& err) {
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
    const bool applied = registration.step(options.method->id, options.param, seconds);
    out << "Time:" << seconds << std::endl;
    if (!applied) err << "Optimization failed!" << std::endl;
  }
}

}  // namespace

int runExperiment(const Options& options, std::ostream& out, std::ostream& err) {
  SimplexSettings simplex;
  simplex.dual = options.dualSimplex;
  setMethodSimplexSettings(simplex);

  Inputs in;
  if (const int status = readInputs(out, err, in)) return status;
  const int n = static_cast<int>(in.records.size() / 6);
  Registration registration(in.records, in.R0, in.t0);
  std::vector<double>().swap(in.records);
  if (!(registration.largestCoordinate() <= registration.coordinateLimit())) {
    err << "Coordinates too large: distances would overflow (the limit is "
        << registration.coordinateLimit() << " for " << n << " points)!" << std::endl;
    return 1;
  }

  std::ofstream result("result.txt");
  if (!result) return cannotWrite(err, "result.txt");
  std::ofstream pose;
  if (!options.poseFile.empty()) {
    pose.open(options.poseFile);
    if (!pose) return cannotWrite(err, options.poseFile);
  }

  if (const int status = runLoop(options, registration, in, result, pose, out, err)) return status;
  result.close();
  if (!result) return cannotWrite(err, "result.txt");
  if (pose.is_open()) {
    pose.close();
    if (!pose) return cannotWrite(err, options.poseFile);
  }
  return 0;
}

}  // namespace icp
