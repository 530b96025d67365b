/*
 * Writes an edited station configuration back to its file. edit_config_file holds a process-wide
 * mutex while it reads and parses the file and asks the planner for new text and the document it
 * should produce. It refuses text over the size cap, or text that does not parse back to exactly
 * that document, using first_difference. write_config_atomically then copies the current text to a
 * ".bak" file and replaces the config, each through its own temporary, keeping the old file's
 * mode. Failures become WriteFailed errors naming the config or the failed temporary.
 * reload_config_after_write_back re-reads the file afterwards unless calibration owns the arm.
 */
#include "app/station/config/write_back.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <variant>
#include <vector>
#include <fmt/format.h>

#include "app/station/config/config_location.h"
#include "base/os_error.h"
#include "base/result.h"

namespace station {
namespace fs = std::filesystem;
namespace {

StationConfigError write_failed(std::string path, std::string reason) {
  return config_failure(config_error::WriteFailed{std::move(path), std::move(reason)});
}

// "{name}.tmp-{pid}-{random}": no two writers share a temporary, and none
// left by a killed process of the same id blocks the next write.
std::string temporary_name_for(const fs::path& final_path) {
  // The name is capped by the folder's own name-length limit, so a long config name still yields a
  // name the folder accepts.
  return base::unique_temporary_name("", final_path.filename().native(), ".tmp",
                                     base::folder_name_limit(final_path.parent_path()));
}

// Writes one file through a temporary; the directory's fsync failing leaves
// the new file in place, so that is reported but not a failure.
std::expected<void, base::AtomicWriteError> replace_file(const fs::path& final_path, std::string temporary_name,
                                                         std::string_view bytes, mode_t mode,
                                                         const base::FileOps* ops) {
  // Existing files are replaced rather than refused, and the caller's mode is applied to the new
  // file.
  auto written = base::write_file_atomically(final_path, bytes,
                                             base::AtomicWriteOptions{.temporary_name = std::move(temporary_name),
                                                                      .existing_final = base::ExistingFinal::replace,
                                                                      .mode = mode,
                                                                      .ops = ops});
  // By this point the new file is already in place, so a failed directory sync is only printed and
  // the write counts as done.
  if (!written && written.error().kind == base::AtomicWriteError::Kind::directory_sync_failed) {
    std::fprintf(stderr, "[station] %s\n", written.error().message.c_str());
    return {};
  }
  return written;
}

std::string invalid_result(std::string_view detail) {
  return fmt::format("the edit would not leave a valid configuration: {}", detail);
}

// Joins a dotted place: child("", "a") is "a", child("x", "a") is "x.a".
std::string child(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

template <class T>
bool same_value(const toml::node& a, const toml::node& b) {
  // Both nodes must hold T; differs calls this only after finding the two types equal.
  return a.as<T>()->get() == b.as<T>()->get();
}

}  // namespace

StationConfigError unplaced_edit(std::string_view path_label, std::string_view detail) {
  return write_failed(std::string(path_label),
                      fmt::format("the edit could not be placed in this file's layout, so the file was left unchanged "
                                  "({}); make this change by hand",
                                  detail));
}

// A function-local static, so every caller in the process shares one mutex. The write lock lasts
// as long as the returned lock lives.
std::unique_lock<std::mutex> lock_config_writes() {
  static std::mutex config_writes;
  return std::unique_lock(config_writes);
}

std::expected<fs::path, StationConfigError> writable_config_path(const StationConfig& config) {
  // A config parsed from a string has no path, so there is nothing to write back to.
  if (!config.path) {
    return std::unexpected(write_failed(
        std::string(kInMemoryConfig),
        "this config was not read from a file (from_toml_str); there is no file to write back to"));
  }
  return *config.path;
}

std::expected<std::string, StationConfigError> write_config_atomically(const fs::path& path, std::string_view text,
                                                                       const base::FileOps* ops) {
  const std::string label = path_text(path);
  auto current = read_config_file(path);
  if (!current) {
    // The failure's detail is taken as ReadFailed, and its reason becomes the write failure's
    // reason, as in the missing-file case.
    const auto& failure = std::get<config_error::ReadFailed>(current.error().detail);
    return std::unexpected(write_failed(label, failure.reason));
  }
  const fs::path backup = fs::path(path.native() + ".bak");
  // The backup is replaced first, from the text just read, so a later failure to replace the
  // config leaves a backup matching the untouched file.
  if (auto copied = replace_file(backup, temporary_name_for(backup), current->text, current->mode, ops); !copied) {
    return std::unexpected(write_failed(label, copied.error().message));
  }
  const std::string temporary = temporary_name_for(path);
  // The new text gets the mode of the file it replaces.
  if (auto written = replace_file(path, temporary, text, current->mode, ops); !written) {
    using Kind = base::AtomicWriteError::Kind;
    const auto& e = written.error();
    // These kinds fail at the temporary, so the message names it, e.g. "<path>.tmp-…: File too
    // large (os error 27)". A non-zero OS code is shown as its OS text, otherwise the error's own
    // message is used.
    const bool at_temporary = e.kind == Kind::create_failed || e.kind == Kind::temporary_exists ||
                              e.kind == Kind::write_failed || e.kind == Kind::sync_failed;
    // The temporary is removed again; its name still says where it failed.
    return std::unexpected(write_failed(at_temporary ? path_text(path.parent_path() / temporary) : label,
                                        e.os_code != 0 ? base::os_error_text(e.os_code) : e.message));
  }
  // On success the caller gets the backup's path text.
  return path_text(backup);
}

std::optional<StationConfigError> refuse_multiline_value(const toml::table& table, std::string_view key,
                                                         std::string_view what, std::string_view path_label) {
  const toml::node* node = table.get(key);
  if (!node) return std::nullopt;
  const auto& source = node->source();
  // A value whose source starts and ends on one line can be edited in place; a value spanning
  // lines is refused with its line range.
  if (source.begin.line == source.end.line) return std::nullopt;
  return write_failed(std::string(path_label),
                      fmt::format("{} spans lines {} to {} of the file, and a one-line edit would corrupt it; write "
                                  "the value on one line, or edit it by hand",
                                  what, source.begin.line, source.end.line));
}

namespace {

// One step from the root to a node: a key or an array index.
using PathStep = std::variant<std::string_view, std::size_t>;

// True when the two nodes differ; `trail` then leads to the first
// difference. The text of the place is only built once one is found, so a
// deep document costs no string per level.
bool differs(const toml::node& a, const toml::node& b, std::vector<PathStep>& trail) {
  // A type mismatch is a difference at the node itself, so the trail ends at its parent's step.
  if (a.type() != b.type()) return true;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& ta = *a.as_table();
      const toml::table& tb = *b.as_table();
      for (const auto& [key, value] : ta) {
        trail.emplace_back(key.str());
        const toml::node* other = tb.get(key.str());
        // The trail is left in place when a difference is found and is popped only when the
        // subtrees match, so it ends exactly at the first difference.
        if (!other || differs(value, *other, trail)) return true;
        trail.pop_back();
      }
      // Keys present only in b are found in a second pass, after every key of a matched.
      for (const auto& [key, value] : tb) {
        if (!ta.contains(key.str())) {
          trail.emplace_back(key.str());
          return true;
        }
      }
      return false;
    }
    case toml::node_type::array: {
      const toml::array& xa = *a.as_array();
      const toml::array& xb = *b.as_array();
      // Arrays of different length differ at the array itself, before any element is compared.
      if (xa.size() != xb.size()) return true;
      for (std::size_t i = 0; i < xa.size(); ++i) {
        trail.emplace_back(i);
        if (differs(*xa.get(i), *xb.get(i), trail)) return true;
        trail.pop_back();
      }
      return false;
    }
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get();
      const double y = b.as_floating_point()->get();
      // Floats are compared by bits, so 0.0 and -0.0 differ, while any two NaNs count as equal
      // whatever their bits.
      return !((std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y));
    }
    case toml::node_type::string: return !same_value<std::string>(a, b);
    case toml::node_type::integer: return !same_value<std::int64_t>(a, b);
    case toml::node_type::boolean: return !same_value<bool>(a, b);
    case toml::node_type::date: return !same_value<toml::date>(a, b);
    case toml::node_type::time: return !same_value<toml::time>(a, b);
    case toml::node_type::date_time: return !same_value<toml::date_time>(a, b);
    case toml::node_type::none: break;
  }
  return false;
}

}  // namespace

