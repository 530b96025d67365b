#pragma once
// The web-interface rig's hooks in lumiquart-tool-sim: the page's file
// dialogs answered from a script the test queues, screenshots of the window
// and clicks in it (a real X click, for what the page opens only on a user's
// gesture, such as the chooser of a file input). Test-only.

#include <optional>
#include <string>

#include "app/shell/window/run_app.h"

namespace sim_app {

// Adds the commands test_dialog_answers, test_screenshot and test_click to
// `extras`, and the scripted dialog answerer to its context. Screenshots go
// to `shot_dir`; without one, test_screenshot is refused.
void add_ui_test_hooks(shell::RunAppExtras& extras, std::optional<std::string> shot_dir);

}  // namespace sim_app
