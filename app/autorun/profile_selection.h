#pragma once
// Choosing the three profiles of the strict live session from the
// inventory's profile objects: a previewable primary stream (the
// environment's choice, else 1 then 4), and the two infrared eyes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/autorun/environment.h"
#include "base/json.h"

namespace autorun {

struct AutorunSelection {
  std::uint32_t primary_stream_id = 0;
  std::uint64_t primary_profile_index = 0;
  std::uint64_t left_profile_index = 0;
  std::uint64_t right_profile_index = 0;
  std::string primary_description;
  std::string left_description;
  std::string right_description;
};

struct PreviewableProfile {
  std::uint32_t stream_id = 0;  // the candidate it matched
  std::uint64_t profile_index = 0;
  std::string description;  // "{width}×{height}@{fps} {nativeFormat}"
};

using Profiles = std::span<const base::json::Ordered>;

// The profile belongs to `serial`, carries `stream_id` and can be previewed.
bool profile_json_preview_supported(const base::json::Ordered& profile, std::string_view serial,
                                    std::uint32_t stream_id);

// For each candidate in order, the first matching profile in list order.
std::optional<PreviewableProfile> find_previewable_profile(Profiles profiles, std::string_view serial,
                                                           std::span<const std::uint32_t> candidates);

// The selection, or why the profiles do not make one.
std::expected<AutorunSelection, std::string> choose_autorun_primary_stream(Profiles profiles, std::string_view serial,
                                                                           const Environment& environment);

}  // namespace autorun
