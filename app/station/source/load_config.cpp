#include "app/station/source/load_config.h"

#include <fmt/format.h>

#include "app/station/config/config_location.h"
#include "app/station/source/stub_source.h"
#include "base/clock.h"

namespace station {
namespace {

constexpr int kOpenAttempts = 5;
constexpr std::chrono::milliseconds kOpenPause{120};

}  // namespace

std::expected<StationStatus, SourceReason> load_station_config_blocking(const std::filesystem::path& path,
                                                                        StationRuntime& runtime,
                                                                        std::shared_ptr<CameraLink> camera,
                                                                        const StationServices& services) {
  // A second load waits for the first, so two loads never race for the slot
  // and the port.
  std::lock_guard serial(runtime.load_lock());
  if (auto config = read_station_config(path); !config) {
    return std::unexpected(SourceReason{
        fmt::format("configuration {} cannot be used: {}", path_text(path), config.error().text()),
        std::string(kStationConfigCode)});
  }
  // Two stations on one arm: the previous worker may still be inside a move
  // when it is let go, and its flock would refuse every attempt below.
  Station::PortWait previous;
  if (auto station = std::dynamic_pointer_cast<Station>(runtime.current_source())) previous = station->port_wait();
  // The previous source goes here, on this thread, unless a running command
  // still holds it.
  runtime.install_source(std::make_shared<StubSource>(nullptr), std::string(kStubLabel),
                         SourceReason{"switching station configuration", std::string(kStationConfigCode)});
  if (previous.release) previous.release->wait_closed(previous.limit);

  const std::optional<std::string> chosen = runtime.chosen_port();
  const base::Clock& clock = services.clock ? *services.clock : base::system_clock();
  std::expected<std::shared_ptr<Station>, SourceReason> opened = std::unexpected(SourceReason{});
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) clock.sleep_for(kOpenPause);
    opened = Station::open(path, camera, chosen, services);
    if (opened) break;
  }
  if (opened) {
    runtime.install_source(std::move(*opened), std::string(kStationLabel), std::nullopt);
    return runtime.status();
  }
  SourceReason reason{
      fmt::format("{}; the station is stopped on the stub (no fallback to the previous configuration, as required): "
                  "swap in a usable configuration and \"load and apply\" it again",
                  opened.error().message),
      opened.error().code};
  runtime.install_source(std::make_shared<StubSource>(nullptr), std::string(kStubLabel), reason);
  return std::unexpected(std::move(reason));
}

}  // namespace station
