// The product with its start-up timing probe, for measure.sh only.
#include "shell/application.h"

int main() { return vantorel::shell::run_application({.automation = false, .startup_probe = true}); }
