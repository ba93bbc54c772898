#include <string>
#include <vector>

#include "platform.h"
#include "reasons.h"
#include "run.h"

#ifdef _WIN32
// Windows passes the arguments as UTF-16, so that any path arrives intact.
// A name with an unpaired surrogate has no UTF-8 form: it is refused rather
// than turned into the name of another file.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (!brimtal::utf8_from_wide(argv[i], &arguments[static_cast<std::size_t>(i)])) {
      std::string ignored;
      brimtal::write_stderr({"brimtal: ", brimtal::reason::k_name_not_utf16, "\r\n"}, &ignored);
      return 1;
    }
  }
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  return brimtal::run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return brimtal::run(argc, argv); }
#endif
