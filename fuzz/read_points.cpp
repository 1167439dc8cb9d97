// The points reader on arbitrary bytes: whole records only, every number
// finite, and the same records when the text is read a second time.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "program/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const std::vector<double> records = icp::readPointRecords(in);
  if (records.size() % 6 != 0) std::abort();
  for (double v : records)
    if (!std::isfinite(v)) std::abort();
  // Printed at full precision and read back, the records are the same.
  std::ostringstream out;
  out.precision(17);
  for (double v : records) out << v << ' ';
  std::istringstream again(out.str());
  if (icp::readPointRecords(again) != records) std::abort();
  return 0;
}
