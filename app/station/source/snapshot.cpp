/*
 * Maps the numeric station state code to its state name and display label through two parallel
 * six-entry tables. It also gives each primary action its wire text.
 */
#include "app/station/source/snapshot.h"

#include <array>

namespace station {
namespace {

constexpr std::array<std::string_view, 6> kStates{"IDLE", "RUNNING", "COMPUTING", "TEACHING", "MANUAL", "ERROR"};
constexpr std::array<std::string_view, 6> kLabels{"Idle",     "Calibrating",     "Computing",
                                                  "Teaching", "Manual teaching", "Error"};

}  // namespace

// A code outside the table is a stale state; it reads as an error.
std::string_view StationState::state() const { return code < kStates.size() ? kStates[code] : kStates[5]; }
std::string_view StationState::label() const { return code < kLabels.size() ? kLabels[code] : kLabels[5]; }

std::string_view primary_action_text(PrimaryAction action) {
  switch (action) {
    case PrimaryAction::start: return "start";
    case PrimaryAction::continue_run: return "continue";
    case PrimaryAction::wait: return "wait";
  }
  // Reached only for a value outside the enum, such as an action cast from 7; it reads as "start".
  return "start";
}

}  // namespace station
