// The tool with a short wait for another program's lock on the ticket, so
// that a test can see the end of that wait.
#include <chrono>

#include "run.h"

int main(int argc, char** argv) { return brimtal::run(argc, argv, std::chrono::milliseconds(500)); }
