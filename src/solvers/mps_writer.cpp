// Fixed-MPS text of a GLPK problem, as glp_write_mps writes it, and its gzip
// stream through zlib.
#include "solvers/mps_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace icp {

namespace {

// Width of every number field, and also the most significant digits tried; formatMpsNumber counts
// down from here to six.
constexpr int kNumberWidth = 12;
constexpr int kSignificantDigits = 17;

// A positive number's significant digits d[0].d[1]d[2]... times 10^exponent.
struct Decimal {
  char d[kSignificantDigits];
  int exponent;
};

// `a` > 0 correctly rounded (ties to even, as printf) to `digits` digits.
Decimal roundedDecimal(double a, int digits) {
  char text[40];
  const std::to_chars_result r =
      std::to_chars(text, text + sizeof text, a, std::chars_format::scientific, digits - 1);
  Decimal x;
  x.d[0] = text[0];
  if (digits > 1) std::memcpy(x.d + 1, text + 2, static_cast<std::size_t>(digits - 1));
  // to_chars writes no terminating zero: look for the exponent within what it wrote.
  const char* e = std::find(text, r.ptr, 'e');
  // from_chars rejects a leading '+', so it is stepped over; leading zeros parse, so "e-07" gives
  // -7 and "e+05" gives 5.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, x.exponent);
  return x;
}

// `exact` (17 correctly rounded digits of `a`) rounded on to `digits` digits.
// That equals rounding `a` itself unless the dropped digits are exactly
// 5000...: then `a` may lie on either side of the tie, and is rounded anew.
Decimal roundTo(double a, const Decimal& exact, int digits) {
  // tail < 0 means round down, > 0 round up (first dropped digit above 5, or 5 followed by any
  // nonzero digit), 0 an exact tie in the 17 digits. With 12 digits, dropped "50001" gives 1 and
  // dropped "50000" gives 0.
  int tail = exact.d[digits] - '5';
  for (int k = digits + 1; tail == 0 && k < kSignificantDigits; ++k)
    if (exact.d[k] != '0') tail = 1;
  // The 17 digits are rounded themselves, so a tie there says nothing about `a`; to_chars rounds
  // `a` again directly.
  if (tail == 0) return roundedDecimal(a, digits);
  Decimal x = exact;
  if (tail > 0) {
    // Adds one at the last kept digit, turning trailing nines into zeros: 1.23999|7 to six digits
    // gives 1.24000.
    int k = digits - 1;
    for (; k >= 0 && x.d[k] == '9'; --k) x.d[k] = '0';
    if (k >= 0) {
      ++x.d[k];
    } else {  // 9.99... became 10.0...
      // The other kept digits are already '0', so 9.99999|8 becomes 1.00000 with the exponent one
      // higher.
      x.d[0] = '1';
      ++x.exponent;
    }
  }
  return x;
}

char* putExponent(char* p, int exponent) {
  *p++ = 'E';
  // to_chars writes '-' for a negative exponent and neither '+' nor leading zeros, giving "E-7" or
  // "E300".
  return std::to_chars(p, p + 8, exponent).ptr;
}

// printf's "%.*G" (precision `digits`) of the rounded number `x`, sign aside.
char* putGeneral(char* p, const Decimal& x, int digits) {
  int last = digits - 1;  // last significant digit kept: "%G" drops trailing zeros
  while (last > 0 && x.d[last] == '0') --last;
  // printf's %G rule on the rounded exponent: 1.23456789012e12 at 12 digits has exponent 12 >= 12
  // and prints "1.23456789012E12".
  if (x.exponent < -4 || x.exponent >= digits) {
    *p++ = x.d[0];
    if (last > 0) {
      *p++ = '.';
      for (int k = 1; k <= last; ++k) *p++ = x.d[k];
    }
    return putExponent(p, x.exponent);
  }
  // Exponents -1 to -4: after "0.", one zero fewer than the magnitude, so 0.00345 (exponent -3)
  // gives two zeros, then "345".
  if (x.exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int k = x.exponent; k < -1; ++k) *p++ = '0';
    for (int k = 0; k <= last; ++k) *p++ = x.d[k];
    return p;
  }
  // The integer part takes d[0..exponent], all within the kept digits; those past `last` are '0',
  // so 1500 prints "1500" with no point.
  for (int k = 0; k <= x.exponent; ++k) *p++ = x.d[k];
  if (last > x.exponent) {
    *p++ = '.';
    for (int k = x.exponent + 1; k <= last; ++k) *p++ = x.d[k];
  }
  return p;
}

