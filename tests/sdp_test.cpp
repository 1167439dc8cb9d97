// p1 and pi: the SDPA writer, the result reader, the csdp run with its
// failure paths (a fake csdp first on PATH), the problems themselves against
// brute force with the real csdp, and whole runs of the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "steps/methods.h"
#include "solvers/sdp.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace icp {
namespace {

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

using icp::test::readFile;
using icp::test::ScopedWorkDir;
using icp::test::splitLines;

// Sets PATH for the scope and restores it.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (hadOld_) setenv("PATH", old_.c_str(), 1);
    else unsetenv("PATH");
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  std::string old() const { return old_; }

 private:
  bool hadOld_ = false;
  std::string old_;
};

double rotationAngle(const Matrix3d& R) {
  return Eigen::AngleAxisd(R).angle();
}

// exp([w]x) by the axis-angle form, independent of IR2R.
Matrix3d rotationOf(const Vector3d& w) {
  const double angle = w.norm();
  if (angle == 0) return Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

// ---------------------------------------------------------------------------
// Writer

class SdpWriterTest : public testing::Test {
 protected:
  ScopedWorkDir dir_;
};

SparseSymMatrix entries(std::initializer_list<std::tuple<int, int, double>> list) {
  SparseSymMatrix m(static_cast<int>(list.size()));
  int e = 0;
  for (const auto& [r, c, v] : list) m.set(e++, r, c, v);
  return m;
}

TEST_F(SdpWriterTest, SmallExampleByteForByte) {
  SDPASparse problem(1, 1);
  problem.blockStruct[0] = 4;
  problem.c[0] = 1;
  problem.F[0].push_back({1, entries({{1, 4, -0.25}})});
  problem.F[1].push_back({1, entries({{4, 4, 1.0}})});
  ASSERT_TRUE(writeSDPA(problem));
  EXPECT_EQ(readFile("prob.dat-s"),
            "1\n1\n4 \n1 \n"
            "0 1 1 4 -2.500000000000000000e-01\n"
            "1 1 4 4 1.000000000000000000e+00\n");
}

TEST_F(SdpWriterTest, EmptyListsAndEmptyRecordsWriteNothingAndKeepNumbers) {
  SDPASparse problem(4, 2);
  problem.blockStruct = {4, 2};
  problem.c = {0, 0, 1, 0};
  // F_0 and F_1 empty; F_2 holds an empty record before a real one.
  problem.F[2].push_back({2, SparseSymMatrix(0)});
  problem.F[2].push_back({1, entries({{1, 1, 2.0}, {2, 3, 3.0}})});
  problem.F[4].push_back({2, entries({{2, 2, 0.5}})});
  ASSERT_TRUE(writeSDPA(problem));
  EXPECT_EQ(readFile("prob.dat-s"),
            "4\n2\n4 2 \n0 0 1 0 \n"
            "2 1 1 1 2.000000000000000000e+00\n"
            "2 1 2 3 3.000000000000000000e+00\n"
            "4 2 2 2 5.000000000000000000e-01\n");
}

TEST_F(SdpWriterTest, NoBlocksGivesEmptyStructureLine) {
  SDPASparse problem(0, 0);
  ASSERT_TRUE(writeSDPA(problem));
  EXPECT_EQ(readFile("prob.dat-s"), "0\n0\n\n\n");
}

TEST_F(SdpWriterTest, SignsOfZeroAndOneAndObjectiveDigits) {
  SDPASparse problem(6, 1);
  problem.blockStruct[0] = 4;
  problem.c = {0.0, -0.0, 0.5, 1234567.0, 1e-5, -2.0 / 3.0};
  problem.F[1].push_back({1, entries({{1, 4, 0.0}, {2, 4, -0.0}, {3, 4, -1.0}, {4, 4, 1.0}})});
  problem.F[2].push_back({1, entries({{1, 1, 1234567.0}, {1, 2, 0.1}, {2, 2, -2.0 / 3.0}})});
  ASSERT_TRUE(writeSDPA(problem));
  EXPECT_EQ(readFile("prob.dat-s"),
            "6\n1\n4 \n0 -0 0.5 1.23457e+06 1e-05 -0.666667 \n"
            "1 1 1 4 0.000000000000000000e+00\n"
            "1 1 2 4 -0.000000000000000000e+00\n"
            "1 1 3 4 -1.000000000000000000e+00\n"
            "1 1 4 4 1.000000000000000000e+00\n"
            "2 1 1 1 1.234567000000000000e+06\n"
            "2 1 1 2 1.000000000000000056e-01\n"
            "2 1 2 2 -6.666666666666666297e-01\n");
}

// What one fprintf per line writes: the writer must give the same bytes.
std::string printfReference(const SDPASparse& problem) {
  std::string text;
  char line[128];
  text += std::to_string(problem.mDim) + "\n" + std::to_string(problem.nBlock) + "\n";
  for (int b : problem.blockStruct) text += std::to_string(b) + " ";
  text += "\n";
  for (double c : problem.c) {
    std::snprintf(line, sizeof line, "%g ", c);
    text += line;
  }
  text += "\n";
  for (std::size_t k = 0; k < problem.F.size(); ++k)
    for (const SDPABlock& block : problem.F[k])
      for (int e = 0; e < block.second.nnz; ++e) {
        std::snprintf(line, sizeof line, "%d %d %d %d %.18e\n", static_cast<int>(k), block.first,
                      block.second.row[e], block.second.col[e], block.second.value[e]);
        text += line;
      }
  return text;
}

TEST_F(SdpWriterTest, MatchesPrintfOnManyValues) {
  // Far more than one output chunk, values of every size and sign, blocks of
  // one to seven entries (inline and heap records), long and short lists.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-320, 308);
  std::uniform_int_distribution<int> count(0, 7);
  std::uniform_int_distribution<int> index(1, 2000000000);
  const std::vector<double> special = {0.0, -0.0, 1.0, -1.0, 0.1, 5e-324, -2.2250738585072014e-308,
                                       1.7976931348623157e308, 9.5, 0.30000000000000004, 123456.5};
  SDPASparse problem(40, 300);
  for (int& b : problem.blockStruct) b = index(rng);
  for (double& c : problem.c) c = std::ldexp(mantissa(rng), exponent(rng) / 4);
  problem.c[0] = 999999.5;
  problem.c[1] = 0.000123456789;
  for (std::size_t k = 0; k < problem.F.size(); ++k) {
    const int blocks = k % 3 == 0 ? 200 : static_cast<int>(k % 3);
    for (int b = 0; b < blocks; ++b) {
      SparseSymMatrix m(count(rng));
      for (int e = 0; e < m.nnz; ++e) {
        const double v = rng() % 5 == 0 ? special[rng() % special.size()]
                                        : mantissa(rng) * std::pow(10.0, exponent(rng));
        m.set(e, index(rng), index(rng), v);
      }
      problem.F[k].push_back({index(rng), m});
    }
  }
  const std::string expected = printfReference(problem);
  ASSERT_GT(expected.size(), 3u * (1u << 16));
  ASSERT_TRUE(writeSDPA(problem));
  EXPECT_TRUE(readFile("prob.dat-s") == expected) << "differs from the printf rendering";
}

TEST_F(SdpWriterTest, LongerEarlierFileIsTruncated) {
  writeFile("prob.dat-s", std::string(100000, 'x'));
  SDPASparse problem(1, 1);
  problem.blockStruct[0] = 1;
  problem.F[1].push_back({1, entries({{1, 1, 1.0}})});
  ASSERT_TRUE(writeSDPA(problem));
  EXPECT_EQ(readFile("prob.dat-s"), "1\n1\n1 \n0 \n1 1 1 1 1.000000000000000000e+00\n");
}

struct UnwritableCase {
  const char* name;
  std::function<void()> prepare;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class SdpWriterFailureTest : public testing::TestWithParam<UnwritableCase> {
 protected:
  ScopedWorkDir dir_;
};

// In a child process, since a case may limit what the process can write.
TEST_P(SdpWriterFailureTest, IsReported) {
  SDPASparse problem(1, 1);
  problem.blockStruct[0] = 4;
  problem.F[1].push_back({1, entries({{4, 4, 1.0}})});
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    GetParam().prepare();
    _exit(writeSDPA(problem) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Sdp, SdpWriterFailureTest,
    testing::Values(UnwritableCase{"DirectoryInTheWay", [] { fs::create_directory("prob.dat-s"); }},
                    // Opens fine; only the write (or the close) fails, as on a
                    // full disk: the file may not grow (a link to /dev/full
                    // would simply be replaced by a fresh file).
                    UnwritableCase{"FileCannotGrow",
                                   [] {
                                     std::signal(SIGXFSZ, SIG_IGN);
                                     const rlimit none{0, 0};
                                     setrlimit(RLIMIT_FSIZE, &none);
                                   }}),
    [](const testing::TestParamInfo<UnwritableCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Reader

struct ReaderCase {
  const char* name;
  const char* content;  // nullptr: no file
  int count;
  std::array<double, 7> x;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class SdpReaderTest : public testing::TestWithParam<ReaderCase> {
 protected:
  ScopedWorkDir dir_;
};

TEST_P(SdpReaderTest, ReadsLeadingNumbers) {
  const ReaderCase& c = GetParam();
  if (c.content) writeFile("prob.res", c.content);
  const SDPASolution s = readSolution();
  EXPECT_EQ(s.count, c.count);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.x[i], c.x[i]) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Sdp, SdpReaderTest,
    testing::Values(
        ReaderCase{"SevenOnOneLine", "1 -2 3.5 4e-3 -5E+2 6 7 \n", 7, {1, -2, 3.5, 4e-3, -500, 6, 7}},
        ReaderCase{"SpreadOverLines", "\n 1\n-2 3.5\n\n4e-3\t-5E+2\n6\n7", 7,
                   {1, -2, 3.5, 4e-3, -500, 6, 7}},
        ReaderCase{"MoreThanSeven", "1 2 3 4 5 6 7 8 9\n1 1 1 1 2.0\n", 7, {1, 2, 3, 4, 5, 6, 7}},
        ReaderCase{"CsdpLayout",
                   "-1.000000000000000021e-02 2.5e-01 0 0 0 3.0e+00 8.1e-01 \n1 1 1 1 2.0e+00\n",
                   7, {-0.01, 0.25, 0, 0, 0, 3, 0.81}},
        ReaderCase{"LeadingWord", "Error 1 2 3 4 5 6 7\n", 0, {}},
        ReaderCase{"FiveNumbers", "1 2 3 4 5\n", 5, {1, 2, 3, 4, 5, 0, 0}},
        ReaderCase{"WordInTheMiddle", "1 2 nan 4 5 6 7\n", 2, {1, 2, 0, 0, 0, 0, 0}},
        ReaderCase{"OutOfRangeStoresNothing", "1 2 3 1e999 5 6 7\n", 3, {1, 2, 3, 0, 0, 0, 0}},
        ReaderCase{"EmptyFile", "", 0, {}},
        ReaderCase{"MissingFile", nullptr, 0, {}}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The csdp run, with a fake csdp

using Method = void (*)(const PointMatrix&, const PointMatrix&, Matrix3d&, Vector3d&);
struct NamedMethod {
  const char* name;
  Method run;
};
const NamedMethod kMethods[] = {{"p1", &PointL1}, {"pi", &PointLi}};
void PrintTo(const NamedMethod& m, std::ostream* os) { *os << m.name; }

// Four pairs, not on one line.
void smallPairs(PointMatrix& Q, PointMatrix& P) {
  Q.resize(3, 4);
  Q << 0, 1, 0, 0.3,
       0, 0, 1, 0.2,
       0, 0, 0, 1;
  P = Q.colwise() + Vector3d(0.1, -0.2, 0.05);
}

// The answer every "good" fake writes, with a trailing bound and more.
const char* const kGoodAnswer = "0.01 -0.02 0.03 0.5 -0.25 0.125 7 8 9";
const Vector3d kGoodW(0.01, -0.02, 0.03);
const Vector3d kGoodT(0.5, -0.25, 0.125);

class FakeSolver {
 public:
  // A directory of its own holding `csdp`, put first on PATH (only on PATH
  // when `alone`), and a marker file the script touches when it runs.
  explicit FakeSolver(const fs::path& workDir, bool alone = false, const char* bin = "fakebin")
      : bin_(workDir / bin), path_(pathValue(bin_, alone)) {}

  void install(const std::string& body, bool executable = true) {
    fs::create_directories(bin_);
    // Built-ins only: PATH may hold nothing but this directory. The arguments
    // and the problem file are checked so that a wrong call cannot pass.
    writeFile(bin_ / "csdp", "#!/bin/sh\n: > ran\n"
                             "[ $# -eq 2 ] && [ \"$1\" = prob.dat-s ] && [ \"$2\" = prob.res ] "
                             "&& [ -s prob.dat-s ] || exit 99\n" +
                                 body + "\n");
    if (executable)
      fs::permissions(bin_ / "csdp", fs::perms::owner_all, fs::perm_options::replace);
    else
      fs::permissions(bin_ / "csdp", fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
  }
  static bool ran() { return fs::exists("ran"); }

 private:
  static std::string pathValue(const fs::path& bin, bool alone) {
    const char* old = std::getenv("PATH");
    return alone || !old ? bin.string() : bin.string() + ":" + old;
  }
  fs::path bin_;
  ScopedPath path_;
};

struct RunOutcome {
  Matrix3d R;
  Vector3d t;
  std::string err;
  std::string out;
};

RunOutcome runCaptured(Method method, const PointMatrix& Q, const PointMatrix& P) {
  RunOutcome o;
  o.R.setConstant(7);  // must be overwritten on every path
  o.t.setConstant(7);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  method(Q, P, o.R, o.t);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

constexpr const char* kFailed = "Optimization failed!\n";

void expectIdentity(const RunOutcome& o) {
  EXPECT_EQ(o.R, Matrix3d::Identity()) << o.R;
  EXPECT_EQ(o.t, Vector3d::Zero()) << o.t.transpose();
}

void expectGoodAnswer(const RunOutcome& o) {
  EXPECT_LT((o.R - rotationOf(kGoodW)).norm(), 1e-14) << o.R;
  EXPECT_EQ(o.t, kGoodT) << o.t.transpose();
}

enum class Expect { Values, ValuesAndMessage, IdentityAndMessage };

struct FakeCase {
  const char* name;
  std::string body;  // the script after the argument check
  Expect expect;
  bool executable = true;
  bool alone = false;  // csdp's directory is all of PATH
  bool installed = true;
};

void PrintTo(const FakeCase& c, std::ostream* os) { *os << c.name; }

std::string answer(const std::string& text, int code) {
  return "printf '%s\\n' '" + text + "' > \"$2\"\nexit " + std::to_string(code);
}

class SdpFakeSolverTest : public testing::TestWithParam<std::tuple<FakeCase, NamedMethod>> {
 protected:
  ScopedWorkDir dir_;
};

TEST_P(SdpFakeSolverTest, ExitStatusAndAnswerDecideTheStep) {
  const auto& [c, method] = GetParam();
  FakeSolver fake(dir_.path(), c.alone);
  if (c.installed) fake.install(c.body, c.executable);
  PointMatrix Q, P;
  smallPairs(Q, P);
  const RunOutcome o = runCaptured(method.run, Q, P);
  switch (c.expect) {
    case Expect::Values:
      EXPECT_EQ(o.err, "");
      expectGoodAnswer(o);
      break;
    case Expect::ValuesAndMessage:
      EXPECT_EQ(o.err, kFailed);
      expectGoodAnswer(o);
      break;
    case Expect::IdentityAndMessage:
      EXPECT_NE(o.err.find(kFailed), std::string::npos) << o.err;
      expectIdentity(o);
      break;
  }
}

std::vector<FakeCase> fakeCases() {
  std::vector<FakeCase> cases = {
      {"Success", answer(kGoodAnswer, 0), Expect::Values},
      {"PartialSuccess", answer(kGoodAnswer, 3), Expect::Values},
      {"PrimalInfeasible", answer(kGoodAnswer, 1), Expect::IdentityAndMessage},
      {"DualInfeasible", answer(kGoodAnswer, 2), Expect::IdentityAndMessage},
      {"Singular", answer(kGoodAnswer, 8), Expect::IdentityAndMessage},
      {"NaNDetected", answer(kGoodAnswer, 9), Expect::IdentityAndMessage},
      {"UnknownCode", answer(kGoodAnswer, 42), Expect::IdentityAndMessage},
      {"WritesNothing", "exit 0", Expect::IdentityAndMessage},
      {"FiveNumbers", answer("0.01 -0.02 0.03 0.5 -0.25", 0), Expect::IdentityAndMessage},
      {"SixWithNaN", answer("0.01 -0.02 nan 0.5 -0.25 0.125 1", 0), Expect::IdentityAndMessage},
      {"SixWithInf", answer("0.01 -0.02 0.03 inf -0.25 0.125 1", 0), Expect::IdentityAndMessage},
      {"Overflow", answer("0.01 -0.02 0.03 1e400 -0.25 0.125 1", 0), Expect::IdentityAndMessage},
      {"KilledAfterAnswer", "printf '%s\\n' '" + std::string(kGoodAnswer) + "' > \"$2\"\nkill -TERM $$",
       Expect::IdentityAndMessage},
      {"NotExecutable", "", Expect::IdentityAndMessage, false, true},
      {"NotFound", "", Expect::IdentityAndMessage, true, true, false},
  };
  for (int code = 4; code <= 7; ++code)
    cases.push_back({"StoppedEarly", answer(kGoodAnswer, code), Expect::ValuesAndMessage});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Sdp, SdpFakeSolverTest, testing::Combine(testing::ValuesIn(fakeCases()), testing::ValuesIn(kMethods)),
    [](const testing::TestParamInfo<std::tuple<FakeCase, NamedMethod>>& info) {
      const FakeCase& c = std::get<0>(info.param);
      std::string name = c.name;
      if (name == "StoppedEarly") name += std::to_string(info.index / 2);
      return name + "_" + std::get<1>(info.param).name;
    });

class SdpSolverRunTest : public testing::Test {
 protected:
  ScopedWorkDir dir_;
  PointMatrix Q, P;
  void SetUp() override { smallPairs(Q, P); }
};

TEST_F(SdpSolverRunTest, NotFoundMeansNotOnPath) {
  // The NotFound case above relies on there being no csdp in the fake's
  // empty directory; this one shows the same PATH reaches a real script.
  FakeSolver fake(dir_.path(), true);
  fake.install(answer(kGoodAnswer, 0));
  expectGoodAnswer(runCaptured(&PointLi, Q, P));
  EXPECT_TRUE(FakeSolver::ran());
}

TEST_F(SdpSolverRunTest, StaleAnswerIsNeverRead) {
  FakeSolver fake(dir_.path());
  fake.install("exit 0");
  writeFile("prob.res", kGoodAnswer);
  const RunOutcome o = runCaptured(&PointL1, Q, P);
  EXPECT_TRUE(FakeSolver::ran());
  EXPECT_EQ(o.err, kFailed);
  expectIdentity(o);
  EXPECT_FALSE(fs::exists("prob.res"));
}

TEST_F(SdpSolverRunTest, UnremovableAnswerSkipsTheSolver) {
  FakeSolver fake(dir_.path());
  fake.install(answer(kGoodAnswer, 0));
  fs::create_directories("prob.res/inside");
  const RunOutcome o = runCaptured(&PointLi, Q, P);
  EXPECT_FALSE(FakeSolver::ran());
  EXPECT_EQ(o.err, kFailed);
  expectIdentity(o);
}

TEST_F(SdpSolverRunTest, UnwritableProblemSkipsTheSolver) {
  FakeSolver fake(dir_.path());
  fake.install(answer(kGoodAnswer, 0));
  fs::create_directory("prob.dat-s");
  const RunOutcome o = runCaptured(&PointL1, Q, P);
  EXPECT_FALSE(FakeSolver::ran());
  EXPECT_EQ(o.err, kFailed);
  expectIdentity(o);
}

TEST_F(SdpSolverRunTest, OurOutputComesBeforeTheSolvers) {
  FakeSolver fake(dir_.path());
  fake.install("printf 'solver\\n'\n" + answer(kGoodAnswer, 0));
  testing::internal::CaptureStdout();
  std::printf("ours ");  // still in stdio's buffer when the method starts
  std::cout << "and more ";
  Matrix3d R;
  Vector3d t;
  PointLi(Q, P, R, t);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ours and more solver\n");
}

// The caller's signal dispositions and mask are the same after a step; a
// caller that ignores SIGCHLD (so that children reap themselves) still gets
// the answer.
TEST_F(SdpSolverRunTest, CallersSignalSettingsStayAndDoNotHinderTheRun) {
  FakeSolver fake(dir_.path());
  fake.install(answer(kGoodAnswer, 0));
  const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD};
  struct sigaction saved[4], before[4], after[4];
  sigset_t savedMask, maskBefore, maskAfter;
  sigprocmask(SIG_SETMASK, nullptr, &savedMask);
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], nullptr, &saved[i]);
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGTERM, +[](int) {});
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  sigprocmask(SIG_SETMASK, nullptr, &maskBefore);
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], nullptr, &before[i]);

  const RunOutcome o = runCaptured(&PointLi, Q, P);

  sigprocmask(SIG_SETMASK, nullptr, &maskAfter);
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], nullptr, &after[i]);
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], &saved[i], nullptr);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  EXPECT_EQ(o.err, "");
  expectGoodAnswer(o);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i].sa_handler, before[i].sa_handler) << strsignal(sigs[i]);
  for (int sig = 1; sig < NSIG; ++sig)
    EXPECT_EQ(sigismember(&maskAfter, sig), sigismember(&maskBefore, sig)) << strsignal(sig);
}

