#pragma once
// The depth accuracy probe over a live session: installs a sampler that the
// acquisition thread fills with ROI cut-outs, evaluates them on the calling
// (blocking-pool) thread, builds the report and writes it next to the
// station's output.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/live_session/live_session.h"
#include "app/shell/accuracy_probe.h"
#include "app/shell/native_state.h"
#include "base/clock.h"
#include "base/json.h"

namespace accuracy {

// The frames to evaluate and to discard first, after defaults and bounds.
struct ProbeBounds {
  std::uint32_t frames = 0;
  std::uint32_t warmup_frames = 0;
};

// frames: 120 when absent, else within 10..600; warm-up: 10 when absent,
// else at most 60.
ProbeBounds probe_bounds(const std::optional<std::uint32_t>& frames, const std::optional<std::uint32_t>& warmup);

// The capture's time limit in seconds: (F + W) × 0.35 + 5, about three times
// what the frames take at 30 fps, plus a start-up allowance.
double capture_deadline_s(const ProbeBounds& bounds);

// "accuracy" beside the station output root of `config_path` (or of the
// configuration found without one); "out/accuracy" when the root has no
// parent.
std::filesystem::path accuracy_report_folder(const std::optional<std::filesystem::path>& config_path);

// How long the capture waits without a new depth frame before it stops (3 s
// in the product), and a factor on the capture's time limit (1 in the
// product). Tests of the main path under a sanitizer on a loaded machine,
// where the simulated camera runs at a few frames a second and can pause for
// seconds, lengthen both.
struct ProbeTiming {
  std::chrono::seconds stall_limit{3};
  double deadline_factor = 1.0;
};

// The whole probe: the report with its optional keys, or the failure text.
std::expected<base::json::Value, std::string> probe_depth_accuracy(
    live::LiveSessionSlot& slot, const shell::AccuracyProbeRequest& request,
    const std::optional<std::filesystem::path>& config_path, const ProbeTiming& timing = {},
    const base::Clock& clock = base::system_clock());

// The probe for a process's state: its SDK-backed live session slot.
std::expected<base::json::Value, std::string> run_accuracy_probe_on(
    const std::shared_ptr<shell::NativeState>& state, const shell::AccuracyProbeRequest& request,
    const std::optional<std::filesystem::path>& config_path, const ProbeTiming& timing = {});

// The shell's recording face `Base` with the accuracy probe added: the
// product wraps whatever recording side it carries.
template <class Base>
class WithAccuracyProbe : public Base {
 public:
  template <typename... BaseArgs>
  explicit WithAccuracyProbe(ProbeTiming timing = {}, BaseArgs&&... base_args)
      : Base(std::forward<BaseArgs>(base_args)...), timing_(timing) {}
  std::expected<base::json::Value, std::string> run_accuracy_probe(
      const std::shared_ptr<shell::NativeState>& state, const shell::AccuracyProbeRequest& request,
      const std::optional<std::filesystem::path>& config_path) override {
    return run_accuracy_probe_on(state, request, config_path, timing_);
  }

 private:
  ProbeTiming timing_;
};

}  // namespace accuracy
