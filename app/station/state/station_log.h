#pragma once
// The station's own line log: at most 100 lines behind its own mutex, taken
// alone and briefly.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace station {

class StationLog {
 public:
  static constexpr std::size_t kLimit = 100;
  // Drops the oldest line when full.
  void push(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace station
