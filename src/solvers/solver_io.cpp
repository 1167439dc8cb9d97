// Scratch directories and the message sink of the external solvers.
#include "solvers/solver_io.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace icp {

// Stays silent when there is no sink pointer or the sink holds no function; an exception escaping
// a noexcept function would call std::terminate, so it is caught and dropped.
void SolverIo::say(MessageKind kind, const std::string& text) const noexcept {
  if (!messages || !*messages) return;
  try {
    (*messages)(kind, text);
  } catch (...) {
  }
}

ScratchDirectory::~ScratchDirectory() {
  // Only a directory made by path() is removed; a caller-named one is left alone, and errors are
  // ignored so the destructor cannot throw.
  if (!owned_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const std::string& ScratchDirectory::path() {
  if (!path_.empty()) return path_;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/icpbench-XXXXXX";
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data()))
    throw std::runtime_error("cannot make a scratch directory " + pattern + ": " +
                             std::strerror(errno));
  path_ = name.data();
  owned_ = true;
  return path_;
}

SolverIo solverIo(const icpbench::StepSettings& settings, const std::string& directory) {
  SolverIo io;
  io.directory = directory;
  io.output = settings.solverOutput;
  io.errors = settings.solverErrors;
  io.messages = &settings.messages;
  // Left null when the function is empty, so runCsdp forwards signals instead of polling; the
  // stored pointers require `settings` to outlive the returned io.
  if (settings.cancelled) io.cancelled = &settings.cancelled;
  return io;
}

}  // namespace icp
