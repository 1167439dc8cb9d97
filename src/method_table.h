// The twelve registration methods by code: the one table the program, its
// tools, tests and benchmarks read ("icpbench --list-methods" prints it).
#pragma once

#include <array>
#include <string>

namespace icp {

enum class MethodId { P2, P2T, P1, PI, PRW, PRWT, P1H, PL2, PL1, PLI, PLRW, PL1H };

struct MethodInfo {
  const char* code;
  MethodId id;
  bool needsParam;
  bool plane;          // takes the matched normals
  const char* name;    // the method's function name
  const char* family;  // least-squares, reweighted, huber, lp or sdp
  const char* param;   // what PARAM means, "-" when the method takes none
};

// The twelve codes in dispatch order.
const std::array<MethodInfo, 12>& methodTable();
// nullptr when the code is not one of the twelve (exact, case-sensitive).
const MethodInfo* findMethod(const std::string& code);
// The codes separated by single spaces, in table order.
std::string methodCodes();
// One line per method: code, name, residual (point or plane), family and
// the meaning of PARAM, separated by tabs.
std::string methodListText();

}  // namespace icp