// printf's "%.*E" (precision `digits` - 1) of the rounded number `x`, sign aside.
char* putScientific(char* p, const Decimal& x, int digits) {
  *p++ = x.d[0];
  *p++ = '.';
  for (int k = 1; k < digits; ++k) *p++ = x.d[k];
  return putExponent(p, x.exponent);
}

}  // namespace

int formatMpsNumber(double v, MpsNumberField& out) {
  if (!std::isfinite(v)) return 0;
  char* p = out;
  if (std::signbit(v)) *p++ = '-';
  if (v == 0.0) {
    *p++ = '0';
    return static_cast<int>(p - out);
  }
  const double a = std::fabs(v);
  const bool scientific = a < 0.002;
  // Computed once; every digit count below derives its rounding from it, calling to_chars again
  // only on a tie.
  const Decimal exact = roundedDecimal(a, kSignificantDigits);
  // The width includes the sign, being measured from `out`. For -123456.789012345, 12 digits give
  // "-123456.789012" (14 characters), 11 give "-123456.78901" (13), 10 give "-123456.789" after
  // the trailing zero is dropped (11), which is returned.
  for (int digits = kNumberWidth; digits >= 6; --digits) {
    const Decimal x = roundTo(a, exact, digits);
    char* end = scientific ? putScientific(p, x, digits) : putGeneral(p, x, digits);
    if (end - out <= kNumberWidth) return static_cast<int>(end - out);
  }
  // Six digits still too wide, as in "-1.00000E-100", 13 characters.
  return 0;
}

namespace {

constexpr std::size_t kPieceSize = 64 * 1024;

// The text under construction, handed to the sink a piece at a time.
class MpsText {
 public:
  explicit MpsText(const MpsTextSink& sink) : sink_(sink) { text_.reserve(kPieceSize + 256); }

  void put(const char* s, std::size_t n) { text_.append(s, n); }
  void put(const std::string& s) { text_ += s; }
  void put(const char* s) { text_ += s; }
  // Ends a record; false once the sink has refused a piece.
  bool endLine() {
    // Pieces are handed over only here, so each ends with a whole line; records counts every line,
    // the '*' comment lines included.
    text_ += '\n';
    ++records_;
    if (text_.size() >= kPieceSize) flush();
    return ok_;
  }
  bool flush() {
    // After a refusal the sink is never called again, yet the text is still dropped so it stops
    // growing.
    if (ok_ && !text_.empty()) ok_ = sink_(text_.data(), text_.size());
    text_.clear();
    return ok_;
  }
  int records() const { return records_; }

 private:
  const MpsTextSink& sink_;
  std::string text_;
  int records_ = 0;
  bool ok_ = true;
};

std::string defaultName(char letter, int index) {
  char name[16];
  std::snprintf(name, sizeof name, "%c%07d", letter, index);
  return name;
}

// GLPK's name of a row or column in fixed MPS: its own name when it has one of
// at most eight characters (blanks as '_'), else the default.
std::string mpsName(const char* name, char letter, int index) {
  if (!name || std::strlen(name) > 8) return defaultName(letter, index);
  std::string s = name;
  for (char& c : s)
    if (c == ' ') c = '_';
  return s;
}

char* blanks(char* p, int n) {
  std::memset(p, ' ', static_cast<std::size_t>(n));
  return p + n;
}

// A name of at most ten characters, left-aligned in `width`.
char* padded(char* p, const std::string& name, int width) {
  std::memcpy(p, name.data(), name.size());
  const int size = static_cast<int>(name.size());
  return size < width ? blanks(p + size, width - size) : p + size;
}

// Writes the two-per-line entries of the COLUMNS, RHS and RANGES sections:
// "    NAME      ROW  NUMBER   ROW  NUMBER".
class EntryWriter {
 public:
  explicit EntryWriter(MpsText& text) : text_(text) {}

