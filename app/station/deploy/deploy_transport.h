#pragma once
// The six services through which deployment and discovery reach the outside
// world. Production implementations hold no state; tests substitute scripted
// ones. One instance of each is shared by reference.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/deploy/command_runner.h"
#include "base/clock.h"
#include "base/os_error.h"

namespace station::deploy {

class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  virtual CommandOutput run(std::string_view target, std::string_view command, double timeout_seconds,
                            bool background) const = 0;
};

class RemoteCopy {
 public:
  virtual ~RemoteCopy() = default;
  virtual CommandOutput copy(std::string_view target, std::string_view local_path, std::string_view remote_path,
                             double timeout_seconds) const = 0;
};

class LocalCommand {
 public:
  virtual ~LocalCommand() = default;
  virtual CommandOutput run(const std::vector<std::string>& arguments, double timeout_seconds) const = 0;
};

class TextFileReader {
 public:
  virtual ~TextFileReader() = default;
  // The whole file as UTF-8 text; a file that is not valid UTF-8 is an error.
  virtual std::expected<std::string, base::OsError> read(const std::string& path) const = 0;
  std::string read_or_empty(const std::string& path) const {
    auto text = read(path);
    return text ? std::move(*text) : std::string{};
  }
};

class DeployClock {
 public:
  virtual ~DeployClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // The wall clock, for the UTC names of backup directories.
  virtual std::chrono::system_clock::time_point wall_now() const { return std::chrono::system_clock::now(); }
  // Blocks for positive finite values; returns at once for zero, negative,
  // NaN and infinity.
  virtual void sleep(double seconds) const = 0;
};

class VideoNodeLister {
 public:
  virtual ~VideoNodeLister() = default;
  virtual std::vector<std::string> list() const = 0;
};

// ssh through run_with_timeout, labelled "ssh".
class SystemRemoteShell final : public RemoteShell {
 public:
  CommandOutput run(std::string_view target, std::string_view command, double timeout_seconds,
                    bool background) const override;
};

// scp through run_with_timeout, labelled "scp".
class SystemRemoteCopy final : public RemoteCopy {
 public:
  CommandOutput copy(std::string_view target, std::string_view local_path, std::string_view remote_path,
                     double timeout_seconds) const override;
};

// Any list through run_with_timeout, labelled with its first element.
class SystemLocalCommand final : public LocalCommand {
 public:
  CommandOutput run(const std::vector<std::string>& arguments, double timeout_seconds) const override;
};

// Regular files of at most kMaxTextFileBytes (sysfs attributes are small),
// opened non-blocking so a FIFO or device at that path cannot stall us.
class SystemTextFileReader final : public TextFileReader {
 public:
  static constexpr std::size_t kMaxTextFileBytes = 1u << 20;
  std::expected<std::string, base::OsError> read(const std::string& path) const override;
};

// Wraps a base::Clock, so every wait runs under a ManualClock in tests.
class ClockDeployClock final : public DeployClock {
 public:
  explicit ClockDeployClock(const base::Clock& clock = base::system_clock()) : clock_(clock) {}
  std::chrono::steady_clock::time_point now() const override { return clock_.monotonic_now(); }
  std::chrono::system_clock::time_point wall_now() const override { return clock_.wall_now(); }
  void sleep(double seconds) const override;

 private:
  const base::Clock& clock_;
};

class SystemVideoNodeLister final : public VideoNodeLister {
 public:
  std::vector<std::string> list() const override;
};

struct DeployTransport {
  std::shared_ptr<const RemoteShell> shell;
  std::shared_ptr<const RemoteCopy> copy;
  std::shared_ptr<const LocalCommand> local;
  std::shared_ptr<const TextFileReader> files;
  std::shared_ptr<const DeployClock> clock;
  std::shared_ptr<const VideoNodeLister> video_nodes;
};

// One production instance of each service.
DeployTransport system_deploy_transport();

}  // namespace station::deploy
