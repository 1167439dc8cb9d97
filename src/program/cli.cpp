/*
 * Turns argv into an Options value plus an error text. parseCommandLine runs parseOptions over the
 * leading options; each one is looked up in the kOptions table, whose apply function checks and
 * stores its value. parsePositionals then reads PASSES, METHOD and PARAM from where the options
 * stopped. Only when both succeed are the rules between options checked, and then the files from
 * inputFiles, outputFiles and scratchFiles are compared so that no run writes over what it reads.
 * The same kOptions rows give the option part of usageText, so an option's parsing and its help
 * live in one entry.
 */
#include "program/cli.h"

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "program/io.h"

#ifndef ICPBENCH_VERSION
// When the build defines no version, versionText reports the word unknown in its place.
#define ICPBENCH_VERSION "unknown"
#endif

namespace icp {

namespace {

// Accepts only plain decimal digits that cover the whole text, at most max. from_chars for an
// unsigned type takes no sign or spaces, so "-1", "+1", " 1" and "12x" fail, as does anything
// above unsigned long long, which from_chars reports as out of range. `value` is written only on
// success, so a caller's default survives a refusal; for example "5" with max 4 is refused.
bool parseWholeNumber(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  unsigned long long v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || v > max) return false;
  value = v;
  return true;
}

bool parsePassCount(std::string_view text, std::uint32_t& passes) {
  std::uint64_t value = 0;
  // The bound keeps the narrowing cast below exact; every count from 0 to 4294967295 is accepted,
  // and 0 is a valid pass count.
  if (!parseWholeNumber(text, std::numeric_limits<std::uint32_t>::max(), value)) return false;
  passes = static_cast<std::uint32_t>(value);
  return true;
}

// A decimal number only (strtod alone would take "0x10" and "0x1p0"); -0
// is taken as 0, so that no message says "at most -0".
bool parseFiniteNumber(const char* text, double& value) {
  if (!isDecimalNumber(text)) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // The whole text must be consumed, and a value too large for a double, such as 1e999, comes back
  // infinite from strtod and is refused.
  if (*end != '\0' || !std::isfinite(v)) return false;
  // Comparing -0.0 == 0 is true, so a negative zero is stored as +0.0; every other value is kept
  // as parsed.
  value = v == 0 ? 0.0 : v;
  return true;
}

// The two methods whose parameter is a Huber width; parsePositionals requires it to be above 0.
bool isHuber(MethodId id) { return id == MethodId::P1H || id == MethodId::PL1H; }
// Compares the family text itself rather than the pointer, so any string equal to "kernel"
// matches.
bool isKernel(const MethodInfo& m) { return std::string_view(m.family) == "kernel"; }

// --- The options ------------------------------------------------------------

using Apply = bool (*)(const char* value, Options& o, std::string& error);

// One row of kOptions. findOption matches the name or alias; a non-null value marks an option that
// consumes the next argument and may be given only once; apply is called with that argument, or
// with nullptr for a flag.
struct OptionInfo {
  const char* name;
  const char* alias;  // another spelling, or nullptr
  const char* value;  // what the value is called in the usage; nullptr for a flag
  Apply apply;        // stores the value; false with the reason when it is not valid
  const char* help;   // lines of the usage, each starting with the option
};

// A finite number within the rule of `option`, or the reason why not.
template <typename Valid>
bool numberFor(const char* option, const char* text, const char* rule, Valid valid, double& value,
               std::string& error) {
  double v = 0;
  // A text that is not a finite decimal number and one that breaks the rule give the same message:
  // --trim with 1.5 gives "--trim takes a fraction > 0 and <= 1; got '1.5'". `value` is left
  // untouched on failure.
  if (!parseFiniteNumber(text, v) || !valid(v)) {
    error = std::string(option) + " takes " + rule + "; got '" + text + "'";
    return false;
  }
  value = v;
  return true;
}

// Engages the optional only after the check passes, so an optional that stays empty means the
// option was not given.
template <typename Valid>
bool optionalNumberFor(const char* option, const char* text, const char* rule, Valid valid,
                       std::optional<double>& value, std::string& error) {
  double v = 0;
  if (!numberFor(option, text, rule, valid, v, error)) return false;
  value = v;
  return true;
}

bool fileName(const char* option, const char* text, std::string& value, std::string& error) {
  // Also reached when the option was the last argument, since parseOptions passes "" for a missing
  // value; "--pose" at the end therefore reports that it needs a file name.
  if (*text == '\0') {
    error = std::string(option) + " needs a file name";
    return false;
  }
  value = text;
  return true;
}

// `text` as one of two words: isSecond says which; otherwise the reason why not.
bool eitherWord(const char* option, std::string_view text, std::string_view first,
                std::string_view second, bool& isSecond, std::string& error) {
  // The match is exact and case-sensitive: "Dual" or "dual " are refused, and isSecond then keeps
  // its old value.
  if (text != first && text != second) {
    error = std::string(option) + " takes '" + std::string(first) + "' or '" +
            std::string(second) + "'";
    return false;
  }
  isSecond = text == second;
  return true;
}

// The fraction rule excludes 0, so --overlap and --trim cannot keep nothing; --outliers has its
// own rule below that admits 0.
const auto kFraction = [](double v) { return v > 0 && v <= 1; };
const auto kNonNegative = [](double v) { return v >= 0; };
constexpr const char* kFractionRule = "a fraction > 0 and <= 1";

// The order here is the order of the usage text. The flag lambdas return the result of assigning
// true, so a flag never fails; value-taking entries delegate to the helpers above so each message
// names its option.
const OptionInfo kOptions[] = {
    {"--help", "-h", nullptr, [](const char*, Options& o, std::string&) { return o.help = true; },
     "  -h, --help  print this text and stop\n"},
    {"--version", nullptr, nullptr,
     [](const char*, Options& o, std::string&) { return o.version = true; },
     "  --version  print the version and stop\n"},
    {"--list-methods", nullptr, nullptr,
     [](const char*, Options& o, std::string&) { return o.listMethods = true; },
     "  --list-methods  print the method table (code, name, residual, family,\n"
     "                  parameter; tab-separated) and stop\n"},
    {"--pose", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) { return fileName("--pose", v, o.poseFile, e); },
     "  --pose FILE  also write the rotation error (degrees) and translation error\n"
     "               against the known misalignment, one line per evaluation\n"},
    {"--motion", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) { return fileName("--motion", v, o.motionFile, e); },
     "  --motion FILE  write the motion that registered the moving cloud, a 4x4\n"
     "                 matrix mapping moving points onto the model\n"},
    {"--simplex", nullptr, "primal|dual",
     [](const char* v, Options& o, std::string& e) {
       // Writes straight into the dual flag: "dual" sets it, "primal" clears it.
       return eitherWord("--simplex", v, "primal", "dual", o.settings.simplex.dual, e);
     },
     "  --simplex dual  solve the pl1 and pli linear programs by the dual simplex\n"
     "                  (same optimum, faster; the default is primal)\n"},
    {"--solver", nullptr, "external|ipm",
     [](const char* v, Options& o, std::string& e) {
       bool ipm = false;
       if (!eitherWord("--solver", v, "external", "ipm", ipm, e)) return false;
       // The solver is changed only after the word is valid, so a refused value leaves the default
       // External in place.
       o.settings.solver = ipm ? Solver::Ipm : Solver::External;
       return true;
     },
     "  --solver ipm  solve the pl1, pli, p1 and pi programs by the built-in\n"
     "                interior-point solver instead of GLPK and csdp (the default,\n"
     "                external); no scratch files\n"},
    {"--gicp-neighbours", nullptr, "K",
     [](const char* v, Options& o, std::string& e) {
       std::uint64_t k = 0;
       // 0 is refused explicitly since parseWholeNumber allows it; the upper bound keeps the cast
       // to int exact.
       if (!parseWholeNumber(v, 100000, k) || k == 0) {
         e = std::string("--gicp-neighbours takes a whole number from 1 to 100000; got '") + v + "'";
         return false;
       }
       o.settings.gicpNeighbours = static_cast<int>(k);
       return true;
     },
     "  --gicp-neighbours K  plgicp forms each point's covariance from its K nearest\n"
     "                       points (default 20)\n"},
    {"--moving", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) { return fileName("--moving", v, o.movingFile, e); },
     "  --moving FILE  the moving cloud, in the model's frame unless --truth says\n"
     "                 otherwise: lines of x y z or x y z nx ny nz, or a PLY or PCD\n"
     "                 file (default: a copy of the model)\n"},
    {"--model", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) { return fileName("--model", v, o.modelFile, e); },
     "  --model FILE  the model cloud from FILE instead of data/points.xyz: PLY, PCD\n"
     "                or lines of x y z nx ny nz; it must hold normals\n"},
    {"--drop-nan", nullptr, nullptr,
     [](const char*, Options& o, std::string&) { return o.dropNaN = true; },
     "  --drop-nan  skip the points of --model and --moving with a NaN coordinate or\n"
     "              normal (PCD's points without a return) and say how many\n"},
    {"--init", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) { return fileName("--init", v, o.initFile, e); },
     "  --init FILE  move the moving cloud by this rigid motion before the loop,\n"
     "               instead of data/transform.txt (not read then): a 4x4 matrix as\n"
     "               --motion writes it, 3 rows of 4, or one line of 16 or 12 numbers\n"},
    {"--truth", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) { return fileName("--truth", v, o.truthFile, e); },
     "  --truth FILE  the true rigid motion mapping the moving cloud as read onto the\n"
     "                model (as --init; default the identity); --pose then measures\n"
     "                against it. With --init or --truth the pose file has a third\n"
     "                column: the mean of |T p - T_truth p| / |T_truth p - c| over\n"
     "                the moving points p, T the estimate, c the centroid of T_truth p\n"},
    {"--trajectory", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) {
       return fileName("--trajectory", v, o.trajectoryFile, e);
     },
     "  --trajectory FILE  write the motion applied so far at each evaluation, one\n"
     "                     line each: the 12 numbers of its 3x4 matrix, row by row\n"},
    {"--times", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) { return fileName("--times", v, o.timesFile, e); },
     "  --times FILE  write the run's seconds: 'wall' from the start to the end of\n"
     "                the run, 'matching' (nearest-neighbour searches and pairing)\n"
     "                and 'method' (the method calls), one line each\n"},
    {"--information", nullptr, "FILE",
     [](const char* v, Options& o, std::string& e) {
       return fileName("--information", v, o.informationFile, e);
     },
     "  --information FILE  write the 6x6 information matrix of the last evaluation's\n"
     "                      pairs within --max-distance (all without it), 6 lines of\n"
     "                      6 numbers, rotation first: Open3D's\n"
     "                      get_information_matrix_from_point_clouds\n"},
    {"--stop-rotation", nullptr, "DEG",
     [](const char* v, Options& o, std::string& e) {
       return optionalNumberFor("--stop-rotation", v, "an angle >= 0 in degrees", kNonNegative,
                                o.stop.rotation, e);
     },
     "  --stop-rotation DEG  stop after a step that turns the cloud by at most DEG\n"
     "                       degrees; with several rules, a step that meets them\n"
     "                       all; PASSES is then the most\n"},
    {"--stop-translation", nullptr, "D",
     [](const char* v, Options& o, std::string& e) {
       return optionalNumberFor("--stop-translation", v, "a distance >= 0", kNonNegative,
                                o.stop.translation, e);
     },
     "  --stop-translation D  stop after a step whose translation is at most D long\n"},
    {"--stop-rms-change", nullptr, "F",
     [](const char* v, Options& o, std::string& e) {
       return optionalNumberFor("--stop-rms-change", v, "a relative change >= 0", kNonNegative,
                                o.stop.rmsChange, e);
     },
     "  --stop-rms-change F  stop after a step that changes the RMS by at most the\n"
     "                       fraction F\n"},
    {"--subsample", nullptr, "COUNT",
     [](const char* v, Options& o, std::string& e) {
       std::uint64_t count = 0;
       // Bounded by the largest int and refused at 0, so "0" or "2147483648" both give the message
       // below.
       if (!parseWholeNumber(v, std::numeric_limits<int>::max(), count) || count == 0) {
         e = std::string("--subsample takes a whole number of points >= 1; got '") + v + "'";
         return false;
       }
       o.corruptions.subsample = count;
       return true;
     },
     "  --subsample COUNT  keep COUNT moving points, every subset equally likely\n"},
    {"--overlap", nullptr, "FRACTION",
     [](const char* v, Options& o, std::string& e) {
       return optionalNumberFor("--overlap", v, kFractionRule, kFraction, o.corruptions.overlap, e);
     },
     "  --overlap FRACTION  keep that fraction of the moving points, those on one\n"
     "                      side of a plane with a random normal\n"},
    {"--outliers", nullptr, "FRACTION",
     [](const char* v, Options& o, std::string& e) {
       return optionalNumberFor("--outliers", v, "a fraction >= 0 and <= 1",
                                [](double x) { return x >= 0 && x <= 1; }, o.corruptions.outliers, e);
     },
     "  --outliers FRACTION  replace that fraction of the moving points by points\n"
     "                       uniform in their bounding box, enlarged\n"},
    {"--noise", nullptr, "SIGMA",
     [](const char* v, Options& o, std::string& e) {
       return optionalNumberFor("--noise", v, "a standard deviation >= 0",
                                [](double x) { return x >= 0; }, o.corruptions.noise, e);
     },
     "  --noise SIGMA  add Gaussian noise of standard deviation SIGMA to every\n"
     "                 coordinate of the moving points\n"},
    {"--seed", nullptr, "N",
     [](const char* v, Options& o, std::string& e) {
       // Every 64-bit value, 0 included, is a seed; parseWholeNumber writes the field only on
       // success, so a refused text leaves the default seed.
       if (!parseWholeNumber(v, std::numeric_limits<std::uint64_t>::max(), o.corruptions.seed)) {
         e = std::string("--seed takes a whole number from 0 to 18446744073709551615; got '") + v + "'";
         return false;
       }
       return true;
     },
     "  --seed N  seed of the corruptions above (default 1)\n"},  // kDefaultSeed
    {"--max-distance", nullptr, "D",
     [](const char* v, Options& o, std::string& e) {
       // Unlike the options above, these go through numberFor, storing into the field directly
       // rather than into an optional.
       return numberFor("--max-distance", v, "a distance > 0", [](double x) { return x > 0; },
                        o.rejection.maxDistance, e);
     },
     "  --max-distance D  only pairs at most D apart enter a step\n"},
    {"--trim", nullptr, "FRACTION",
     [](const char* v, Options& o, std::string& e) {
       return numberFor("--trim", v, kFractionRule, kFraction, o.rejection.trim, e);
     },
     "  --trim FRACTION  only that fraction of the pairs, the closest, enter a step\n"},
    {"--matcher", nullptr, "ann|nanoflann",
     [](const char* v, Options& o, std::string& e) {
       bool nanoflann = false;
       if (!eitherWord("--matcher", v, "ann", "nanoflann", nanoflann, e)) return false;
       o.matching.kind = nanoflann ? MatcherKind::Nanoflann : MatcherKind::Ann;
       return true;
     },
     "  --matcher nanoflann  match on nanoflann's kd-tree instead of ANN's (the\n"
     "                       default): the same distances, faster, and --threads\n"},
    {"--threads", nullptr, "N",
     [](const char* v, Options& o, std::string& e) {
       std::uint64_t n = 0;
       // 0 and anything above 1024 are refused here. Whether more than one thread is allowed at
       // all depends on --matcher and is checked in parseCommandLine after all options are read.
       if (!parseWholeNumber(v, 1024, n) || n == 0) {
         e = std::string("--threads takes a whole number from 1 to 1024; got '") + v + "'";
         return false;
       }
       o.matching.threads = static_cast<int>(n);
       return true;
     },
     "  --threads N  match on N threads (needs --matcher nanoflann; the same\n"
     "               matches for any N; default 1)\n"},
};

