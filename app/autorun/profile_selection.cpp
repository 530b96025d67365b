/*
 * Matches inventory profile objects to a serial and a stream id, and picks the primary, left-eye
 * and right-eye profiles of the live session. find_previewable_profile loops over candidates on
 * the outside and profiles inside, so candidate order outranks list order. Members that are
 * missing or malformed read as 0 or an empty string instead of failing.
 */
#include "app/autorun/profile_selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace autorun {
namespace {

using base::json::Ordered;

// A non-negative integer, or 0 for anything else.
std::uint64_t count_member(const Ordered& profile, std::string_view key) {
  const auto it = profile.find(key);
  // Absent members, floats and strings all read as 0, as do negative signed integers.
  if (it == profile.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::string text_member(const Ordered& profile, std::string_view key) {
  const auto it = profile.find(key);
  return it != profile.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<PreviewableProfile> find_one(Profiles profiles, std::string_view serial, std::uint32_t stream_id) {
  // Wraps one stream id as a one-element span for find_previewable_profile.
  const std::uint32_t candidate[] = {stream_id};
  return find_previewable_profile(profiles, serial, candidate);
}

}  // namespace

bool profile_json_preview_supported(const Ordered& profile, std::string_view serial, std::uint32_t stream_id) {
  if (!profile.is_object()) return false;
  const auto device = profile.find("deviceSerial");
  if (device == profile.end() || !device->is_string() || device->get_ref<const std::string&>() != serial) {
    return false;
  }
  const auto stream = profile.find("streamId");
  if (stream == profile.end() || !stream->is_number_integer()) return false;
  // streamId may be stored as a signed or an unsigned JSON integer. Each is compared in its own
  // type, so a negative id such as -1 never matches a candidate.
  if (stream->is_number_unsigned() ? stream->get<std::uint64_t>() != stream_id
                                   : stream->get<std::int64_t>() != static_cast<std::int64_t>(stream_id)) {
    return false;
  }
  const auto support = profile.find("previewSupport");
  if (support == profile.end() || !support->is_object()) return false;
  const auto supported = support->find("supported");
  // Only a boolean true counts; 1 or the string "true" do not.
  return supported != support->end() && supported->is_boolean() && supported->get<bool>();
}

std::optional<PreviewableProfile> find_previewable_profile(Profiles profiles, std::string_view serial,
                                                           std::span<const std::uint32_t> candidates) {
  for (const std::uint32_t stream_id : candidates) {
    for (const Ordered& profile : profiles) {
      if (!profile_json_preview_supported(profile, serial, stream_id)) continue;
      // For example, width 1280, height 720 and fps 30 describe as "1280×720@30" followed by a
      // space and nativeFormat; missing members print as 0 or nothing.
      return PreviewableProfile{
          .stream_id = stream_id,
          .profile_index = count_member(profile, "profileIndex"),
          .description = fmt::format("{}×{}@{} {}", count_member(profile, "width"), count_member(profile, "height"),
                                     count_member(profile, "fps"), text_member(profile, "nativeFormat")),
      };
    }
  }
  return std::nullopt;
}

std::expected<AutorunSelection, std::string> choose_autorun_primary_stream(Profiles profiles, std::string_view serial,
                                                                           const Environment& environment) {
  // By default 1 is tried before 4. A readable variable replaces the list entirely ("+4" gives
  // {4}), while unreadable text is ignored and the default stays.
  std::vector<std::uint32_t> candidates{1, 4};
  if (const auto raw = environment(kPrimaryStreamVariable)) {
    if (const auto chosen = parse_stream_id(trim_blank(*raw))) candidates = {*chosen};
  }
  auto primary = find_previewable_profile(profiles, serial, candidates);
  if (!primary) {
    // The error names what was tried, for example "tried [1, 4]".
    return std::unexpected(
        fmt::format("no previewable stream for the primary path (tried [{}])", fmt::join(candidates, ", ")));
  }
  // The eyes are fixed to streams 2 and 3; the environment cannot change them.
  const auto left = find_one(profiles, serial, 2);
  if (!left) return std::unexpected(std::string("no previewable stream 2 for the left eye"));
  const auto right = find_one(profiles, serial, 3);
  if (!right) return std::unexpected(std::string("no previewable stream 3 for the right eye"));
  return AutorunSelection{
      .primary_stream_id = primary->stream_id,
      .primary_profile_index = primary->profile_index,
      .left_profile_index = left->profile_index,
      .right_profile_index = right->profile_index,
      .primary_description = std::move(primary->description),
      .left_description = left->description,
      .right_description = right->description,
  };
}

}  // namespace autorun
