#include <chrono>
#include <iostream>

#include "program/driver.h"

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const icp::ParsedCommandLine parsed = icp::parseCommandLine(argc, argv);
  if (parsed.options.help || parsed.options.version || parsed.options.listMethods) {
    std::cout << (parsed.options.help      ? icp::usageText()
                  : parsed.options.version ? icp::versionText()
                                           : icp::methodListText())
              << std::flush;
    if (std::cout) return 0;
    std::cerr << "Cannot write standard output!" << std::endl;
    return 1;
  }
  if (!parsed.error.empty()) {
    std::cerr << "icpbench: " << parsed.error << '\n' << icp::usageText() << std::flush;
    return 2;
  }
  return icp::runExperiment(parsed.options, std::cout, std::cerr, started);
}
