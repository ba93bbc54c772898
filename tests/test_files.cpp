/*
 * Gives tests scratch directories, byte-exact file reads and writes, and complete runs of the
 * tool. A run captures output in files inside a scratch directory, waits for the exit, then reads
 * them back. Failing to open a file for reading, or to write one, throws.
 */
#include "test_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace brimtal::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("brimtal-test-" + std::to_string(random()) +
                                                      "-" + std::to_string(attempt));
    // False means the directory already exists, perhaps another test's, so the next attempt draws
    // a new name.
    if (fs::create_directory(candidate)) {
      path_ = candidate.generic_u8string();
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(fs::u8path(path_), ignored);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::u8path(path_))) {
    names.push_back(entry.path().filename().u8string());
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out buffered write errors, which the stream's destructor would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string fixture(std::string_view name) {
  return read_file(std::string(BRIMTAL_TEST_DATA) + "/" + std::string(name));
}

ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options) {
  TempDir capture;
  std::string out_path = options.stdout_path.empty() ? capture.file("out") : options.stdout_path;
  std::string err_path = capture.file("err");
  ToolRun run;
  run.exit_code = wait_tool(start_tool(args, options, out_path, err_path));
  // With a caller's stdout_path, run.out stays empty.
  if (options.stdout_path.empty()) run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace brimtal::testing
