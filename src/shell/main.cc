// vantorel: the desktop application. It takes no command-line options;
// anything after the program name is ignored.
#include "shell/application.h"

int main() { return vantorel::shell::run_application({.automation = false}); }
