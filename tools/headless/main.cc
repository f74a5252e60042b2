/*
 * Runs the headless tool with no extra commands and returns its status.
 */
#include "headless_tool.h"

int main(int argc, char** argv) { return vantorel::run_headless_tool(argc, argv); }
