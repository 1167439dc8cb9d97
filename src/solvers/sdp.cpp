// L1 and L-infinity point-to-point methods as semidefinite programs (p1, pi),
// solved by the external csdp program through "prob.dat-s" and "prob.res".
#include "solvers/sdp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>

#include "steps/common.h"
#include "solvers/ipm.h"
#include "solvers/safe_files.h"

namespace icp {

namespace {

// Formats into a large buffer and hands it to stdio in whole chunks: one
// std::to_chars per number is several times faster than one fprintf per line
// and gives the same characters (to_chars is specified as printf).
class ChunkWriter {
 public:
  explicit ChunkWriter(std::FILE* file) : file_(file) {}

  // Room for `n` more characters.
  char* reserve(std::size_t n) {
    if (used_ + n > sizeof(buffer_)) flush();
    return buffer_ + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_); }
  void flush() {
    if (used_ > 0 && std::fwrite(buffer_, 1, used_, file_) != used_) ok_ = false;
    used_ = 0;
  }
  bool ok() const { return ok_; }

 private:
  std::FILE* file_;
  bool ok_ = true;
  std::size_t used_ = 0;
  char buffer_[1 << 16];
};

// Longest int, "%.18e" double ("-1.000000000000000000e-308") and "%g" double.
constexpr std::size_t kIntChars = 11;
constexpr std::size_t kEntryChars = 4 * (kIntChars + 1) + 26 + 1;
constexpr std::size_t kObjectiveChars = 16;

char* putInt(char* p, int v) { return std::to_chars(p, p + kIntChars, v).ptr; }

bool writeSDPAText(const SDPASparse& problem, std::FILE* file) {
  ChunkWriter out(file);
  char* p = out.reserve(2 * (kIntChars + 1));
  p = putInt(p, problem.mDim);
  *p++ = '\n';
  p = putInt(p, problem.nBlock);
  *p++ = '\n';
  out.commit(p);
  for (int size : problem.blockStruct) {
    p = putInt(out.reserve(kIntChars + 1), size);
    *p++ = ' ';
    out.commit(p);
  }
  *(p = out.reserve(1))++ = '\n';
  out.commit(p);
  // Default stream format of a double: "%g", six significant digits.
  for (double c : problem.c) {
    p = out.reserve(kObjectiveChars);
    p = std::to_chars(p, p + kObjectiveChars, c, std::chars_format::general, 6).ptr;
    *p++ = ' ';
    out.commit(p);
  }
  *(p = out.reserve(1))++ = '\n';
  out.commit(p);

  for (std::size_t k = 0; k < problem.F.size(); ++k) {
    const int matrix = static_cast<int>(k);
    for (const SDPABlock& block : problem.F[k]) {
      const SparseSymMatrix& m = block.second;
      for (int e = 0; e < m.nnz; ++e) {
        p = out.reserve(kEntryChars);
        p = putInt(p, matrix);
        *p++ = ' ';
        p = putInt(p, block.first);
        *p++ = ' ';
        p = putInt(p, m.row[e]);
        *p++ = ' ';
        p = putInt(p, m.col[e]);
        *p++ = ' ';
        p = std::to_chars(p, p + 26, m.value[e], std::chars_format::scientific, 18).ptr;
        *p++ = '\n';
        out.commit(p);
      }
    }
  }
  out.flush();
  return out.ok();
}

// What became of one csdp run.
enum class SolverRun {
  Solved,       // exit 0 or 3: use the values
  StoppedEarly, // exit 4 to 7: report, but use the values
  Failed,       // anything else: report, identity
  Cancelled,    // the caller's cancel hook said so: csdp was killed
};

// Signals that end the whole run. While csdp runs they are passed on to it;
// once it has ended, the program ends by the first one received.
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kForwardedCount = sizeof(kForwardedSignals) / sizeof(kForwardedSignals[0]);

volatile sig_atomic_t solverPid = 0;  // 0: no solver to pass signals to
volatile sig_atomic_t firstSignal = 0;

extern "C" void forwardToSolver(int sig) {
  const int savedErrno = errno;
  if (firstSignal == 0) firstSignal = sig;
  if (solverPid > 0) kill(static_cast<pid_t>(solverPid), sig);
  errno = savedErrno;
}

[[noreturn]] void endBySignal(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

// The signal handling around one solver run: the forwarded signals go to
// forwardToSolver (those the program was started ignoring stay ignored) and
// SIGCHLD takes its default action, so that the solver can be waited for even
// when the program was started with it ignored. Built with the forwarded
// signals blocked; the destructor puts back the dispositions, then the mask.
class SolverSignals {
 public:
  SolverSignals() {
    sigemptyset(&forwarded_);
    for (int sig : kForwardedSignals) sigaddset(&forwarded_, sig);
    sigprocmask(SIG_BLOCK, &forwarded_, &oldMask_);
    struct sigaction forward = {};
    forward.sa_handler = forwardToSolver;
    forward.sa_mask = forwarded_;
    for (int i = 0; i < kForwardedCount; ++i) {
      sigaction(kForwardedSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kForwardedSignals[i], &forward, nullptr);
    }
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &byDefault, &oldChild_);
  }
  ~SolverSignals() { restore(); }
  SolverSignals(const SolverSignals&) = delete;
  SolverSignals& operator=(const SolverSignals&) = delete;

  void block() { sigprocmask(SIG_BLOCK, &forwarded_, nullptr); }
  void unblock() { sigprocmask(SIG_UNBLOCK, &forwarded_, nullptr); }
  // In the parent at the end, and in the child before exec: the solver starts
  // with the dispositions and mask the program was started with.
  void restore() {
    for (int i = 0; i < kForwardedCount; ++i) sigaction(kForwardedSignals[i], &old_[i], nullptr);
    sigaction(SIGCHLD, &oldChild_, nullptr);
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  }

 private:
  sigset_t forwarded_, oldMask_;
  struct sigaction old_[kForwardedCount], oldChild_;
};

// The child's part: die with the program, then become csdp (looked up on
// PATH, with no shell in between). Exits 127 when csdp is not found and 126
// when it cannot be run, as a shell would, after saying why.
[[noreturn]] void execSolver(SolverSignals* signals, pid_t parent, const char* directory,
                             int output, int errors) {
  // Forwarding: the program's dispositions and mask back. Polling: a group
  // of its own, out of reach of the terminal's Ctrl-C, which is the host's.
  if (signals)
    signals->restore();
  else
    setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the program ended before prctl
  // Where the caller wants csdp's console; without one, nowhere.
  const int null = output < 0 || errors < 0 ? open("/dev/null", O_RDWR) : -1;
  if ((output != STDOUT_FILENO && dup2(output < 0 ? null : output, STDOUT_FILENO) < 0) ||
      (errors != STDERR_FILENO && dup2(errors < 0 ? null : errors, STDERR_FILENO) < 0))
    _exit(126);
  if (directory && chdir(directory) != 0) _exit(126);
  char* const argv[] = {const_cast<char*>("csdp"), const_cast<char*>(kProblemFile),
                        const_cast<char*>(kResultFile), nullptr};
  execvp(argv[0], argv);
  const int error = errno;
  const std::string message =
      std::string("csdp: ") + (error == ENOENT ? "not found" : std::strerror(error)) + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message.data(), message.size());
  _exit(error == ENOENT ? 127 : 126);
}

