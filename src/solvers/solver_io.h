// Where the external solvers' files and messages go: a scratch directory the
// caller names (or a private one), csdp's descriptors and the message sink.
#pragma once

#include <functional>
#include <string>

#include "icpbench/step.h"

namespace icp {

using icpbench::MessageKind;
using icpbench::MessageSink;
using icpbench::Motion;
using icpbench::StepOutcome;
using icpbench::StepStatus;

struct SolverIo {
  std::string directory = ".";  // "." is the working directory
  int output = -1;              // csdp's standard output; -1: discarded
  int errors = -1;              // csdp's standard error; -1: discarded
  const MessageSink* messages = nullptr;
  // Polled while csdp runs, instead of handling signals (see StepSettings).
  const std::function<bool()>* cancelled = nullptr;

  // `name` in the directory; the bare name in the working directory, so
  // messages name it as the user sees it.
  std::string path(const char* name) const {
    return directory == "." ? std::string(name) : directory + "/" + name;
  }
  // Hands `text` (newline included) to the sink, if there is one. A sink that
  // throws is not allowed to break a solver in the middle: its error is dropped.
  void say(MessageKind kind, const std::string& text) const noexcept;
};

// The scratch directory of a run: the one the caller named, or a fresh
// private one under $TMPDIR (or /tmp), made on first use and removed with its
// contents when this object goes.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string requested) : path_(std::move(requested)) {}
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // The directory; throws std::runtime_error when a private one cannot be made.
  const std::string& path();

 private:
  std::string path_;
  bool owned_ = false;
};

// The settings' descriptors and sink, with `directory`.
SolverIo solverIo(const icpbench::StepSettings& settings, const std::string& directory);

}  // namespace icp
