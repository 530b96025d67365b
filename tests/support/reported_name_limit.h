// A folder that reports a longer file-name limit than it holds, as Linux's
// FAT and exFAT drivers do: pathconf's _PC_NAME_MAX answers 1530 there (255
// characters of up to six bytes each) while a name takes 255 bytes at most.
//
// Add reported_name_limit.cpp to the test's sources: it interposes pathconf
// for the whole program. While a ReportedNameLimit lives, pathconf's
// _PC_NAME_MAX of its folder (however the path to it is spelt) answers
// `limit`; every other question is the system's.
#pragma once

#include <string>

namespace lq::testing {

class ReportedNameLimit {
 public:
  ReportedNameLimit(const std::string& folder, long limit);
  ~ReportedNameLimit();
  ReportedNameLimit(const ReportedNameLimit&) = delete;
  ReportedNameLimit& operator=(const ReportedNameLimit&) = delete;
};

}  // namespace lq::testing
