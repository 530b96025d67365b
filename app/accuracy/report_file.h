#pragma once
// Where the accuracy report is kept: "accuracy-{unix seconds}.json" in the
// report folder, written whole or not at all.

#include <expected>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace accuracy {

// Creates the folder with its missing parents and writes the report as
// two-space JSON under a temporary name, renamed onto the final name (a file
// of that name, from a probe in the same second, is replaced). The path of
// the written file, or why it was not written.
std::expected<std::filesystem::path, std::string> save_accuracy_report(const std::filesystem::path& folder,
                                                                       const base::json::Value& report,
                                                                       const base::Clock& clock);

}  // namespace accuracy
