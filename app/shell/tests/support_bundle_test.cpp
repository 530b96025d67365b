/*
 * Tests the diagnostics export, which writes the log as an indented JSON support bundle with
 * sorted keys and the device-change epoch and schema version. The bundle is written under a
 * partial name ending in .json.part and then renamed to the requested path without replacing
 * anything. Bad or taken paths are refused with a diagnostics error, and the directory is left as
 * it was. Faults are injected through a base::FileOps table whose functions read a global
 * FaultPlan, so each test resets that plan before using it. The partial-name rule, path splitting
 * and request parsing are also tested directly.
 */
#include "app/shell/support_bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/shell/path_names.h"
#include "app/shell/tests/contract_check.h"
#include "app/shell/tests/test_files.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing_files::read_file;
using namespace std::chrono_literals;

// Entries stamped from this clock carry it in milliseconds, as unix-ms:1700000000123 in both their
// timestamp and their id.
const auto kBundleStart = std::chrono::system_clock::time_point(1'700'000'000'123ms);

// The directory as name -> content ("<dir>" for directories), to show that a
// refused or failed export touched nothing.
std::map<std::string, std::string> listing(const fs::path& dir) {
  // A sorted map makes two listings compare equal whatever order the directory yields them in;
  // only the top level is read.
  std::map<std::string, std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names[e.path().filename().string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return names;
}

class SupportBundleTest : public testing::Test {
 protected:
  // The temp directory must exist, since every test writes into it or lists it.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // The clock is never advanced, so every pushed entry shares one timestamp, and their ids differ
  // only by index, 0 then 1.
  void push(std::string code, DiagnosticSeverity severity = DiagnosticSeverity::info) {
    push_diagnostic(log_, diagnostic_entry(severity, "device", code, "logs.deviceChanged", "raw " + code, clock_));
  }
  // Epoch 7 shows up as the string "7" under deviceChangeEpoch; ops is passed straight through,
  // and only the fault tests give one.
  std::expected<base::json::Ordered, CommandError> run(const std::string& path, const base::FileOps* ops = nullptr) {
    return export_diagnostics(log_, 7, ExportDiagnosticsRequest{path}, ExportOptions{.ops = ops});
  }
  // Every refusal shares the subsystem, message key and retryable flag; only code and raw differ
  // between cases.
  static void expect_refused(const std::expected<base::json::Ordered, CommandError>& reply, std::string_view code,
                             std::string_view raw) {
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code.view(), code);
    EXPECT_EQ(reply.error().raw, raw);
    EXPECT_EQ(reply.error().subsystem, ErrorSubsystem::diagnostics);
    EXPECT_EQ(reply.error().message_key.view(), "errors.diagnosticsFailed");
    EXPECT_TRUE(reply.error().retryable);
  }

  testing_files::TempDir temp_;
  // dir_ is initialised from temp_, so temp_ must stay declared first.
  fs::path dir_ = temp_.path();
  DiagnosticsLog log_;
  base::ManualClock clock_{kBundleStart};
};

