// vantorel-automation: the same application with WebDriver automation
// allowed, for the end-to-end tests of the window. Never installed.
// VANTOREL_TEST_SAVE_AS names the file the save dialog is filled with and
// accepted, since the driver cannot reach a native dialog.
#include <cstdlib>

#include "shell/application.h"

int main() {
  vantorel::shell::ShellOptions options{.automation = true};
  if (const char* path = std::getenv("VANTOREL_TEST_SAVE_AS"); path != nullptr && *path != '\0') {
    options.save_dialog_answer = path;
  }
  return vantorel::shell::run_application(options);
}
