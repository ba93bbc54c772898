// Fuzzes the ZIP reader and the FILE_ID.DIZ cleaner on arbitrary bytes:
// the bytes as an archive to find and read FILE_ID.DIZ in, within a small
// bound, in reads of any size and with a read failing anywhere; the bytes
// as the FILE_ID.DIZ of an archive made of them; and the bytes as a
// FILE_ID.DIZ's text. The seeds in fuzz/corpus-zip/ are whole archives.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "diz.h"
#include "memory_io.h"
#include "zip.h"
#include "zip_archive.h"

namespace brimtal {
namespace {

constexpr std::string_view k_diz = "FILE_ID.DIZ";
constexpr std::size_t k_max = 4096;
constexpr std::size_t k_small_max = 64;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

struct Result {
  ZipStatus status = ZipStatus::ok;
  bool found = false;  // whether find_top_level_entry() said ok
  ZipEntry entry;
  std::string bytes;
  std::string err;
  std::uint64_t furthest = 0;  // where the furthest read asked to end
  std::size_t reads = 0;
};

bool same(const Result& a, const Result& b) {
  return a.status == b.status && a.found == b.found && a.bytes == b.bytes &&
         a.entry.name == b.entry.name && a.entry.flags == b.entry.flags &&
         a.entry.method == b.entry.method && a.entry.crc32 == b.entry.crc32 &&
         a.entry.compressed_size == b.entry.compressed_size &&
         a.entry.uncompressed_size == b.entry.uncompressed_size &&
         a.entry.local_header_offset == b.entry.local_header_offset;
}

// Finds FILE_ID.DIZ in `in`, of `size` bytes, and reads it.
Result find_and_read(Input& memory, std::uint64_t size, std::size_t max) {
  testing::CountingInput in(memory);
  Result r;
  r.status = find_top_level_entry(in, size, k_diz, max, &r.entry, &r.err);
  r.found = r.status == ZipStatus::ok;
  r.bytes = "not read";
  if (r.found) r.status = read_entry(in, size, r.entry, max, &r.bytes, &r.err);
  r.furthest = in.furthest;
  r.reads = in.reads;
  return r;
}

// What every result holds to, whatever the archive.
void check(const Result& r, std::uint64_t size, std::size_t max) {
  require(r.furthest <= size, "nothing past the file's size is read");
  if (!r.found) {
    require(r.status != ZipStatus::ok, "ok only for an entry found");
    require(r.bytes == "not read", "an entry not found is not read");
    return;
  }
  require(same_ignoring_ascii_case(r.entry.name, k_diz), "the entry found has the name asked for");
  require((r.entry.flags & 1) == 0, "an entry found is not encrypted");
  require(r.entry.method == 0 || r.entry.method == 8, "an entry found is stored or deflated");
  require(r.entry.uncompressed_size <= max, "an entry found is within the bound");
  require(r.entry.compressed_size <= zip_max_compressed(max),
          "an entry found is compressed within the bound");
  require(r.entry.local_header_offset + 30 <= size, "an entry's local header lies in the file");
  require(r.bytes.size() <= max, "no more bytes than the bound");
  if (r.status == ZipStatus::ok) {
    require(r.bytes.size() == r.entry.uncompressed_size, "the bytes are as many as the entry's");
    require(testing::crc_of(r.bytes) == r.entry.crc32, "the bytes have the entry's CRC-32");
  } else {
    require(r.bytes.empty(), "no bytes from an entry that cannot be read");
  }
}

// The lines of a FILE_ID.DIZ: plain text, no blank line at either end,
// the text's bytes in order, and cleaned once and for all.
void check_lines(std::string_view diz) {
  const std::vector<std::string> lines = diz_lines(diz);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (char c : lines[i]) {
      const auto byte = static_cast<unsigned char>(c);
      require(byte == '\t' || (byte >= 0x20 && byte != 0x7f), "no control byte but tab in a line");
    }
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  auto blank = [](const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
  };
  require(lines.empty() || (!blank(lines.front()) && !blank(lines.back())),
          "no blank line at either end");
  std::size_t at = 0;
  for (char c : diz) {
    if (at < joined.size() && joined[at] == c) ++at;
  }
  require(at == joined.size(), "the lines are the text's bytes, in order");
  require(diz_lines(joined) == lines, "clean lines stay as they are");
}

}  // namespace
}  // namespace brimtal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimtal;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The input's own CRC-32 picks the size of the small reads and the read
  // that fails, so that the seeds are whole archives.
  const std::uint32_t pick = testing::crc_of(bytes);

  testing::StringInput whole(bytes, 65536);
  const Result first = find_and_read(whole, size, k_max);
  check(first, size, k_max);

  // Reads cut short anywhere: the same result.
  testing::StringInput pieces(bytes, 1 + pick % 13);
  require(same(find_and_read(pieces, size, k_max), first), "the same result in any reads");

  // A smaller bound: the same entry, if it fits.
  testing::StringInput again(bytes, 65536);
  const Result small = find_and_read(again, size, k_small_max);
  check(small, size, k_small_max);
  if (small.status == ZipStatus::ok) {
    require(first.status == ZipStatus::ok && small.bytes == first.bytes,
            "what a smaller bound reads, a larger one reads too");
  }
  if (first.status == ZipStatus::ok && first.bytes.size() <= k_small_max) {
    require(small.status == ZipStatus::ok, "an entry within a smaller bound is read within it");
  }

  // A read that fails: reported as such, or never reached.
  testing::StringInput memory(bytes, 65536);
  testing::FailingInput failing(memory, (pick >> 8) % (first.reads + 1));
  const Result failed = find_and_read(failing, size, k_max);
  if (failing.failed()) {
    require(failed.status == ZipStatus::read_failed, "a failed read is reported");
    require(failed.err == testing::FailingInput::k_reason, "with the system's reason");
  } else {
    require(same(failed, first), "a failure never reached changes nothing");
  }

  std::uint32_t crc = 0;
  std::string err;
  testing::StringInput summed(bytes, 1 + (pick >> 16) % 65536);
  require(crc32_of(summed, size, &crc, &err) == ZipStatus::ok && crc == pick,
          "the file's CRC-32 is zlib's");

  // The bytes as an archive's FILE_ID.DIZ, stored and deflated, under a
  // name in any case: read back as they are, within the bound.
  for (std::uint16_t method : {0, 8}) {
    std::string name(k_diz);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (((pick >> i) & 1) != 0) name[i] = static_cast<char>(std::tolower(name[i]));
    }
    const std::string archive =
        testing::zip_archive({{"README.TXT", "other"}, {name, bytes, method}}).bytes;
    testing::StringInput in(archive, 65536);
    const Result made = find_and_read(in, archive.size(), k_max);
    check(made, archive.size(), k_max);
    require(made.status == (size <= k_max ? ZipStatus::ok : ZipStatus::too_large),
            "an archive made of the bytes is read");
    if (made.status == ZipStatus::ok) require(made.bytes == bytes, "the bytes are read back");
  }

  check_lines(bytes);
  if (first.status == ZipStatus::ok) check_lines(first.bytes);
  return 0;
}