// The expected text shows keys in byte order, null for absent actionKey and detail, escaped quotes
// and newline in raw, and ids built as timestamp:index:code.
TEST_F(SupportBundleTest, WritesTheExactBundle) {
  push("DEVICE_CONNECTION_CHANGED");
  {
    DiagnosticEntry e = diagnostic_entry(DiagnosticSeverity::warning, "record", "RECORDING_STOPPED_DEVICE_REMOVED",
                                         "logs.recordingStopped", "camera \"KVZ01\" gone\n", clock_);
    e.action_key = "actions.refresh";
    e.retryable = true;
    push_diagnostic(log_, std::move(e));
  }
  const auto reply = run((dir_ / "bundle.json").string());
  ASSERT_TRUE(reply.has_value()) << reply.error().to_json();
  // A clean export answers null; only a finished export with a warning answers an object.
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(read_file(dir_ / "bundle.json"),
            "{\n"
            "  \"deviceChangeEpoch\": \"7\",\n"
            "  \"diagnostics\": [\n"
            "    {\n"
            "      \"actionKey\": null,\n"
            "      \"code\": \"DEVICE_CONNECTION_CHANGED\",\n"
            "      \"detail\": null,\n"
            "      \"id\": \"unix-ms:1700000000123:0:DEVICE_CONNECTION_CHANGED\",\n"
            "      \"raw\": \"raw DEVICE_CONNECTION_CHANGED\",\n"
            "      \"retryable\": false,\n"
            "      \"severity\": \"info\",\n"
            "      \"subsystem\": \"device\",\n"
            "      \"summaryKey\": \"logs.deviceChanged\",\n"
            "      \"timestamp\": \"unix-ms:1700000000123\"\n"
            "    },\n"
            "    {\n"
            "      \"actionKey\": \"actions.refresh\",\n"
            "      \"code\": \"RECORDING_STOPPED_DEVICE_REMOVED\",\n"
            "      \"detail\": null,\n"
            "      \"id\": \"unix-ms:1700000000123:1:RECORDING_STOPPED_DEVICE_REMOVED\",\n"
            "      \"raw\": \"camera \\\"KVZ01\\\" gone\\n\",\n"
            "      \"retryable\": true,\n"
            "      \"severity\": \"warning\",\n"
            "      \"subsystem\": \"record\",\n"
            "      \"summaryKey\": \"logs.recordingStopped\",\n"
            "      \"timestamp\": \"unix-ms:1700000000123\"\n"
            "    }\n"
            "  ],\n"
            "  \"schemaVersion\": 1\n"
            "}");
  // Only the final file remains, so the partial was renamed away.
  EXPECT_EQ(listing(dir_).size(), 1u);  // no partial left behind
}

TEST_F(SupportBundleTest, AnEmptyLogExportsAnEmptyArray) {
  ASSERT_TRUE(run((dir_ / "empty.json").string()).has_value());
  EXPECT_EQ(read_file(dir_ / "empty.json"),
            "{\n  \"deviceChangeEpoch\": \"7\",\n  \"diagnostics\": [],\n  \"schemaVersion\": 1\n}");
}

TEST_F(SupportBundleTest, RefusedPathsTouchNothing) {
  std::ofstream(dir_ / "taken.json") << "precious";
  fs::create_directory(dir_ / "taken_dir");
  std::ofstream(dir_ / "plain_file") << "not a directory";
  std::ofstream(dir_ / "stale.json.part") << "left by a crash";
  std::ofstream(dir_ / "other.json.part") << "someone else's";
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.json");
  const auto before = listing(dir_);
  const std::string d = dir_.string();

  struct Case {
    std::string path;
    std::string code;
    std::string raw;
  };
  const std::string select = "select a JSON support-bundle path";
  const std::string no_parent = "support bundle parent directory does not exist";
  const std::string exists = "support bundle already exists; choose a new path";
  const std::string partial = "incomplete support bundle already exists; choose a new path";
  // Whitespace counts as empty; "/", ".." and "sub/.." name no file; a bare name has no parent; a
  // dangling link counts as existing; stale.json and stale.txt both map to the stale.json.part
  // already present, and "other" to other.json.part.
  const std::vector<Case> cases = {
      {"", "DIAGNOSTICS_EXPORT_INVALID_PATH", select},
      {" \t\n ", "DIAGNOSTICS_EXPORT_INVALID_PATH", select},
      {"/", "DIAGNOSTICS_EXPORT_INVALID_PATH", select},
      {"..", "DIAGNOSTICS_EXPORT_INVALID_PATH", select},
      {d + "/sub/..", "DIAGNOSTICS_EXPORT_INVALID_PATH", select},
      {"bundle.json", "DIAGNOSTICS_EXPORT_INVALID_PATH", no_parent},  // a bare name has no directory
      {d + "/missing/bundle.json", "DIAGNOSTICS_EXPORT_INVALID_PATH", no_parent},
      {d + "/plain_file/bundle.json", "DIAGNOSTICS_EXPORT_INVALID_PATH", no_parent},
      {d + "/taken.json", "DIAGNOSTICS_EXPORT_EXISTS", exists},
      {d + "/taken_dir", "DIAGNOSTICS_EXPORT_EXISTS", exists},
      {d + "/dangling.json", "DIAGNOSTICS_EXPORT_EXISTS", exists},
      {d + "/stale.json", "DIAGNOSTICS_EXPORT_EXISTS", partial},
      {d + "/stale.txt", "DIAGNOSTICS_EXPORT_EXISTS", partial},  // the extension is replaced, not kept
      {d + "/other", "DIAGNOSTICS_EXPORT_EXISTS", partial},
  };
  // With one entry in the log, each refusal comes from the path alone.
  push("ONE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expect_refused(run(c.path), c.code, c.raw);
  }
  // No refusal created, removed or rewrote anything, stale partials included.
  EXPECT_EQ(listing(dir_), before);
}

