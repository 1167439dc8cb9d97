// The built program, run in a temporary working directory.
#include <cmath>
#include <map>

#include "test_support.h"

namespace icp {
namespace {

using test::linesStartingWith;
using test::readFile;
using test::runIcpbench;
using test::TempDir;
using test::writeFile;

// Each test runs the program in a fresh temporary directory holding the box points and box
// transform. resultLines returns every line of result.txt, since an empty prefix matches them all.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.path() / "data/points.xyz", test::kBoxPoints);
    writeFile(dir_.path() / "data/transform.txt", test::kBoxTransform);
  }
  std::vector<std::string> resultLines() const {
    return linesStartingWith(readFile(dir_.path() / "result.txt"), "");
  }
  TempDir dir_;
};

// No arguments means zero passes, so exactly one evaluation. "Number of points:8\n" is 19
// characters.
TEST_F(EndToEnd, NoArgumentsEvaluatesOnce) {
  const auto r = runIcpbench(dir_.path(), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, 19), "Number of points:8\n");
  EXPECT_EQ(linesStartingWith(r.out, "RMS:").size(), 1u);
  EXPECT_EQ(resultLines().size(), 1u);
}

// N passes give N Time lines and N+1 RMS and result lines, counting the one before any pass. "7"
// with no method runs no passes, and words after the method are ignored.
TEST_F(EndToEnd, PassCountGivesTimeAndRmsLines) {
  struct Case { const char* args; std::size_t passes; };
  for (const Case& c : {Case{"0 p2", 0}, Case{"7", 0}, Case{"5 p2", 5}, Case{"3 plrw 1", 3},
                        Case{"4 p2 ignored extra", 4}}) {
    SCOPED_TRACE(c.args);
    const auto r = runIcpbench(dir_.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rms = linesStartingWith(r.out, "RMS:");
    EXPECT_EQ(linesStartingWith(r.out, "Time:").size(), c.passes);
    ASSERT_EQ(rms.size(), c.passes + 1);
    const auto result = resultLines();
    ASSERT_EQ(result.size(), c.passes + 1);
    // Output order: count, RMS, then (Time, RMS) per pass.
    std::istringstream out(r.out);
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line.rfind("Number of points:", 0), 0u);
    for (std::size_t k = 0; k <= c.passes; ++k) {
      if (k > 0) {
        std::getline(out, line);
        EXPECT_EQ(line.rfind("Time:", 0), 0u) << line;
        // substr(5) skips "Time:".
        EXPECT_GE(std::stod(line.substr(5)), 0.0);
      }
      std::getline(out, line);
      EXPECT_EQ(line, "RMS:" + rms[k]);
      // The result line's second column is the same number, formatted the same.
      const auto tab1 = result[k].find('\t'), tab2 = result[k].rfind('\t');
      EXPECT_EQ(result[k].substr(tab1 + 1, tab2 - tab1 - 1), rms[k]) << result[k];
    }
  }
}

