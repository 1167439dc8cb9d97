// The method listing of "icpbench --list-methods" and the usage text.
#include "program/method_table.h"

namespace icp {

std::string methodCodes() {
  std::string s;
  for (const MethodInfo& m : methodTable()) s += (s.empty() ? "" : " ") + std::string(m.code);
  return s;
}

std::string methodListText() {
  std::string s;
  for (const MethodInfo& m : methodTable())
    s += std::string(m.code) + '\t' + m.name + '\t' + m.residual() + '\t' + m.family + '\t' +
         m.param + '\n';
  return s;
}

}  // namespace icp
