// The harness over a fake host and a manual clock: its exits before the
// camera opens, the run phase, the verdict and the upload.

#include <gtest/gtest.h>

#include "app/autorun/tests/fake_host.h"

namespace autorun::testing {
namespace {

// Every run prints this first, so each early-exit case checks it as the front line.
constexpr std::string_view kStarting =
    "[autorun] VORLIX_PELVARON_AUTORUN=1: temporary automation harness starting (a temporary tool, not a product "
    "feature)";

// --- nothing started (exit 3) --------------------------------------------------

struct NothingStartedCase {
  const char* name;
  // Edits a default FakeHost so that exactly one early check fails.
  std::function<void(FakeHost&)> arrange;
  std::vector<std::string> expected_lines;  // in this order, among the output
};

// Each case breaks one precondition in a fresh FakeHost. The run must end with
// kExitNothingStarted, with the case's last expected line printed last. It must also open no
// session, send no command and read no snapshot, so every one of these exits happens before the
// station is touched.
TEST(AutorunNothingStarted, ExitsThreeWithoutOpeningOrSending) {
  // Builds an arrange step that swaps in a runtime over a stub source. In the output, the reason's
  // second field is shown in brackets before its first.
  const auto stub = [](std::optional<station::SourceReason> reason) {
    return [reason](FakeHost& f) {
      f.runtime = std::make_shared<station::StationRuntime>(std::make_shared<station::StubSource>(nullptr), "stub",
                                                            reason);
    };
  };
  const std::string stub_line =
      "[autorun] the real station source is unavailable (it is a stub now): every command would be rejected, so "
      "exiting without opening a camera or moving the arm";
  // Stream 1 and 4 not previewable, the eyes are.
  const auto no_primary = [](FakeHost& f) {
    // Replaces the constructor's profiles for the same serial, with the same indexes 10 to 40, so
    // only previewability changes.
    f.inventory->profiles = {profile("KVZ0001", 1, 10, false), profile("KVZ0001", 2, 20), profile("KVZ0001", 3, 30),
                             profile("KVZ0001", 4, 40, false)};
  };
  const std::vector<NothingStartedCase> cases = {
      {"no station runtime", [](FakeHost& f) { f.runtime = nullptr; },
       {"[autorun] the station source is not installed in managed state yet (app setup did not finish): exiting "
        "without doing anything"}},
      {"stub with a reason", stub(station::SourceReason{"no configuration file", "station_config"}),
       {"[autorun] station source: stub (reason: [station_config] no configuration file)", stub_line}},
      {"stub without a reason", stub(std::nullopt), {"[autorun] station source: stub", stub_line}},
      {"no native state", [](FakeHost& f) { f.state = nullptr; },
       {"[autorun] station source: station",
        "[autorun] native state is not installed in managed state yet (app setup did not finish): exiting without "
        "doing anything"}},
      {"enumeration failing",
       [](FakeHost& f) {
         // Enumeration fails outright, so no candidate list is printed, only the error's code and
         // text.
         f.inventory = std::unexpected(shell::command_error("DEVICE_ENUMERATION_FAILED", shell::ErrorSubsystem::device,
                                                            "usb went away"));
       },
       {"[autorun] camera enumeration failed: [DEVICE_ENUMERATION_FAILED] usb went away (exiting without touching a "
        "single device)"}},
      {"no device", [](FakeHost& f) { f.inventory = shell::DeviceInventory{}; },
       {"[autorun] camera candidates (same enumeration path as the \"devices\" page, 0 total):",
        "[autorun] no camera was enumerated: not guessing a device, exiting"}},
      {"serial differing in letter case", [](FakeHost& f) { f.env["VORLIX_PELVARON_AUTORUN_SERIAL"] = "kvz0001"; },
       {"[autorun] VORLIX_PELVARON_AUTORUN_SERIAL=kvz0001 is not among the candidates above: not guessing, and not "
        "switching to another device (exit code 3)"}},
      {"primary stream 4 not previewable",
       [&](FakeHost& f) {
         // Builds on the profiles where streams 1 and 4 cannot be previewed.
         no_primary(f);
         // Surrounding blanks are trimmed, so only stream 4 is tried, and it cannot be previewed.
         f.env["VORLIX_PELVARON_AUTORUN_PRIMARY_STREAM"] = " 4 ";
       },
       {"[autorun] the profiles for KVZ0001 are incomplete: no previewable stream for the primary path (tried [4]) "
        "(exiting without opening a single device)"}},
      {"primary stream text ignored",
       [&](FakeHost& f) {
         no_primary(f);
         // A value that does not parse as a stream id is ignored, so the default order, stream 1
         // then 4, is tried and both fail.
         f.env["VORLIX_PELVARON_AUTORUN_PRIMARY_STREAM"] = "abc";
       },
       {"[autorun] the profiles for KVZ0001 are incomplete: no previewable stream for the primary path (tried [1, "
        "4]) (exiting without opening a single device)"}},
      {"no right eye",
       [](FakeHost& f) { f.inventory->profiles.erase(f.inventory->profiles.begin() + 2); },
       {"[autorun] the profiles for KVZ0001 are incomplete: no previewable stream 3 for the right eye (exiting "
        "without opening a single device)"}},
  };
  for (const NothingStartedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost f;
    // Every case gets a snapshot script so a stray read would not call an empty std::function.
    // snapshots_read must still end at 0.
    f.snapshot = [](auto) { return Snap{}.json(); };
    // arrange runs after the defaults, so it can replace any of them.
    c.arrange(f);
    EXPECT_EQ(f.run(), kExitNothingStarted);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.front(), kStarting);
    // The last line names the reason for the exit. The other expected lines only have to appear
    // somewhere, in any position.
    EXPECT_EQ(f.lines.back(), c.expected_lines.back()) << f.all_lines();
    for (const std::string& line : c.expected_lines) EXPECT_TRUE(f.printed(line)) << line << "\n" << f.all_lines();
    EXPECT_FALSE(f.opened.has_value());
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.snapshots_read, 0);
  }
}