// The help text for --seed names the default as a literal, so this assertion stops the build if
// kDefaultSeed changes without it.
static_assert(kDefaultSeed == 1, "the usage text names the default seed");

// A linear scan of the table for an exact name or alias; a form such as "--pose=FILE" matches
// nothing and is then refused by parseOptions as an unknown option.
const OptionInfo* findOption(std::string_view arg) {
  for (const OptionInfo& opt : kOptions)
    if (arg == opt.name || (opt.alias && arg == opt.alias)) return &opt;
  return nullptr;
}

// The options before the positional arguments; returns the index of the
// first positional argument, or -1 when parsing stops (help, version, list,
// or an error in parsed.error).
int parseOptions(int argc, const char* const* argv, ParsedCommandLine& parsed) {
  Options& o = parsed.options;
  std::vector<const OptionInfo*> given;  // the options with a value seen so far
  // Index 0 is the program name.
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    // "--" ends the options explicitly; the argument after it is the first positional one.
    if (a == "--") return i + 1;
    const OptionInfo* opt = findOption(a);
    if (!opt) {
      // Only a word of more than two characters starting with "--" is an unknown option; anything
      // else, such as "10", "-3" or "-", ends the options and is left for parsePositionals.
      if (a.size() > 2 && a.substr(0, 2) == "--") {
        parsed.error = "unknown option '" + std::string(a) + "'";
        return -1;
      }
      break;
    }
    // A second value would silently replace the first.
    if (opt->value) {
      // Only value-taking options are recorded, so a repeated flag such as --drop-nan is accepted.
      if (std::find(given.begin(), given.end(), opt) != given.end()) {
        parsed.error = std::string(opt->name) + " is given twice; it takes one value";
        return -1;
      }
      given.push_back(opt);
    }
    // A missing value is checked as an empty one, so each option says what it takes.
    const char* value = nullptr;
    // Pre-incrementing i consumes the value, so the loop does not read it as an option.
    if (opt->value) value = i + 1 < argc ? argv[++i] : "";
    if (!opt->apply(value, o, parsed.error)) return -1;
    // Stops as soon as help, the version or the method list is asked for, returning -1 with no
    // error, so later arguments are not checked.
    if (o.help || o.version || o.listMethods) return -1;
  }
  // Equal to argc when every argument was an option, which parsePositionals sees as no positional
  // argument.
  return i;
}

