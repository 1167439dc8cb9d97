/*
 * Runs the whole benchmark on its own: method table, command-line parsing, the readers for
 * points.xyz and transform.txt, the misalignment and pose-error math, Registration and
 * runExperiment. Registration builds its moving cloud by moving every model point by R0, t0, so
 * the true answer is known. runExperiment then alternates evaluate (nearest-model matching and
 * error statistics, written to result.txt and, when asked, the pose file) with step (one method
 * solve whose motion moves the moving cloud and is added to total). Each step reads the matches
 * that the preceding evaluate stored, so the two must alternate in that order.
 */
#include "driver.h"

#include "matcher.h"
#include "methods/lp.h"

#include <Eigen/Geometry>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <string_view>

namespace icp {

namespace {

// Each entry holds a code, an id, whether a parameter is needed, and a fourth flag. The fourth
// flag is set exactly for the pl methods, the ones to which runMethod hands the matched normals M.
constexpr std::array<MethodInfo, 12> kMethods = {{
    {"p2", MethodId::P2, false, false},
    {"p2t", MethodId::P2T, false, false},
    {"p1", MethodId::P1, false, false},
    {"pi", MethodId::PI, false, false},
    {"prw", MethodId::PRW, true, false},
    {"prwt", MethodId::PRWT, true, false},
    {"p1h", MethodId::P1H, true, false},
    {"pl2", MethodId::PL2, false, true},
    {"pl1", MethodId::PL1, false, true},
    {"pli", MethodId::PLI, false, true},
    {"plrw", MethodId::PLRW, true, true},
    {"pl1h", MethodId::PL1H, true, true},
}};

// The codes in table order separated by single spaces, "p2 p2t p1 ... pl1h", for the usage text
// and error messages.
std::string validCodes() {
  std::string s;
  for (const MethodInfo& m : kMethods) s += (s.empty() ? "" : " ") + std::string(m.code);
  return s;
}

// Whole-string unsigned decimal within uint32_t; "4294967296", "-1" and "" fail.
bool parsePassCount(std::string_view text, std::uint32_t& passes) {
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end ||
      value > std::numeric_limits<std::uint32_t>::max())
    return false;
  passes = static_cast<std::uint32_t>(value);
  return true;
}

// Refuses a leading space, trailing characters and non-finite results such as "inf" or "1e999".
bool parseFiniteNumber(const char* text, double& value) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool isHuber(MethodId id) { return id == MethodId::P1H || id == MethodId::PL1H; }

// Coordinates up to this size keep every squared distance between two points,
// and the sum of N of them, finite.
double coordinateLimit(int n) { return std::sqrt(std::numeric_limits<double>::max() / (12.0 * n)); }

// p <- R p + t for every column, unless the motion is not finite or could
// move a coordinate beyond `limit`; then the cloud is left alone.
bool applyMotion(const Matrix3d& R, const Vector3d& t, double maxAbsCoordinate, double limit,
                 PointMatrix& W) {
  // A NaN or infinite solve result is refused before any bound is computed.
  if (!R.allFinite() || !t.allFinite()) return false;
  // Each moved coordinate is at most three terms |R_ik||p_k| plus |t_i|, so bound caps every
  // result. For example, max|R| = 1, largest coordinate 10 and max|t| = 2 give 3·1·10 + 2 = 32.
  const double bound = 3 * R.cwiseAbs().maxCoeff() * maxAbsCoordinate + t.cwiseAbs().maxCoeff();
  // Written as !(<=) so that a NaN bound also refuses the motion.
  if (!(bound <= limit)) return false;
  for (Eigen::Index j = 0; j < W.cols(); ++j) W.col(j) = R * W.col(j) + t;
  return true;
}

int cannotWrite(std::ostream& err, const std::string& file) {
  err << "Cannot write " << file << "!" << std::endl;
  return 1;
}

}  // namespace

// A reference to the static table, valid for the whole program.
const std::array<MethodInfo, 12>& methodTable() { return kMethods; }

// Linear search by exact, case-sensitive code. Returns nullptr when nothing matches, otherwise a
// pointer into the static table.
const MethodInfo* findMethod(const std::string& code) {
  for (const MethodInfo& m : kMethods)
    if (code == m.code) return &m;
  return nullptr;
}