// An unset serial and one made only of blanks both lead to kExitNoSerial. The whole output is
// compared, which pins the candidate listing line by line, including numbering and indentation.
TEST(AutorunSerial, UnsetOrBlankExitsTwoAfterTheCandidateListing) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    FakeHost f;
    add_camera(*f.inventory, "KVZ0002");
    // Only the second candidate shows "pseudocolor(stream 4)=no". A stream that cannot be
    // previewed does not stop the listing.
    f.inventory->profiles.back()["previewSupport"]["supported"] = false;  // the second camera's stream 4
    if (value) {
      f.env["VORLIX_PELVARON_AUTORUN_SERIAL"] = *value;
    } else {
      f.env.erase("VORLIX_PELVARON_AUTORUN_SERIAL");
    }
    EXPECT_EQ(f.run(), kExitNoSerial);
    const std::vector<std::string> expected = {
        std::string(kStarting),
        "[autorun] station source: station",
        "[autorun] camera candidates (same enumeration path as the \"devices\" page, 2 total):",
        "[autorun]   1. serial=KVZ0001  model=R7X2",
        "[autorun]      USB=2b3c:0a10  backend=uvc  control transport=uvcVendor",
        "[autorun]      previewable: depth(stream 1)=yes left eye(stream 2)=yes right eye(stream 3)=yes "
        "pseudocolor(stream 4)=yes",
        "[autorun]   2. serial=KVZ0002  model=R7X2",
        "[autorun]      USB=2b3c:0a10  backend=uvc  control transport=uvcVendor",
        "[autorun]      previewable: depth(stream 1)=yes left eye(stream 2)=yes right eye(stream 3)=yes "
        "pseudocolor(stream 4)=no",
        "[autorun] VORLIX_PELVARON_AUTORUN_SERIAL is not set: **not guessing a serial number**, exiting without "
        "opening any camera (exit code 2).",
        "[autorun] pick one from the list above and run again, e.g.:",
        "[autorun]   VORLIX_PELVARON_AUTORUN=1 VORLIX_PELVARON_AUTORUN_SERIAL=<serial from above> <this program>",
    };
    EXPECT_EQ(f.lines, expected);
    // No camera is opened without a serial, even with two candidates available.
    EXPECT_FALSE(f.opened.has_value());
  }
}

// A failed session ends the run with kExitNoSession before any snapshot read, so the station is
// only polled once a session exists.
TEST(AutorunSession, FailingToOpenExitsFourWithItsText) {
  FakeHost f;
  f.session = std::unexpected(shell::command_error("SESSION_START_FAILED", shell::ErrorSubsystem::session,
                                                   "stream 2 stalled"));
  EXPECT_EQ(f.run(), kExitNoSession);
  EXPECT_EQ(f.lines.back(),
            "[autorun] failed to open the strict frame-set session (same path as \"connect\" on the \"devices\" "
            "page): [SESSION_START_FAILED] stream 2 stalled");
  EXPECT_EQ(f.snapshots_read, 0);
}

