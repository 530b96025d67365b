// Lumiquart Tool. The program takes no command-line options of its own.

#include "app/shell/window/run_app.h"
#include "app/shell/window/webkit_workarounds.h"

int main() {
  shell::log_webkit_version();
  shell::run_app();
}