// Runs csdp and returns its wait status, or -1 when it could not be started
// or waited for. A SIGINT, SIGTERM or SIGHUP received meanwhile is passed on
// to csdp and, once csdp has ended, ends the program by the same signal.
int runSolverProcess(const SolverIo& io) {
  const pid_t parent = getpid();
  const char* directory = io.directory == "." ? nullptr : io.directory.c_str();
  int status = -1;
  int received = 0;
  {
    SolverSignals signals;
    const pid_t pid = fork();
    if (pid == 0) execSolver(&signals, parent, directory, io.output, io.errors);
    if (pid > 0) {
      solverPid = pid;
      signals.unblock();
      // Wait without reaping: until the child is reaped its pid cannot be
      // reused, so the handler never signals a stranger.
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      signals.block();
      solverPid = 0;
      while (waitpid(pid, &status, 0) < 0) {
        status = -1;
        if (errno != EINTR) break;
      }
    }
    received = firstSignal;
    firstSignal = 0;
  }
  if (received != 0) endBySignal(received);
  return status;
}

// Runs csdp for a caller that polls (io.cancelled) instead of handling
// signals: no disposition is changed; csdp is waited for in short sleeps,
// the hook asked between them. Its wait status, or -1 when it could not be
// started or waited for, or when the hook cancelled it (`cancelled` set;
// csdp killed and reaped).
int runSolverPolling(const SolverIo& io, bool& cancelled) {
  const pid_t parent = getpid();
  const char* directory = io.directory == "." ? nullptr : io.directory.c_str();
  const pid_t pid = fork();
  if (pid == 0) execSolver(nullptr, parent, directory, io.output, io.errors);
  if (pid < 0) return -1;
  int status = -1;
  // From half a millisecond up to 20: short runs lose little, long ones
  // answer the hook within a fiftieth of a second.
  for (long sleep = 500000;;) {
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return -1;
    if ((*io.cancelled)()) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      cancelled = true;
      return -1;
    }
    const timespec pause{0, sleep};
    nanosleep(&pause, nullptr);
    sleep = std::min(2 * sleep, 20000000L);
  }
}