TEST_F(SupportBundleTest, PartialNamesReplaceTheExtension) {
  // The text after the last dot of the file name is replaced: a.tar.gz gives a.tar.json.part, a
  // trailing dot or slash is dropped, and a name starting with a dot, such as .profile, is kept
  // whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/a.json", "/tmp/a.json.part"},      {"/tmp/a.txt", "/tmp/a.json.part"},
      {"/tmp/a", "/tmp/a.json.part"},           {"/tmp/a.tar.gz", "/tmp/a.tar.json.part"},
      {"/tmp/.profile", "/tmp/.profile.json.part"}, {"/tmp/a.", "/tmp/a.json.part"},
      {"/tmp/dir/", "/tmp/dir.json.part"},      {"./b.json", "./b.json.part"},
  };
  for (const auto& [path, partial] : cases) EXPECT_EQ(support_bundle_partial_path(path), partial) << path;
}

TEST_F(SupportBundleTest, SplitFileNameReadsPathsAsTyped) {
  // Paths that end without a file name give no value; a bare name has an empty parent, doubled
  // slashes and "." parts are dropped, and a leading "." stays as the parent.
  EXPECT_FALSE(split_file_name("").has_value());
  EXPECT_FALSE(split_file_name("/").has_value());
  EXPECT_FALSE(split_file_name("a/..").has_value());
  EXPECT_FALSE(split_file_name(".").has_value());
  const auto bare = split_file_name("a.json");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->parent, "");
  EXPECT_EQ(bare->file_name, "a.json");
  const auto in_root = split_file_name("/a.json");
  ASSERT_TRUE(in_root.has_value());
  EXPECT_EQ(in_root->parent, "/");
  const auto nested = split_file_name("/tmp//x/./b.json/.");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->parent, "/tmp/x");
  EXPECT_EQ(nested->file_name, "b.json");
  EXPECT_EQ(split_file_name("./b")->parent, ".");
}

// Fault injection through the writer's system-call seam. Function pointers
// carry no state, so the plan lives here.
struct FaultPlan {
  int fail_write_errno = 0;
  int fail_fsync_call = 0;  // 1-based call number to fail, 0 for none
  // Counts every fsync, so fail_fsync_call can pick the file's sync (1) or the folder's (2), as
  // the two tests below show.
  int fsync_calls = 0;
  int fail_rename_errno = 0;
  std::string appear_at_final;    // created at the final name just before the rename
  std::string appear_at_partial;  // created at the partial name just before its creation
  // The last path passed to openat, read back to see which name the writer created.
  std::string created_name;
};
// Kept across tests, so each test that uses kPlanOps assigns it first.
FaultPlan g_plan;

