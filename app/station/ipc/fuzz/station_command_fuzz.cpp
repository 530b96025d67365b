// Random names and argument JSON through run_station_command over a source
// that accepts everything: every input ends in one well-formed StationReply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/station/ipc/run_command.h"
#include "app/station/source/tests/fake_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The name is the text before the first NUL; the rest is the argument JSON.
  const auto split = input.find('\0');
  const std::string_view name = input.substr(0, split);
  const std::string_view args_text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  auto args = base::json::parse_strict(args_text);
  const base::json::Value value = args ? std::move(*args) : base::json::Value(std::string(args_text));

  station::testing::RecordingSource source;
  const base::json::Value reply = station::run_station_command(source, name, value);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) std::abort();
  if (reply["ok"].get<bool>()) {
    if (reply.size() != 2 || !reply.contains("result") || source.reached.size() != 1) std::abort();
  } else {
    if (!reply["code"].is_string() || !reply["error"].is_string() || !source.reached.empty()) std::abort();
    if (reply.size() != (reply.contains("detail") ? 4u : 3u)) std::abort();
  }
  (void)base::json::dump_compact(reply);
  return 0;
}