// No shell stands between us and csdp, so a missing or unusable csdp is
// named as a shell would name it, then the step fails.
TEST_F(SdpSolverRunTest, MissingOrUnusableSolverIsNamed) {
  FakeSolver fake(dir_.path(), true);
  fs::create_directories(dir_.path() / "fakebin");
  EXPECT_EQ(runCaptured(&PointL1, Q, P).err, std::string("csdp: not found\n") + kFailed);
  fake.install(answer(kGoodAnswer, 0), false);
  EXPECT_EQ(runCaptured(&PointLi, Q, P).err, std::string("csdp: Permission denied\n") + kFailed);
}

// PATH entries and the working directory are names, never shell code. A
// shell would also read "%" in a PATH entry as the start of an option and
// look in the directory before it.
TEST_F(SdpSolverRunTest, ShellCharactersInPathAndDirectoryAreJustNames) {
  const fs::path odd = dir_.path() / "a b;$(touch injected) `touch injected` 'x\"&|<>*?";
  fs::create_directories(odd);
  const test::ScopedCwd cwd(odd);
  FakeSolver fake(odd, true, "bin%builtin;touch injected");
  fake.install(answer(kGoodAnswer, 0));
  const RunOutcome o = runCaptured(&PointL1, Q, P);
  EXPECT_TRUE(FakeSolver::ran());
  EXPECT_EQ(o.err, "");
  expectGoodAnswer(o);
  EXPECT_FALSE(fs::exists(odd / "injected"));
  EXPECT_FALSE(fs::exists(dir_.path() / "injected"));
}

