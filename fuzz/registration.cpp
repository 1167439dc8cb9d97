// One pass of the whole experiment on a tiny fuzzed cloud, for every method
// but the semidefinite ones with their outside program, and for pl1, pli, p1
// and pi with the built-in solver. Input: a method byte, a parameter byte,
// then the points text, '@', the transform text.
// The run must end with status 0 or 1; with 0, every number it printed and
// wrote is finite and result.txt holds two complete lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "driver.h"

namespace {

struct Case {
  const char* code;
  icp::Solver solver;
};
constexpr icp::Solver kExternal = icp::Solver::External, kIpm = icp::Solver::Ipm;
const Case kCases[] = {{"p2", kExternal},   {"p2t", kExternal},  {"prw", kExternal},
                       {"prwt", kExternal}, {"p1h", kExternal},  {"pl2", kExternal},
                       {"pl1", kExternal},  {"pli", kExternal},  {"plrw", kExternal},
                       {"pl1h", kExternal}, {"pl1", kIpm},       {"pli", kIpm},
                       {"p1", kIpm},        {"pi", kIpm}};
constexpr int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/icpbench-fuzz-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0 || mkdir("data", 0755) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return -1;
  const Case& c = kCases[data[0] % kCaseCount];
  const icp::MethodInfo* method = icp::findMethod(c.code);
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
  const bool huber = method->id == icp::MethodId::P1H || method->id == icp::MethodId::PL1H;
  options.param = huber ? kWidths[data[1] % 10] : kExponents[data[1] % 10];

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