std::string usageText() {
  return "usage: icpbench [-h] [--pose FILE] [--simplex primal|dual] [PASSES [METHOD [PARAM]]]\n"
         "  PASSES  number of registration passes, 0 to 4294967295\n"
         "  METHOD  one of: " +
         validCodes() +
         "\n"
         "  PARAM   exponent p for prw, prwt, plrw; Huber width (> 0) for p1h, pl1h\n"
         "  --pose FILE  also write the rotation error (degrees) and translation error\n"
         "               against the known misalignment, one line per evaluation\n"
         "  --simplex dual  solve the pl1 and pli linear programs by the dual simplex\n"
         "                  (same optimum, faster; the default is primal)\n"
         "Reads data/points.xyz and data/transform.txt, writes result.txt in the working "
         "directory.\n";
}

// Parses the options, then PASSES [METHOD [PARAM]], and returns at the first error. Help returns
// before the positionals are looked at.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  Options& o = parsed.options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      return parsed;
    }
    if (a == "--pose") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        parsed.error = "--pose needs a file name";
        return parsed;
      }
      o.poseFile = argv[++i];
      namespace fs = std::filesystem;
      std::error_code ec;
      // Both paths are made absolute and weakly canonical (resolving ".", ".." and any existing
      // links), so "./result.txt" is refused as well. Errors go to ec instead of throwing.
      if (fs::weakly_canonical(fs::absolute(o.poseFile, ec), ec) ==
          fs::weakly_canonical(fs::absolute("result.txt", ec), ec)) {
        parsed.error = "--pose must name a file other than result.txt";
        return parsed;
      }
      continue;
    }
    if (a == "--simplex") {
      const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
      if (value != "primal" && value != "dual") {
        parsed.error = "--simplex takes 'primal' or 'dual'";
        return parsed;
      }
      o.dualSimplex = value == "dual";
      ++i;
      continue;
    }
    // The argument after "--" is the first positional, whatever it looks like.
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      parsed.error = "unknown option '" + std::string(a) + "'";
      return parsed;
    }
    break;
  }
  const int positional = argc - i;
  if (positional == 0) return parsed;
  if (!parsePassCount(argv[i], o.passes)) {
    parsed.error = "'" + std::string(argv[i]) +
                   "' is not a pass count (a whole number from 0 to 4294967295)";
    return parsed;
  }
  if (positional == 1) return parsed;
  const std::string code = argv[i + 1];
  const MethodInfo* method = findMethod(code);
  if (!method) {
    parsed.error = "unknown method '" + code + "' (valid: " + validCodes() + ")";
    return parsed;
  }
  if (method->needsParam) {
    if (positional < 3) {
      parsed.error = "method " + code + " needs a parameter";
      return parsed;
    }
    if (positional > 3) {
      parsed.error = "method " + code + " takes one parameter; unexpected '" +
                     std::string(argv[i + 3]) + "'";
      return parsed;
    }
    if (!parseFiniteNumber(argv[i + 2], o.param)) {
      parsed.error = "parameter '" + std::string(argv[i + 2]) + "' is not a finite number";
      return parsed;
    }
    if (isHuber(method->id) && !(o.param > 0)) {
      parsed.error = "the Huber width of " + code + " must be > 0";
      return parsed;
    }
  }
  o.method = method;
  return parsed;
}

std::vector<double> readPointRecords(std::istream& in) {
  std::vector<double> records;
  double record[6];
  for (;;) {
    for (double& v : record)
      if (!(in >> v)) return records;
    records.insert(records.end(), record, record + 6);
  }
}

// Zero-initialized, so missing numbers mean no turn about that axis and no shift.
std::array<double, 6> readTransform(std::istream& in) {
  std::array<double, 6> a{};
  for (double& v : a) {
    double value;  // a failed read (e.g. "1e999") must not store anything
    if (!(in >> value)) break;
    v = value;
  }
  return a;
}

// Builds Rz(a0) Rx(a1) Rz(a2) from half-angle quaternions, angles in radians. For example, (pi/2,
// 0, 0) turns the x axis into the y axis.
Matrix3d misalignmentRotation(double a0, double a1, double a2) {
  const Eigen::Quaterniond qz0(std::cos(a0 / 2), 0, 0, std::sin(a0 / 2));
  const Eigen::Quaterniond qx1(std::cos(a1 / 2), std::sin(a1 / 2), 0, 0);
  const Eigen::Quaterniond qz2(std::cos(a2 / 2), 0, 0, std::sin(a2 / 2));
  return ((qz0 * qx1) * qz2).toRotationMatrix();
}