// With appear_at_partial set, another file is created at the partial name first, so the writer's
// own open then meets an existing file.
int plan_openat(int dirfd, const char* path, int flags, mode_t mode) {
  g_plan.created_name = path;
  if (!g_plan.appear_at_partial.empty()) {
    const int fd = ::openat(dirfd, path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    (void)!::write(fd, g_plan.appear_at_partial.data(), g_plan.appear_at_partial.size());
    ::close(fd);
  }
  return base::real_file_ops().openat(dirfd, path, flags, mode);
}
// Once set, every write fails with the planned errno before any byte is written.
ssize_t plan_write(int fd, const void* data, std::size_t size) {
  if (g_plan.fail_write_errno != 0) {
    errno = g_plan.fail_write_errno;
    return -1;
  }
  return base::real_file_ops().write(fd, data, size);
}
int plan_fsync(int fd) {
  if (++g_plan.fsync_calls == g_plan.fail_fsync_call) {
    errno = EIO;
    return -1;
  }
  return base::real_file_ops().fsync(fd);
}
// A planned errno fails before anything lands; otherwise appear_at_final plants a file at the
// final name, so the no-replace rename finds it taken.
int plan_rename_noreplace(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  if (g_plan.fail_rename_errno != 0) {
    errno = g_plan.fail_rename_errno;
    return -1;
  }
  if (!g_plan.appear_at_final.empty()) {
    const int fd = ::openat(newdirfd, newpath, O_WRONLY | O_CREAT | O_EXCL, 0644);
    (void)!::write(fd, g_plan.appear_at_final.data(), g_plan.appear_at_final.size());
    ::close(fd);
  }
  return base::real_file_ops().rename_noreplace(olddirfd, oldpath, newdirfd, newpath);
}
// Only open, write, fsync and the no-replace rename are planned; the other three calls go straight
// to the real ones.
const base::FileOps kPlanOps{plan_openat,
                             plan_write,
                             plan_fsync,
                             plan_rename_noreplace,
                             base::real_file_ops().renameat,
                             base::real_file_ops().linkat,
                             base::real_file_ops().unlinkat};

// Asking for bundle.txt creates bundle.json.part, yet the finished file keeps the requested name
// bundle.txt.
TEST_F(SupportBundleTest, WritesThroughThePartialName) {
  g_plan = {};
  push("ONE");
  ASSERT_TRUE(run((dir_ / "bundle.txt").string(), &kPlanOps).has_value());
  EXPECT_EQ(g_plan.created_name, "bundle.json.part");
  const auto names = listing(dir_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.begin()->first, "bundle.txt");
}

TEST_F(SupportBundleTest, FailuresLeaveNoPartialOfOursAndTouchNoOtherFile) {
  std::ofstream(dir_ / "neighbour.json") << "kept";
  struct Case {
    std::string name;
    FaultPlan plan;
    std::string code;
    std::string raw;
    std::map<std::string, std::string> after;  // besides neighbour.json
  };
  // Raw texts carry the OS message and errno number; after lists the planted files that must
  // survive, and our partial must not.
  const std::vector<Case> cases = {
      {"write", FaultPlan{.fail_write_errno = ENOSPC}, "DIAGNOSTICS_EXPORT_WRITE_FAILED",
       "No space left on device (os error 28)", {}},
      {"fsync", FaultPlan{.fail_fsync_call = 1}, "DIAGNOSTICS_EXPORT_WRITE_FAILED", "Input/output error (os error 5)",
       {}},
      {"rename", FaultPlan{.fail_rename_errno = EXDEV}, "DIAGNOSTICS_EXPORT_FINALIZE_FAILED",
       "Invalid cross-device link (os error 18)", {}},
      {"final appears", FaultPlan{.appear_at_final = "theirs"}, "DIAGNOSTICS_EXPORT_EXISTS",
       "support bundle already exists; choose a new path", {{"bundle.json", "theirs"}}},
      {"partial appears", FaultPlan{.appear_at_partial = "theirs"}, "DIAGNOSTICS_EXPORT_EXISTS",
       "incomplete support bundle already exists; choose a new path", {{"bundle.json.part", "theirs"}}},
  };
  push("ONE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_plan = c.plan;
    expect_refused(run((dir_ / "bundle.json").string(), &kPlanOps), c.code, c.raw);
    auto after = listing(dir_);
    EXPECT_EQ(after["neighbour.json"], "kept");
    after.erase("neighbour.json");
    // Our own complete bundle would show as a marker; no case expects one, so its presence fails
    // the case.
    if (after.contains("bundle.json") && after["bundle.json"].starts_with("{\n")) after["bundle.json"] = "<bundle>";
    EXPECT_EQ(after, c.after);
    // Planted files are removed so the next case starts from neighbour.json alone.
    for (const auto& [name, content] : c.after) fs::remove(dir_ / name);
  }
  // After any failure a retry succeeds: nothing of ours blocks it.
  g_plan = {};
  EXPECT_TRUE(run((dir_ / "bundle.json").string(), &kPlanOps).has_value());
}

// The bundle stands complete under its name; only the folder's flush failed.
// That is an export done, with the warning that it may not be on disk yet,
// as for a recording or a snapshot: a retry would only meet the bundle.
TEST_F(SupportBundleTest, AFolderFlushFailureIsDoneWithAWarning) {
  // The second fsync is the folder's, after the rename, so the bundle is already complete under
  // its final name.
  g_plan = FaultPlan{.fail_fsync_call = 2};
  push("ONE");
  const fs::path bundle = dir_ / "bundle.json";
  const auto reply = run(bundle.string(), &kPlanOps);
  ASSERT_TRUE(reply.has_value()) << reply.error().to_json();
  // The path appears twice through {0}, once for the bundle and once in the folder-sync error.
  const base::json::Ordered warned = {
      {"warning", fmt::format("support bundle written to {0}, but it may not be on disk yet: cannot sync directory "
                              "of {0}: Input/output error (os error 5)",
                              bundle.string())}};
  EXPECT_EQ(*reply, warned);
  g_plan = {};
  const auto names = listing(dir_);
  ASSERT_EQ(names.size(), 1u) << "no partial left";
  EXPECT_TRUE(names.at("bundle.json").starts_with("{\n  \"deviceChangeEpoch\": \"7\",")) << names.at("bundle.json");
  EXPECT_TRUE(names.at("bundle.json").ends_with("\n  \"schemaVersion\": 1\n}")) << names.at("bundle.json");
  // The page reads both answers of a finished export.
  testing_contract::expect_replies_follow_contract({
      {"export_diagnostics", JsonReply{base::json::dump_compact(*reply)}},
      {"export_diagnostics", JsonReply{base::json::dump_compact(*run((dir_ / "second.json").string()))}},
  });
}

// Throwing while the lock is held poisons it, and the export then fails before it creates any
// file.
TEST_F(SupportBundleTest, APoisonedLogFailsTheExportBeforeAnyFile) {
  push("ONE");
  try {
    auto held = log_.entries.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  expect_refused(run((dir_ / "bundle.json").string()), "DIAGNOSTICS_STATE_FAILED",
                 "poisoned lock: another task failed inside");
  EXPECT_TRUE(listing(dir_).empty());
}

TEST(ExportDiagnosticsRequestTest, ReadsObjectAndArrayForms) {
  using base::json::Value;
  // The object form ignores extra keys; the array form takes the path as its only element.
  EXPECT_EQ(read_export_diagnostics_request(Value::parse(R"({"path":"/tmp/a.json","extra":1})"))->path,
            "/tmp/a.json");
  EXPECT_EQ(read_export_diagnostics_request(Value::parse(R"(["/tmp/b.json"])"))->path, "/tmp/b.json");

  // Each malformed request gives a fixed message: a missing key, a wrong type, an empty array, or
  // a value that is neither an object nor an array.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({})", "missing field `path`"},
      {R"({"path":3})", "invalid type: integer `3`, expected a string"},
      {R"([])", "invalid length 0, expected struct ExportDiagnosticsRequest with 1 element"},
      {R"("x")", "invalid type: string \"x\", expected struct ExportDiagnosticsRequest"},
  };
  for (const auto& [json, message] : errors) {
    const auto read = read_export_diagnostics_request(Value::parse(json));
    ASSERT_FALSE(read.has_value()) << json;
    EXPECT_EQ(read.error().message, message);
  }
}

}  // namespace
}  // namespace shell
