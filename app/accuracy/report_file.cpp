#include "app/accuracy/report_file.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.h"

namespace accuracy {

std::expected<std::filesystem::path, std::string> save_accuracy_report(const std::filesystem::path& folder,
                                                                       const base::json::Value& report,
                                                                       const base::Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const std::filesystem::path path = folder / fmt::format("accuracy-{}.json", seconds > 0 ? seconds : 0);
  auto written = base::write_file_atomically(path, base::json::dump_pretty(report),
                                             base::AtomicWriteOptions{.existing_final = base::ExistingFinal::replace});
  // A failed directory sync leaves the file complete at its name: it is
  // saved, only its durability across a power loss is in doubt.
  if (!written && written.error().kind != base::AtomicWriteError::Kind::directory_sync_failed) {
    return std::unexpected(written.error().message);
  }
  return path;
}

}  // namespace accuracy
