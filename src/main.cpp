#include "run.h"

#ifdef _WIN32
// Windows passes the arguments as UTF-16.
int wmain(int argc, wchar_t** argv) { return brimtal::run(argc, argv); }
#else
int main(int argc, char** argv) { return brimtal::run(argc, argv); }
#endif