// E = total.R R0 is the rotation left after the steps act on the misaligned cloud. Its skew part
// is 2 sin θ times the axis and its trace is 1 + 2 cos θ. For a 90° turn about z, the axis norm is
// 2 and the trace is 1, so atan2(1, 0) gives 90.
std::array<double, 2> poseError(const TotalMotion& total, const Matrix3d& R0, const Vector3d& t0) {
  // Angle from both the sine and the cosine part: accurate near 0 and near 180 degrees.
  const Matrix3d E = total.R * R0;
  const Vector3d axis(E(2, 1) - E(1, 2), E(0, 2) - E(2, 0), E(1, 0) - E(0, 1));
  const double angle = std::atan2(axis.norm() / 2, (E.trace() - 1) / 2);
  // A moving point is total.R (R0 p + t0) + total.t. The remaining translation is therefore
  // total.R t0 + total.t, which is zero when the steps exactly undo the misalignment.
  return {angle * 180 / M_PI, (total.R * t0 + total.t).norm()};
}

void runMethod(MethodId id, double param, const PointMatrix& Q, const Eigen::MatrixXd& M,
               const PointMatrix& W, Matrix3d& R, Vector3d& t) {
  // Starting from identity and zero means a method that writes nothing yields no motion.
  R.setIdentity();
  t.setZero();
  switch (id) {
    case MethodId::P2: return PointL2(Q, W, R, t);
    case MethodId::P2T: return PointL2T(Q, W, R, t);
    case MethodId::P1: return PointL1(Q, W, R, t);
    case MethodId::PI: return PointLi(Q, W, R, t);
    case MethodId::PRW: return PointRW(param, Q, W, R, t);
    case MethodId::PRWT: return PointRWT(param, Q, W, R, t);
    case MethodId::P1H: return PointL1H(param, Q, W, R, t);
    case MethodId::PL2: return PlaneL2(Q, M, W, R, t);
    case MethodId::PL1: return PlaneL1(Q, M, W, R, t);
    case MethodId::PLI: return PlaneLi(Q, M, W, R, t);
    case MethodId::PLRW: return PlaneRW(param, Q, M, W, R, t);
    case MethodId::PL1H: return PlaneL1H(param, Q, M, W, R, t);
  }
}

// The first three numbers of each record are the model point, read back through the matcher; the
// last three are its normal. Q_, M_ and the match arrays are sized once here and reused by every
// pass, with index -1 marking a point not yet matched.
Registration::Registration(const std::vector<double>& records, const Matrix3d& R0,
                           const Vector3d& t0) {
  const int n = static_cast<int>(records.size() / 6);
  matcher_ = std::make_unique<Matcher>(records, n);
  normals_.resize(3, n);
  W_.resize(3, n);
  for (int i = 0; i < n; ++i) {
    const Eigen::Map<const Vector3d> p(matcher_->point(i));
    normals_.col(i) = Eigen::Map<const Vector3d>(&records[6 * static_cast<std::size_t>(i) + 3]);
    W_.col(i) = R0 * p + t0;
    // Largest absolute model coordinate; together with movingLargest_ it feeds the overflow check
    // in runExperiment.
    modelLargest_ = std::fmax(modelLargest_, p.cwiseAbs().maxCoeff());
  }
  // Guarded for n = 0, since Eigen's maxCoeff needs a non-empty matrix.
  movingLargest_ = n ? W_.cwiseAbs().maxCoeff() : 0;
  Q_.resize(3, n);
  M_.resize(3, n);
  index_.assign(n, -1);
  squaredDistance_.assign(n, 0);
}

Registration::~Registration() = default;

int Registration::size() const { return static_cast<int>(W_.cols()); }

// For n = 1 this is sqrt(DBL_MAX / 12), about 3.9e153. The limit shrinks as sqrt(1/n).
double Registration::coordinateLimit() const { return icp::coordinateLimit(size()); }

double Registration::largestCoordinate() const { return std::fmax(modelLargest_, movingLargest_); }

// Matches every moving point, then sums distances in column order. It also refreshes
// movingLargest_, which the next step's applyMotion bound uses. On failure, e and movingLargest_
// are left as they were.
bool Registration::evaluate(Evaluation& e) {
  matcher_->matchAll(W_, index_, squaredDistance_);
  // Sums in column order, whatever order the matching visited the points in.
  double sum = 0, sumSquares = 0, largest = 0, movingLargest = 0;
  const int n = size();
  for (int j = 0; j < n; ++j) {
    // One unmatched point fails the whole evaluation.
    if (index_[j] < 0) return false;
    const double d = std::sqrt(squaredDistance_[j]);
    sum += d;
    sumSquares += squaredDistance_[j];
    if (d > largest) largest = d;
    movingLargest = std::fmax(movingLargest, W_.col(j).cwiseAbs().maxCoeff());
  }
  movingLargest_ = movingLargest;
  // n is at least 1 here, because runExperiment refuses an empty point file.
  e.mean = sum / n;
  e.rms = std::sqrt(sumSquares / n);
  e.largest = largest;
  return true;
}

