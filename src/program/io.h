// Readers of the input files, what they report when a file is not what it
// should be, and the writer of the estimated motion.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "steps/methods.h"

namespace icp {

struct TotalMotion;

// How a reader ended: `numbers` read, and whether text that is not a number
// stopped it before the end of the input.
struct ReadEnd {
  std::size_t numbers = 0;
  bool early = false;
};

// Six numbers per record (x y z nx ny nz), read until the first number that
// cannot be read; an incomplete last record is dropped.
std::vector<double> readPointRecords(std::istream& in);
std::vector<double> readPointRecords(std::istream& in, ReadEnd& end);

// Up to six numbers a0..a5; those not read stay 0.
std::array<double, 6> readTransform(std::istream& in);
std::array<double, 6> readTransform(std::istream& in, ReadEnd& end);

// Where reading `in` from its start stops at text that is not a number: the
// line (from 1; 0 when there is no such text) and the text found there (up
// to 24 characters, anything unprintable as '?'). Rewinds `in` first.
struct StopPlace {
  long line = 0;
  std::string found;
};
StopPlace locateStop(std::istream& in);

// How many numbers the first line that is not blank holds when it holds
// numbers only; -1 when it holds anything else or there is none. Reads `in`
// from its start and rewinds it.
int firstLineColumns(std::istream& in);

// The moving cloud: one point per line, "x y z" or "x y z nx ny nz" (the
// normals are not used), the first point's line deciding which; blank lines
// are skipped. On a line that does not fit, returns false with `error`
// naming the line.
bool readMovingCloud(std::istream& in, PointMatrix& points, std::string& error);

// Whether `text` is wholly a decimal number: an optional sign, digits with
// an optional point, an optional exponent ("-1.5e-3", ".5", "2."). No
// hexadecimal ("0x10", "0x1p0"), "inf" or "nan", which strtod also takes:
// options and matrix files hold decimal numbers only.
bool isDecimalNumber(std::string_view text);

// The motion as a 4x4 homogeneous matrix [R t; 0 0 0 1], four lines of four
// numbers separated by spaces, each printed with %.17g (exact round trip).
void writeMotion(std::ostream& out, const TotalMotion& motion);
// The motion's 3x4 matrix [R t] on one line: 12 numbers, row by row,
// separated by spaces, each printed with %.17g.
void writeTrajectoryLine(std::ostream& out, const TotalMotion& motion);
// A 6x6 matrix, six lines of six numbers separated by spaces, each printed
// with %.17g.
void writeMatrix6(std::ostream& out, const Matrix6d& m);

}  // namespace icp