// --- the run phase -------------------------------------------------------------

// A station that runs once "start" arrives: running for 2 s, then done with
// the given result.
void station_runs(FakeHost& f, bool ok, std::chrono::nanoseconds starts_late = 0s) {
  // Shared between both scripts. It stays empty until the answer script sees "start", then holds
  // the clock time it arrived.
  auto started_at = std::make_shared<std::optional<std::chrono::nanoseconds>>();
  // Captures f by reference, so f must outlive every run that calls this script.
  f.answer = [&f, started_at](std::string_view name) -> station::StationAnswer {
    if (name == "start") *started_at = f.elapsed();
    return replied({{"note", std::string(name) + " accepted"}});
  };
  f.snapshot = [ok, started_at, starts_late](std::chrono::nanoseconds t) -> station::StationAnswer {
    Snap s;
    // Before "start", and for starts_late after it, the default Snap keeps offering an enabled
    // "start".
    if (!*started_at || t < **started_at + starts_late) return s.json();  // still offering "start"
    s.action = "wait";
    s.state = "RUNNING";
    // For example, "start" sent at 4 s with starts_late 0 shows RUNNING from 4 s and the result
    // from 6 s on.
    if (t >= **started_at + starts_late + 2s) {
      s.action = "continue";
      s.state = "IDLE";
      s.result_ok = ok;
      s.result_line = ok ? "run ok: rms 0.12 px" : "run failed: 3 of 15 pairs";
    }
    return s.json();
  };
}

// The run is scripted to fail, so it ends with kExitRunFailed after its verdict. The session
// request must carry the serial, primary stream 1, and the profile indexes 10, 20 and 30 of
// streams 1, 2 and 3.
TEST(AutorunRun, StartIsSentOnceAndTheSessionCarriesTheSelection) {
  FakeHost f;
  // The snapshot keeps offering "start" for 1.5 s after it was sent.
  station_runs(f, false, 1500ms);
  EXPECT_EQ(f.run(), kExitRunFailed);
  // Although "start" stays on offer for 1.5 s after it is sent, it goes out only once.
  EXPECT_EQ(f.sent, std::vector<std::string>{"start"});
  ASSERT_TRUE(f.opened.has_value());
  EXPECT_EQ(f.opened->serial, "KVZ0001");
  EXPECT_EQ(f.opened->primary_stream_id, 1u);
  EXPECT_EQ(f.opened->primary_profile_index, 10u);
  EXPECT_EQ(f.opened->left_profile_index, 20u);
  EXPECT_EQ(f.opened->right_profile_index, 30u);
  EXPECT_TRUE(f.printed("[autorun] selected KVZ0001: primary=stream 1 profileIndex=10 (640×400@30 Z16), left "
                        "profileIndex=20 (640×400@30 MJPG), right profileIndex=30 (640×400@30 MJPG)"));
  EXPECT_TRUE(f.printed("[autorun] strict frame-set session open: session=session-7 (this is what the station view "
                        "reads from)"));
  EXPECT_TRUE(f.printed("[autorun] sent \"start\": start accepted"));
  // The verdict, then the summary of the failed run.
  EXPECT_TRUE(f.printed("[autorun] verdict for this run: run failed: 3 of 15 pairs"));
  // A failed run skips the upload, and the summary's last field says why.
  EXPECT_EQ(f.lines.back(),
            "[autorun] summary: engine=opencv (OpenCV fisheye) run dir=/x/run/ package dir=/x/run/calib upload=not "
            "uploaded (this run failed)");
}

// A snapshot that already shows action wait is only observed. Nothing is sent, and the run ends
// when the result appears at 3 s.
TEST(AutorunRun, ARunInFlightIsObservedWithoutSending) {
  FakeHost f;
  f.snapshot = [](std::chrono::nanoseconds t) -> station::StationAnswer {
    Snap s{.action = "wait", .enabled = false, .state = "RUNNING"};
    // result_ok stays false in this snapshot, so the observed run ends as a failure.
    if (t >= 3s) s = Snap{.action = "continue", .result_line = "run failed"};
    return s.json();
  };
  EXPECT_EQ(f.run(), kExitRunFailed);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.printed("[autorun] the snapshot shows a run already in flight (primary.action=wait): observing only, "
                        "not sending again"));
  // Exactly 3 s shows the harness stops at the first snapshot that carries the result.
  EXPECT_EQ(f.elapsed(), 3s);
}

