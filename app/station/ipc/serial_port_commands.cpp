/*
 * Builds the station screen's serial-port listing and its reply from two inputs: the station
 * configuration file, read afresh on every call, and the runtime's ports and port choice.
 * station_serial_ports gathers the data. list_station_serial_ports only wraps that result, or its
 * SourceReason, in the StationReply envelope. set_station_serial_port checks and stores a path on
 * the runtime, then answers with a fresh listing, so the reply already shows the stored choice.
 */
#include "app/station/ipc/serial_port_commands.h"


#include <fmt/format.h>

#include "app/station/config/config_location.h"
#include "app/station/config/station_config.h"
#include "app/station/ipc/reply.h"
#include "app/station/transport/sysfs_attr.h"
#include "base/utf8.h"

namespace station {

std::expected<SerialPortListing, SourceReason> station_serial_ports(const StationRuntime& runtime) {
  std::filesystem::path path;
  // The current source's configuration path wins. The located default is used only when there is
  // none, and a failure to locate it keeps its own message and code.
  if (auto current = current_station_config_path(runtime)) {
    path = std::move(*current);
  } else {
    auto located = station_config_path();
    if (!located) return std::unexpected(SourceReason{located.error().message, located.error().code});
    path = std::move(*located);
  }
  // A read failure is reported under kStationConfigCode with the path in the text, so the page can
  // say which file was at fault.
  auto config = read_station_config(path);
  if (!config) {
    return std::unexpected(SourceReason{
        fmt::format("failed to read station configuration {}: {}", path_text(path), config.error().text()),
        std::string(kStationConfigCode)});
  }
  SerialPortScan scan = list_serial_ports(runtime.tty_class_dir());
  SerialPortListing out;
  out.config_path = path_text(path);
  // An explicit choice wins. Otherwise a single scanned port is offered as current, and with zero
  // or several ports current_port stays unset.
  if (auto chosen = runtime.chosen_port()) {
    out.current_port = std::move(*chosen);
  } else if (scan.ports.size() == 1) {
    out.current_port = scan.ports.front().path;
  }
  const double baseline = config->calibration.expect_baseline_mm;
  // NaN is not greater than 0, so it reads as absent; infinity is written as
  // null by the JSON writer.
  if (baseline > 0) out.config_baseline_mm = baseline;
  out.ports = std::move(scan.ports);
  out.note = std::move(scan.note);
  return out;
}

base::json::Value list_station_serial_ports(const StationRuntime& runtime) {
  auto listing = station_serial_ports(runtime);
  if (!listing) return station_reply_json(std::unexpected(std::move(listing.error())));
  return station_reply_ok(serial_ports_json(*listing));
}

base::json::Value set_station_serial_port(StationRuntime& runtime, std::string_view port) {
  const std::string_view path = trim_unicode_whitespace(port);
  // The check runs on the trimmed text, so a path padded with spaces is stored without them, and a
  // whitespace-only entry trims to empty and is refused.
  if (path.empty() || path.find_first_of("\"\\\n\r") != std::string_view::npos) {
    return station_reply_error(
        kStationConfigCode,
        fmt::format("serial port path {} cannot be a servo entry: it must be non-empty and must not contain quotes / "
                    "backslashes / newlines",
                    base::debug_quoted(path)));
  }
  runtime.choose_port(std::string(path));
  return list_station_serial_ports(runtime);
}

}  // namespace station