// ---------------------------------------------------------------------------
// The problems as written: block j of x_1 F_1 + ... + x_m F_m - F_0 must be
// [s I, r_j; r_j^T, s] with r_j = p_j - q_j + w x p_j + t.

struct ParsedProblem {
  int mDim = 0, nBlock = 0;
  std::string structureLine, objectiveLine;
  // (matrix, block) -> 4x4 symmetric matrix
  std::map<std::pair<int, int>, Eigen::Matrix4d> blocks;
  int entryLines = 0;
};

ParsedProblem parseProblem(const std::string& text) {
  ParsedProblem p;
  const std::vector<std::string> lines = splitLines(text);
  EXPECT_GE(lines.size(), 4u);
  if (lines.size() < 4) return p;
  p.mDim = std::stoi(lines[0]);
  p.nBlock = std::stoi(lines[1]);
  p.structureLine = lines[2];
  p.objectiveLine = lines[3];
  for (std::size_t i = 4; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    int k, b, r, c;
    double v;
    EXPECT_TRUE(in >> k >> b >> r >> c >> v) << lines[i];
    EXPECT_TRUE(r >= 1 && r <= c && c <= 4) << lines[i];
    auto it = p.blocks.try_emplace({k, b}, Eigen::Matrix4d::Zero()).first;
    it->second(r - 1, c - 1) += v;
    if (r != c) it->second(c - 1, r - 1) += v;
    ++p.entryLines;
  }
  return p;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class SdpProblemTest : public testing::TestWithParam<NamedMethod> {
 protected:
  ScopedWorkDir dir_;
};

TEST_P(SdpProblemTest, BlocksAreTheLinearisedConesOfEveryPair) {
  const bool l1 = std::string(GetParam().name) == "p1";
  const int n = 7;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-2, 2);
  PointMatrix Q(3, n), P(3, n);
  for (int j = 0; j < n; ++j) {
    Q.col(j) = Vector3d(u(rng), u(rng), u(rng));
    P.col(j) = Q.col(j) + 0.1 * Vector3d(u(rng), u(rng), u(rng));
  }
  P(1, 2) = 0;  // a zero coordinate and a zero distance component
  Q(1, 2) = 0;
  FakeSolver fake(dir_.path());
  fake.install(answer(kGoodAnswer, 0));
  runCaptured(GetParam().run, Q, P);
  const ParsedProblem prob = parseProblem(readFile("prob.dat-s"));

  const int m = l1 ? n + 6 : 7;
  EXPECT_EQ(prob.mDim, m);
  EXPECT_EQ(prob.nBlock, n);
  EXPECT_EQ(prob.structureLine, repeat("4 ", n));
  EXPECT_EQ(prob.objectiveLine, repeat("0 ", 6) + repeat("1 ", m - 6));
  EXPECT_EQ(prob.entryLines, 25 * n);

  for (int trial = 0; trial < 3; ++trial) {
    Eigen::VectorXd x(m);
    for (int i = 0; i < m; ++i) x(i) = u(rng);
    for (int j = 1; j <= n; ++j) {
      Eigen::Matrix4d block = Eigen::Matrix4d::Zero();
      for (int k = 0; k <= m; ++k) {
        auto it = prob.blocks.find({k, j});
        if (it != prob.blocks.end()) block += (k == 0 ? -1.0 : x(k - 1)) * it->second;
      }
      const Vector3d w = x.head<3>(), t = x.segment<3>(3);
      const Vector3d p = P.col(j - 1);
      const double s = l1 ? x(5 + j) : x(6);
      Eigen::Matrix4d expected = s * Eigen::Matrix4d::Identity();
      expected.block<3, 1>(0, 3) = p - Q.col(j - 1) + w.cross(p) + t;
      expected.block<1, 3>(3, 0) = expected.block<3, 1>(0, 3).transpose();
      EXPECT_LT((block - expected).cwiseAbs().maxCoeff(), 1e-13) << "block " << j << "\n"
                                                                   << block << "\n\n"
                                                                   << expected;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sdp, SdpProblemTest, testing::ValuesIn(kMethods),
                         [](const testing::TestParamInfo<NamedMethod>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The methods with the real csdp

class SdpCsdpTest : public testing::TestWithParam<NamedMethod> {
 protected:
  ScopedWorkDir dir_;
  std::mt19937 rng_{11};

  PointMatrix randomCloud(int n) {
    std::uniform_real_distribution<double> u(-1, 1);
    PointMatrix X(3, n);
    for (int j = 0; j < n; ++j) X.col(j) = Vector3d(2 + u(rng_), u(rng_), -1 + 0.5 * u(rng_));
    return X;
  }
};

TEST_P(SdpCsdpTest, AlignedPairsGiveIdentity) {
  const PointMatrix Q = randomCloud(25);
  const RunOutcome o = runCaptured(GetParam().run, Q, Q);
  EXPECT_EQ(o.err, "");
  EXPECT_LT(rotationAngle(o.R), 1e-7) << o.R;
  EXPECT_LT(o.t.norm(), 1e-7) << o.t.transpose();
}

TEST_P(SdpCsdpTest, ShiftedPairsGiveTheShiftBack) {
  const PointMatrix Q = randomCloud(25);
  const Vector3d v(0.3, -0.1, 0.2);
  const PointMatrix P = Q.colwise() + v;
  const RunOutcome o = runCaptured(GetParam().run, Q, P);
  EXPECT_EQ(o.err, "");
  EXPECT_LT(rotationAngle(o.R), 1e-7) << o.R;
  EXPECT_LT((o.t + v).norm(), 1e-7) << o.t.transpose();
}

// Sum (p1) or largest (pi) of the linearised residual norms.
double linearisedObjective(bool l1, const PointMatrix& Q, const PointMatrix& P, const Vector6d& x) {
  double sum = 0, largest = 0;
  for (Eigen::Index j = 0; j < Q.cols(); ++j) {
    const Vector3d p = P.col(j);
    const double r = (p - Q.col(j) + x.head<3>().cross(p) + x.tail<3>()).norm();
    sum += r;
    largest = std::max(largest, r);
  }
  return l1 ? sum : largest;
}

TEST_P(SdpCsdpTest, OptimumIsNotBeatenByRandomSearch) {
  const bool l1 = std::string(GetParam().name) == "p1";
  const int n = 40;
  const PointMatrix Q = randomCloud(n);
  std::normal_distribution<double> g(0, 1);
  PointMatrix P(3, n);
  const Matrix3d R0 = rotationOf(Vector3d(0.05, -0.08, 0.1));
  for (int j = 0; j < n; ++j)
    P.col(j) = R0 * Q.col(j) + Vector3d(0.1, 0.2, -0.1) + 0.05 * Vector3d(g(rng_), g(rng_), g(rng_));
  for (int j = 0; j < 4; ++j) P.col(j) += Vector3d(0.5, -0.4, 0.3);  // outliers

  const RunOutcome o = runCaptured(GetParam().run, Q, P);
  EXPECT_EQ(o.err, "");
  std::ifstream res("prob.res");
  Vector6d x;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(res >> x(i));
  EXPECT_LT((o.R - rotationOf(x.head<3>())).norm(), 1e-12);
  EXPECT_EQ(o.t, x.tail<3>());

  const double best = linearisedObjective(l1, Q, P, x);
  const double tolerance = 1e-8 * best;
  double closest = HUGE_VAL;
  for (double scale : {1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6}) {
    for (int trial = 0; trial < 300; ++trial) {
      Vector6d step;
      for (int i = 0; i < 6; ++i) step(i) = scale * g(rng_);
      const double f = linearisedObjective(l1, Q, P, x + step);
      closest = std::min(closest, f - best);
      ASSERT_GE(f, best - tolerance) << "step " << step.transpose() << " beats the optimum";
    }
  }
  EXPECT_GE(closest, -tolerance);
}

TEST_F(SdpSolverRunTest, OnePairGivesTheSameProblemForBoth) {
  PointMatrix Q1 = Q.leftCols(1), P1 = P.leftCols(1);
  P1(0, 0) += 0.3;
  const RunOutcome l1 = runCaptured(&PointL1, Q1, P1);
  const std::string fileL1 = readFile("prob.dat-s");
  const RunOutcome li = runCaptured(&PointLi, Q1, P1);
  EXPECT_EQ(readFile("prob.dat-s"), fileL1);
  EXPECT_EQ(fileL1.substr(0, 22), "7\n1\n4 \n0 0 0 0 0 0 1 \n");
  EXPECT_EQ(l1.err, "");
  EXPECT_EQ(l1.R, li.R);
  EXPECT_EQ(l1.t, li.t);
  // Any motion that brings the one pair together (to first order) is optimal.
  std::ifstream res("prob.res");
  Vector6d x;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(res >> x(i));
  EXPECT_LT(linearisedObjective(true, Q1, P1, x), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Sdp, SdpCsdpTest, testing::ValuesIn(kMethods),
                         [](const testing::TestParamInfo<NamedMethod>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Whole runs of the program

// Polls `done` every 20 ms for at most `limit`; true once it holds.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// icpbench started in the working directory, in a process group of its own
// (so that a fake csdp may signal "the terminal's" group), without core dumps,
// with the signals the tests send at their default action (a test runner in
// the background may ignore SIGINT). Standard output and error go to
// "console.txt" in the order written. If the program has not been waited for
// when the object goes, its whole group is killed.
class ProgramProcess {
 public:
  explicit ProgramProcess(std::vector<std::string> args) {
    std::string exe = ICPBENCH_EXE;
    std::vector<char*> argv{exe.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int fd = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(120);
      execv(argv[0], argv.data());
      _exit(121);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~ProgramProcess() {
    if (pid_ <= 0 || ended_) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status, or nothing if the program still runs after `limit`.
  std::optional<int> waitFor(std::chrono::seconds limit) {
    if (pid_ > 0)
      eventually([&] { return ended_ = ended_ || waitpid(pid_, &status_, WNOHANG) == pid_; }, limit);
    return ended_ ? std::optional<int>(status_) : std::nullopt;
  }
  int wait() {
    if (pid_ > 0 && !ended_) ended_ = waitpid(pid_, &status_, 0) == pid_;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
};

struct ProgramRun {
  int status = -1;
  std::string console;
  test::PassLog log;
};

ProgramRun runProgram(const std::vector<std::string>& args) {
  ProgramRun run;
  run.status = ProgramProcess(args).wait();
  run.console = readFile("console.txt");
  run.log = test::readPassLog(run.console);
  return run;
}

class SdpProgramTest : public testing::Test {
 protected:
  ScopedWorkDir dir_;
  void SetUp() override {
    fs::copy(fs::path(ICPBENCH_EXAMPLES) / "bunny" / "data", "data", fs::copy_options::recursive);
  }
};

// The copy lands on the model, at rounding level after eight passes or so.
// There csdp may stop for lack of progress, depending on the last bits of its
// BLAS, and say so: only the steps taken while away from the model must not
// fail.
TEST_F(SdpProgramTest, BunnyL1ConvergesToTheModel) {
  const ProgramRun run = runProgram({"20", "p1"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.console;
  EXPECT_EQ(run.log.failuresAway, 0u) << run.console;
  ASSERT_EQ(run.log.rms.size(), 21u);
  EXPECT_EQ(run.log.times, 20u);
  EXPECT_EQ(splitLines(readFile("result.txt")).size(), 21u);
  EXPECT_LT(run.log.rms.back(), 1e-9 * run.log.rms.front()) << run.console;
  EXPECT_TRUE(fs::exists("prob.dat-s") && fs::exists("prob.res"));
}

// Each minimax step can only lower the largest linearised distance to the
// current matches, and re-matching only shortens distances: the largest
// nearest-neighbour distance falls on every pass taken away from the model
// (up to the linearisation error). The RMS is not what pi minimises; it
// falls overall, not every pass.
TEST_F(SdpProgramTest, BunnyLinfLowersTheLargestDistanceEveryPass) {
  const ProgramRun run = runProgram({"20", "pi"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.console;
  EXPECT_EQ(run.log.failuresAway, 0u) << run.console;
  const std::vector<double>& rms = run.log.rms;
  ASSERT_EQ(rms.size(), 21u);
  EXPECT_LT(rms.back(), 0.5 * rms.front()) << run.console;
  std::vector<double> largest;
  for (const std::string& line : splitLines(readFile("result.txt"))) {
    std::istringstream in(line);
    double mean, r, max;
    ASSERT_TRUE(in >> mean >> r >> max) << line;
    largest.push_back(max);
  }
  ASSERT_EQ(largest.size(), 21u);
  for (std::size_t i = 1; i < largest.size(); ++i) {
    if (rms[i - 1] > 1e-9 * rms[0]) {
      EXPECT_LT(largest[i], largest[i - 1]) << "pass " << i;
    }
  }
}

struct InterruptCase {
  const char* name;
  const char* kill;  // the fake csdp's own command
  int signal;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

// Interrupted while csdp solves the first step: the first evaluation is
// printed and written, no step is.
void expectEndedInTheFirstStep(const test::PassLog& log) {
  EXPECT_EQ(log.rms.size(), 1u);
  EXPECT_EQ(log.times, 0u);
  EXPECT_EQ(log.failuresAway, 0u);
  EXPECT_EQ(splitLines(readFile("result.txt")).size(), 1u);
}

class SdpInterruptTest : public SdpProgramTest,
                         public testing::WithParamInterface<InterruptCase> {};

TEST_P(SdpInterruptTest, EndsTheRunByTheSameSignalAndKeepsResults) {
  FakeSolver fake(dir_.path());
  fake.install(GetParam().kill);
  const ProgramRun run = runProgram({"3", "p1"});
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.console;
  EXPECT_EQ(WTERMSIG(run.status), GetParam().signal);
  EXPECT_TRUE(FakeSolver::ran());
  expectEndedInTheFirstStep(run.log);
}

INSTANTIATE_TEST_SUITE_P(
    Sdp, SdpInterruptTest,
    testing::Values(InterruptCase{"CtrlCOnTheGroup", "kill -INT 0", SIGINT},
                    InterruptCase{"SigintToSolverOnly", "kill -INT $$", SIGINT},
                    InterruptCase{"QuitOnTheGroup", "kill -QUIT 0", SIGQUIT},
                    InterruptCase{"SigquitToSolverOnly", "kill -QUIT $$", SIGQUIT}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// A signal to the program alone while csdp runs. SIGINT, SIGTERM and SIGHUP
// are passed on to csdp, and the program waits for it, then ends by the same
// signal; after SIGKILL, csdp dies with the program. No csdp is left running.
struct ProgramSignalCase {
  const char* name;
  int signal;
  const char* seen;  // what the solver records having received
};

void PrintTo(const ProgramSignalCase& c, std::ostream* os) { *os << c.name; }

class SdpProgramSignalTest : public SdpProgramTest,
                             public testing::WithParamInterface<ProgramSignalCase> {};

// A slow csdp: it records its pid and the signal it is sent, and gives up
// after a minute.
const char* const kSlowSolver =
    "for s in INT TERM HUP; do trap \"echo $s > signal; exit 0\" $s; done\n"
    "echo $$ > csdp.pid\n"
    "i=0\n"
    "while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done";

// Running, and not a zombie left for its new parent to reap.
bool running(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z' &&
         stat[name + 2] != 'X';
}

TEST_P(SdpProgramSignalTest, ReachesTheSolverAndLeavesNoneBehind) {
  using namespace std::chrono_literals;
  const ProgramSignalCase& c = GetParam();
  FakeSolver fake(dir_.path());
  fake.install(kSlowSolver);
  ProgramProcess program({"3", "p1"});
  ASSERT_TRUE(eventually([] { const std::string s = readFile("csdp.pid");
                              return !s.empty() && s.back() == '\n'; }, 60s))
      << readFile("console.txt");
  const pid_t solver = std::stoi(readFile("csdp.pid"));
  ASSERT_EQ(kill(program.pid(), c.signal), 0);
  const std::optional<int> status = program.waitFor(30s);
  ASSERT_TRUE(status) << "the program still runs";  // its group is killed
  const bool solverEnded = eventually([&] { return !running(solver); }, 30s);
  if (!solverEnded) kill(solver, SIGKILL);
  EXPECT_TRUE(solverEnded) << "csdp outlives the program";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "status " << *status;
  EXPECT_EQ(readFile("signal"), c.seen);
  expectEndedInTheFirstStep(test::readPassLog(readFile("console.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Sdp, SdpProgramSignalTest,
    testing::Values(ProgramSignalCase{"Interrupt", SIGINT, "INT\n"},
                    ProgramSignalCase{"Terminate", SIGTERM, "TERM\n"},
                    ProgramSignalCase{"HangUp", SIGHUP, "HUP\n"},
                    ProgramSignalCase{"Kill", SIGKILL, ""}),
    [](const testing::TestParamInfo<ProgramSignalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace icp