// The button is disabled with one message until 1 s and with another until 2.5 s. Each message
// yields one waiting notice, two in all, and "start" is sent only once the button is enabled.
TEST(AutorunRun, ADisabledButtonIsWaitedForAndARefusedStartFails) {
  FakeHost f;
  f.snapshot = [](std::chrono::nanoseconds t) -> station::StationAnswer {
    if (t < 1s) return Snap{.enabled = false, .message = "the arm is moving"}.json();
    if (t < 2500ms) return Snap{.enabled = false, .message = "manual teaching is open"}.json();
    return Snap{}.json();
  };
  // Every command is refused, so the single "start" fails the run, and no "stop" follows.
  f.answer = [](std::string_view) { return refused("station_busy", "the arm is busy"); };
  EXPECT_EQ(f.run(), kExitRunFailed);
  // Nothing is sent while the button is disabled.
  EXPECT_EQ(f.sent, std::vector<std::string>{"start"});
  EXPECT_EQ(f.count_starting("[autorun] the primary button is unavailable right now"), 2u) << f.all_lines();
  EXPECT_TRUE(f.printed("[autorun] the primary button is unavailable right now, waiting for it (the arm is moving "
                        "(manual.released=false manual.pending=false))"));
  EXPECT_TRUE(f.printed("[autorun] the primary button is unavailable right now, waiting for it (manual teaching is "
                        "open (manual.released=false manual.pending=false))"));
  EXPECT_EQ(f.lines.back(),
            "[autorun] sending \"start\" was refused: [station_busy] the arm is busy (exiting as a failure)");
}

// From 1 s every snapshot is refused. The harness sends "stop", then exits as a failure with the
// stop reply as its last line.
TEST(AutorunRun, ASnapshotFailingMidRunStopsTheRunThenFails) {
  FakeHost f;
  station_runs(f, true);
  // inner is copied into the new script before f.snapshot is reassigned, so the wrapper does not
  // call itself.
  f.snapshot = [inner = f.snapshot](std::chrono::nanoseconds t) -> station::StationAnswer {
    if (t >= 1s) return refused("station_snapshot_task_failed", "the worker died");
    return inner(t);
  };
  EXPECT_EQ(f.run(), kExitRunFailed);
  EXPECT_EQ(f.sent, (std::vector<std::string>{"start", "stop"}));
  const std::vector<std::string> tail(f.lines.end() - 2, f.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "[autorun] failed to read the station snapshot: the station snapshot was refused: "
                      "[station_snapshot_task_failed] the worker died (exiting as a failure, not pretending success)",
                      "[autorun] sent \"stop\" before exiting: stop accepted"}));
}

// ERROR from 1 s on ends the run as a failure without a "stop". The verdict line is still printed,
// even though result.line is empty at that point.
TEST(AutorunRun, StateErrorEndsTheRunAsAFailure) {
  FakeHost f;
  station_runs(f, true);
  f.snapshot = [inner = f.snapshot](std::chrono::nanoseconds t) -> station::StationAnswer {
    auto s = inner(t);
    if (t >= 1s) (*s)["state"] = "ERROR";
    return s;
  };
  EXPECT_EQ(f.run(), kExitRunFailed);
  EXPECT_EQ(f.sent, std::vector<std::string>{"start"});
  EXPECT_TRUE(f.printed("[autorun] station state is ERROR: stopping (not pretending this run succeeded)"));
  EXPECT_TRUE(f.printed("[autorun] verdict for this run: "));
}

// Zero, negative, infinite and overflowing values fall back to 1800 s, printed as 30min. " 2.4 "
// is trimmed and shown as "2s", and the run ends at 2.5 s.
TEST(AutorunRun, TheRunTimeOutComesFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds ends_after;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"0", 1800s, "30min"}, {"-5", 1800s, "30min"}, {"inf", 1800s, "30min"},
      {"1e400", 1800s, "30min"}, {" 2.4 ", 2500ms, "2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FakeHost f;
    f.env["VORLIX_PELVARON_AUTORUN_TIMEOUT_S"] = c.value;
    station_runs(f, true, 10000s);  // "start" is taken, the run never shows up
    // "stop" is refused here, so the timeout path must print that refusal as its last line.
    f.answer = [](std::string_view name) -> station::StationAnswer {
      if (name == "stop") return refused("station_idle", "nothing to stop");
      return replied({{"line", "started"}});
    };
    EXPECT_EQ(f.run(), kExitTimedOut);
    EXPECT_EQ(f.elapsed(), c.ends_after);
    EXPECT_EQ(f.sent, (std::vector<std::string>{"start", "stop"}));
    const std::vector<std::string> tail(f.lines.end() - 2, f.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "[autorun] the whole run timed out (" + c.text +
                            "): exiting without finishing this run (exit code 6)",
                        "[autorun] sending \"stop\" before exiting was refused: [station_idle] nothing to stop"}));
  }
}

