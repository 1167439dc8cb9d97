// The command line: options, then PASSES [METHOD [PARAM]].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program/corruption.h"
#include "program/method_table.h"
#include "loop/matching.h"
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
  std::string modelFile;     // --model: the model cloud; empty: data/points.xyz
  bool dropNaN = false;      // --drop-nan: skip points of --model and --moving holding a NaN
  std::string initFile;      // --init: the motion applied before the loop; empty: data/transform.txt
  std::string truthFile;     // --truth: the true motion of the moving cloud; empty: the identity
  std::string trajectoryFile;  // --trajectory: the total motion at each evaluation
  std::string timesFile;     // --times: wall, matching and method seconds of the run
  std::string informationFile;  // --information: the 6x6 information matrix at the end
  icpbench::StopRules stop;  // --stop-rotation, --stop-translation, --stop-rms-change
  Corruptions corruptions;   // --subsample, --overlap, --outliers, --noise, --seed
  PairRejection rejection;   // --max-distance, --trim
  MethodSettings settings;   // --simplex (GLPK's dual simplex), --solver (built-in or external)
  MatchSettings matching;    // --matcher (ANN by default, or nanoflann), --threads
};

struct ParsedCommandLine {
  Options options;
  std::string error;  // empty when the command line is valid
};

// Validates the whole command line, including that no output is an input or
// another output, and that no input or output is a scratch file of the
// method (by looking the files up); nothing is read or written.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);
// The files a run with these options reads and writes: an option that adds
// an input or an output adds it here, and the checks cover it.
std::vector<NamedFile> inputFiles(const Options& options);
std::vector<NamedFile> outputFiles(const Options& options);
// The scratch files the chosen method writes in the working directory at
// every step: csdp's problem and answer for p1 and pi, the copy of pli's
// linear program; none with the built-in solver or without a pass. No input
// or output may be one of them.
std::vector<NamedFile> scratchFiles(const Options& options);
std::string usageText();
// "icpbench VERSION".
std::string versionText();

}  // namespace icp
