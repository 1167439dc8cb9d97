#include "program/io.h"

#include <cctype>
#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>

#include "loop/registration.h"

namespace icp {

namespace {

// Skips white space; true when something other than white space follows. A
// stream that cannot be read (a directory) has nothing more either.
bool moreText(std::istream& in) { return (in >> std::ws).good(); }

// Up to 24 characters of `text` from `pos` to the next white space.
std::string textAt(const std::string& text, std::size_t pos) {
  std::string found;
  for (; pos < text.size() && found.size() < 24; ++pos) {
    const unsigned char c = text[pos];
    if (std::isspace(c)) break;
    found += std::isprint(c) ? static_cast<char>(c) : '?';
  }
  return found;
}

// Reads the numbers of `line` in turn, handing each to `take`; returns npos
// when the line ends, else the position of the first text that is not a number.
template <typename Take>
std::size_t scanLine(std::istringstream& ls, const std::string& line, Take take) {
  ls.clear();
  ls.str(line);
  for (;;) {
    if (!moreText(ls)) return std::string::npos;
    const auto pos = static_cast<std::size_t>(ls.tellg());
    double v;
    if (!(ls >> v)) return pos;
    take(v);
  }
}

// std::getline that also ends a line at a lone CR: files written with CR,
// LF or CR LF line ends read alike (a CR LF is one end).
bool readLine(std::istream& in, std::string& line) {
  line.clear();
  std::istream::sentry ok(in, true);
  if (!ok) return false;
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(line.empty() ? std::ios::eofbit | std::ios::failbit : std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n') return true;
    if (c == '\r') {
      if (buf->sgetc() == '\n') buf->sbumpc();
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

std::vector<double> readPointRecords(std::istream& in) {
  ReadEnd end;
  return readPointRecords(in, end);
}

std::vector<double> readPointRecords(std::istream& in, ReadEnd& end) {
  end = ReadEnd();
  std::vector<double> records;
  double record[6];
  for (;;) {
    for (double& v : record) {
      if (!moreText(in)) return records;
      if (!(in >> v)) {
        end.early = true;
        return records;
      }
      ++end.numbers;
    }
    records.insert(records.end(), record, record + 6);
  }
}

std::array<double, 6> readTransform(std::istream& in) {
  ReadEnd end;
  return readTransform(in, end);
}

std::array<double, 6> readTransform(std::istream& in, ReadEnd& end) {
  end = ReadEnd();
  std::array<double, 6> a{};
  for (double& v : a) {
    if (!moreText(in)) break;
    double value;  // a failed read (e.g. "1e999") must not store anything
    if (!(in >> value)) {
      end.early = true;
      break;
    }
    v = value;
    ++end.numbers;
  }
  return a;
}

// A number never spans a line break, so reading line by line meets the same
// numbers and the same first failure as reading the whole stream.
StopPlace locateStop(std::istream& in) {
  in.clear();
  in.seekg(0);
  std::istringstream ls;
  StopPlace place;
  for (std::string line; readLine(in, line);) {
    ++place.line;
    const std::size_t stop = scanLine(ls, line, [](double) {});
    if (stop != std::string::npos) {
      place.found = textAt(line, stop);
      return place;
    }
  }
  return StopPlace();
}

int firstLineColumns(std::istream& in) {
  std::istringstream ls;
  int columns = -1;
  for (std::string line; columns < 0 && readLine(in, line);) {
    int count = 0;
    const std::size_t stop = scanLine(ls, line, [&](double) { ++count; });
    if (stop != std::string::npos) break;
    if (count > 0) columns = count;
  }
  in.clear();
  in.seekg(0);
  return columns;
}

bool readMovingCloud(std::istream& in, PointMatrix& points, std::string& error) {
  std::vector<double> xyz;
  std::istringstream ls;
  long lineNumber = 0, firstLine = 0;
  int columns = 0;
  for (std::string line; readLine(in, line);) {
    ++lineNumber;
    double values[6];
    int count = 0;
    const std::size_t stop = scanLine(ls, line, [&](double v) {
      if (count < 6) values[count] = v;
      ++count;
    });
    // Formed only for a message: this loop runs once per point.
    const auto where = [&] { return "line " + std::to_string(lineNumber); };
    if (stop != std::string::npos) {
      error = where() + ": \"" + textAt(line, stop) + "\" cannot be read as a number";
      return false;
    }
    if (count == 0) continue;
    if (count != 3 && count != 6) {
      error = where() + " holds " + std::to_string(count) + " numbers (a point is x y z or x y z nx ny nz)";
      return false;
    }
    if (columns == 0) {
      columns = count;
      firstLine = lineNumber;
    } else if (count != columns) {
      error = where() + " holds " + std::to_string(count) + " numbers but line " +
              std::to_string(firstLine) + ", the first point, holds " + std::to_string(columns) +
              ": points with and without normals are mixed";
      return false;
    }
    xyz.insert(xyz.end(), values, values + 3);
  }
  if (in.bad()) {
    error = "reading failed";
    return false;
  }
  points = Eigen::Map<const PointMatrix>(xyz.data(), 3, static_cast<Eigen::Index>(xyz.size() / 3));
  return true;
}

bool isDecimalNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

void writeMotion(std::ostream& out, const TotalMotion& motion) {
  Eigen::Matrix4d H = Eigen::Matrix4d::Identity();
  H.topLeftCorner<3, 3>() = motion.R;
  H.topRightCorner<3, 1>() = motion.t;
  char buffer[32];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      std::snprintf(buffer, sizeof buffer, "%.17g", H(i, j));
      out << buffer << (j < 3 ? ' ' : '\n');
    }
}

void writeTrajectoryLine(std::ostream& out, const TotalMotion& motion) {
  char buffer[32];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      std::snprintf(buffer, sizeof buffer, "%.17g", j < 3 ? motion.R(i, j) : motion.t[i]);
      out << buffer << (i == 2 && j == 3 ? '\n' : ' ');
    }
}

void writeMatrix6(std::ostream& out, const Matrix6d& m) {
  char buffer[32];
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      std::snprintf(buffer, sizeof buffer, "%.17g", m(i, j));
      out << buffer << (j < 5 ? ' ' : '\n');
    }
}

}  // namespace icp
