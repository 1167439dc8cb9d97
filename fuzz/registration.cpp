// One pass of the whole experiment on a tiny fuzzed cloud, for every method
// of the program's table but the semidefinite ones with their outside
// program, and for the four exact methods with the built-in solver. Input: a
// method byte, a byte choosing the parameter (its value mod 10) and the
// corruptions and rejection (its value / 10, as bits), then the points text,
// '@', the transform text. The run must end with status 0
// or 1; with 0, every number it printed and wrote is finite and result.txt
// holds two complete lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program/driver.h"

namespace {

const double kExponents[] = {1, 1.5, 2, 3, 0.5, 0, -1, 10, 1e-3, 300};
const double kWidths[] = {0.01, 1, 1e-3, 0.1, 10, 1e6, 1e-300, 5e-324, 1e300, 0.5};

bool finiteLine(const std::string& line, int numbers) {
  std::istringstream in(line);
  for (int k = 0; k < numbers; ++k) {
    double v = NAN;
    if (!(in >> v) || !std::isfinite(v)) return false;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

struct Case {
  const icp::MethodInfo* method;
  icp::Solver solver;
};

std::vector<Case> casesWithoutSolverProgram() {
  std::vector<Case> cases;
  for (const icp::MethodInfo& m : icp::methodTable())
    if (std::string(m.family) != "sdp") cases.push_back({&m, icp::Solver::External});
  for (const icp::MethodInfo& m : icp::methodTable()) {
    const std::string family = m.family;
    if (family == "lp" || family == "sdp") cases.push_back({&m, icp::Solver::Ipm});
  }
  return cases;
}

// Bits of `flags` switch on a corruption or a rejection rule each.
void chooseExperiment(int flags, icp::Options& options) {
  if (flags & 1) options.corruptions.overlap = 0.5;
  if (flags & 2) options.corruptions.outliers = 0.25;
  if (flags & 4) options.corruptions.noise = 1e-3;
  if (flags & 8) options.rejection.trim = 0.5;
  if (flags & 16) options.rejection.maxDistance = 0.1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/icpbench-fuzz-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0 || mkdir("data", 0755) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return -1;
  static const std::vector<Case> cases = casesWithoutSolverProgram();
  const Case& c = cases[data[0] % cases.size()];
  const icp::MethodInfo* method = c.method;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t at = rest.find('@');
  std::ofstream("data/points.xyz", std::ios::binary) << rest.substr(0, at);
  std::ofstream("data/transform.txt", std::ios::binary)
      << (at == std::string::npos ? std::string() : rest.substr(at + 1));
  std::remove("result.txt");

  icp::Options options;
  options.passes = 1;
  options.method = method;
  options.settings.solver = c.solver;
  // Huber widths and kernel scales are positive lengths; exponents are any number.
  const bool width = method->id == icp::MethodId::P1H || method->id == icp::MethodId::PL1H ||
                     std::string(method->family) == "kernel";
  options.param = width ? kWidths[data[1] % 10] : kExponents[data[1] % 10];
  // The command line refuses a subnormal kernel scale before any run.
  if (std::string(method->family) == "kernel" && !icpbench::validKernelScale(options.param)) return 0;
  chooseExperiment(data[1] / 10, options);

  std::ostringstream out, err;
  const int status = icp::runExperiment(options, out, err);
  check(status == 0 || status == 1);
  if (status != 0) return 0;

  std::istringstream lines(out.str());
  int rms = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("RMS:", 0) == 0) {
      check(finiteLine(line.substr(4), 1));
      ++rms;
    }
    if (line.rfind("Time:", 0) == 0) check(finiteLine(line.substr(5), 1));
  }
  check(rms == 2);
  std::ifstream result("result.txt");
  int written = 0;
  for (std::string line; std::getline(result, line); ++written) check(finiteLine(line, 3));
  check(written == 2);
  return 0;
}
