// Hostile inputs, degenerate geometry through every method, files that
// cannot be written, a missing or dying csdp, GLPK failing, and interrupted
// runs: the program never crashes, never prints a number that is not
// finite, and keeps the results it has written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "program/cli.h"
#include "solvers/lp.h"
#include "test_support.h"

namespace icp {
namespace {

namespace fs = std::filesystem;
using test::linesStartingWith;
using test::readFile;
using test::runIcpbench;
using test::RunResult;
using test::TempDir;
using test::writeFile;

constexpr char kFailed[] = "Optimization failed!";

// Every line of `text` that starts with `prefix` carries a finite number.
void expectFiniteAfter(const std::string& text, const std::string& prefix) {
  for (const std::string& v : linesStartingWith(text, prefix)) {
    std::istringstream in(v);
    double x = NAN;
    EXPECT_TRUE(in >> x && std::isfinite(x)) << prefix << v;
  }
}

// Every result line: three finite numbers, mean <= rms <= largest.
std::size_t expectCompleteResultLines(const std::string& result) {
  EXPECT_TRUE(result.empty() || result.back() == '\n') << "torn last line: " << result;
  std::size_t lines = 0;
  for (const std::string& line : linesStartingWith(result, "")) {
    double mean = NAN, rms = NAN, largest = NAN;
    char tab1 = 0, tab2 = 0;
    std::istringstream in(line);
    in >> mean >> std::noskipws >> tab1 >> std::skipws >> rms >> std::noskipws >> tab2 >>
        std::skipws >> largest;
    EXPECT_TRUE(in && tab1 == '\t' && tab2 == '\t') << line;
    EXPECT_TRUE(std::isfinite(mean) && std::isfinite(rms) && std::isfinite(largest)) << line;
    EXPECT_LE(mean, rms * (1 + 1e-12)) << line;
    EXPECT_LE(rms, largest * (1 + 1e-12)) << line;
    ++lines;
  }
  return lines;
}

// The "Number of points:" line holds `count`; -1: there is no such line.
void expectPointCount(const std::string& out, int count) {
  const auto lines = linesStartingWith(out, "Number of points:");
  ASSERT_EQ(lines.size(), count < 0 ? 0u : 1u) << out;
  if (count >= 0) {
    EXPECT_EQ(lines[0], std::to_string(count));
  }
}

std::string pointsText(const PointMatrix& X, const Eigen::MatrixXd& N) {
  std::ostringstream s;
  s.precision(17);
  for (Eigen::Index j = 0; j < X.cols(); ++j)
    s << X(0, j) << ' ' << X(1, j) << ' ' << X(2, j) << ' ' << N(0, j) << ' ' << N(1, j) << ' '
      << N(2, j) << '\n';
  return s.str();
}

// ---------------------------------------------------------------------------
// Hostile input files

// What stands at an input's name: a file holding the case's text, or a
// file that is not a regular file.
enum class Stands { Text, Directory, Fifo, LinkToDevZero };

struct InputCase {
  const char* name;
  std::string points;
  std::string transform;
  int status;
  int count;            // the "Number of points:" value; -1: not printed
  std::string message;  // the whole of standard error
  Stands pointsAre = Stands::Text;
  Stands transformIs = Stands::Text;
};

void placeInput(const fs::path& path, const std::string& text, Stands what) {
  fs::create_directories(path.parent_path());
  switch (what) {
    case Stands::Text:
      return writeFile(path, text);
    case Stands::Directory:
      fs::create_directories(path);
      return;
    case Stands::Fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      return;
    case Stands::LinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      return;
  }
}

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

const char kRecords[] = "0 0 0 1 0 0\n1 0 0 1 0 0\n0 1 0 0 1 0\n0 0 1 0 0 1\n";
const char kTransform[] = "0.1 0.05 -0.1 0.02 -0.01 0.03\n";

std::string binaryGarbage() {
  std::string s;
  for (int round = 0; round < 8; ++round)
    for (int b = 0; b < 256; ++b) s += static_cast<char>((b * 37 + round) & 0xff);
  return s;
}

// What the readers say when reading stops at text that is not a number.
std::string pointsStop(int line, const std::string& found, int read) {
  return "data/points.xyz: reading stopped at line " + std::to_string(line) + ": \"" + found +
         "\" cannot be read as a number; " + std::to_string(read) + " point" + (read == 1 ? "" : "s") +
         " read\n";
}
std::string transformStop(const std::string& found, const char* used) {
  return "data/transform.txt: reading stopped at line 1: \"" + found +
         "\" cannot be read as a number; " + used + "\n";
}

std::vector<InputCase> inputCases() {
  const std::string good = kRecords;
  const std::string noPoints = "No points in data/points.xyz!\n";
  const std::string garbage = "?%Jo???" "?(Mr????+Pu???";  // the start of binaryGarbage(), printable
  return {
      {"EmptyPoints", "", kTransform, 1, 0, noPoints},
      {"WhitespaceOnlyPoints", " \n\t\r\n  \v\f\n", kTransform, 1, 0, noPoints},
      {"BinaryGarbagePoints", binaryGarbage(), kTransform, 1, 0, pointsStop(1, garbage, 0) + noPoints},
      {"GarbageAfterRecords", good + binaryGarbage(), kTransform, 0, 4, pointsStop(5, garbage, 4)},
      {"WordMidFile", good + "2 2 2 0 0 1\n3 3 word 0 0 1\n4 4 4 0 0 1\n", kTransform, 0, 5,
       pointsStop(6, "word", 5)},
      {"NanInPoints", good + "2 2 nan 0 0 1\n4 4 4 0 0 1\n", kTransform, 0, 4, pointsStop(5, "nan", 4)},
      {"InfInPoints", good + "inf 2 2 0 0 1\n", kTransform, 0, 4, pointsStop(5, "inf", 4)},
      {"NegativeNanNormal", good + "2 2 2 0 -nan 1\n", kTransform, 0, 4, pointsStop(5, "-nan", 4)},
      {"OverflowingNumberInPoints", good + "1e999 2 2 0 0 1\n", kTransform, 0, 4,
       pointsStop(5, "1e999", 4)},
      {"NanInTransform", good, "0.1 nan 0.2 1 2 3\n", 0, 4,
       transformStop("nan", "1 number before it used, the others 0")},
      {"InfInTransform", good, "0.1 0.2 0.3 inf 2 3\n", 0, 4,
       transformStop("inf", "3 numbers before it used, the others 0")},
      {"OverflowInTransform", good, "0.1 1e999 0.3 1 2 3\n", 0, 4,
       transformStop("1e999", "1 number before it used, the others 0")},
      {"EmptyTransform", good, "", 0, 4, ""},
      {"BinaryGarbageTransform", good, binaryGarbage(), 0, 4,
       transformStop(garbage, "all six parameters are 0")},
      // Not regular files: a FIFO would block the open for ever, a device
      // could be read until memory runs out.
      {"PointsFileIsADirectory", "", kTransform, 1, -1,
       "Cannot read points! data/points.xyz: not a regular file (a directory)\n",
       Stands::Directory},
      {"PointsFileIsAFifo", "", kTransform, 1, -1,
       "Cannot read points! data/points.xyz: not a regular file (a FIFO)\n", Stands::Fifo},
      {"PointsFileIsDevZero", "", kTransform, 1, -1,
       "Cannot read points! data/points.xyz: not a regular file (a character device)\n",
       Stands::LinkToDevZero},
      {"TransformFileIsAFifo", good, "", 1, 4,
       "Cannot read transform! data/transform.txt: not a regular file (a FIFO)\n", Stands::Text,
       Stands::Fifo},
      {"TransformFileIsADirectory", good, "", 1, 4,
       "Cannot read transform! data/transform.txt: not a regular file (a directory)\n",
       Stands::Text, Stands::Directory},
  };
}

class HostileInput : public ::testing::TestWithParam<InputCase> {
 protected:
  TempDir dir_;
};

TEST_P(HostileInput, EndsCleanlyOrRunsFinite) {
  const InputCase& c = GetParam();
  placeInput(dir_.path() / "data/points.xyz", c.points, c.pointsAre);
  placeInput(dir_.path() / "data/transform.txt", c.transform, c.transformIs);
  writeFile(dir_.path() / "result.txt", "previous results\n");
  for (const char* method : {"p2", "pl1h 0.01"}) {
    SCOPED_TRACE(method);
    // A run blocked on a FIFO is ended, and fails the test.
    const RunResult r = runIcpbench(dir_.path(), std::string("3 ") + method, "timeout -s KILL 20");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.message);
    expectPointCount(r.out, c.count);
    const std::string result = readFile(dir_.path() / "result.txt");
    if (c.status != 0) {
      EXPECT_EQ(result, "previous results\n");
      continue;
    }
    EXPECT_EQ(linesStartingWith(r.out, "RMS:").size(), 4u);
    expectFiniteAfter(r.out, "RMS:");
    EXPECT_EQ(expectCompleteResultLines(result), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileInput, ::testing::ValuesIn(inputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Degenerate geometry through every method

struct Geometry {
  const char* name;
  PointMatrix points;
  Eigen::MatrixXd normals;
};

void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

Eigen::MatrixXd unitColumns(Eigen::MatrixXd X) {
  X.colwise().normalize();
  return X;
}

std::vector<Geometry> geometries() {
  std::vector<Geometry> g;
  const Eigen::MatrixXd up = Vector3d(0, 0, 1).replicate(1, 30);
  g.push_back({"AllPointsIdentical", Vector3d(1, 2, 3).replicate(1, 10), up.leftCols(10)});
  PointMatrix two(3, 2);
  two << 0, 1, 0, 0, 0, 0;
  g.push_back({"TwoPoints", two, up.leftCols(2)});
  PointMatrix line(3, 20);
  for (int j = 0; j < 20; ++j) line.col(j) = 0.1 * j * Vector3d(1, 2, 3);
  g.push_back({"Collinear", line, unitColumns(test::randomCloud(20, 7))});
  PointMatrix flat = test::randomCloud(30, 8);
  flat.row(2).setZero();
  g.push_back({"Coplanar", flat, up});
  const Eigen::MatrixXd sphere = unitColumns(test::randomCloud(60, 9));
  g.push_back({"Sphere", sphere, sphere});
  const PointMatrix base = test::randomCloud(15, 10);
  PointMatrix dup(3, 45);
  dup << base, base, base;
  g.push_back({"DuplicatedPoints", dup, unitColumns(dup)});
  g.push_back({"ZeroLengthNormals", test::randomCloud(30, 11), Eigen::MatrixXd::Zero(3, 30)});
  // Tiny and subnormal coordinates: squared distances underflow, nothing
  // else may go wrong (pli's scratch file is skipped, see below).
  g.push_back({"TinyCoordinates", 1e-150 * sphere, sphere});
  g.push_back({"SubnormalCoordinates", 1e-310 * sphere, sphere});
  return g;
}

class DegenerateGeometry
    : public ::testing::TestWithParam<std::tuple<Geometry, std::string>> {
 protected:
  TempDir dir_;
};

TEST_P(DegenerateGeometry, OnePassStaysFiniteAndReportsNoFailure) {
  const auto& [g, method] = GetParam();
  writeFile(dir_.path() / "data/points.xyz", pointsText(g.points, g.normals));
  writeFile(dir_.path() / "data/transform.txt", kTransform);
  const RunResult r = runIcpbench(dir_.path(), "1 " + method);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kFailed), std::string::npos) << r.err;
  const bool tinyPli = method == "pli" && g.points.cwiseAbs().maxCoeff() < 1e-100;
  if (!tinyPli) {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(linesStartingWith(r.out, "Time:").size(), 1u);
  ASSERT_EQ(linesStartingWith(r.out, "RMS:").size(), 2u) << r.out;
  expectFiniteAfter(r.out, "RMS:");
  EXPECT_EQ(expectCompleteResultLines(readFile(dir_.path() / "result.txt")), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMethod, DegenerateGeometry,
    ::testing::Combine(::testing::ValuesIn(geometries()), ::testing::ValuesIn(test::everyMethodArguments())),
    [](const auto& info) {
      std::string m = std::get<1>(info.param);
      m = m.substr(0, m.find(' '));
      return std::string(std::get<0>(info.param).name) + "_" + m;
    });

// GLPK's MPS writer aborts on a negative number below 1e-99 in magnitude:
// pli skips its scratch file then, says so, and the step itself goes on.
// (At this scale GLPK's absolute tolerances make every motion optimal.)
TEST(ScratchFiles, PliSkipsAProblemThatFixedMpsCannotHold) {
  TempDir dir;
  const Eigen::MatrixXd sphere = unitColumns(test::randomCloud(40, 12));
  writeFile(dir.path() / "data/points.xyz", pointsText(1e-120 * sphere, sphere));
  writeFile(dir.path() / "data/transform.txt", "0.1 0.05 -0.1 2e-122 -1e-122 3e-122\n");
  writeFile(dir.path() / "glpk.mps.gz", "an older problem");
  const RunResult r = runIcpbench(dir.path(), "2 pli");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Cannot write glpk.mps.gz: a number does not fit the fixed MPS format!\n"
                   "Cannot write glpk.mps.gz: a number does not fit the fixed MPS format!\n");
  EXPECT_FALSE(fs::exists(dir.path() / "glpk.mps.gz"));
  EXPECT_EQ(linesStartingWith(r.out, "Time:").size(), 2u);
  EXPECT_EQ(linesStartingWith(r.out, "RMS:").size(), 3u);
  expectFiniteAfter(r.out, "RMS:");
}

// ---------------------------------------------------------------------------
// Files that cannot be written, solvers that are missing or fail

class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const Eigen::MatrixXd sphere = unitColumns(test::randomCloud(60, 13));
    writeFile(dir_.path() / "data/points.xyz", pointsText(sphere, sphere));
    writeFile(dir_.path() / "data/transform.txt", kTransform);
  }
  TempDir dir_;
};

// A write that fails: result.txt may not grow (RLIMIT_FSIZE, which fails
// the write as a full disk does), and --pose on the full device itself.
TEST_F(WorkDir, OutputsThatCannotBeWrittenAreErrors) {
  const RunResult result = test::runIcpbenchLimited(dir_.path(), "2 p2", RLIMIT_FSIZE, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Cannot write result.txt!\n");
  EXPECT_EQ(linesStartingWith(result.out, "Time:").size(), 0u);

  const RunResult pose = runIcpbench(dir_.path(), "--pose /dev/full 2 p2");
  EXPECT_EQ(pose.status, 1);
  EXPECT_EQ(pose.err, "Cannot write /dev/full!\n");
  EXPECT_EQ(linesStartingWith(pose.out, "Time:").size(), 0u);
}

TEST_F(WorkDir, ReadOnlyWorkingDirectoryIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const fs::path ro = dir_.path() / "ro";
  fs::create_directory(ro);
  fs::copy(dir_.path() / "data", ro / "data", fs::copy_options::recursive);
  fs::permissions(ro, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const fs::path err = dir_.path() / "err.txt";
  const std::string cmd = "cd '" + ro.string() + "' && '" ICPBENCH_EXE "' 2 p2 > /dev/null 2> '" +
                          err.string() + "'";
  const int raw = std::system(cmd.c_str());
  fs::permissions(ro, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
  EXPECT_EQ(readFile(err), "Cannot write result.txt!\n");
  EXPECT_FALSE(fs::exists(ro / "result.txt"));
}

TEST_F(WorkDir, UnwritableMpsScratchFileLeavesPliSteps) {
  fs::create_directory(dir_.path() / "glpk.mps.gz");
  const RunResult r = runIcpbench(dir_.path(), "2 pli");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kFailed), std::string::npos) << r.err;
  EXPECT_EQ(linesStartingWith(r.err, "Unable to create 'glpk.mps.gz' - Is a directory").size(), 2u)
      << r.err;
  const auto rms = linesStartingWith(r.out, "RMS:");
  ASSERT_EQ(rms.size(), 3u);
  EXPECT_LT(std::stod(rms[2]), std::stod(rms[0]));
}

// Moving coordinates beyond the limit are refused whether or not outliers
// replace some or all of them (outliers are drawn in a box around them).
TEST_F(WorkDir, HugeMovingCoordinatesAreRefusedWithOrWithoutOutliers) {
  writeFile(dir_.path() / "huge.xyz", "-1e200 0 0\n1e200 0 0\n");
  writeFile(dir_.path() / "result.txt", "previous results\n");
  for (const char* corruption : {"--outliers 1 ", "--outliers 0.5 ", "", "--outliers 1 --seed 9 "}) {
    for (const char* method : {"p2", "pl2", "pl1"}) {
      const std::string args = std::string(corruption) + "--moving huge.xyz 1 " + method;
      SCOPED_TRACE(args);
      const RunResult r = runIcpbench(dir_.path(), args);
      EXPECT_EQ(r.status, 1);
      const auto refusals = linesStartingWith(r.err, "Coordinates too large: distances would overflow");
      EXPECT_EQ(refusals, std::vector<std::string>{" (the limit is 2.73686e+153 for 2 points)!"})
          << r.err;
      EXPECT_EQ(linesStartingWith(r.out, "RMS:").size(), 0u) << r.out;
      EXPECT_EQ(readFile(dir_.path() / "result.txt"), "previous results\n");
    }
  }
}

// No step possible: each pass reports the failure and leaves the cloud.
void expectEveryStepFailed(const RunResult& r, const fs::path& dir, std::size_t passes) {
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t failures = 0;
  for (std::size_t at = r.err.find(kFailed); at != std::string::npos;
       at = r.err.find(kFailed, at + 1))
    ++failures;
  EXPECT_EQ(failures, passes) << r.err;
  const auto rms = linesStartingWith(r.out, "RMS:");
  ASSERT_EQ(rms.size(), passes + 1);
  for (const std::string& v : rms) EXPECT_EQ(v, rms[0]);
  EXPECT_EQ(expectCompleteResultLines(readFile(dir / "result.txt")), passes + 1);
}

TEST_F(WorkDir, UnwritableSdpProblemFileFailsEachStep) {
  fs::create_directory(dir_.path() / "prob.dat-s");
  for (const char* method : {"p1", "pi"}) {
    SCOPED_TRACE(method);
    expectEveryStepFailed(runIcpbench(dir_.path(), std::string("2 ") + method), dir_.path(), 2);
  }
}

TEST_F(WorkDir, CsdpMissingFromPathFailsEachStep) {
  fs::create_directory(dir_.path() / "emptybin");
  for (const char* method : {"p1", "pi"}) {
    SCOPED_TRACE(method);
    const RunResult r = runIcpbench(dir_.path(), std::string("2 ") + method,
                                    "PATH='" + (dir_.path() / "emptybin").string() + "'");
    expectEveryStepFailed(r, dir_.path(), 2);
  }
}

TEST_F(WorkDir, CsdpKilledMidRunFailsEachStep) {
  const fs::path bin = dir_.path() / "fakebin";
  for (const char* sig : {"KILL", "TERM", "SEGV"}) {
    SCOPED_TRACE(sig);
    // The solver dies after writing half an answer.
    writeFile(bin / "csdp", std::string("#!/bin/sh\nulimit -c 0\necho 0.01 0.02 > \"$2\"\nkill -") + sig +
                                " $$\n");
    fs::permissions(bin / "csdp", fs::perms::owner_all);
    const RunResult r = runIcpbench(dir_.path(), "2 p1",
                                    "PATH='" + bin.string() + "':\"$PATH\"");
    expectEveryStepFailed(r, dir_.path(), 2);
  }
}

// Normals of length 1e150 make the simplex lose its way (GLPK reports no
// optimum by itself, checked here without our code in between): pl1 and pli
// say so, and the run goes on with finite numbers.
TEST_F(WorkDir, GlpkFailingIsReportedAndTheRunGoesOn) {
  const Eigen::MatrixXd sphere = unitColumns(test::randomCloud(40, 14));
  const Eigen::MatrixXd huge = 1e150 * sphere;
  const PointMatrix moving = test::transformCloud(test::axisAngle(0.1, Vector3d(1, 2, 3)),
                                                  Vector3d(0.02, -0.01, 0.03), sphere);
  glp_term_out(GLP_OFF);
  for (PlaneNorm norm : {PlaneNorm::L1, PlaneNorm::Linf}) {
    const GlpProblem lp = buildPlaneLp(norm, sphere, huge, moving);
    ASSERT_TRUE(lp);
    glp_smcp parm;
    glp_init_smcp(&parm);
    const int ret = glp_simplex(lp.get(), &parm);
    EXPECT_FALSE(ret == 0 && glp_get_status(lp.get()) == GLP_OPT) << ret;
  }

  writeFile(dir_.path() / "data/points.xyz", pointsText(sphere, huge));
  for (const char* method : {"pl1", "pli"}) {
    SCOPED_TRACE(method);
    const RunResult r = runIcpbench(dir_.path(), std::string("2 ") + method);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(kFailed), std::string::npos) << r.err;
    expectFiniteAfter(r.out, "RMS:");
    EXPECT_EQ(expectCompleteResultLines(readFile(dir_.path() / "result.txt")), 3u);
  }
}

// ---------------------------------------------------------------------------
// Outputs refused before anything is read or written: an output that is an
// input or another output (exit 2), an output that is a symbolic link (exit 1)

struct RefusedCase {
  const char* name;
  const char* setup;  // shell commands run in the working directory first
  const char* args;
  int status;
  const char* message;  // the first line of standard error
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Every entry under `dir` (hidden ones aside): its type and its content or
// link target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (name[0] == '.') continue;
    if (e.is_symlink())
      entries[name] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      entries[name] = "file " + readFile(e.path());
    else
      entries[name] = "other";
  }
  return entries;
}

class RefusedOutput : public WorkDir, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOutput, NothingIsReadOrWritten) {
  const RefusedCase& c = GetParam();
  writeFile(dir_.path() / "result.txt", "previous results\n");
  writeFile(dir_.path() / "victim.txt", "someone else's file\n");
  ASSERT_EQ(std::system(("cd '" + dir_.path().string() + "' && " + c.setup).c_str()), 0);
  const auto before = snapshot(dir_.path());
  const RunResult r = runIcpbench(dir_.path(), c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot(dir_.path()), before);
}

