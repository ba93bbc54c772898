// Fuzzes whole runs of the tool on arbitrary tickets in a temporary
// directory, against the plain model in reference.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "reference.h"
#include "run.h"

namespace {

std::string directory;
std::string ticket;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

std::string read_ticket() {
  std::ifstream in(ticket, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run_tool() {
  const char* argv[] = {"brimtal", ticket.c_str(), nullptr};
  return brimtal::run(2, argv);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/brimtal-fuzz-XXXXXX";
  require(::mkdtemp(pattern) != nullptr, "a temporary directory");
  directory = pattern;
  ticket = directory + "/T.TIC";
  // The status lines of a million runs are of no interest.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string before(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(ticket, std::ios::binary | std::ios::trunc);
    out.write(before.data(), static_cast<std::streamsize>(before.size()));
  }
  int expected_code = -1;
  std::string expected = brimtal::reference::result(before, &expected_code);
  int code = run_tool();
  require(code == expected_code, "the exit code is the model's");
  std::string once = read_ticket();
  require(once == expected, "the ticket holds the model's bytes");

  // What a run leaves is final: a second run leaves it as it is, as the
  // model says of it too.
  int second_code = -1;
  require(brimtal::reference::result(once, &second_code) == once && second_code == 0,
          "the model calls the first run's result final");
  require(run_tool() == 0, "a second run exits 0");
  require(read_ticket() == once, "a second run leaves what the first left");

  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    (void)entry;
    ++entries;
  }
  require(entries == 1, "no temporary file is left behind");
  return 0;
}