// For moving column j, gathers its matched model point and that point's normal. It relies on the
// last evaluate having left no index at -1.
void Registration::pairs(PointMatrix& Q, Eigen::MatrixXd& M) const {
  Q.resize(3, size());
  M.resize(3, size());
  for (int j = 0; j < size(); ++j) {
    Q.col(j) = Eigen::Map<const Vector3d>(matcher_->point(index_[j]));
    M.col(j) = normals_.col(index_[j]);
  }
}

void Registration::forgetMatches() { matcher_->forgetMatches(); }

// Pairs come from the last evaluate, and only the method's solve is timed; seconds is set even
// when the motion is refused. A refused motion leaves W_ and total_ unchanged, so the next
// evaluate sees the same cloud.
bool Registration::step(MethodId id, double param, double& seconds) {
  pairs(Q_, M_);
  Matrix3d R;
  Vector3d t;
  const auto start = std::chrono::steady_clock::now();
  runMethod(id, param, Q_, M_, W_, R, t);
  const auto end = std::chrono::steady_clock::now();
  seconds = std::chrono::duration<double>(end - start).count();
  if (!applyMotion(R, t, movingLargest_, coordinateLimit(), W_)) return false;
  // total_ is updated only for a motion that was applied to W_.
  total_.apply(R, t);
  return true;
}

int runExperiment(const Options& options, std::ostream& out, std::ostream& err) {
  SimplexSettings simplex;
  simplex.dual = options.dualSimplex;
  // The simplex choice is installed once, before any solve.
  setMethodSimplexSettings(simplex);

  std::ifstream pointsFile("data/points.xyz");
  if (!pointsFile) {
    err << "Cannot read points!" << std::endl;
    return 1;
  }
  std::vector<double> records = readPointRecords(pointsFile);
  const std::size_t count = records.size() / 6;
  // Printed before the count is checked, so an empty file still prints "Number of points:0".
  out << "Number of points:" << count << std::endl;
  if (count == 0) {
    err << "No points in data/points.xyz!" << std::endl;
    return 1;
  }
  // Registration indexes points with int, so more than INT_MAX points are refused.
  if (count > static_cast<std::size_t>(INT_MAX)) {
    err << "Too many points in data/points.xyz!" << std::endl;
    return 1;
  }
  const int n = static_cast<int>(count);

  std::ifstream transformFile("data/transform.txt");
  if (!transformFile) {
    err << "Cannot read transform!" << std::endl;
    return 1;
  }
  const std::array<double, 6> a = readTransform(transformFile);

  const Matrix3d R0 = misalignmentRotation(a[0], a[1], a[2]);
  const Vector3d t0(a[3], a[4], a[5]);
  Registration registration(records, R0, t0);
  // Swapping with an empty vector releases the record memory, which clear() would keep; the
  // records are not read after construction.
  std::vector<double>().swap(records);
  // The !(<=) form also refuses NaN. This check comes before result.txt is created, so refused
  // input leaves no output file.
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

  // Pass 0 evaluates the initial misalignment, and each later line follows one step. So passes
  // steps write passes + 1 lines, and no method or passes = 0 writes one line.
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
      const std::array<double, 2> pe = poseError(registration.total(), R0, t0);
      pose << pe[0] << '\t' << pe[1] << std::endl;
      if (!pose) return cannotWrite(err, options.poseFile);
    }

    // Comparing pass < passes instead of counting down still ends at passes = 4294967295 without
    // pass overflowing.
    if (!options.method || !(pass < options.passes)) break;

    double seconds = 0;
    const bool applied = registration.step(options.method->id, options.param, seconds);
    out << "Time:" << seconds << std::endl;
    // A failed step is reported but the loop goes on, and the next pass evaluates the unchanged
    // cloud.
    if (!applied) err << "Optimization failed!" << std::endl;
  }

  // Closing flushes the stream, so a write error that appears only at flush is caught here.
  result.close();
  if (!result) return cannotWrite(err, "result.txt");
  if (pose.is_open()) {
    pose.close();
    if (!pose) return cannotWrite(err, options.poseFile);
  }
  return 0;
}

}  // namespace icp
