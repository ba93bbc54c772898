#include <string>
#include <vector>

#include "platform.h"
#include "run.h"

#ifdef _WIN32
// Windows passes the arguments as UTF-16, so that any path arrives intact.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(brimtal::utf8_from_wide(argv[i]));
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  return brimtal::run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return brimtal::run(argc, argv); }
#endif
