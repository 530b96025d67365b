#pragma once
// Writing an edited configuration back to its file. Every write-back of the
// process holds one lock from the re-read of the file to the rename, checks
// that the new text reads as exactly the intended change, keeps a ".bak" copy
// and replaces the file in one step.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "app/station/config/config_reader.h"
#include "app/station/config/station_config.h"
#include "app/station/config/station_config_error.h"
#include "base/atomic_file.h"

namespace station {

// WriteFailed for a file that reads well but whose layout one line edit
// cannot carry the change in: the line editor's limit, not a fault of the
// file. `detail` says where.
StationConfigError unplaced_edit(std::string_view path_label, std::string_view detail);

// Held from reading the file to the rename of every write-back: edits run on
// separate workers, and without it the later rename would drop the other's
// change.
std::unique_lock<std::mutex> lock_config_writes();

// The configuration's file, or WriteFailed for one built from text.
std::expected<std::filesystem::path, StationConfigError> writable_config_path(const StationConfig& config);

// Copies the current file (contents and permission bits) to "{path}.bak",
// then writes `text` to a fresh temporary beside the file with the file's
// permission bits, fsyncs it and renames it over the file. Returns the
// backup's path text. A failure leaves the file as it was and no temporary
// behind. `ops` is a test seam for the system calls; null means the real
// ones. The caller holds lock_config_writes().
std::expected<std::string, StationConfigError> write_config_atomically(const std::filesystem::path& path,
                                                                       std::string_view text,
                                                                       const base::FileOps* ops = nullptr);

// One planned edit: the new text and the document it must read as.
struct PlannedEdit {
  std::string text;
  toml::table expected;
};

// Given the file's current text and its parsed document: the edit to make,
// nothing when the file already says what was asked, or the refusal.
using EditPlanner = std::function<std::expected<std::optional<PlannedEdit>, StationConfigError>(
    const std::string& text, const StationDocument& document)>;

struct EditOutcome {
  std::optional<std::string> backup;  // absent when nothing had to be written
  std::string old_text;
};

// Under lock_config_writes(): reads and parses the file, plans, checks that
// the planned text fits the reader's size cap and still reads as a station
// configuration equal to the planned document (so only the intended value
// changed), and writes it. A failed check is WriteFailed, the file untouched.
std::expected<EditOutcome, StationConfigError> edit_config_file(const std::filesystem::path& path,
                                                                const EditPlanner& plan,
                                                                const base::FileOps* ops = nullptr);

// Where a one-line edit of `key` in `table` would go wrong: the value begins
// and ends on different lines. WriteFailed naming the path, or nothing.
std::optional<StationConfigError> refuse_multiline_value(const toml::table& table, std::string_view key,
                                                         std::string_view what, std::string_view path_label);

// The first place where two documents differ ("`movements[0].far`"), or
// nothing. Not-a-number equals itself here: an untouched nan must not
// look like a change.
std::optional<std::string> first_difference(const toml::node& a, const toml::node& b, const std::string& where = "");

// The re-read after a write-back (the station's reload_config without the
// station): while a calibration run owns the arm nothing is read and the run
// keeps its configuration.
struct ConfigReload {
  enum class Log {
    none,
    shared,   // the shared station log: the new configuration is in force
    station,  // the station's own log: the old configuration stays
  };
  std::optional<StationConfig> config;  // the configuration now in force, when it changed
  Log log = Log::none;
  std::string line;
};
ConfigReload reload_config_after_write_back(const StationConfig& current, bool calibration_owns_arm);

}  // namespace station
