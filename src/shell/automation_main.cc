// vantorel-automation: the same application with WebDriver automation
// allowed, for the end-to-end tests of the window. Never installed.
#include "shell/application.h"

int main() { return vantorel::shell::run_application({.automation = true}); }