// --- the upload ---------------------------------------------------------------

// A station whose run succeeds; "deploy" is answered by `deploy`, and the
// upload state after it by `upload`.
void station_uploads(FakeHost& f, std::function<station::StationAnswer()> deploy,
                     std::function<Snap(std::chrono::nanoseconds since_deploy)> upload) {
  // Starts from a successful run script, then wraps both of its scripts.
  station_runs(f, true);
  // Set only when a "deploy" is accepted. A refused deploy leaves it empty, so snapshots keep
  // coming from the run script.
  auto deployed_at = std::make_shared<std::optional<std::chrono::nanoseconds>>();
  // run is the run script's answer, copied before f.answer is reassigned. Every name other than
  // "deploy" goes to it.
  f.answer = [&f, deployed_at, deploy, run = f.answer](std::string_view name) -> station::StationAnswer {
    if (name != "deploy") return run(name);
    auto answer = deploy();
    if (answer) *deployed_at = f.elapsed();
    return answer;
  };
  f.snapshot = [deployed_at, upload, run = f.snapshot](std::chrono::nanoseconds t) -> station::StationAnswer {
    if (!*deployed_at) return run(t);
    // upload gets the time since the accepted deploy. The run fields are forced to the successful
    // result, so the verdict stays "run ok".
    Snap s = upload(t - **deployed_at);
    s.action = "continue";
    s.result_ok = true;
    s.result_line = "run ok: rms 0.12 px";
    return s.json();
  };
}

// The upload shows deploying for its first second, then done. The run exits with kExitDone, and
// its last three lines are the upload echo, the upload verdict and a summary with upload=done.
TEST(AutorunUpload, DoneEndsWithZero) {
  FakeHost f;
  station_uploads(
      f, [] { return replied({{"note", "upload started"}}); },
      [](std::chrono::nanoseconds since) {
        if (since < 1s) return Snap{.deploy_state = "deploying", .deploy_line = "copying the package"};
        return Snap{.deploy_state = "done", .deploy_line = "board confirmed the new calibration"};
      });
  EXPECT_EQ(f.run(), kExitDone);
  EXPECT_EQ(f.sent, (std::vector<std::string>{"start", "deploy"}));
  const std::vector<std::string> tail(f.lines.end() - 3, f.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "[autorun] upload: board confirmed the new calibration",
                      "[autorun] upload verdict: board confirmed the new calibration",
                      "[autorun] summary: engine=opencv (OpenCV fisheye) run dir=/x/run/ package dir=/x/run/calib "
                      "upload=done"}));
  EXPECT_TRUE(f.printed("[autorun] verdict for this run: run ok: rms 0.12 px"));
  EXPECT_TRUE(f.printed("[autorun] sent \"deploy\": upload started"));
  EXPECT_TRUE(f.printed("[autorun] upload: copying the package"));
}

// Three ways the upload fails, each exiting with kExitUploadFailed: a refused deploy (summary says
// refused), a deploy state of failed, and a snapshot refused after the deploy, which leaves the
// verdict unknown.
TEST(AutorunUpload, RefusalsAndFailuresEndWithFive) {
  {
    FakeHost f;
    station_uploads(f, [] { return refused("deploy_no_package", "no package"); }, [](auto) { return Snap{}; });
    EXPECT_EQ(f.run(), kExitUploadFailed);
    const std::vector<std::string> tail(f.lines.end() - 2, f.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "[autorun] sending \"deploy\" was refused: [deploy_no_package] no package",
                        "[autorun] summary: engine=opencv (OpenCV fisheye) run dir=/x/run/ package dir=/x/run/calib "
                        "upload=not uploaded (refused)"}));
  }
  {
    FakeHost f;
    station_uploads(
        f, [] { return replied({{"line", "uploading"}}); },
        [](auto) { return Snap{.deploy_state = "failed", .deploy_line = "ssh: connection refused"}; });
    EXPECT_EQ(f.run(), kExitUploadFailed);
    EXPECT_TRUE(f.printed("[autorun] upload failed: ssh: connection refused"));
    EXPECT_EQ(f.lines.back(),
              "[autorun] summary: engine=opencv (OpenCV fisheye) run dir=/x/run/ package dir=/x/run/calib "
              "upload=failed");
  }
  {
    FakeHost f;
    station_uploads(f, [] { return replied({{"line", "uploading"}}); }, [](auto) { return Snap{}; });
    // Refuses every snapshot once the last command sent is "deploy", so the harness never sees the
    // upload state.
    f.snapshot = [inner = f.snapshot, &f](std::chrono::nanoseconds t) -> station::StationAnswer {
      if (!f.sent.empty() && f.sent.back() == "deploy") return refused("internal", "lock poisoned");
      return inner(t);
    };
    EXPECT_EQ(f.run(), kExitUploadFailed);
    EXPECT_EQ(f.lines.back(),
              "[autorun] failed to read the station snapshot: the station snapshot was refused: [internal] lock "
              "poisoned (upload verdict unknown, exiting as a failure)");
  }
}