// An empty transform reads as all zeros, so the misalignment is the identity and every statistic
// is 0.
TEST_F(EndToEnd, IdentityMisalignmentGivesZeros) {
  writeFile(dir_.path() / "data/transform.txt", "");
  const auto r = runIcpbench(dir_.path(), "2 p2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(linesStartingWith(r.out, "RMS:")[0], "0");
  EXPECT_EQ(resultLines()[0], "0\t0\t0");
}

// Only the first six of the eight numbers form a record. The shift (3,4,0) moves the single point
// by 5, so all three columns read 5.
TEST_F(EndToEnd, OnePointStatisticsAgree) {
  writeFile(dir_.path() / "data/points.xyz", "1 2 3 0 0 1 7 8");  // 8 numbers: one record
  writeFile(dir_.path() / "data/transform.txt", "0 0 0 3 4 0");
  const auto r = runIcpbench(dir_.path(), "1 p2");
  EXPECT_EQ(r.out.substr(0, 19), "Number of points:1\n");
  EXPECT_EQ(resultLines()[0], "5\t5\t5");
  EXPECT_EQ(resultLines()[1], "0\t0\t0");  // one point lands on its match
}

TEST_F(EndToEnd, InputFailuresLeaveResultUntouched) {
  struct Case { const char* remove; const char* points; const char* message; const char* out; };
  const Case cases[] = {
      {"data/points.xyz", nullptr, "Cannot read points! data/points.xyz: No such file or directory\n", ""},
      {"data/transform.txt", nullptr,
       "Cannot read transform! data/transform.txt: No such file or directory\n", "Number of points:8\n"},
      {nullptr, "word 1 2 3",
       "data/points.xyz: reading stopped at line 1: \"word\" cannot be read as a number; 0 points "
       "read\nNo points in data/points.xyz!\n",
       "Number of points:0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Both data files are rewritten, since an earlier case removed one of them.
    SetUp();
    // A missing points file fails before the count is printed, a missing transform after it. An
    // unreadable points file reports 0 points.
    if (c.remove) std::filesystem::remove(dir_.path() / c.remove);
    if (c.points) writeFile(dir_.path() / "data/points.xyz", c.points);
    writeFile(dir_.path() / "result.txt", "previous results\n");
    const auto r = runIcpbench(dir_.path(), "3 p2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(readFile(dir_.path() / "result.txt"), "previous results\n");
  }
}

// Usage errors exit with 2, print nothing on standard output and write the message and usage to
// standard error. result.txt is left as it was. --help prints the usage on standard output and
// exits with 0.
TEST_F(EndToEnd, UsageErrorsLeaveResultUntouched) {
  for (const char* args : {"abc", "-1", "3.5", "99999999999", "5 pX", "5 prw", "5 prw 1 2",
                           "5 prw x", "5 plrw nan", "5 p1h 0", "5 pl1h -1", "--bogus 5 p2",
                           "--solver glpk 5 pl1", "--solver"}) {
    SCOPED_TRACE(args);
    writeFile(dir_.path() / "result.txt", "previous results\n");
    const auto r = runIcpbench(dir_.path(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("icpbench: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage: icpbench"), std::string::npos);
    EXPECT_EQ(readFile(dir_.path() / "result.txt"), "previous results\n");
  }
  const auto help = runIcpbench(dir_.path(), "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: icpbench", 0), 0u);
}

TEST_F(EndToEnd, UnwritableResultIsAnError) {
  // A directory named result.txt makes the result file unwritable, which gives exit status 1.
  std::filesystem::create_directory(dir_.path() / "result.txt");
  const auto r = runIcpbench(dir_.path(), "2 p2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot write result.txt!\n");
}

// Without --pose no pose file is written. Adding it changes neither the RMS lines nor result.txt.
TEST_F(EndToEnd, PoseFileFollowsTheEvaluations) {
  const auto plain = runIcpbench(dir_.path(), "3 p2");
  const std::string plainResult = readFile(dir_.path() / "result.txt");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pose.txt"));
  const auto r = runIcpbench(dir_.path(), "--pose pose.txt 3 p2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(linesStartingWith(r.out, "RMS:"), linesStartingWith(plain.out, "RMS:"));
  EXPECT_EQ(readFile(dir_.path() / "result.txt"), plainResult);
  const auto pose = linesStartingWith(readFile(dir_.path() / "pose.txt"), "");
  // Three passes give four lines: the start and one after each pass.
  ASSERT_EQ(pose.size(), 4u);
  // The box is recovered exactly by p2 (all eight corners match themselves).
  double angle = 0, distance = 0;
  std::istringstream(pose.back()) >> angle >> distance;
  EXPECT_LT(angle, 1e-9);
  EXPECT_LT(distance, 1e-12);
  std::istringstream(pose.front()) >> angle >> distance;
  // The box's misalignment starts at more than one degree.
  EXPECT_GT(angle, 1.0);

  writeFile(dir_.path() / "data/transform.txt", "");
  runIcpbench(dir_.path(), "--pose pose.txt 1 p2");
  // With an identity misalignment, one pass gives two lines of zeros.
  EXPECT_EQ(readFile(dir_.path() / "pose.txt"), "0\t0\n0\t0\n");
}

// --times: three named, finite, non-negative numbers; matching and method are
// disjoint parts of the run, so together at most its wall time, and method is
// the sum of the "Time:" lines. The other outputs are those of a run without it.
TEST_F(EndToEnd, TimesFileSplitsTheWallTime) {
  for (const char* args : {"0 p2", "4 p2", "3 plgicp", "2 pl2"}) {
    SCOPED_TRACE(args);
    const auto plain = runIcpbench(dir_.path(), args);
    const std::string plainResult = readFile(dir_.path() / "result.txt");
    const auto r = runIcpbench(dir_.path(), std::string("--times times.txt ") + args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, plain.err);
    EXPECT_EQ(linesStartingWith(r.out, "RMS:"), linesStartingWith(plain.out, "RMS:"));
    EXPECT_EQ(readFile(dir_.path() / "result.txt"), plainResult);
    std::istringstream in(readFile(dir_.path() / "times.txt"));
    std::map<std::string, double> seconds;
    std::vector<std::string> names;
    // The file is read as name and value pairs in order.
    for (std::string name, value; in >> name >> value;) {
      names.push_back(name);
      seconds[name] = std::stod(value);
      EXPECT_TRUE(std::isfinite(seconds[name]) && seconds[name] >= 0) << name << ' ' << value;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"wall", "matching", "method"}));
    EXPECT_GT(seconds["matching"], 0);
    // Matching and method time never overlap, so together they cannot exceed the wall time.
    EXPECT_LE(seconds["matching"] + seconds["method"], seconds["wall"]);
    double timeLines = 0;
    for (const std::string& t : linesStartingWith(r.out, "Time:")) timeLines += std::stod(t);
    // Both printed to six digits.
    EXPECT_NEAR(seconds["method"], timeLines, 1e-5 * timeLines + 1e-9);
  }
  // An output like the others: never over an input or another output.
  for (const char* args : {"--times data/points.xyz 2 p2", "--times result.txt 2 p2",
                           "--pose p.txt --times p.txt 2 p2"}) {
    SCOPED_TRACE(args);
    writeFile(dir_.path() / "result.txt", "previous results\n");
    // A --times file that clashes with an input or another output is a usage error, and it leaves
    // result.txt unchanged.
    EXPECT_EQ(runIcpbench(dir_.path(), args).status, 2);
    EXPECT_EQ(readFile(dir_.path() / "result.txt"), "previous results\n");
  }
  // The points file named by --times must not have been overwritten.
  EXPECT_EQ(readFile(dir_.path() / "data/points.xyz"), test::kBoxPoints);
}

TEST_F(EndToEnd, HugeCoordinatesAreRefused) {
  struct Case { const char* points; const char* transform; int status; };
  // A coordinate of 1e308 and a translation of 1e300 are refused with exit 1. 1e150 and subnormal
  // values run with exit 0.
  const Case cases[] = {
      {"1e308 0 0 0 0 1\n0 0 0 0 0 1\n", "", 1},
      {"1e150 0 0 0 0 1\n0 0 0 0 0 1\n", "", 0},
      {"1 0 0 0 0 1\n0 0 0 0 0 1\n", "0 0 0 1e300 0 0", 1},
      {"1e-320 0 0 0 0 1\n0 2e-320 0 0 0 1\n", "0 0 0 1e-310 0 0", 0},  // subnormals work
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    writeFile(dir_.path() / "data/points.xyz", c.points);
    writeFile(dir_.path() / "data/transform.txt", c.transform);
    writeFile(dir_.path() / "result.txt", "previous results\n");
    const auto r = runIcpbench(dir_.path(), "2 p2");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status) {
      EXPECT_NE(r.err.find("Coordinates too large"), std::string::npos) << r.err;
      EXPECT_EQ(readFile(dir_.path() / "result.txt"), "previous results\n");
    } else {
      EXPECT_EQ(r.err, "");
      // A run that is accepted must print no inf or nan in its RMS or time lines.
      EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    }
  }
}

// The dual simplex reaches the same optimum: the linear-programming methods
// register the bunny just as with the default.
TEST(Simplex, DualSettingRegistersLikeTheDefault) {
  TempDir dir;
  test::copyExample("bunny", dir.path());
  for (const char* code : {"pl1", "pli"}) {
    SCOPED_TRACE(code);
    const auto primal = runIcpbench(dir.path(), std::string("3 ") + code);
    const auto dual = runIcpbench(dir.path(), std::string("--simplex dual 3 ") + code);
    ASSERT_EQ(primal.status, 0);
    ASSERT_EQ(dual.status, 0);
    EXPECT_EQ(dual.err, "");
    const auto a = linesStartingWith(primal.out, "RMS:"), b = linesStartingWith(dual.out, "RMS:");
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    // The primal and dual runs must agree to within 1e-6 of the starting RMS.
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(std::stod(b[k]), std::stod(a[k]), 1e-6 * std::stod(a[0]));
  }
}

// X holds one point per column. The per-coordinate extents max − min form a vector, and its length
// is returned: points (0,0,0) and (3,4,0) give extents (3,4,0) and a diagonal of 5.
double boundingBoxDiagonal(const PointMatrix& X) {
  return (X.rowwise().maxCoeff() - X.rowwise().minCoeff()).norm();
}

// 50 passes on the misaligned dragon bring every least-squares method onto
// the model: the moving cloud is an exact copy, so the RMS goes to rounding.
TEST(Convergence, LeastSquaresMethodsOnTheDragon) {
  TempDir dir;
  test::copyExample("dragon", dir.path());
  std::ifstream in(dir.path() / "data/points.xyz");
  std::vector<double> v{std::istream_iterator<double>(in), std::istream_iterator<double>()};
  // The numbers are mapped column-major as 6×N, so each column is one record and its top three
  // rows are the coordinates. Integer division drops any unfinished record.
  const Eigen::Map<Eigen::MatrixXd> records(v.data(), 6, static_cast<Eigen::Index>(v.size() / 6));
  const double size = boundingBoxDiagonal(records.topRows(3));
  for (const char* args : {"50 p2", "50 p2t", "50 prw 1", "50 prwt 1", "50 pl2", "50 plrw 1",
                           "50 prw 3", "50 prwt 3", "50 plrw 1.5"}) {
    SCOPED_TRACE(args);
    const auto r = runIcpbench(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto rms = linesStartingWith(r.out, "RMS:");
    ASSERT_EQ(rms.size(), 51u);
    // The first RMS must exceed 1e-3 of the diagonal, so the run truly starts misaligned. The last
    // must fall below 1e-6 of it after 50 passes.
    EXPECT_GT(std::stod(rms.front()), 1e-3 * size);
    EXPECT_LT(std::stod(rms.back()), 1e-6 * size);
  }
}

}  // namespace
}  // namespace icp