  // False when the number does not fit its field.
  bool add(const std::string& owner, const std::string& row, double value) {
    // Equal consecutive values, such as runs of 1.0, reuse the last text. Comparing bytes keeps
    // 0.0 and -0.0 apart; a zero lastLength_ forces formatting on the first call, where the
    // initial lastValue_ would match 0.0, and after a failure.
    if (std::memcmp(&value, &lastValue_, sizeof value) != 0 || lastLength_ == 0) {
      lastLength_ = formatMpsNumber(value, lastNumber_);
      lastValue_ = value;
      if (lastLength_ == 0) return false;
    }
    // Composed here and appended at once: most of the text is these entries.
    char entry[64];
    char* p = entry;
    // A line's first entry is 4 blanks, owner in 8, 2 blanks, row in 8; the second 3 blanks and
    // row in 8. Numbers end a right-aligned 2 + 12 field, so a first entry "1" ends at column 36
    // (22 + 13 blanks + 1).
    if (count_ % 2 == 0) p = padded(blanks(p, 4), owner, 8);
    p = padded(blanks(p, count_ % 2 == 0 ? 2 : 3), row, 8);
    p = blanks(p, 2 + kNumberWidth - lastLength_);
    std::memcpy(p, lastNumber_, static_cast<std::size_t>(lastLength_));
    text_.put(entry, static_cast<std::size_t>(p + lastLength_ - entry));
    ++count_;
    return count_ % 2 != 0 || text_.endLine();
  }
  // Ends a half-filled line; the next entry starts a new one.
  bool finish() {
    const bool open = count_ % 2 != 0;
    count_ = 0;
    return !open || text_.endLine();
  }

 private:
  MpsText& text_;
  int count_ = 0;
  double lastValue_ = 0;
  MpsNumberField lastNumber_{};
  int lastLength_ = 0;
};

class FixedMpsWriter {
 public:
  FixedMpsWriter(glp_prob* lp, const MpsTextSink& sink)
      : lp_(lp), m_(glp_get_num_rows(lp)), n_(glp_get_num_cols(lp)), text_(sink) {}

  MpsWriteResult write() {
    MpsWriteResult result;
    nameRowsAndColumns();
    // && stops at the first failing section, leaving the text cut short; what was gathered is
    // still flushed, and a refused write outranks an unwritable number.
    const bool complete = header() && rows() && columns(result.emptyColumns) && rhs() && ranges() &&
                          bounds() && line("ENDATA");
    const bool delivered = text_.flush();
    result.records = text_.records();
    if (!delivered)
      result.status = MpsWriteStatus::WriteFailed;
    else if (!complete)
      result.status = MpsWriteStatus::Unwritable;
    return result;
  }

 private:
  void nameRowsAndColumns() {
    rowNames_.resize(static_cast<std::size_t>(m_) + 1);
    rowNames_[0] = defaultName('R', 0);
    for (int i = 1; i <= m_; ++i) rowNames_[i] = mpsName(glp_get_row_name(lp_, i), 'R', i);
    colNames_.resize(static_cast<std::size_t>(n_) + 1);
    for (int j = 1; j <= n_; ++j) colNames_[j] = mpsName(glp_get_col_name(lp_, j), 'C', j);
    // The objective row is written only when no constraint row is free; the loop stops at the
    // first free row, and with no rows it stays true.
    objectiveRow_ = true;
    for (int i = 1; i <= m_ && objectiveRow_; ++i)
      objectiveRow_ = glp_get_row_type(lp_, i) != GLP_FR;
  }

  bool line(const char* s) {
    text_.put(s);
    return text_.endLine();
  }

  bool header() {
    const char* name = glp_get_prob_name(lp_);
    const int integers = glp_get_num_int(lp_);
    char s[128];
    text_.put(name ? "* Problem:    " : "* Problem:");
    if (name) text_.put(name);
    text_.endLine();
    line(integers == 0 ? "* Class:      LP" : "* Class:      MIP");
    std::snprintf(s, sizeof s, "* Rows:       %d", m_);
    line(s);
    if (integers == 0)
      std::snprintf(s, sizeof s, "* Columns:    %d", n_);
    else
      std::snprintf(s, sizeof s, "* Columns:    %d (%d integer, %d binary)", n_, integers,
                    glp_get_num_bin(lp_));
    line(s);
    std::snprintf(s, sizeof s, "* Non-zeros:  %d", glp_get_num_nz(lp_));
    line(s);
    line("* Format:     Fixed MPS");
    line("*");
    text_.put("NAME");
    if (name) {
      std::string card(name, strnlen(name, 8));
      for (char& c : card)
        if (c == ' ') c = '_';
      text_.put("          ");
      text_.put(card);
    }
    return text_.endLine();
  }