// deploy_busy refusals are retried. The deploy script refuses for 70 s from its first call, and
// the harness gives up between 60 and 61 s after the first attempt, with kExitUploadFailed.
TEST(AutorunUpload, BusyForSeventySecondsGivesUpAfterSixty) {
  FakeHost f;
  // -1 ns means "deploy not tried yet". The first deploy call records its time here.
  std::chrono::nanoseconds first_deploy{-1};
  station_uploads(
      f,
      [&] {
        if (first_deploy < 0s) first_deploy = f.elapsed();
        if (f.elapsed() - first_deploy < 70s) return refused("deploy_busy", "the run is parking");
        return replied({{"line", "uploading"}});
      },
      [](auto) { return Snap{}; });
  // While busy, snapshots show the parking arm; one read fails.
  f.snapshot = [inner = f.snapshot, &first_deploy](std::chrono::nanoseconds t) -> station::StationAnswer {
    // Exactly 3 s into the retries, one snapshot read fails. The harness prints it and keeps
    // retrying.
    if (first_deploy >= 0s && t - first_deploy == 3s) return refused("internal", "a blip");
    auto s = inner(t);
    // From 10 s on the message changes, and the harness echoes it once while retrying.
    if (first_deploy >= 0s && t - first_deploy >= 10s) (*s)["message"] = "parked";
    return s;
  };
  EXPECT_EQ(f.run(), kExitUploadFailed);
  EXPECT_GE(f.elapsed() - first_deploy, 60s);
  EXPECT_LT(f.elapsed() - first_deploy, 61s);
  // A notice at 0, 5, 10, … 55 s: twelve, never closer than 5 s.
  EXPECT_EQ(f.count_starting("[autorun] the upload is temporarily refused ([deploy_busy] the run is parking): the run "
                             "is still wrapping up, retrying every 500ms, waiting up to 1min"),
            12u)
      << f.all_lines();
  EXPECT_TRUE(f.printed("[autorun] failed to read the station snapshot: the station snapshot was refused: [internal] "
                        "a blip"));
  EXPECT_TRUE(f.printed("[autorun] message: parked"));
  // The final busy refusal is printed just before the summary.
  EXPECT_EQ(f.lines[f.lines.size() - 2], "[autorun] sending \"deploy\" was refused: [deploy_busy] the run is parking");
}

// With the deploy timeout set to 20 s and the upload stuck in deploying, the run ends with
// kExitTimedOut. The summary reports the last state, deploying, as the upload field.
TEST(AutorunUpload, NoVerdictBeforeTheDeployTimeOutExitsSix) {
  FakeHost f;
  f.env["VORLIX_PELVARON_AUTORUN_DEPLOY_TIMEOUT_S"] = "20";
  station_uploads(
      f, [] { return replied({{"line", "uploading"}}); },
      [](auto) { return Snap{.deploy_state = "deploying", .deploy_line = "waiting for the board"}; });
  EXPECT_EQ(f.run(), kExitTimedOut);
  EXPECT_EQ(f.sent, (std::vector<std::string>{"start", "deploy"}));
  const std::vector<std::string> tail(f.lines.end() - 2, f.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "[autorun] timed out waiting for the upload verdict (20s): exiting with the last state "
                      "\"deploying\" (exit code 6)",
                      "[autorun] summary: engine=opencv (OpenCV fisheye) run dir=/x/run/ package dir=/x/run/calib "
                      "upload=deploying"}));
}

}  // namespace
}  // namespace autorun::testing
