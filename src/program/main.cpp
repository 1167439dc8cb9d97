/*
 * Parses the command line, serves help, version or method-listing requests, rejects a bad command
 * line with status 2 and the usage text, and otherwise returns runExperiment's status; escaping
 * exceptions end with status 1.
 */
#include <chrono>
#include <exception>
#include <iostream>
#include <new>

#include "program/driver.h"

int main(int argc, char** argv) try {
  const auto started = std::chrono::steady_clock::now();
  const icp::ParsedCommandLine parsed = icp::parseCommandLine(argc, argv);
  // Served before the error check, so these print even beside a bad option; help wins over
  // version, version over the listing.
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
} catch (const std::bad_alloc&) {
  // What runExperiment does not catch itself (reading the command line).
  std::cerr << "icpbench: not enough memory" << std::endl;
  return 1;
} catch (const std::exception& e) {
  std::cerr << "icpbench: " << e.what() << std::endl;
  return 1;
}
