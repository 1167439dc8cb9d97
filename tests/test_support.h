// Helpers for the tests: temporary working directories, running the built
// program, motions and comparisons.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "program/method_table.h"
#include "steps/methods.h"

namespace icp::test {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "icpbench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A fresh temporary directory made the working directory for the scope (the
// methods with scratch files write them there); the old one is restored.
class ScopedWorkDir {
 public:
  ScopedWorkDir() : cwd_(dir_.path()) {}
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedCwd cwd_;
};

// A tiny model: the corners of a 1 x 2 x 3 box with outward normals, and a
// small misalignment of it.
constexpr const char* kBoxPoints =
    "0 0 0 -1 0 0\n1 0 0 1 0 0\n0 2 0 0 1 0\n0 0 3 0 0 1\n"
    "1 2 0 0 0 -1\n1 0 3 1 0 0\n0 2 3 0 1 0\n1 2 3 0 0 1\n";
constexpr const char* kBoxTransform = "0.1 0.05 -0.1 0.02 -0.01 0.03\n";

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Copies examples/<name>/data into dir/data.
inline void copyExample(const std::string& name, const fs::path& dir) {
  fs::copy(fs::path(ICPBENCH_EXAMPLES) / name / "data", dir / "data",
           fs::copy_options::recursive);
}

// Every method of the program's table as command-line arguments: the code,
// and a typical PARAM where one is needed (exponent 1.5, Huber width 0.01).
inline std::vector<std::string> everyMethodArguments() {
  std::vector<std::string> args;
  for (const MethodInfo& m : methodTable()) {
    std::string a = m.code;
    if (m.needsParam) a += std::string(" ") + (std::string(m.family) == "huber" ? "0.01" : "1.5");
    args.push_back(a);
  }
  return args;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

namespace detail {
inline RunResult runIcpbench(const fs::path& dir, const std::string& args,
                             const std::string& envPrefix, bool oneStream,
                             const std::string& stdoutPath = "") {
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  const std::string cmd = "cd '" + dir.string() + "' && " + envPrefix + " '" ICPBENCH_EXE "' " +
                          args + " > '" + (stdoutPath.empty() ? out.string() : stdoutPath) + "' " +
                          (oneStream ? "2>&1" : "2> '" + err.string() + "'");
  const int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = readFile(out);
  r.err = readFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}
}  // namespace detail

// Runs the built icpbench in `dir` with the given (shell-quoted) arguments;
// standard output goes to `stdoutPath` when one is given (then r.out is empty).
inline RunResult runIcpbench(const fs::path& dir, const std::string& args,
                             const std::string& envPrefix = "", const std::string& stdoutPath = "") {
  return detail::runIcpbench(dir, args, envPrefix, false, stdoutPath);
}

// The same with standard error in `out` too, lines in the order written, as
// a console shows them (see readPassLog); `err` stays empty.
inline RunResult runIcpbenchConsole(const fs::path& dir, const std::string& args) {
  return detail::runIcpbench(dir, args, "", true);
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A whole run as its console showed it: standard output and error in one
// stream, so that each failure message stands after the "RMS:" line of the
// evaluation its step started from.
struct PassLog {
  std::vector<double> rms;            // every evaluation, in order
  std::size_t times = 0;              // "Time:" lines: method calls
  std::size_t failuresAway = 0;       // "Optimization failed!" while away from the model
  std::size_t failuresConverged = 0;  // ... once converged
  std::vector<std::string> other;     // every line but these and "Number of points:"
};

// Reads such a console. A step counts as converged once the RMS it starts
// from is down to `floor` times the first: the pairs then sit at rounding
// level, and whether a solver still finds progress there depends on the last
// bits of its arithmetic (csdp may stop for "Lack of progress"). End-to-end
// runs assert no failure while away, and nothing about the steps after.
inline PassLog readPassLog(const std::string& console, double floor = 1e-9) {
  PassLog log;
  for (const std::string& line : splitLines(console)) {
    if (line.rfind("RMS:", 0) == 0) {
      log.rms.push_back(std::stod(line.substr(4)));
    } else if (line.rfind("Time:", 0) == 0) {
      ++log.times;
    } else if (line == "Optimization failed!") {
      const bool away = log.rms.empty() || log.rms.back() > floor * log.rms.front();
      ++(away ? log.failuresAway : log.failuresConverged);
    } else if (line.rfind("Number of points:", 0) != 0) {
      log.other.push_back(line);
    }
  }
  return log;
}

// Runs the built icpbench in `dir` like runIcpbench, with a resource limit
// (setrlimit) in force for the program. Its standard output and error come
// back through pipes, which a limit on file sizes does not touch; SIGXFSZ is
// ignored, so a write past such a limit fails instead of killing the program.
inline RunResult runIcpbenchLimited(const fs::path& dir, const std::string& args, int resource,
                                    rlim_t limit) {
  RunResult r;
  const std::string cmd = "exec '" ICPBENCH_EXE "' " + args;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return r;
  if (pipe(errPipe) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit rl{limit, limit};
    std::signal(SIGXFSZ, SIG_IGN);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    if (chdir(dir.c_str()) != 0 || setrlimit(resource, &rl) != 0) _exit(125);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int raw = 0;
  if (pid < 0 || waitpid(pid, &raw, 0) != pid) return r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

inline std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  return lines;
}

// Rotation angle (radians) of Ra^T Rb: how far apart two rotations are.
// From the chord |Ra - Rb|_F = 2 sqrt(2) sin(angle / 2), accurate near 0.
inline double rotationDistance(const Matrix3d& Ra, const Matrix3d& Rb) {
  return 2 * std::asin(std::fmin(1.0, (Ra - Rb).norm() / (2 * std::sqrt(2.0))));
}

// The motion vector (w, t) behind a returned R = exp([w]x), t.
inline Vector6d motionVector(const Matrix3d& R, const Vector3d& t) {
  const Eigen::AngleAxisd aa(R);
  Vector6d x;
  x << aa.angle() * aa.axis(), t;
  return x;
}

inline Matrix3d axisAngle(double angle, const Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// N points spread over a box, deterministic.
inline PointMatrix randomCloud(int n, unsigned seed, double extent = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-extent, extent);
  PointMatrix X(3, n);
  for (int j = 0; j < n; ++j) X.col(j) = Vector3d(u(gen), u(gen), u(gen));
  return X;
}

inline PointMatrix transformCloud(const Matrix3d& R, const Vector3d& t, const PointMatrix& X) {
  PointMatrix Y = R * X;
  Y.colwise() += t;
  return Y;
}

}  // namespace icp::test