// csdp's exit codes: 0 success, 1 primal / 2 dual infeasible, 3 partial
// success, 4 iteration limit, 5 / 6 stuck at the edge of primal / dual
// feasibility, 7 lack of progress, 8 singular X, Z or O, 9 NaN or Inf.
SolverRun runCsdp(const SolverIo& io) {
  // A failed removal must not let an earlier answer pass for this one.
  if (std::remove(io.path(kResultFile).c_str()) != 0 && errno != ENOENT) return SolverRun::Failed;
  // One csdp at a time: the signals passed on to it are the process's.
  static std::mutex oneSolver;
  const std::lock_guard<std::mutex> lock(oneSolver);
  bool cancelled = false;
  const int status = io.cancelled ? runSolverPolling(io, cancelled) : runSolverProcess(io);
  if (cancelled) return SolverRun::Cancelled;
  if (status == -1) return SolverRun::Failed;
  // csdp's death by SIGINT or SIGQUIT (or a wrapper's 128 + signal for it)
  // ends the run as the user asked. Every line of result.txt is already
  // flushed.
  int sig = 0;
  if (WIFSIGNALED(status)) sig = WTERMSIG(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) > 128) sig = WEXITSTATUS(status) - 128;
  if ((sig == SIGINT || sig == SIGQUIT) && !io.cancelled) endBySignal(sig);
  if (!WIFEXITED(status)) return SolverRun::Failed;
  switch (WEXITSTATUS(status)) {
    case 0:
    case 3:
      return SolverRun::Solved;
    case 4:
    case 5:
    case 6:
    case 7:
      return SolverRun::StoppedEarly;
    default:  // 1, 2: infeasibility certificates; 8, 9; 126, 127: no solver
      return SolverRun::Failed;
  }
}

// Writes the problem, runs csdp and turns x_1..x_6 into (R, t); on any
// failure says why and leaves the identity (csdp stopped early: its values).
StepOutcome solveWithCsdp(const SDPASparse& problem, const SolverIo& io) {
  StepOutcome out;
  const auto fail = [&out](const char* why) {
    out.status = StepStatus::Failed;
    out.reason = why;
    return out;
  };
  if (!writeSDPA(problem, io.path(kProblemFile))) return fail("cannot write the problem file");
  const SolverRun run = runCsdp(io);
  if (run == SolverRun::Failed) return fail("csdp failed");
  if (run == SolverRun::Cancelled) return fail("cancelled");
  const SDPASolution solution = readSolution(io.path(kResultFile));
  Vector6d x;
  for (int i = 0; i < 6; ++i) x(i) = solution.x[i];
  if (solution.count < 6 || !x.allFinite()) return fail("no solution in csdp's result file");
  motionFromVector(x, out.motion.R, out.motion.t);
  if (run == SolverRun::StoppedEarly) fail("csdp stopped before the optimum");
  return out;
}

}  // namespace

bool writeSDPA(const SDPASparse& problem, const std::string& path) {
  std::FILE* file = createFreshFile(path.c_str());  // never through a planted link or FIFO
  if (!file) return false;
  bool ok = writeSDPAText(problem, file);
  ok = std::fflush(file) == 0 && !std::ferror(file) && ok;
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

SDPASparse buildPointSDP(const PointMatrix& Q, const PointMatrix& P, bool boundPerPair) {
  const int n = static_cast<int>(Q.cols());
  SDPASparse problem(boundPerPair ? n + 6 : 7, n);
  for (std::size_t i = 6; i < problem.c.size(); ++i) problem.c[i] = 1;
  for (int k = 0; k <= 6; ++k) problem.F[k].reserve(static_cast<std::size_t>(n));
  if (!boundPerPair) problem.F[7].reserve(static_cast<std::size_t>(n));

  SparseSymMatrix identity(4);
  for (int i = 1; i <= 4; ++i) identity.set(i - 1, i, i, 1.0);
  for (int j = 1; j <= n; ++j) {
    const Vector3d p = P.col(j - 1);
    const Vector3d d = p - Q.col(j - 1);
    const PointJacobian A = pointJacobian(p);
    problem.blockStruct[j - 1] = 4;
    for (int k = 1; k <= 6; ++k) {
      SparseSymMatrix column(3);
      for (int i = 0; i < 3; ++i) column.set(i, i + 1, 4, A(i, k - 1));
      problem.F[k].push_back({j, std::move(column)});
    }
    problem.F[boundPerPair ? 6 + j : 7].push_back({j, identity});
    SparseSymMatrix constant(3);
    for (int i = 0; i < 3; ++i) constant.set(i, i + 1, 4, -d(i));
    problem.F[0].push_back({j, std::move(constant)});
  }
  return problem;
}


SDPASolution readSolution(const std::string& path) {
  SDPASolution solution;
  std::ifstream in(path);
  for (double& v : solution.x) {
    double value;  // a failed extraction must store nothing
    if (!(in >> value)) break;
    v = value;
    ++solution.count;
  }
  return solution;
}

StepOutcome csdpPointStep(ConeObjective objective, const PointMatrix& Q, const PointMatrix& P,
                          const SolverIo& io) {
  return solveWithCsdp(buildPointSDP(Q, P, objective == ConeObjective::Sum), io);
}

}  // namespace icp