// PASSES [METHOD [PARAM]] from argv[first] on.
void parsePositionals(int argc, const char* const* argv, int first, ParsedCommandLine& parsed) {
  Options& o = parsed.options;
  const int i = first;
  // Counts PASSES, METHOD, PARAM and anything after them.
  const int positional = argc - i;
  // An option after them would be ignored, and its file silently missing.
  for (int k = i; k < argc; ++k)
    if (findOption(argv[k])) {
      parsed.error = "the option " + std::string(argv[k]) + " must come before PASSES";
      return;
    }
  // With no positional arguments, passes stays 0 and method stays nullptr.
  if (positional == 0) return;
  if (!parsePassCount(argv[i], o.passes)) {
    parsed.error =
        "'" + std::string(argv[i]) + "' is not a pass count (a whole number from 0 to 4294967295)";
    return;
  }
  // With PASSES alone, the method stays nullptr.
  if (positional == 1) return;
  const std::string code = argv[i + 1];
  const MethodInfo* method = findMethod(code);
  if (!method) {
    parsed.error = "unknown method '" + code + "' (valid: " + methodCodes() + ")";
    return;
  }
  if (method->needsParam) {
    if (positional < 3) {
      parsed.error = "method " + code + " needs a parameter";
      return;
    }
    if (positional > 3) {
      parsed.error =
          "method " + code + " takes one parameter; unexpected '" + std::string(argv[i + 3]) + "'";
      return;
    }
    // parseFiniteNumber writes param only on success.
    if (!parseFiniteNumber(argv[i + 2], o.param)) {
      parsed.error = "parameter '" + std::string(argv[i + 2]) + "' is not a finite number";
      return;
    }
    // param is finite here, so this refuses only 0 and negative widths.
    if (isHuber(method->id) && !(o.param > 0)) {
      parsed.error = "the Huber width of " + code + " must be > 0";
      return;
    }
    // The rule text comes from the same place as the check, so the message states whatever
    // validKernelScale accepts.
    if (isKernel(*method) && !icpbench::validKernelScale(o.param)) {
      parsed.error = "the kernel scale of " + code + " " + icpbench::kKernelScaleRule;
      return;
    }
  }
  // Set only after every check, so on any error above, method stays nullptr.
  o.method = method;
}

}  // namespace