const RefusedCase kRefusedCases[] = {
    {"PoseIsThePoints", ":", "--pose data/points.xyz 2 p2", 2,
     "icpbench: --pose data/points.xyz and data/points.xyz are the same file"},
    {"PoseIsTheTransform", ":", "--pose data/transform.txt 2 p2", 2,
     "icpbench: --pose data/transform.txt and data/transform.txt are the same file"},
    {"PoseIsResultByAnotherPath", ":", "--pose data/../result.txt 2 p2", 2,
     "icpbench: --pose data/../result.txt and result.txt are the same file"},
    {"PoseIsALinkToResult", "ln -s result.txt alias.txt", "--pose alias.txt 3 p2", 2,
     "icpbench: --pose alias.txt and result.txt are the same file"},
    {"PoseIsAHardLinkToResult", "ln result.txt hard.txt", "--pose hard.txt 3 p2", 2,
     "icpbench: --pose hard.txt and result.txt are the same file"},
    {"PoseIsALinkToThePoints", "ln -s data/points.xyz pts", "--pose pts 2 p2", 2,
     "icpbench: --pose pts and data/points.xyz are the same file"},
    // Files that do not exist yet are compared by their resolved paths.
    {"PoseIsResultNotYetWritten", "rm result.txt && ln -s . here", "--pose here/result.txt 2 p2", 2,
     "icpbench: --pose here/result.txt and result.txt are the same file"},
    {"PoseIsADanglingLinkToResult", "rm result.txt && ln -s result.txt dangling",
     "--pose dangling 2 p2", 2, "icpbench: --pose dangling and result.txt are the same file"},
    {"ResultIsAHardLinkToThePoints", "rm result.txt && ln data/points.xyz result.txt", "2 p2", 2,
     "icpbench: result.txt and data/points.xyz are the same file"},
    // Links to other files: nothing is written through them.
    {"ResultIsALinkToAnotherFile", "rm result.txt && ln -s victim.txt result.txt", "2 p2", 1,
     "Cannot write result.txt: it is a symbolic link!"},
    {"ResultIsALinkToADevice", "rm result.txt && ln -s /dev/full result.txt", "2 p2", 1,
     "Cannot write result.txt: it is a symbolic link!"},
    {"PoseIsALinkToAnotherFile", "ln -s victim.txt pose.txt", "--pose pose.txt 2 p2", 1,
     "Cannot write pose.txt: it is a symbolic link!"},
    // The method's scratch files would replace them at its first step.
    {"PoseIsTheSdpAnswer", ":", "--subsample 30 --pose prob.res 2 p1", 2,
     "icpbench: --pose prob.res and the scratch file prob.res of p1 are the same file"},
    {"MotionIsTheSdpProblem", ":", "--motion ./prob.dat-s 1 pi", 2,
     "icpbench: --motion ./prob.dat-s and the scratch file prob.dat-s of pi are the same file"},
    {"MotionIsTheLpCopy", ":", "--motion glpk.mps.gz 2 pli", 2,
     "icpbench: --motion glpk.mps.gz and the scratch file glpk.mps.gz of pli are the same file"},
    {"MovingIsTheLpCopy", "cp data/points.xyz glpk.mps.gz", "--moving glpk.mps.gz 2 pli", 2,
     "icpbench: --moving glpk.mps.gz and the scratch file glpk.mps.gz of pli are the same file"},
    {"PointsAreALinkToTheSdpAnswer", "mv data/points.xyz prob.res && ln -s ../prob.res data/points.xyz",
     "1 pi", 2, "icpbench: data/points.xyz and the scratch file prob.res of pi are the same file"},
};

