#pragma once
// The station screen's two serial-port commands: the listing, and choosing
// a port (memory only; applied the next time a station opens).

#include <expected>
#include <string_view>

#include "app/station/source/runtime.h"
#include "app/station/transport/serial_ports.h"
#include "base/json.h"

namespace station {

// The configuration of the current source (else the default one) read
// afresh, the ports under the runtime's class directory, and the current
// port. Fails with code station_config.
std::expected<SerialPortListing, SourceReason> station_serial_ports(const StationRuntime& runtime);

// The listing in the StationReply envelope.
base::json::Value list_station_serial_ports(const StationRuntime& runtime);

// Trims the path, refuses a blank one or one with a quote, a backslash or a
// line break, stores it, and answers the listing in the envelope. The choice
// stays stored even when the listing then fails.
base::json::Value set_station_serial_port(StationRuntime& runtime, std::string_view port);

}  // namespace station