std::string usageText() {
  // The method list comes from methodCodes and the options from each row's help in kOptions order,
  // so a new row appears in the usage without further change.
  std::string s = "usage: icpbench [OPTION...] [PASSES [METHOD [PARAM]]]\n"
                  "  PASSES  number of registration passes, 0 to 4294967295\n"
                  "  METHOD  one of: " +
                  methodCodes() +
                  "\n"
                  "  PARAM   exponent p for prw, prwt, plrw; Huber width (> 0) for p1h, pl1h;\n"
                  "          kernel scale k (> 0) for pcauchy pgm ptukey pwelsch phuber,\n"
                  "          plcauchy plgm pltukey plwelsch plhuber\n"
                  "Options (before PASSES):\n";
  for (const OptionInfo& opt : kOptions) s += opt.help;
  return s +
         "Reads data/points.xyz and data/transform.txt, writes result.txt in the working "
         "directory.\n";
}

std::string versionText() { return std::string("icpbench ") + ICPBENCH_VERSION + "\n"; }

std::vector<NamedFile> inputFiles(const Options& options) {
  // The two defaults sit at fixed positions 0 and 1 so that --model and --init replace them
  // instead of adding to them; with --init, data/transform.txt is not in the list because it is
  // not read. Each entry pairs a label used in messages with the path.
  std::vector<NamedFile> files = {{"data/points.xyz", "data/points.xyz"},
                                  {"data/transform.txt", "data/transform.txt"}};
  if (!options.modelFile.empty()) files[0] = {"--model " + options.modelFile, options.modelFile};
  if (!options.initFile.empty()) files[1] = {"--init " + options.initFile, options.initFile};
  // --moving and --truth add files that have no default.
  if (!options.movingFile.empty())
    files.push_back({"--moving " + options.movingFile, options.movingFile});
  if (!options.truthFile.empty())
    files.push_back({"--truth " + options.truthFile, options.truthFile});
  return files;
}

