#include "run.h"

int main(int argc, char** argv) { return brimtal::run(argc, argv); }
