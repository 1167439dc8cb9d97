// The command line: options, then PASSES [METHOD [PARAM]].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program/corruption.h"
#include "program/method_table.h"
#include "loop/rejection.h"
#include "steps/settings.h"
#include "solvers/safe_files.h"

namespace icp {

struct Options {
  bool help = false;
  bool version = false;      // --version: print the version and stop
  bool listMethods = false;  // --list-methods: print the method table and stop
  std::uint32_t passes = 0;
  const MethodInfo* method = nullptr;  // nullptr: evaluate once and stop
  double param = 0;
  std::string poseFile;      // --pose: also write the ground-truth pose error here
  std::string motionFile;    // --motion: write the estimated motion here
  std::string movingFile;    // --moving: the moving cloud; empty: a copy of the model
  Corruptions corruptions;   // --subsample, --overlap, --outliers, --noise, --seed
  PairRejection rejection;   // --max-distance, --trim
  MethodSettings settings;   // --simplex (GLPK's dual simplex), --solver (built-in or external)
};

struct ParsedCommandLine {
  Options options;
  std::string error;  // empty when the command line is valid
};

// Validates the whole command line, including that no output is an input or
// another output (by looking the files up); nothing is read or written.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);
// The files a run with these options reads and writes: an option that adds
// an input or an output adds it here, and the checks cover it.
std::vector<NamedFile> inputFiles(const Options& options);
std::vector<NamedFile> outputFiles(const Options& options);
std::string usageText();
// "icpbench VERSION".
std::string versionText();

}  // namespace icp