std::vector<NamedFile> outputFiles(const Options& options) {
  // result.txt is always written, whatever the options.
  std::vector<NamedFile> files = {{"result.txt", "result.txt"}};
  if (!options.poseFile.empty()) files.push_back({"--pose " + options.poseFile, options.poseFile});
  if (!options.motionFile.empty())
    files.push_back({"--motion " + options.motionFile, options.motionFile});
  if (!options.trajectoryFile.empty())
    files.push_back({"--trajectory " + options.trajectoryFile, options.trajectoryFile});
  if (!options.timesFile.empty())
    files.push_back({"--times " + options.timesFile, options.timesFile});
  if (!options.informationFile.empty())
    files.push_back({"--information " + options.informationFile, options.informationFile});
  return files;
}

std::vector<NamedFile> scratchFiles(const Options& options) {
  const MethodInfo* method = options.method;
  // There are no scratch files without a method, with zero passes, or with any solver other than
  // the external one.
  if (!method || options.passes == 0 || options.settings.solver != Solver::External) return {};
  const std::string of = std::string(" of ") + method->code;
  // The names the methods use (methods/sdp.cpp and methods/lp.cpp).
  if (method->id == MethodId::P1 || method->id == MethodId::PI)
    return {{"the scratch file prob.dat-s" + of, "prob.dat-s"},
            {"the scratch file prob.res" + of, "prob.res"}};
  // Any other method writes none here.
  if (method->id == MethodId::PLI) return {{"the scratch file glpk.mps.gz" + of, "glpk.mps.gz"}};
  return {};
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  const int first = parseOptions(argc, argv, parsed);
  // Positionals are read only when option parsing neither failed nor stopped early.
  if (first >= 0) parsePositionals(argc, argv, first, parsed);
  // first < 0 with an empty error is a help, version or list request; those return without any of
  // the checks below.
  if (first < 0 || !parsed.error.empty()) return parsed;
  const Options& o = parsed.options;
  // A thread count above 1 is allowed only with nanoflann; this is checked here because --threads
  // may come before or after --matcher.
  if (o.matching.threads > 1 && o.matching.kind != MatcherKind::Nanoflann) {
    parsed.error = "--threads needs --matcher nanoflann (ANN searches one query at a time)";
    return parsed;
  }
  std::vector<NamedFile> files = inputFiles(o);
  const std::vector<NamedFile> outputs = outputFiles(o);
  // Inputs and outputs are compared first. Only when they are clear are the scratch files compared
  // against both, which is why the outputs are appended to the inputs before that check.
  parsed.error = sameFileConflict(files, outputs);
  if (parsed.error.empty()) {
    files.insert(files.end(), outputs.begin(), outputs.end());
    parsed.error = scratchConflict(files, scratchFiles(o));
  }
  return parsed;
}

}  // namespace icp