  bool rows() {
    line("ROWS");
    // Starting at 0 includes the objective row. Lower-bounded rows are G, upper-bounded L, free N;
    // double-bounded and fixed rows are both E, a double-bounded row's width going to RANGES.
    for (int i = objectiveRow_ ? 0 : 1; i <= m_; ++i) {
      const int type = i == 0 ? GLP_FR : glp_get_row_type(lp_, i);
      text_.put(type == GLP_FR   ? " N  "
                : type == GLP_LO ? " G  "
                : type == GLP_UP ? " L  "
                                 : " E  ");
      text_.put(rowNames_[i]);
      if (!text_.endLine()) return false;
    }
    return true;
  }

  bool marker(int number, const char* kind) {
    char s[64];
    // Numbers run across both kinds: for column kinds C, I, I, C the lines are M0000001 'INTORG'
    // before column 2 and M0000002 'INTEND' before column 4.
    std::snprintf(s, sizeof s, "    M%07d  'MARKER'                 '%s'", number, kind);
    return line(s);
  }

  bool columns(int& emptyColumns) {
    line("COLUMNS");
    std::vector<int> ind(static_cast<std::size_t>(m_) + 1);
    std::vector<double> val(static_cast<std::size_t>(m_) + 1);
    int markers = 0;
    EntryWriter entries(text_);
    for (int j = 1; j <= n_; ++j) {
      const bool integer = glp_get_col_kind(lp_, j) != GLP_CV;
      // An odd marker count means an integer block is open; a column whose kind differs from that
      // state flips it, binary columns counting as integer.
      if (integer == (markers % 2 == 0) && !marker(++markers, integer ? "INTORG" : "INTEND"))
        return false;
      const std::string& name = colNames_[j];
      const double objective = glp_get_obj_coef(lp_, j);
      const int length = glp_get_mat_col(lp_, j, ind.data(), val.data());
      // Empty means no matrix entries and no objective entry written, because the objective row is
      // left out or the coefficient is zero.
      if (length == 0 && !(objectiveRow_ && objective != 0.0)) {
        ++emptyColumns;
        if (m_ == 0) return false;  // GLPK names row 1 in the empty column's line
        char entry[64];
        // The row name ends at column 22; the 13 blanks that follow put the "0" at column 36,
        // where numbers end.
        char* p = padded(blanks(padded(blanks(entry, 4), name, 8), 2), rowNames_[1], 8);
        text_.put(entry, static_cast<std::size_t>(p - entry));
        if (!line("             0   $ empty column")) return false;
      }
      if (objectiveRow_ && objective != 0.0 && !entries.add(name, rowNames_[0], objective))
        return false;
      for (int k = 1; k <= length; ++k)
        if (!entries.add(name, rowNames_[static_cast<std::size_t>(ind[k])], val[k])) return false;
      if (!entries.finish()) return false;
    }
    return markers % 2 == 0 || marker(++markers, "INTEND");
  }

  bool rhs() {
    line("RHS");
    EntryWriter entries(text_);
    for (int i = objectiveRow_ ? 0 : 1; i <= m_; ++i) {
      double value = 0;
      if (i == 0) {
        value = glp_get_obj_coef(lp_, 0);
      } else {
        const int type = glp_get_row_type(lp_, i);
        // An upper-bounded row's right-hand side is its upper bound; free rows keep 0, all others
        // use the lower bound.
        if (type == GLP_UP)
          value = glp_get_row_ub(lp_, i);
        else if (type != GLP_FR)
          value = glp_get_row_lb(lp_, i);
      }
      if (value != 0.0 && !entries.add("RHS1", rowNames_[i], value)) return false;
    }
    return entries.finish();
  }

  bool ranges() {
    bool any = false;
    // RANGES appears only when some row is double-bounded; each such row's value is ub - lb.
    for (int i = 1; i <= m_ && !any; ++i) any = glp_get_row_type(lp_, i) == GLP_DB;
    if (!any) return true;
    line("RANGES");
    EntryWriter entries(text_);
    for (int i = 1; i <= m_; ++i)
      if (glp_get_row_type(lp_, i) == GLP_DB &&
          !entries.add("RNG1", rowNames_[i], glp_get_row_ub(lp_, i) - glp_get_row_lb(lp_, i)))
        return false;
    return entries.finish();
  }

