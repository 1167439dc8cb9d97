/*
 * Turns argv into a ParsedCommandLine and touches no file. parseOptions takes the leading flags,
 * parsePositionals then reads PASSES [METHOD [PARAM]], and parseCommandLine last passes the input
 * and output file lists to sameFileConflict. A failure stops parsing and is reported through a
 * non-empty parsed.error. Help, version and list-methods set their flag and return at once,
 * skipping both the positionals and the file check. usageText, versionText, inputFiles and
 * outputFiles build their text or file lists from the options alone.
 */
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#ifndef ICPBENCH_VERSION
// The fallback when the build defines no version; versionText then gives "icpbench unknown".
#define ICPBENCH_VERSION "unknown"
#endif

namespace icp {

namespace {

// Accepts only text that from_chars consumes completely as an unsigned decimal within uint32_t.
// "12" gives 12, while "", "+3", "-1", " 3", "3x" and "4294967296" fail and leave passes
// unchanged.
bool parsePassCount(std::string_view text, std::uint32_t& passes) {
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // A value such as 4294967296 fits unsigned long long and parses without error, so the uint32_t
  // bound must be checked separately.
  if (text.empty() || ec != std::errc() || ptr != end ||
      value > std::numeric_limits<std::uint32_t>::max())
    return false;
  passes = static_cast<std::uint32_t>(value);
  return true;
}

// Refuses empty text and a leading space, which strtod would skip, and any character after the
// number. "2.5" passes, but " 2.5", "2.5x", "inf", "nan" and "1e999" fail, the last because it
// overflows to infinity. value is written only on success.
bool parseFiniteNumber(const char* text, double& value) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// The two methods whose parameter is a Huber width, which must be positive.
bool isHuber(MethodId id) { return id == MethodId::P1H || id == MethodId::PL1H; }

// The options before the positional arguments; returns the index of the
// first positional argument, or -1 when parsing stops (help, version, list,
// or an error in parsed.error).
int parseOptions(int argc, const char* const* argv, ParsedCommandLine& parsed) {
  Options& o = parsed.options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      return -1;
    }
    if (a == "--version") {
      o.version = true;
      return -1;
    }
    if (a == "--list-methods") {
      o.listMethods = true;
      return -1;
    }
    if (a == "--pose") {
      // The next argument is taken as the name even when it starts with a dash.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        parsed.error = "--pose needs a file name";
        return -1;
      }
      o.poseFile = argv[++i];
      continue;
    }
    if (a == "--simplex") {
      // A missing value reads as empty and fails the check below. On success, ++i consumes the
      // value.
      const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
      if (value != "primal" && value != "dual") {
        parsed.error = "--simplex takes 'primal' or 'dual'";
        return -1;
      }
      o.settings.simplex.dual = value == "dual";
      ++i;
      continue;
    }
    if (a == "--solver") {
      const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
      if (value != "external" && value != "ipm") {
        parsed.error = "--solver takes 'external' or 'ipm'";
        return -1;
      }
      o.settings.solver = value == "ipm" ? Solver::Ipm : Solver::External;
      ++i;
      continue;
    }
    // Everything after "--" is positional, even text that starts with dashes.
    if (a == "--") return i + 1;
    // Only "--x" forms are unknown options. A lone "-", "-5" or "-x" falls through as the first
    // positional, where parsePassCount rejects it.
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      parsed.error = "unknown option '" + std::string(a) + "'";
      return -1;
    }
    // The first non-option starts the positionals; any option after it is no longer recognized.
    break;
  }
  // Also reached when the arguments run out; then i equals argc and there are no positionals.
  return i;
}

// PASSES [METHOD [PARAM]] from argv[first] on.
void parsePositionals(int argc, const char* const* argv, int first, ParsedCommandLine& parsed) {
  Options& o = parsed.options;
  const int i = first;
  const int positional = argc - i;
  if (positional == 0) return;
  if (!parsePassCount(argv[i], o.passes)) {
    parsed.error =
        "'" + std::string(argv[i]) + "' is not a pass count (a whole number from 0 to 4294967295)";
    return;
  }
  // With PASSES alone, method stays null.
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
    if (!parseFiniteNumber(argv[i + 2], o.param)) {
      parsed.error = "parameter '" + std::string(argv[i + 2]) + "' is not a finite number";
      return;
    }
    // The form !(param > 0) refuses zero and negative widths. The exponent of prw, prwt and plrw
    // may be any finite number.
    if (isHuber(method->id) && !(o.param > 0)) {
      parsed.error = "the Huber width of " + code + " must be > 0";
      return;
    }
  }
  // Stored only after every check has passed, so a failed parse leaves method null.
  o.method = method;
}

}  // namespace

std::string usageText() {
  return "usage: icpbench [-h] [--version] [--list-methods] [--pose FILE] "
         "[--simplex primal|dual] [--solver external|ipm] [PASSES [METHOD [PARAM]]]\n"
         "  PASSES  number of registration passes, 0 to 4294967295\n"
         "  METHOD  one of: " +
         methodCodes() +
         "\n"
         "  PARAM   exponent p for prw, prwt, plrw; Huber width (> 0) for p1h, pl1h\n"
         "  --pose FILE  also write the rotation error (degrees) and translation error\n"
         "               against the known misalignment, one line per evaluation\n"
         "  --simplex dual  solve the pl1 and pli linear programs by the dual simplex\n"
         "                  (same optimum, faster; the default is primal)\n"
         "  --solver ipm  solve the pl1, pli, p1 and pi programs by the built-in\n"
         "                interior-point solver instead of GLPK and csdp (the default,\n"
         "                external); no scratch files\n"
         "  --list-methods  print the method table (code, name, residual, family,\n"
         "                  parameter; tab-separated) and stop\n"
         "Reads data/points.xyz and data/transform.txt, writes result.txt in the working "
         "directory.\n";
}

std::string versionText() { return std::string("icpbench ") + ICPBENCH_VERSION + "\n"; }

std::vector<NamedFile> inputFiles(const Options&) {
  return {{"data/points.xyz", "data/points.xyz"}, {"data/transform.txt", "data/transform.txt"}};
}

std::vector<NamedFile> outputFiles(const Options& options) {
  std::vector<NamedFile> files = {{"result.txt", "result.txt"}};
  // The pose file joins the outputs only when --pose was given, labelled "--pose FILE".
  if (!options.poseFile.empty()) files.push_back({"--pose " + options.poseFile, options.poseFile});
  return files;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  const int first = parseOptions(argc, argv, parsed);
  // Positionals are read only when option parsing did not stop. The file check runs only on an
  // otherwise valid command line, so the first error found is the one kept.
  if (first >= 0) parsePositionals(argc, argv, first, parsed);
  if (first >= 0 && parsed.error.empty())
    parsed.error = sameFileConflict(inputFiles(parsed.options), outputFiles(parsed.options));
  return parsed;
}

}  // namespace icp