std::optional<std::string> first_difference(const toml::node& a, const toml::node& b, const std::string& where) {
  std::vector<PathStep> trail;
  if (!differs(a, b, trail)) return std::nullopt;
  std::string place = where;
  // Keys join with dots and indices append brackets: where "a" with trail {"b", 2} gives "a.b[2]".
  // An empty place becomes "the document".
  for (const PathStep& step : trail) {
    if (const auto* key = std::get_if<std::string_view>(&step)) {
      place = child(place, *key);
    } else {
      place += fmt::format("[{}]", std::get<std::size_t>(step));
    }
  }
  return place.empty() ? std::string("the document") : fmt::format("`{}`", place);
}

std::expected<EditOutcome, StationConfigError> edit_config_file(const fs::path& path, const EditPlanner& plan,
                                                                const base::FileOps* ops) {
  // The lock is held from the read through the write, so two edits in this process cannot both
  // read the same old text.
  const auto lock = lock_config_writes();
  const std::string label = path_text(path);
  std::string text = TRY(read_config_text(path));
  const StationDocument document = TRY(parse_station_document(text, label));
  const std::optional<PlannedEdit> planned = TRY(plan(text, document));
  // The planner returning no edit leaves the file untouched; the outcome has no backup and carries
  // the text as read.
  if (!planned) return EditOutcome{std::nullopt, std::move(text)};
  // The reader refuses a file past its cap; an edit must not make one.
  if (planned->text.size() > kMaxConfigBytes) {
    return std::unexpected(write_failed(
        label, invalid_result(fmt::format("the file would hold {} bytes, more than the {} bytes any station "
                                          "configuration needs",
                                          planned->text.size(), kMaxConfigBytes))));
  }

  // The planned text is parsed again as the reader would, so an edit that breaks the file is
  // refused before anything is written.
  auto reread = parse_station_document(planned->text, label);
  if (!reread) {
    const auto* toml_error = std::get_if<config_error::InvalidToml>(&reread.error().detail);
    // Invalid TOML is reported with just the TOML reader's message; any other failure uses the
    // full error text.
    return std::unexpected(
        unplaced_edit(label, fmt::format("the edited text would not read back as TOML: {}",
                                         toml_error != nullptr ? toml_error->reader_error : reread.error().text())));
  }
  // The reparsed tree must match the planner's expected tree exactly, else the edit landed
  // somewhere other than intended.
  if (auto where = first_difference(planned->expected, reread->root)) {
    return std::unexpected(unplaced_edit(label, fmt::format("the new text would not read as intended at {}", *where)));
  }
  std::string backup = TRY(write_config_atomically(path, planned->text, ops));
  // The outcome pairs the backup's path with the text before the edit.
  return EditOutcome{std::move(backup), std::move(text)};
}

ConfigReload reload_config_after_write_back(const StationConfig& current, bool calibration_owns_arm) {
  // While calibration owns the arm, nothing is re-read and an empty reload is returned.
  if (calibration_owns_arm) return {};
  auto failed = [](const StationConfigError& error) {
    // Failures go to the station log with no config, and the message says the snapshot still shows
    // the previous read.
    return ConfigReload{std::nullopt, ConfigReload::Log::station,
                        fmt::format("reloading the config after the write-back failed: {}; the snapshot still shows "
                                    "the config read last time",
                                    error.text())};
  };
  auto path = writable_config_path(current);
  if (!path) return failed(path.error());
  auto config = read_station_config(*path);
  if (!config) return failed(config.error());
  return ConfigReload{std::move(*config), ConfigReload::Log::shared, fmt::format("re-read the config: {}", path_text(*path))};
}

}  // namespace station