  // One " XX BND1      NAME      NUMBER" line; `value` only when `withValue`.
  bool bound(const char* kind, int j, bool withValue, double value) {
    // A blank, the two-letter kind, " BND1" and 6 blanks put the column name at offset 14, so a
    // value ends at column 36 as in COLUMNS.
    char card[64] = {' ', kind[0], kind[1]};
    char* p = padded(blanks(std::copy_n(" BND1", 5, card + 3), 6), colNames_[j], 8);
    if (withValue) {
      MpsNumberField number;
      const int length = formatMpsNumber(value, number);
      if (length == 0) return false;
      p = blanks(p, 2 + kNumberWidth - length);
      p = std::copy(number, number + length, p);
    }
    text_.put(card, static_cast<std::size_t>(p - card));
    return text_.endLine();
  }

  bool bounds() {
    bool any = false;
    // BOUNDS appears unless every column is continuous with lower bound 0 and no upper bound; any
    // integer column makes it appear.
    for (int j = 1; j <= n_ && !any; ++j)
      any = !(glp_get_col_kind(lp_, j) == GLP_CV && glp_get_col_type(lp_, j) == GLP_LO &&
              glp_get_col_lb(lp_, j) == 0.0);
    if (!any) return true;
    line("BOUNDS");
    for (int j = 1; j <= n_; ++j) {
      const double lb = glp_get_col_lb(lp_, j), ub = glp_get_col_ub(lp_, j);
      bool ok = true;
      switch (glp_get_col_type(lp_, j)) {
        case GLP_FR:
          ok = bound("FR", j, false, 0);
          break;
        case GLP_LO:
          if (lb != 0.0) ok = bound("LO", j, true, lb);
          if (ok && glp_get_col_kind(lp_, j) == GLP_IV) ok = bound("PL", j, false, 0);
          break;
        case GLP_UP:
          ok = bound("MI", j, false, 0) && bound("UP", j, true, ub);
          break;
        case GLP_DB:
          if (lb != 0.0) ok = bound("LO", j, true, lb);
          ok = ok && bound("UP", j, true, ub);
          break;
        default:  // GLP_FX
          ok = bound("FX", j, true, lb);
      }
      if (!ok) return false;
    }
    return true;
  }

  glp_prob* lp_;
  const int m_, n_;
  MpsText text_;
  bool objectiveRow_ = true;
  std::vector<std::string> rowNames_, colNames_;
};

// write() until everything is out or the file refuses; errno on failure.
int writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A gzip stream (zlib's default header: no name, no time) into a file.
class GzipFile {
 public:
  explicit GzipFile(int fd) : fd_(fd) {
    // 15 + 16 window bits makes zlib write a gzip wrapper. A failed init is recorded as ENOMEM, so
    // every later write fails at once.
    ready_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!ready_) error_ = ENOMEM;
  }
  ~GzipFile() {
    if (ready_) deflateEnd(&z_);
  }
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  bool write(const char* text, std::size_t size) { return deflateAll(text, size, Z_NO_FLUSH); }
  bool finish() { return deflateAll(nullptr, 0, Z_FINISH); }
  int error() const { return error_; }

 private:
  bool deflateAll(const char* text, std::size_t size, int flush) {
    if (error_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
    z_.avail_in = static_cast<uInt>(size);
    int status;
    // Each pass offers all of out_ and writes what deflate produced; a full out_ means more may be
    // pending, and with Z_FINISH the loop runs until deflate reports Z_STREAM_END.
    do {
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      status = deflate(&z_, flush);
      if (status == Z_STREAM_ERROR) error_ = EIO;
      if (!error_) error_ = writeAll(fd_, out_, sizeof out_ - z_.avail_out);
      if (error_) return false;
    } while (z_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    return true;
  }

  int fd_;
  z_stream z_{};
  bool ready_ = false;
  int error_ = 0;
  unsigned char out_[64 * 1024];
};

}  // namespace

MpsWriteResult writeFixedMps(glp_prob* lp, const MpsTextSink& sink) {
  return FixedMpsWriter(lp, sink).write();
}

MpsWriteResult writeFixedMpsGz(glp_prob* lp, int fd) {
  // On the heap, keeping the 64 KB output buffer off the stack.
  auto gzip = std::make_unique<GzipFile>(fd);
  MpsWriteResult result = writeFixedMps(
      lp, [&gzip](const char* text, std::size_t size) { return gzip->write(text, size); });
  // The stream is finished only when the whole text was written; otherwise it is left without a
  // trailer.
  if (result.status == MpsWriteStatus::Written && !gzip->finish())
    result.status = MpsWriteStatus::WriteFailed;
  result.error = gzip->error();
  return result;
}

}  // namespace icp