INSTANTIATE_TEST_SUITE_P(Files, RefusedOutput, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The scratch files the command line refuses as inputs and outputs are
// those a run leaves in the working directory.
class ScratchFilesOfARun : public WorkDir, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScratchFilesOfARun, AreThoseTheCommandLineGuards) {
  const std::string args = GetParam();
  const RunResult r = runIcpbench(dir_.path(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename() != "data" && e.path().filename() != "result.txt")
      left.insert(e.path().filename().string());
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<const char*> argv = {"icpbench"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  const ParsedCommandLine parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data());
  std::set<std::string> guarded;
  for (const NamedFile& f : scratchFiles(parsed.options)) guarded.insert(f.path);
  EXPECT_EQ(left, guarded);
}

INSTANTIATE_TEST_SUITE_P(Methods, ScratchFilesOfARun,
                         ::testing::Values("1 p1", "1 pi", "1 pli", "--simplex dual 1 pli", "1 pl1",
                                           "1 p2", "--solver ipm 1 p1", "--solver ipm 1 pli",
                                           "0 pi"),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// An output that cannot be opened stops the run before any output is
// emptied: those that stood keep their contents, none is left created.
struct UnopenableCase {
  const char* name;
  const char* setup;  // shell commands run in the working directory first
  const char* args;
  const char* message;
};

void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class UnopenableOutput : public WorkDir, public ::testing::WithParamInterface<UnopenableCase> {};

TEST_P(UnopenableOutput, LeavesEveryOtherOutputAsItWas) {
  const UnopenableCase& c = GetParam();
  ASSERT_EQ(runIcpbench(dir_.path(), "--pose pose.txt 1 p2").status, 0);
  ASSERT_EQ(std::system(("cd '" + dir_.path().string() + "' && mkdir somedir && " + c.setup).c_str()), 0);
  const auto before = snapshot(dir_.path());
  const RunResult r = runIcpbench(dir_.path(), c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.message);
  EXPECT_EQ(linesStartingWith(r.out, "RMS:").size(), 0u);
  EXPECT_EQ(snapshot(dir_.path()), before);
}

const UnopenableCase kUnopenableCases[] = {
    {"MotionIsADirectory", ":", "--motion somedir 1 p2", "Cannot write somedir!\n"},
    {"PoseInAMissingDirectory", ":", "--pose missing/pose.txt 1 p2", "Cannot write missing/pose.txt!\n"},
    {"MotionAfterAGoodPose", ":", "--pose pose.txt --motion somedir 1 p2", "Cannot write somedir!\n"},
    {"NewPoseBeforeABadMotion", ":", "--pose new.txt --motion somedir 1 p2", "Cannot write somedir!\n"},
    {"NoResultYet", "rm result.txt", "--motion somedir 1 p2", "Cannot write somedir!\n"},
};

INSTANTIATE_TEST_SUITE_P(Files, UnopenableOutput, ::testing::ValuesIn(kUnopenableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Scratch files are created afresh: a link planted at the name is replaced,
// not written through, and a FIFO there cannot block the write.
class ScratchOverPlanted : public WorkDir,
                           public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(ScratchOverPlanted, IsReplacedByAFreshFile) {
  const auto [scratch, fifo] = GetParam();
  const bool sdp = std::string(scratch) == "prob.dat-s";
  const fs::path at = dir_.path() / scratch;
  writeFile(dir_.path() / "victim.txt", "someone else's file\n");
  if (fifo) {
    ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
  } else {
    fs::create_symlink("victim.txt", at);
  }
  const RunResult r = runIcpbench(dir_.path(), sdp ? "1 p1" : "1 pli", "timeout -s KILL 20");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kFailed), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir_.path() / "victim.txt"), "someone else's file\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
  EXPECT_GT(fs::file_size(at), 0u);
  const auto rms = linesStartingWith(r.out, "RMS:");
  ASSERT_EQ(rms.size(), 2u);
  EXPECT_LT(std::stod(rms[1]), std::stod(rms[0]));
}

INSTANTIATE_TEST_SUITE_P(Files, ScratchOverPlanted,
                         ::testing::Combine(::testing::Values("prob.dat-s", "glpk.mps.gz"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           const std::string name = std::get<0>(info.param);
                           return (name == "prob.dat-s" ? std::string("SdpProblem") : "LpProblem") +
                                  (std::get<1>(info.param) ? "Fifo" : "Link");
                         });

// ---------------------------------------------------------------------------
// Running out of memory (RLIMIT_DATA) while reading, while building the
// registration, and inside a method: a message and exit 1, never an abort;
// the result lines written before stay complete.

struct MemoryCase {
  const char* name;
  rlim_t limit;
  int count;                // "Number of points:" value, -1: not printed
  std::size_t resultLines;  // 0: result.txt untouched
  const char* message;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(OutOfMemory, IsReportedAndEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory beyond any data limit, and ends "
                  "the program itself when an allocation fails";
#endif
  const MemoryCase& c = GetParam();
  TempDir dir;
  // 20000 grid points: about 2.5 MB to read, 7 MB for the registration and
  // some 40 MB for p1's semidefinite problem; each limit sits between two.
  std::string points;
  for (int i = 0; i < 20000; ++i)
    points += std::to_string(i % 31) + ' ' + std::to_string(i / 31 % 29) + ' ' +
              std::to_string(i / 899) + " 0 0 1\n";
  writeFile(dir.path() / "data/points.xyz", points);
  writeFile(dir.path() / "data/transform.txt", "0 0 0 0.1 0 0\n");
  writeFile(dir.path() / "result.txt", "previous results\n");
  const RunResult r = test::runIcpbenchLimited(dir.path(), "2 p1", RLIMIT_DATA, c.limit);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.message);
  expectPointCount(r.out, c.count);
  const std::string result = readFile(dir.path() / "result.txt");
  if (c.resultLines == 0) {
    EXPECT_EQ(result, "previous results\n");
  } else {
    EXPECT_EQ(expectCompleteResultLines(result), c.resultLines);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OutOfMemory,
    ::testing::Values(
        MemoryCase{"WhileReading", 1 << 20, -1, 0,
                   "Cannot read points! data/points.xyz: not enough memory\n"},
        MemoryCase{"WhileBuilding", 4 << 20, 20000, 0,
                   "Cannot build the registration of 20000 points: not enough memory\n"},
        MemoryCase{"InTheMethod", 16 << 20, 20000, 1,
                   "Cannot go on with the registration of 20000 points (method p1): not enough "
                   "memory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 3 KB PCD header declaring 200 fields of a million values each, and no
// point: refused from the header, in a few megabytes (it used to take 1.6 GB
// for a row of values before finding there was no data).
TEST(Limits, AWidePcdHeaderIsRefusedBeforeAnythingIsAllocated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory beyond any data limit";
#endif
  TempDir dir;
  writeFile(dir.path() / "data/points.xyz", "0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n");
  writeFile(dir.path() / "data/transform.txt", "0 0 0 0 0 0\n");
  std::string fields = "FIELDS x y z", size = "SIZE 4 4 4", type = "TYPE F F F", count = "COUNT 1 1 1";
  for (int i = 0; i < 200; ++i) {
    fields += " f" + std::to_string(i);
    size += " 4";
    type += " F";
    count += " 1000000";
  }
  writeFile(dir.path() / "wide.pcd", "VERSION .7\n" + fields + "\n" + size + "\n" + type + "\n" +
                                         count + "\nPOINTS 0\nDATA ascii\n");
  const RunResult r =
      test::runIcpbenchLimited(dir.path(), "--moving wide.pcd 1 p2", RLIMIT_DATA, 16 << 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the fields declare 200000003 values per point, more than the 100000"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "result.txt"));
}

// ---------------------------------------------------------------------------
// Interrupted runs keep every line written so far

class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, ResultLinesWrittenSoFarStayIntact) {
  TempDir dir;
  test::copyExample("bunny", dir.path());
  const std::string out = (dir.path() / "stdout.txt").string();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test runner started in the background may ignore SIGINT; the
    // program as a user runs it does not.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(121);
    // Unlimited passes: the run only ends by the signal.
    execl(ICPBENCH_EXE, ICPBENCH_EXE, "4294967295", "p2", static_cast<char*>(nullptr));
    _exit(122);
  }
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (linesStartingWith(readFile(dir.path() / "result.txt"), "").size() < 5 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, GetParam());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), GetParam());

  const std::size_t results = expectCompleteResultLines(readFile(dir.path() / "result.txt"));
  const std::size_t rms = linesStartingWith(readFile(out), "RMS:").size();
  EXPECT_GE(results, 5u);
  // The signal may fall between an "RMS:" line and its result line.
  EXPECT_TRUE(results == rms || results + 1 == rms) << results << " vs " << rms;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace
}  // namespace icp
