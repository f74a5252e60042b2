// The headless tool with the tests' own streaming commands beside the
// command table.
#include "headless_tool.h"
#include "support/test_stream_commands.h"

int main(int argc, char** argv) {
  return vantorel::run_headless_tool(argc, argv, vantorel::testing::test_stream_commands());
}
