// The point-cloud reader: a buffered file source, the text, PLY and PCD
// parsers over it, and one sink that checks and stores every point.
#include "program/cloud_reader.h"

#include <fcntl.h>
#include <lzf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

namespace icp {

namespace {

using Vector3d = Eigen::Vector3d;

// ------------------------------------------------------------------ the file

// Reads a file descriptor through one growing buffer: binary records are
// decoded in place and text lines handed out as views, so no byte of the
// file is held twice.
class Source {
 public:
  // A descriptor left open by a failed fstat or file-type check in open is closed here as well.
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path` only if it is a regular file; the open does not block, so
  // a FIFO cannot hang it. On failure `message` names the path and the reason.
  bool open(const std::string& path, std::string& message) {
    // O_NONBLOCK keeps the open itself from waiting, for example on a FIFO with no writer, before
    // the type check below can refuse it; O_CLOEXEC keeps the descriptor out of child processes.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      message = path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      message = path + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      message = path + ": not a regular file (" + kind(st.st_mode) + ")";
      return false;
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    // Reads then block as usual, so a read waits for data instead of failing with EAGAIN; if
    // F_GETFL fails, the flags are left as they are.
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    // The size from fstat feeds remaining(), which the parsers use to refuse declared counts
    // before allocating for them.
    size_ = static_cast<std::uint64_t>(st.st_size);
    // Starts at 1 MiB; ensure grows it when a request is larger.
    buffer_.resize(1 << 20);
    return true;
  }

  // Makes `n` bytes available at data(); false when the file ends first.
  bool ensure(std::size_t n) {
    // Enough unread bytes are already buffered: no copy and no read.
    if (end_ - pos_ >= n) return true;
    if (pos_ > 0) {
      // Moves the unread tail to the front of the buffer; consumed_ grows by the discarded bytes
      // so offset() still gives the file position. Any pointer from data() or view from line()
      // taken earlier is invalid after this.
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      consumed_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    // Grows to at least n, otherwise doubling: a 1 MiB buffer asked for 3 MiB becomes 3 MiB, and
    // one asked for 1.5 MiB becomes 2 MiB.
    if (buffer_.size() < n) buffer_.resize(std::max(n, 2 * buffer_.size()));
    // Fills as much of the buffer as each read gives, possibly more than n. An interrupted read is
    // retried. End of file or an error sets atEnd_, which stops every later read, and an error's
    // errno is kept for error().
    while (end_ < n && !atEnd_) {
      const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) error_ = errno;
        atEnd_ = true;
        break;
      }
      end_ += static_cast<std::size_t>(got);
    }
    return end_ - pos_ >= n;
  }
  // Reads more if there is more: at least one byte beyond what is available.
  bool more() { return ensure(available() + 1); }

  const char* data() const { return buffer_.data() + pos_; }
  std::size_t available() const { return end_ - pos_; }
  void advance(std::size_t n) { pos_ += n; }
  // Bytes of the file before data().
  std::uint64_t offset() const { return consumed_ + pos_; }
  std::uint64_t size() const { return size_; }
  // Clamped at 0 in case more bytes were consumed than fstat reported.
  std::uint64_t remaining() const { return size_ > offset() ? size_ - offset() : 0; }
  int error() const { return error_; }

  // The next line without its '\n'; false at the end of the file. A line
  // longer than `longest` is not read: tooLong() tells.
  bool line(std::string_view& text, std::size_t longest) {
    // scanned counts the bytes already searched for '\n', so after more() the search resumes past
    // them instead of starting over.
    std::size_t scanned = 0;
    for (;;) {
      // Recomputed on each pass because more() may move or reallocate the buffer.
      const char* from = buffer_.data() + pos_ + scanned;
      const void* nl = std::memchr(from, '\n', end_ - pos_ - scanned);
      if (nl) {
        // The view points into the buffer and stays valid only until the next call that reads or
        // compacts.
        const std::size_t length = static_cast<const char*>(nl) - data();
        text = std::string_view(data(), length);
        pos_ += length + 1;
        return true;
      }
      scanned = end_ - pos_;
      // With no newline in more than `longest` bytes, the line is refused before the buffer grows
      // further; the caller sees false and asks tooLong().
      if (scanned > longest) {
        tooLong_ = true;
        return false;
      }
      if (!more()) {
        // At the end of the file, a last line without a final '\n' is still returned. false comes
        // only when nothing is left or reading failed, and error() tells which.
        if (scanned == 0) return false;
        text = std::string_view(data(), scanned);
        pos_ += scanned;
        return true;
      }
    }
  }
  bool tooLong() const { return tooLong_; }

 private:
  // Used only for the message when open refuses a path that is not a regular file.
  static const char* kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<char> buffer_;
  // pos_ is the first unread byte of the buffer and end_ one past the last filled one; the unread
  // bytes are buffer_[pos_, end_).
  std::size_t pos_ = 0, end_ = 0;
  // The bytes of the file discarded from the front of the buffer by compaction.
  std::uint64_t consumed_ = 0;
  // atEnd_ stays set once a read returns 0 or fails; tooLong_ is set by line().
  bool atEnd_ = false, tooLong_ = false;
  int error_ = 0;
};

// Lines longer than this are not a point cloud's.
constexpr std::size_t kLongestLine = std::size_t(16) << 20;

// ------------------------------------------------------------------ numbers

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

const char* tokenEnd(const char* p, const char* end) {
  while (p < end && !isSpace(*p)) ++p;
  return p;
}

// Up to 24 characters from `p` to the next white space, anything
// unprintable as '?'.
std::string shown(const char* p, const char* end) {
  std::string found;
  for (; p < end && !isSpace(*p) && found.size() < 24; ++p) {
    const unsigned char c = *p;
    // Bytes outside printable ASCII show as '?', keeping messages on one readable line; the
    // 24-character cap keeps a long token from flooding the message.
    found += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  return found;
}

// A decimal number at `p` as the text format has always read them (the C
// locale's stream extraction): an optional sign, digits with an optional
// point and exponent; no "nan" or "inf", and no number whose exponent is
// cut off ("1e"). On success `p` moves past the number, which may be
// followed directly by text that is not a number.
bool textNumber(const char*& p, const char* end, double& value) {
  const char* q = p;
  // A '+' is skipped since from_chars takes no plus sign, but "+-1" is refused.
  if (q < end && *q == '+') {
    ++q;
    if (q < end && *q == '-') return false;
  }
  const char* digits = q < end && *q == '-' ? q + 1 : q;
  // The first character after the sign must be a digit or a point, which keeps from_chars from
  // taking "nan", "inf" or "infinity".
  if (digits >= end || !((*digits >= '0' && *digits <= '9') || *digits == '.')) return false;
  const auto [stop, ec] = std::from_chars(q, end, value);
  if (ec == std::errc::invalid_argument) return false;
  // If the parsed number has no exponent but an 'e' follows, from_chars stopped before an
  // incomplete exponent: "1e" and "2.5e+" are refused, while "2.5e3" was consumed whole.
  const bool exponent = std::find_if(q, stop, [](char c) { return c == 'e' || c == 'E'; }) != stop;
  if (!exponent && stop < end && (*stop == 'e' || *stop == 'E')) return false;
  // from_chars leaves the value unset when it is out of range, so strtod recomputes it: "1e-400"
  // becomes 0 or a subnormal, and "1e400", being infinite, is refused.
  if (ec == std::errc::result_out_of_range) {
    // Too small becomes 0 or a subnormal; too large is refused.
    const std::string token(q, stop);
    const double v = std::strtod(token.c_str(), nullptr);
    if (std::isinf(v)) return false;
    value = v;
  }
  // p moves only on success; the caller checks what follows the number.
  p = stop;
  return true;
}

// A number in a PLY or PCD ascii body: also "nan" and "inf" (PCD writes
// "nan" for a point without a return), with an optional '+'.
bool dataNumber(const char*& p, const char* end, double& value) {
  const char* q = p;
  // Without textNumber's digit check, from_chars here also accepts "nan", "inf" and "infinity";
  // Sink::add later refuses an infinite component and treats NaN by its own rule.
  if (q < end && *q == '+') ++q;
  const auto [stop, ec] = std::from_chars(q, end, value);
  if (ec == std::errc::invalid_argument) return false;
  // An out-of-range text becomes infinite or zero through strtod and is not refused here.
  if (ec == std::errc::result_out_of_range) {
    const std::string token(q, stop);
    value = std::strtod(token.c_str(), nullptr);
  }
  p = stop;
  return true;
}

// -------------------------------------------------------------- binary types

enum class Scalar { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

std::size_t sizeOf(Scalar s) {
  // Bytes per stored value; the default covers the 64-bit integers and Float64.
  switch (s) {
    case Scalar::Int8: case Scalar::UInt8: return 1;
    case Scalar::Int16: case Scalar::UInt16: return 2;
    case Scalar::Int32: case Scalar::UInt32: case Scalar::Float32: return 4;
    default: return 8;
  }
}

// Copies through a byte array, so a value may sit at any alignment in the buffer. With swap the
// bytes are reversed: a big-endian uint16 stored as 00 01 reads as 1 on a little-endian machine.
template <typename T>
T loadRaw(const char* p, bool swap) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (swap) std::reverse(bytes, bytes + sizeof(T));
  T v;
  std::memcpy(&v, bytes, sizeof(T));
  return v;
}

double load(const char* p, Scalar s, bool swap) {
  switch (s) {
    // Single bytes have no byte order, so swap is not applied.
    case Scalar::Int8: return loadRaw<std::int8_t>(p, false);
    case Scalar::UInt8: return loadRaw<std::uint8_t>(p, false);
    case Scalar::Int16: return loadRaw<std::int16_t>(p, swap);
    case Scalar::UInt16: return loadRaw<std::uint16_t>(p, swap);
    case Scalar::Int32: return loadRaw<std::int32_t>(p, swap);
    case Scalar::UInt32: return loadRaw<std::uint32_t>(p, swap);
    // 64-bit integers above 2^53 are rounded to the nearest double.
    case Scalar::Int64: return static_cast<double>(loadRaw<std::int64_t>(p, swap));
    case Scalar::UInt64: return static_cast<double>(loadRaw<std::uint64_t>(p, swap));
    case Scalar::Float32: return loadRaw<float>(p, swap);
    default: return loadRaw<double>(p, swap);
  }
}

bool littleEndianMachine() {
  // The first byte in memory of the 16-bit value 1 is 1 only on a little-endian machine.
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// A list length or an index as stored; false for a negative or fractional value.
bool loadCount(const char* p, Scalar s, bool swap, std::uint64_t& count) {
  const double v = load(p, s, swap);
  // !(v >= 0) also refuses NaN from a float type. Up to 9007199254740992 (2^53) a double holds
  // every whole number, so the cast below is exact.
  if (!(v >= 0) || v != std::floor(v) || v > 9.007199254740992e15) return false;
  count = static_cast<std::uint64_t>(v);
  return true;
}

// ---------------------------------------------------------- checked points

// The six components of a point: x y z, then the normal when there is one.
constexpr const char* kComponent[6] = {"x", "y", "z", "nx", "ny", "nz"};

// Stores points after checking them; counts and skips NaN ones when asked.
class Sink {
 public:
  // normals decides whether three or six components are checked and stored for every point.
  Sink(const CloudReadOptions& options, Cloud& cloud, bool normals)
      : options_(options), cloud_(cloud), normals_(normals) {}

  // Callers pass the declared count, already bounded against the bytes left in the file.
  void reserve(std::uint64_t n) {
    cloud_.points.reserve(n);
    if (normals_) cloud_.normals.reserve(n);
  }

  // Adds one point; on a refusal `what` says which component and why.
  CloudStatus::Kind add(const double v[6], std::string& what) {
    // Without normals only x y z are checked; the other three entries are ignored.
    const int n = normals_ ? 6 : 3;
    for (int k = 0; k < n; ++k) {
      // With dropNaN, a NaN in any checked component skips the whole point: it is counted and
      // recorded as -1 so faces that use it can be dropped later. Otherwise the read stops with
      // NaNPoint.
      if (std::isnan(v[k])) {
        if (options_.dropNaN) {
          ++cloud_.droppedNaN;
          kept_.push_back(-1);
          return CloudStatus::Ok;
        }
        what = std::string(kComponent[k]) + " is NaN";
        return CloudStatus::NaNPoint;
      }
      // Infinity is refused whether or not NaN points are dropped.
      if (std::isinf(v[k])) {
        what = std::string(kComponent[k]) + " is infinite";
        return CloudStatus::Malformed;
      }
    }
    // Until the first drop, points keep their stored index and only leading_ grows; after it, each
    // kept point's new index is recorded. For stored points A, NaN, B, leading_ is 1 and kept_ is
    // {-1, 1}.
    if (cloud_.droppedNaN) kept_.push_back(static_cast<long>(cloud_.points.size()));
    else ++leading_;
    cloud_.points.emplace_back(v[0], v[1], v[2]);
    if (normals_) cloud_.normals.emplace_back(v[3], v[4], v[5]);
    return CloudStatus::Ok;
  }

  // Where vertex `i` as stored went: its index among the kept points, or -1.
  long keptIndex(std::uint64_t i) const {
    // In the example above, keptIndex(0) is 0, keptIndex(1) is -1, and keptIndex(2) is kept_[1],
    // which is 1. `i` must be below added().
    if (i < leading_) return static_cast<long>(i);
    return kept_[i - leading_];
  }
  // Every stored point seen, kept or skipped.
  std::uint64_t added() const { return leading_ + kept_.size(); }

 private:
  // Held by reference: the Sink must not outlive the options and cloud it was built with.
  const CloudReadOptions& options_;
  Cloud& cloud_;
  bool normals_;
  // Vertices before the first skipped one keep their index; after it, each
  // vertex's new index is recorded so faces can be renumbered.
  std::uint64_t leading_ = 0;
  std::vector<long> kept_;
};

// ------------------------------------------------------------------ reading

class Reader {
 public:
  // Keeps references to the path, options and cloud, so it may live only as long as they do;
  // readCloud uses a temporary.
  Reader(const std::string& path, const CloudReadOptions& options, Cloud& cloud)
      : path_(path), options_(options), cloud_(cloud) {}

  CloudStatus run();

 private:
  // Messages take the form "path: where: what"; the kind defaults to Malformed.
  CloudStatus fail(const std::string& where, const std::string& what,
                   CloudStatus::Kind kind = CloudStatus::Malformed) {
    CloudStatus s;
    s.kind = kind;
    s.message = path_ + ": " + where + ": " + what;
    return s;
  }
  CloudStatus failHeader(const std::string& what) {
    // headerLine_ counts from 1 at the file's first line.
    return fail("header line " + std::to_string(headerLine_), what);
  }
  // A failed read of the body: the end of the file, or an error reading it.
  CloudStatus truncated(const std::string& where) {
    // A read error and a short file both end reading; error() tells which one to report.
    if (source_.error())
      return fail(where, std::string("reading failed: ") + std::strerror(source_.error()));
    return fail(where, "the file ends early (truncated)");
  }
  bool headerLine(std::string_view& text) {
    // Header lines are capped at 64 KiB, far below body lines. One trailing '\r' is removed so
    // that CRLF headers compare equal.
    if (!source_.line(text, 1 << 16)) return false;
    ++headerLine_;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return true;
  }

  CloudStatus readText();
  CloudStatus readPly();
  CloudStatus readPcd();

  const std::string& path_;
  const CloudReadOptions& options_;
  Cloud& cloud_;
  Source source_;
  // Also the starting point for the line numbers of ascii bodies, so they count from the top of
  // the file.
  long headerLine_ = 0;
};

std::vector<std::string_view> words(std::string_view line) {
  // Splits on the same white space as the number parsers; the views point into `line` and share
  // its lifetime.
  std::vector<std::string_view> out;
  const char* p = line.data();
  const char* end = p + line.size();
  for (p = skipSpace(p, end); p < end; p = skipSpace(p, end)) {
    const char* e = tokenEnd(p, end);
    out.emplace_back(p, e - p);
    p = e;
  }
  return out;
}

bool wholeNumber(std::string_view text, std::uint64_t& value) {
  // Digits only, covering the whole text; an overflowing value is refused by from_chars.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

CloudStatus Reader::run() {
  std::string message;
  // A path that cannot be opened or is not a regular file gives CannotOpen, not Malformed.
  if (!source_.open(path_, message)) {
    CloudStatus s;
    s.kind = CloudStatus::CannotOpen;
    s.message = message;
    return s;
  }
  // Cleared first so that nothing from an earlier read stays in a reused Cloud.
  cloud_ = Cloud();
  // Up to 4096 bytes are examined to tell the format; a shorter file gives whatever it holds, and
  // an empty one falls through to text.
  source_.ensure(4096);
  const std::string_view head(source_.data(), source_.available());
  // The format is known from here on, even when the header is then refused.
  if (startsWith(head, "ply\n") || startsWith(head, "ply\r\n")) {
    cloud_.format = CloudFormat::PlyAscii;
    return readPly();
  }
  // A PCD header may open with comments; its first other line is VERSION or FIELDS.
  bool pcd = startsWith(head, "# .PCD");
  // Leading '#' lines within the examined bytes are skipped and the first other line decides; an
  // empty line ends the search, and the file is then read as text.
  for (std::size_t at = 0; !pcd && at < head.size();) {
    const std::size_t nl = std::min(head.find('\n', at), head.size());
    const std::string_view line = head.substr(at, nl - at);
    if (line.empty() || line[0] != '#') {
      pcd = startsWith(line, "VERSION") || startsWith(line, "FIELDS");
      break;
    }
    at = nl + 1;
  }
  if (pcd) {
    cloud_.format = CloudFormat::PcdAscii;
    return readPcd();
  }
  CloudStatus s = readText();
  // Only a Malformed text read gets the hint; a file that cannot be opened already says why.
  if (!s && s.kind == CloudStatus::Malformed) {
    // A file named for a format it does not hold says so.
    const std::size_t dot = path_.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : path_.substr(dot + 1);
    // Lower-cased so that "SCAN.PLY" gets the same hint as "scan.ply".
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "ply") s.message += " (read as text: the file does not start with the PLY line \"ply\")";
    if (ext == "pcd") s.message += " (read as text: the file has no PCD header)";
  }
  return s;
}

// --------------------------------------------------------------------- text

CloudStatus Reader::readText() {
  cloud_.format = CloudFormat::Text;
  // firstLine remembers which line fixed the column count, for the mixed-columns message.
  long lineNumber = 0, firstLine = 0;
  int columns = 0;
  std::string_view line;
  std::string what;
  std::vector<Vector3d>& points = cloud_.points;
  std::vector<Vector3d>& normals = cloud_.normals;
  while (source_.line(line, kLongestLine)) {
    ++lineNumber;
    const char* p = line.data();
    const char* end = p + line.size();
    double v[6];
    int count = 0;
    // Tokens are read back to back: "1,2,3" reads 1, then stops at ',' because skipSpace does not
    // pass it, and the message quotes ",2,3".
    for (p = skipSpace(p, end); p < end; p = skipSpace(p, end)) {
      double value;
      if (!textNumber(p, end, value)) {
        CloudStatus s;
        s.kind = CloudStatus::Malformed;
        s.message = path_ + ": line " + std::to_string(lineNumber) + ": \"" + shown(p, end) +
                    "\" cannot be read as a number";
        return s;
      }
      // Values past the sixth are counted but not stored, so the message gives the true count.
      if (count < 6) v[count] = value;
      ++count;
    }
    // Blank lines hold no point but still count for line numbers.
    if (count == 0) continue;
    const std::string where = "line " + std::to_string(lineNumber);
    if (count != 3 && count != 6) {
      CloudStatus s;
      s.kind = CloudStatus::Malformed;
      s.message = path_ + ": " + where + " holds " + std::to_string(count) +
                  " numbers (a point is x y z or x y z nx ny nz)";
      return s;
    }
    // The first point fixes whether every point has three or six columns.
    if (columns == 0) {
      columns = count;
      firstLine = lineNumber;
    } else if (count != columns) {
      CloudStatus s;
      s.kind = CloudStatus::Malformed;
      s.message = path_ + ": " + where + " holds " + std::to_string(count) + " numbers but line " +
                  std::to_string(firstLine) + ", the first point, holds " +
                  std::to_string(columns) + ": points with and without normals are mixed";
      return s;
    }
    // Text numbers are finite: "nan" and "inf" are not numbers here.
    points.emplace_back(v[0], v[1], v[2]);
    // The text format bypasses Sink, so --drop-nan does not apply here; its numbers are already
    // finite.
    if (count == 6) normals.emplace_back(v[3], v[4], v[5]);
  }
  // line() returns false at the end, on a line over kLongestLine and on a read error; these two
  // checks tell the last two apart and name the line after the last one read.
  if (source_.tooLong())
    return fail("line " + std::to_string(lineNumber + 1), "longer than 16 MiB");
  if (source_.error())
    return fail("line " + std::to_string(lineNumber + 1),
                std::string("reading failed: ") + std::strerror(source_.error()));
  return CloudStatus();
}

// ---------------------------------------------------------------------- PLY

struct PlyProperty {
  std::string name;
  // For a list, type is each element's type and countType the type of its length field.
  Scalar type = Scalar::Float32;
  bool list = false;
  Scalar countType = Scalar::UInt8;
};

struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
  // Any list makes an item's size vary, so such elements are decoded property by property.
  bool hasList = false;
  std::size_t fixedSize = 0;  // bytes of one item, lists counted by their length field only
};

bool plyScalar(std::string_view name, Scalar& s) {
  // Both the classic and the sized PLY type names map to one Scalar each.
  static const std::pair<const char*, Scalar> kTypes[] = {
      {"char", Scalar::Int8},     {"int8", Scalar::Int8},       {"uchar", Scalar::UInt8},
      {"uint8", Scalar::UInt8},   {"short", Scalar::Int16},     {"int16", Scalar::Int16},
      {"ushort", Scalar::UInt16}, {"uint16", Scalar::UInt16},   {"int", Scalar::Int32},
      {"int32", Scalar::Int32},   {"uint", Scalar::UInt32},     {"uint32", Scalar::UInt32},
      {"float", Scalar::Float32}, {"float32", Scalar::Float32}, {"double", Scalar::Float64},
      {"float64", Scalar::Float64}};
  for (const auto& [text, type] : kTypes)
    if (name == text) {
      s = type;
      return true;
    }
  return false;
}

// Where x y z (and nx ny nz) sit in a vertex: property indices, -1 when absent.
struct VertexFields {
  // Property indices in kComponent order.
  int index[6] = {-1, -1, -1, -1, -1, -1};
  // True only when all three of nx ny nz are present; a partial normal is ignored.
  bool normals = false;
};

// The corner of a quadrilateral whose two angles to the opposite corner add
// up to more than pi, else 0. Computed in single precision as the mesh
// readers that icpbench-prepare used before did, so that the same files
// give the same triangles.
int concaveCorner(const Vector3d p[4]) {
  // Unit vector from a to b; the zero vector stays zero.
  auto towards = [&](int a, int b, float u[3]) {
    // The differences are taken in float, from coordinates cast to float, as the comment above
    // requires.
    for (int c = 0; c < 3; ++c) u[c] = static_cast<float>(p[b][c]) - static_cast<float>(p[a][c]);
    const float length = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    // A zero-length edge keeps the zero vector, whose dot product with anything is 0.
    if (length == 0) return;
    const float inverse = 1.0f / length;
    for (int c = 0; c < 3; ++c) u[c] *= inverse;
  };
  auto dot = [](const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  for (int i = 0; i < 4; ++i) {
    float left[3], diagonal[3], right[3];
    towards(i, (i + 3) % 4, left);
    towards(i, (i + 2) % 4, diagonal);
    towards(i, (i + 1) % 4, right);
    // Each acos is the angle between the diagonal from corner i and one of its edges. The two add
    // up to the corner's angle when the diagonal lies inside, so a sum over pi marks a reflex
    // corner. A square gives pi/2 at every corner and returns 0.
    const float angle = std::acos(dot(left, diagonal)) + std::acos(dot(right, diagonal));
    if (angle > static_cast<float>(M_PI)) return i;
  }
  return 0;
}

// Offsets and types of the six components in a record of fixed size.
struct FixedLayout {
  // Byte offsets within a vertex record, filled only for the components the vertex has.
  std::size_t offset[6] = {};
  Scalar type[6] = {};
  std::size_t recordSize = 0;
};

CloudStatus Reader::readPly() {
  std::string_view text;
  // The first line is already known to be "ply"; this only counts it.
  headerLine(text);  // "ply"
  std::vector<PlyElement> elements;
  bool ascii = false, little = true, haveFormat = false;
  for (;;) {
    if (!headerLine(text)) {
      if (source_.tooLong()) return failHeader("longer than 64 KiB");
      return failHeader("the header ends without end_header");
    }
    const std::vector<std::string_view> w = words(text);
    // Blank header lines are skipped.
    if (w.empty()) continue;
    if (w[0] == "end_header") break;
    if (w[0] == "comment" || w[0] == "obj_info") continue;
    if (w[0] == "format") {
      if (w.size() != 3) return failHeader("format takes a type and a version");
      // For ascii, little keeps its value, but swap ignores it then.
      if (w[1] == "ascii") ascii = true;
      else if (w[1] == "binary_little_endian") little = true;
      else if (w[1] == "binary_big_endian") little = false;
      else return failHeader("unknown format '" + std::string(w[1]) + "'");
      haveFormat = true;
    } else if (w[0] == "element") {
      std::uint64_t count = 0;
      if (w.size() != 3 || !wholeNumber(w[2], count))
        return failHeader("an element takes a name and a count");
      // The count is checked against the file size once the header is complete.
      elements.push_back(PlyElement{std::string(w[1]), count, {}, false, 0});
    } else if (w[0] == "property") {
      if (elements.empty()) return failHeader("a property before any element");
      PlyElement& e = elements.back();
      PlyProperty prop;
      // In "property list uchar int vertex_indices", w[2] is the length type, w[3] the element
      // type and w[4] the name.
      if (w.size() == 5 && w[1] == "list") {
        prop.list = true;
        if (!plyScalar(w[2], prop.countType))
          return failHeader("unknown property type '" + std::string(w[2]) + "'");
        if (!plyScalar(w[3], prop.type))
          return failHeader("unknown property type '" + std::string(w[3]) + "'");
        if (prop.countType == Scalar::Float32 || prop.countType == Scalar::Float64)
          return failHeader("a list length of type '" + std::string(w[2]) + "'");
        prop.name = std::string(w[4]);
      } else if (w.size() == 3) {
        if (!plyScalar(w[1], prop.type))
          return failHeader("unknown property type '" + std::string(w[1]) + "'");
        prop.name = std::string(w[2]);
      } else {
        return failHeader("a property takes a type and a name (or list, two types and a name)");
      }
      e.hasList = e.hasList || prop.list;
      // For a vertex of float x y z and uchar red, this sums to 13 bytes, the whole record; for an
      // element with a list it counts only the length field, a lower bound.
      e.fixedSize += sizeOf(prop.list ? prop.countType : prop.type);
      e.properties.push_back(prop);
    } else {
      return failHeader("unknown keyword '" + shown(w[0].data(), w[0].data() + w[0].size()) + "'");
    }
  }
  // The format line may come anywhere in the header but must be present.
  if (!haveFormat) return failHeader("no format line before end_header");
  // Binary data is swapped only when its byte order differs from the machine's.
  const bool swap = !ascii && little != littleEndianMachine();
  cloud_.format = ascii ? CloudFormat::PlyAscii
                  : little ? CloudFormat::PlyBinaryLittle
                           : CloudFormat::PlyBinaryBig;

  // The vertices' components and the faces' index list.
  const PlyElement* vertex = nullptr;
  const PlyElement* face = nullptr;
  VertexFields fields;
  int faceList = -1;
  for (const PlyElement& e : elements) {
    // Only the first element named vertex supplies points; any other is read past and its values
    // are not stored.
    if (e.name == "vertex" && !vertex) {
      vertex = &e;
      for (std::size_t i = 0; i < e.properties.size(); ++i)
        for (int k = 0; k < 6; ++k)
          if (e.properties[i].name == kComponent[k] && fields.index[k] < 0) {
            if (e.properties[i].list)
              return fail("element vertex", "property " + e.properties[i].name + " is a list");
            fields.index[k] = static_cast<int>(i);
          }
      for (int k = 0; k < 3; ++k)
        if (fields.index[k] < 0)
          return fail("element vertex", std::string("no property ") + kComponent[k]);
      fields.normals = fields.index[3] >= 0 && fields.index[4] >= 0 && fields.index[5] >= 0;
    } else if (e.name == "face" && faceList < 0) {
      for (std::size_t i = 0; i < e.properties.size(); ++i)
        if (e.properties[i].list &&
            (e.properties[i].name == "vertex_indices" || e.properties[i].name == "vertex_index")) {
          faceList = static_cast<int>(i);
          face = &e;
          break;
        }
    }
  }
  if (!vertex) return fail("header", "no element vertex");
  // hasFaces reports a face list in the file even when faces are not asked for.
  cloud_.hasFaces = faceList >= 0;

  // Every element needs at least this many bytes; a count beyond what the
  // file holds is refused before anything is allocated for it.
  const std::uint64_t bytes = source_.remaining();
  std::uint64_t needed = 0;
  for (const PlyElement& e : elements) {
    // ascii: one character and a separator per value at least.
    const std::uint64_t least = ascii ? 2 * e.properties.size() : e.fixedSize;
    // An element with no properties takes no bytes and is not bounded.
    if (least == 0) continue;
    // Dividing first keeps e.count * least from overflowing; needed sums over all elements, so
    // together they must fit as well.
    if (e.count > (bytes + 1) / least || needed + e.count * least > bytes + 1)
      return fail("element " + e.name,
                  std::to_string(e.count) + " declared, more than the " + std::to_string(bytes) +
                      " bytes after the header can hold (" + std::to_string(least) +
                      (ascii ? " characters" : " bytes") + " each at least)");
    needed += e.count * least;
  }

  Sink sink(options_, cloud_, fields.normals);
  sink.reserve(vertex->count);
  // Faces are built only when asked for and when the file has a face list.
  const bool wantFaces = options_.faces && faceList >= 0;
  std::vector<std::uint64_t> polygon;
  // The index of the first of each quadrilateral's two triangles; they are re-split after all
  // points are read.
  std::vector<std::size_t> quads;  // the first of each quadrilateral's two triangles
  std::string what;
  // Line numbers continue from the header.
  long lineNumber = headerLine_;

  for (const PlyElement& e : elements) {
    const bool isVertex = &e == vertex;
    const bool isFace = wantFaces && &e == face;
    // polygon holds the current face's indices, filled by the decoding loops before each call; a
    // face with fewer than 3 corners is refused.
    auto addFace = [&](std::uint64_t item) -> CloudStatus {
      // A point or a line among the faces is a broken face, not a surface.
      if (polygon.size() < 3)
        return fail("face " + std::to_string(item),
                    std::to_string(polygon.size()) + (polygon.size() == 1 ? " vertex" : " vertices") +
                        " (a face needs at least 3)");
      // Indices are checked against the declared vertex count, not the kept count; faces on
      // NaN-dropped vertices are handled at the end.
      for (std::uint64_t index : polygon)
        if (index >= vertex->count)
          return fail("face " + std::to_string(item),
                      "vertex index " + std::to_string(index) + " out of range (" +
                          std::to_string(vertex->count) + " vertices)");
      // For a quadrilateral, its first triangle's index is noted before the fan is pushed.
      if (polygon.size() == 4 && options_.splitAtConcaveCorner)
        quads.push_back(cloud_.triangles.size());
      // A fan from the first corner: the polygon a b c d gives (a b c) and (a c d).
      for (std::size_t k = 2; k < polygon.size(); ++k)
        cloud_.triangles.push_back({static_cast<int>(polygon[0]), static_cast<int>(polygon[k - 1]),
                                    static_cast<int>(polygon[k])});
      return CloudStatus();
    };
    // Triangles store int indices, so a vertex count above the int range is refused when faces are
    // built.
    if (isFace && vertex->count > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      return fail("element vertex", "too many vertices for a mesh");
    // At least one triangle per face.
    if (isFace) cloud_.triangles.reserve(e.count);

    if (ascii) {
      std::vector<double> values;
      for (std::uint64_t item = 0; item < e.count; ++item) {
        std::string_view line;
        // Blank lines are skipped and are not items.
        do {
          if (!source_.line(line, kLongestLine)) {
            if (source_.tooLong()) return fail("line " + std::to_string(lineNumber + 1), "longer than 16 MiB");
            return truncated("element " + e.name + ", item " + std::to_string(item) + " of " +
                             std::to_string(e.count));
          }
          ++lineNumber;
        } while (skipSpace(line.data(), line.data() + line.size()) == line.data() + line.size());
        // Items of other elements are only counted past.
        if (!isVertex && !isFace) continue;
        const std::string where = "line " + std::to_string(lineNumber) + " (" + e.name + " " +
                                  std::to_string(item) + ")";
        const char* p = line.data();
        const char* end = p + line.size();
        values.clear();
        polygon.clear();
        for (std::size_t i = 0; i < e.properties.size(); ++i) {
          const PlyProperty& prop = e.properties[i];
          std::uint64_t length = 1;
          if (prop.list) {
            double n;
            p = skipSpace(p, end);
            const char* at = p;
            // A list length must be a number standing alone, not followed directly by other text.
            if (p == end || !dataNumber(p, end, n) || (p < end && !isSpace(*p)))
              return fail(where, p == end && at == end
                                     ? "holds fewer values than the properties of " + e.name
                                     : "\"" + shown(at, end) + "\" is not a list length");
            // A whole number from 0 to 1e9; NaN fails !(n >= 0).
            if (!(n >= 0) || n != std::floor(n) || n > 1e9)
              return fail(where, "\"" + shown(at, end) + "\" is not a list length");
            length = static_cast<std::uint64_t>(n);
          }
          for (std::uint64_t j = 0; j < length; ++j) {
            double v;
            p = skipSpace(p, end);
            const char* at = p;
            if (p == end)
              return fail(where, "holds fewer values than the properties of " + e.name + " need");
            if (!dataNumber(p, end, v) || (p < end && !isSpace(*p)))
              return fail(where, "\"" + shown(at, end) + "\" cannot be read as a number");
            // Only the chosen face list's values become vertex indices; they must be whole and
            // non-negative.
            if (isFace && static_cast<int>(i) == faceList) {
              if (!(v >= 0) || v != std::floor(v))
                return fail(where, "\"" + shown(at, end) + "\" is not a vertex index");
              polygon.push_back(static_cast<std::uint64_t>(v));
            }
            if (!prop.list) values.push_back(v);
          }
          // A list takes one slot holding 0, so values stay aligned with property indices and
          // values[fields.index[k]] finds each component.
          if (prop.list) values.push_back(0);
        }
        // Anything left on the line after the last property is refused.
        if (skipSpace(p, end) != end)
          return fail(where, "holds more values than the " + std::to_string(e.properties.size()) +
                                 " properties of " + e.name);
        if (isVertex) {
          double v[6];
          // Absent components are 0 and are not checked when there are no normals.
          for (int k = 0; k < 6; ++k) v[k] = fields.index[k] >= 0 ? values[fields.index[k]] : 0;
          // The kind is tested as a condition: Ok, returned on success, takes no branch, and any
          // refusal carries its kind into the message.
          if (const auto kind = sink.add(v, what)) return fail(where, what, kind);
        } else if (const CloudStatus s = addFace(item); !s) {
          return s;
        }
      }
      continue;
    }

    if (!e.hasList) {
      // Fixed-size records, decoded in batches straight from the buffer.
      const std::size_t size = e.fixedSize;
      FixedLayout layout;
      if (isVertex) {
        // Each property's offset within the record, in header order.
        std::vector<std::size_t> offsets;
        std::size_t at = 0;
        for (const PlyProperty& prop : e.properties) {
          offsets.push_back(at);
          at += sizeOf(prop.type);
        }
        for (int k = 0; k < 6; ++k)
          if (fields.index[k] >= 0) {
            layout.offset[k] = offsets[fields.index[k]];
            layout.type[k] = e.properties[fields.index[k]].type;
          }
      }
      std::uint64_t item = 0;
      while (item < e.count) {
        // An element with no properties occupies no bytes, so nothing is read for it.
        if (size == 0) break;
        if (!source_.ensure(size))
          return truncated("element " + e.name + ", item " + std::to_string(item) + " of " +
                           std::to_string(e.count));
        // As many whole records as are buffered, at most the rest of the element: 13-byte records
        // in 1 MiB give 80659 per batch.
        const std::uint64_t batch =
            std::min<std::uint64_t>(e.count - item, source_.available() / size);
        // Records of other elements are skipped by advancing past them without decoding.
        if (isVertex) {
          const char* base = source_.data();
          const int n = fields.normals ? 6 : 3;
          for (std::uint64_t j = 0; j < batch; ++j) {
            const char* record = base + j * size;
            double v[6] = {0, 0, 0, 0, 0, 0};
            for (int k = 0; k < n; ++k) v[k] = load(record + layout.offset[k], layout.type[k], swap);
            if (const auto kind = sink.add(v, what))
              return fail("vertex " + std::to_string(item + j), what, kind);
          }
        }
        source_.advance(batch * size);
        item += batch;
      }
      continue;
    }

    // Items with lists: property by property.
    for (std::uint64_t item = 0; item < e.count; ++item) {
      polygon.clear();
      double v[6] = {0, 0, 0, 0, 0, 0};
      for (std::size_t i = 0; i < e.properties.size(); ++i) {
        const PlyProperty& prop = e.properties[i];
        const auto early = [&] {
          return truncated("element " + e.name + ", item " + std::to_string(item) + " of " +
                           std::to_string(e.count));
        };
        if (!prop.list) {
          // A scalar property is read once; it goes to every component whose index it is, and to
          // none for other elements.
          if (!source_.ensure(sizeOf(prop.type))) return early();
          if (isVertex)
            for (int k = 0; k < 6; ++k)
              if (fields.index[k] == static_cast<int>(i)) v[k] = load(source_.data(), prop.type, swap);
          source_.advance(sizeOf(prop.type));
          continue;
        }
        std::uint64_t length = 0;
        if (!source_.ensure(sizeOf(prop.countType))) return early();
        // Read through loadCount, so a length must be a whole, non-negative number.
        if (!loadCount(source_.data(), prop.countType, swap, length))
          return fail("element " + e.name + ", item " + std::to_string(item),
                      "a negative list length");
        source_.advance(sizeOf(prop.countType));
        const std::size_t each = sizeOf(prop.type);
        // A length whose values cannot fit in the rest of the file is reported as truncation
        // before any of them is read.
        if (length > source_.remaining() / each) return early();
        const bool indices = isFace && static_cast<int>(i) == faceList;
        for (std::uint64_t j = 0; j < length; ++j) {
          if (!source_.ensure(each)) return early();
          if (indices) {
            std::uint64_t index;
            // Indices are read through loadCount, so even a float index type must hold whole,
            // non-negative values.
            if (!loadCount(source_.data(), prop.type, swap, index))
              return fail("face " + std::to_string(item), "a negative or fractional vertex index");
            polygon.push_back(index);
          }
          source_.advance(each);
        }
      }
      // A vertex is added only after all its properties are read, since its components may come in
      // any order.
      if (isVertex) {
        if (const auto kind = sink.add(v, what))
          return fail("vertex " + std::to_string(item), what, kind);
      } else if (isFace) {
        if (const CloudStatus s = addFace(item); !s) return s;
      }
    }
  }

  // A quadrilateral is split from its concave corner, if it has one, so that
  // both triangles lie inside it.
  for (std::size_t t : quads) {
    // The fan gave (q0 q1 q2) and (q0 q2 q3), so the fourth corner is the last index of the second
    // triangle.
    const std::array<int, 3> first = cloud_.triangles[t];
    const int q[4] = {first[0], first[1], first[2], cloud_.triangles[t + 1][2]};
    Vector3d p[4];
    bool known = true;
    for (int k = 0; k < 4; ++k) {
      // Positions are looked up through keptIndex, because the stored points were compacted when
      // NaN points were dropped.
      const long kept = sink.keptIndex(static_cast<std::uint64_t>(q[k]));
      if (kept < 0) known = false;
      else p[k] = cloud_.points[kept];
    }
    if (!known) continue;  // the face goes with its skipped vertex below
    // Re-fans from the concave corner: start 1 gives (q1 q2 q3) and (q1 q3 q0), while start 0
    // rebuilds the same two triangles.
    const int start = concaveCorner(p);
    cloud_.triangles[t] = {q[start], q[(start + 1) % 4], q[(start + 2) % 4]};
    cloud_.triangles[t + 1] = {q[start], q[(start + 2) % 4], q[(start + 3) % 4]};
  }

  // Faces that used a skipped vertex go with it; the others are renumbered.
  if (cloud_.droppedNaN && !cloud_.triangles.empty()) {
    // Compacts in place: kept never passes the triangle being read, so nothing is overwritten
    // before it is copied. A triangle is kept only when all three of its corners survived.
    std::size_t kept = 0;
    for (const auto& t : cloud_.triangles) {
      const long a = sink.keptIndex(t[0]), b = sink.keptIndex(t[1]), c = sink.keptIndex(t[2]);
      if (a >= 0 && b >= 0 && c >= 0)
        cloud_.triangles[kept++] = {static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)};
    }
    cloud_.triangles.resize(kept);
  }
  return CloudStatus();
}

// ---------------------------------------------------------------------- PCD

struct PcdField {
  std::string name;
  // The defaults stand for one 4-byte float, but SIZE and TYPE must be given anyway.
  std::size_t size = 4;
  char type = 'F';
  std::uint64_t count = 1;
  Scalar scalar = Scalar::Float32;
};

bool pcdScalar(char type, std::size_t size, Scalar& s) {
  switch (type) {
    case 'F':
      if (size == 4) s = Scalar::Float32;
      else if (size == 8) s = Scalar::Float64;
      else return false;
      return true;
    case 'I':
    case 'U': {
      const bool u = type == 'U';
      if (size == 1) s = u ? Scalar::UInt8 : Scalar::Int8;
      else if (size == 2) s = u ? Scalar::UInt16 : Scalar::Int16;
      else if (size == 4) s = u ? Scalar::UInt32 : Scalar::Int32;
      else if (size == 8) s = u ? Scalar::UInt64 : Scalar::Int64;
      else return false;
      return true;
    }
    default:
      return false;
  }
}

// The most values one PCD point may hold, over all its fields: far above
// any descriptor a scanner or library writes (a few hundred), small enough
// that a row of them costs under a megabyte.
constexpr std::uint64_t kPcdMaxValuesPerPoint = 100000;

CloudStatus Reader::readPcd() {
  // The PCD names of the six components, in kComponent's order.
  constexpr const char* kPcdName[6] = {"x", "y", "z", "normal_x", "normal_y", "normal_z"};
  std::vector<PcdField> fields;
  bool haveSize = false, haveType = false, haveCount = false;
  std::uint64_t width = 0, height = 0, points = 0;
  bool havePoints = false, haveWidth = false, haveHeight = false;
  std::string data;
  std::string_view text;
  // The header ends with the DATA line, which sets `data`.
  while (data.empty()) {
    if (!headerLine(text)) {
      if (source_.tooLong()) return failHeader("longer than 64 KiB");
      return failHeader("the header ends without a DATA line");
    }
    const std::vector<std::string_view> w = words(text);
    // A line whose first word begins with '#' is a comment.
    if (w.empty() || w[0][0] == '#') continue;
    const std::string key(w[0]);
    const std::size_t n = w.size() - 1;
    // SIZE, TYPE and COUNT give one value per field, so they must follow FIELDS and match its
    // length.
    auto listLength = [&](const char* what) -> CloudStatus {
      if (fields.empty()) return failHeader(std::string(what) + " before FIELDS");
      if (n != fields.size())
        return failHeader(std::string(what) + " lists " + std::to_string(n) + " values for " +
                          std::to_string(fields.size()) + " fields");
      return CloudStatus();
    };
    // Accepted and not used.
    if (key == "VERSION" || key == "VIEWPOINT") continue;
    if (key == "FIELDS" || key == "COLUMNS") {
      if (n == 0) return failHeader("FIELDS names no field");
      // FIELDS resets every field to the defaults before naming them.
      fields.assign(n, PcdField());
      for (std::size_t i = 0; i < n; ++i) fields[i].name = std::string(w[i + 1]);
    } else if (key == "SIZE") {
      if (const CloudStatus s = listLength("SIZE"); !s) return s;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v;
        // SIZE must be 1, 2, 4 or 8.
        if (!wholeNumber(w[i + 1], v) || (v != 1 && v != 2 && v != 4 && v != 8))
          return failHeader("SIZE " + std::string(w[i + 1]) + " of field " + fields[i].name +
                            " (1, 2, 4 or 8 bytes)");
        fields[i].size = v;
      }
      haveSize = true;
    } else if (key == "TYPE") {
      if (const CloudStatus s = listLength("TYPE"); !s) return s;
      for (std::size_t i = 0; i < n; ++i) {
        if (w[i + 1].size() != 1 || std::string_view("FIU").find(w[i + 1][0]) == std::string_view::npos)
          return failHeader("unknown TYPE '" + std::string(w[i + 1]) + "' of field " +
                            fields[i].name + " (F, I or U)");
        fields[i].type = w[i + 1][0];
      }
      haveType = true;
    } else if (key == "COUNT") {
      if (const CloudStatus s = listLength("COUNT"); !s) return s;
      // COUNT must be from 1 to 1000000.
      for (std::size_t i = 0; i < n; ++i)
        if (!wholeNumber(w[i + 1], fields[i].count) || fields[i].count == 0 ||
            fields[i].count > 1000000)
          return failHeader("COUNT " + std::string(w[i + 1]) + " of field " + fields[i].name);
      haveCount = true;
    } else if (key == "WIDTH" || key == "HEIGHT" || key == "POINTS") {
      std::uint64_t v;
      if (n != 1 || !wholeNumber(w[1], v)) return failHeader(key + " takes one whole number");
      (key == "WIDTH" ? width : key == "HEIGHT" ? height : points) = v;
      (key == "WIDTH" ? haveWidth : key == "HEIGHT" ? haveHeight : havePoints) = true;
    } else if (key == "DATA") {
      // DATA ends the loop; everything after it is the body.
      if (n != 1) return failHeader("DATA takes ascii, binary or binary_compressed");
      data = std::string(w[1]);
      if (data != "ascii" && data != "binary" && data != "binary_compressed")
        return failHeader("unknown DATA '" + data + "' (ascii, binary or binary_compressed)");
    } else {
      return failHeader("unknown keyword '" + shown(w[0].data(), w[0].data() + w[0].size()) + "'");
    }
  }
  if (fields.empty()) return failHeader("no FIELDS line before DATA");
  // SIZE and TYPE are required; COUNT defaults to 1 per field.
  if (!haveSize || !haveType) return failHeader(std::string("no ") + (haveSize ? "TYPE" : "SIZE") + " line before DATA");
  (void)haveCount;  // COUNT is optional: one value per field
  // POINTS wins when present. Otherwise WIDTH times HEIGHT is used, after an overflow check: 640
  // by 480 gives 307200.
  if (!havePoints) {
    if (!haveWidth || !haveHeight) return failHeader("no POINTS, nor WIDTH and HEIGHT, before DATA");
    if (height && width > std::numeric_limits<std::uint64_t>::max() / height)
      return failHeader("WIDTH times HEIGHT is too large");
    points = width * height;
  }
  // TYPE and SIZE together choose each field's Scalar; F with SIZE 2, for example, is refused.
  for (PcdField& f : fields)
    if (!pcdScalar(f.type, f.size, f.scalar))
      return failHeader("field " + f.name + ": TYPE " + f.type + " with SIZE " +
                        std::to_string(f.size) + " is not a number type");

  // Component k: the field and its offset in a record (first value of the field).
  int field[6] = {-1, -1, -1, -1, -1, -1};
  // offset is each field's byte offset in a binary record, pointSize the record's bytes, and
  // values the count of numbers in an ascii row. For x y z rgb, each with SIZE 4 and COUNT 1, the
  // offsets are 0 4 8 12, pointSize is 16 and values is 4.
  std::vector<std::uint64_t> offset(fields.size());
  std::uint64_t pointSize = 0, values = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    offset[i] = pointSize;
    pointSize += fields[i].size * fields[i].count;
    values += fields[i].count;
    // The first field with each name wins; a field with COUNT above 1 contributes its first value.
    for (int k = 0; k < 6; ++k)
      if (fields[i].name == kPcdName[k] && field[k] < 0) field[k] = static_cast<int>(i);
  }
  // A record is held whole (a row of values, a binary point) before any of it
  // is known to be in the file: its width is capped, not just each COUNT.
  if (values > kPcdMaxValuesPerPoint)
    return fail("header", "the fields declare " + std::to_string(values) +
                              " values per point, more than the " +
                              std::to_string(kPcdMaxValuesPerPoint) + " this reader accepts");
  for (int k = 0; k < 3; ++k)
    if (field[k] < 0) return fail("header", std::string("no field ") + kPcdName[k]);
  const bool normals = field[3] >= 0 && field[4] >= 0 && field[5] >= 0;
  const int components = normals ? 6 : 3;

  const bool ascii = data == "ascii";
  cloud_.format = ascii ? CloudFormat::PcdAscii
                  : data == "binary" ? CloudFormat::PcdBinary
                                     : CloudFormat::PcdCompressed;
  const std::uint64_t bytes = source_.remaining();
  // At least 1, since FIELDS names a field and each COUNT is at least 1; ascii needs a character
  // and a separator per value.
  const std::uint64_t least = ascii ? 2 * values : pointSize;
  // Dividing keeps points * least from overflowing; the compressed format is bounded by its block
  // sizes below instead.
  if (data != "binary_compressed" && points > (bytes + 1) / least)
    return fail("header", "POINTS " + std::to_string(points) + " declared, more than the " +
                              std::to_string(bytes) + " bytes after the header can hold (" +
                              std::to_string(least) + (ascii ? " characters" : " bytes") +
                              " each at least)");
  Sink sink(options_, cloud_, normals);
  std::string what;

  if (ascii) {
    sink.reserve(points);
    long lineNumber = headerLine_;
    // One row holds a line's values; column[k] picks each component out of it.
    std::vector<double> row(values);
    // Each component's column: the first value of its field.
    std::uint64_t column[6] = {};
    // A component's column is the sum of the COUNTs of the fields before it; in the x y z rgb
    // example, z is column 2.
    for (int k = 0; k < components; ++k)
      for (int f = 0; f < field[k]; ++f) column[k] += fields[f].count;
    for (std::uint64_t i = 0; i < points; ++i) {
      std::string_view line;
      do {
        if (!source_.line(line, kLongestLine)) {
          if (source_.tooLong()) return fail("line " + std::to_string(lineNumber + 1), "longer than 16 MiB");
          return truncated("point " + std::to_string(i) + " of " + std::to_string(points));
        }
        ++lineNumber;
      } while (skipSpace(line.data(), line.data() + line.size()) == line.data() + line.size());
      const char* p = line.data();
      const char* end = p + line.size();
      std::uint64_t count = 0;
      for (p = skipSpace(p, end); p < end; p = skipSpace(p, end)) {
        const char* at = p;
        double v;
        // Each value must end at white space or at the end of the line.
        if (!dataNumber(p, end, v) || (p < end && !isSpace(*p)))
          return fail("line " + std::to_string(lineNumber), "\"" + shown(at, end) +
                                                                "\" cannot be read as a number");
        // Values beyond the row are counted but not stored, so the message gives the true count.
        if (count < values) row[count] = v;
        ++count;
      }
      if (count != values)
        return fail("line " + std::to_string(lineNumber),
                    "holds " + std::to_string(count) + " values; the fields need " +
                        std::to_string(values));
      double v[6] = {0, 0, 0, 0, 0, 0};
      for (int k = 0; k < components; ++k) v[k] = row[column[k]];
      if (const auto kind = sink.add(v, what))
        return fail("line " + std::to_string(lineNumber) + " (point " + std::to_string(i) + ")",
                    what, kind);
    }
    return CloudStatus();
  }

  // PCD binary data is stored in little-endian order.
  const bool swap = !littleEndianMachine();

  // Records lie point after point and are decoded in batches, like PLY's fixed records.
  if (data == "binary") {
    sink.reserve(points);
    std::uint64_t i = 0;
    while (i < points) {
      if (!source_.ensure(pointSize))
        return truncated("point " + std::to_string(i) + " of " + std::to_string(points));
      const std::uint64_t batch = std::min<std::uint64_t>(points - i, source_.available() / pointSize);
      const char* base = source_.data();
      for (std::uint64_t j = 0; j < batch; ++j) {
        const char* record = base + j * pointSize;
        double v[6] = {0, 0, 0, 0, 0, 0};
        for (int k = 0; k < components; ++k)
          v[k] = load(record + offset[field[k]], fields[field[k]].scalar, swap);
        if (const auto kind = sink.add(v, what))
          return fail("point " + std::to_string(i + j), what, kind);
      }
      source_.advance(batch * pointSize);
      i += batch;
    }
    return CloudStatus();
  }

  // binary_compressed: two sizes, then LZF data that expands to one column
  // per field (all points' values of the first field, then the next...).
  if (!source_.ensure(8)) return truncated("the compressed block's sizes");
  // Two little-endian 32-bit sizes: the compressed bytes, then the expanded bytes.
  const std::uint32_t packed = loadRaw<std::uint32_t>(source_.data(), swap);
  const std::uint32_t unpacked = loadRaw<std::uint32_t>(source_.data() + 4, swap);
  source_.advance(8);
  // Checked before points * pointSize is formed below.
  if (pointSize && points > std::numeric_limits<std::uint64_t>::max() / pointSize)
    return fail("header", "POINTS " + std::to_string(points) + " is too large");
  // The expanded size must match the header exactly; being 32-bit, it also keeps points *
  // pointSize below 4 GiB.
  if (unpacked != points * pointSize)
    return fail("compressed block", "expands to " + std::to_string(unpacked) + " bytes, but " +
                                        std::to_string(points) + " points of " +
                                        std::to_string(pointSize) + " bytes need " +
                                        std::to_string(points * pointSize));
  // The compressed block must fit in what remains of the file.
  if (packed > source_.remaining())
    return fail("compressed block", std::to_string(packed) + " bytes declared, more than the " +
                                        std::to_string(source_.remaining()) + " the file holds");
  // LZF expands at most about 90-fold (264 bytes from a 3-byte reference).
  if (unpacked > 100.0 * packed + 1024)
    return fail("compressed block", std::to_string(packed) + " bytes cannot expand to " +
                                        std::to_string(unpacked));
  // The whole compressed block is buffered at once; ensure grows the buffer to hold it.
  if (!source_.ensure(packed)) return truncated("the compressed block");
  // Its size is bounded by the ratio check above, which ties it to bytes present in the file.
  std::vector<char> columns(unpacked);
  // lzf_decompress returns the number of bytes it wrote, or 0 on failure, so any count other than
  // unpacked means corrupt data. With zero points the call is skipped.
  if (unpacked > 0 &&
      lzf_decompress(source_.data(), packed, columns.data(), unpacked) != unpacked)
    return fail("compressed block", "the LZF data is corrupt");
  source_.advance(packed);
  sink.reserve(points);
  std::uint64_t start[6] = {}, stride[6] = {};
  // Field f's column starts at offset[f] * points: its byte offset within one point times the
  // number of points. With x y z floats and 100 points, z starts at 800 and point i's z is at 800
  // + 4i.
  for (int k = 0; k < components; ++k) {
    // Column f starts after all points' values of the fields before it.
    start[k] = offset[field[k]] * points;
    stride[k] = fields[field[k]].size * fields[field[k]].count;
  }
  for (std::uint64_t i = 0; i < points; ++i) {
    double v[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < components; ++k)
      v[k] = load(columns.data() + start[k] + i * stride[k], fields[field[k]].scalar, swap);
    if (const auto kind = sink.add(v, what)) return fail("point " + std::to_string(i), what, kind);
  }
  return CloudStatus();
}

}  // namespace

// The names used in messages for each format.
const char* formatName(CloudFormat format) {
  switch (format) {
    case CloudFormat::Text: return "text";
    case CloudFormat::PlyAscii: return "PLY ascii";
    case CloudFormat::PlyBinaryLittle: return "PLY binary_little_endian";
    case CloudFormat::PlyBinaryBig: return "PLY binary_big_endian";
    case CloudFormat::PcdAscii: return "PCD ascii";
    case CloudFormat::PcdBinary: return "PCD binary";
    case CloudFormat::PcdCompressed: return "PCD binary_compressed";
  }
  return "unknown";
}

CloudStatus readCloud(const std::string& path, const CloudReadOptions& options, Cloud& cloud) {
  try {
    // Any std::bad_alloc from the buffer, the reserves or the decompressed columns is caught here.
    return Reader(path, options, cloud).run();
  } catch (const std::bad_alloc&) {
    // The detected format is kept while the partly read points are cleared.
    const CloudFormat format = cloud.format;
    cloud = Cloud();
    cloud.format = format;
    CloudStatus s;
    s.kind = CloudStatus::Malformed;
    s.message = path + ": not enough memory";
    return s;
  }
}

}  // namespace icp
