// The command line: options, then PASSES [METHOD [PARAM]].
#pragma once

#include <cstdint>
#include <string>

#include "method_table.h"

namespace icp {

struct Options {
  bool help = false;
  bool version = false;      // --version: print the version and stop
  bool listMethods = false;  // --list-methods: print the method table and stop
  std::uint32_t passes = 0;
  const MethodInfo* method = nullptr;  // nullptr: evaluate once and stop
  double param = 0;
  std::string poseFile;      // --pose: also write the ground-truth pose error here
  bool dualSimplex = false;  // --simplex dual: pl1 and pli use GLPK's dual simplex
};

struct ParsedCommandLine {
  Options options;
  std::string error;  // empty when the command line is valid
};

// Validates the whole command line; nothing is read or written.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);
std::string usageText();
// "icpbench VERSION".
std::string versionText();

}  // namespace icp
