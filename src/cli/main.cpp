// The program's entry point: runs the program under the run-time bound this build was given.
#include "cli/run.h"
#include "cli/run_config.h"

int main(int argc, char** argv) { return zor::run_program(argc, argv, zor::RUNTIME_LIMIT); }
