// ZIP archives built in memory, for the tests and the fuzzer of the ZIP
// reader: entries stored or deflated (by zlib), with any field of their
// records open to change, so that an archive can be damaged in any way
// the tests need; and inputs that count what is read or fail.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ticket.h"

namespace brimtal::testing {

// `piece`, `times` over, as a raw deflate stream (no zlib header), made in
// one pass: a bomb of many megabytes needs no such string. Unless
// `finished`, the stream lacks its last block: it holds all the bytes, but
// does not end.
inline std::string deflated(std::string_view piece, std::size_t times = 1, bool finished = true) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  char buffer[16384];
  for (std::size_t i = 0; i <= times; ++i) {
    const bool last = i == times;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = last ? 0 : static_cast<uInt>(piece.size());
    int result = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      result = deflate(&stream, !last ? Z_NO_FLUSH : finished ? Z_FINISH : Z_SYNC_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (last && finished && result != Z_STREAM_END));
  }
  deflateEnd(&stream);
  return out;
}

inline std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                          reinterpret_cast<const Bytef*>(bytes.data()),
                                          static_cast<uInt>(bytes.size())));
}

// One entry to write.
struct ZipFile {
  ZipFile(std::string name_, std::string data_, std::uint16_t method_ = 8, std::uint16_t flags_ = 0)
      : name(std::move(name_)), data(std::move(data_)), method(method_), flags(flags_) {}

  std::string name;
  std::string data;          // the entry's bytes
  std::uint16_t method = 8;  // 8: `data` deflated; any other: written as it is
  std::uint16_t flags = 0;
  // The sizes and the CRC-32 after the data, in a data descriptor, and
  // zeros in the local header (flag bit 3), as a writer that streams does.
  bool descriptor = false;
  std::optional<std::string> stream;  // the entry's data as written, instead
  std::string extra;                  // the extra field, in both headers
  std::string comment;                // the entry's comment, in the directory
  // Written in the records instead of the true values.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> size;
  std::optional<std::uint32_t> compressed_size;
};

// An archive and where its parts lie in it.
struct ZipArchive {
  std::string bytes;
  std::vector<std::size_t> local_headers;
  std::vector<std::size_t> directory_records;
  std::size_t directory = 0;  // the central directory's offset
  std::size_t end = 0;        // the end record's offset
};

inline void add16(std::string* bytes, std::uint32_t value) {
  bytes->push_back(static_cast<char>(value & 0xff));
  bytes->push_back(static_cast<char>(value >> 8 & 0xff));
}

inline void add32(std::string* bytes, std::uint32_t value) {
  add16(bytes, value & 0xffff);
  add16(bytes, value >> 16);
}

inline void put16(std::string* bytes, std::size_t at, std::uint32_t value) {
  std::string field;
  add16(&field, value);
  bytes->replace(at, field.size(), field);
}

inline void put32(std::string* bytes, std::size_t at, std::uint32_t value) {
  std::string field;
  add32(&field, value);
  bytes->replace(at, field.size(), field);
}

// The archive of `files`, in that order, with `comment` after its end
// record.
inline ZipArchive zip_archive(const std::vector<ZipFile>& files, std::string_view comment = {}) {
  ZipArchive archive;
  std::string& out = archive.bytes;
  struct Written {
    std::uint16_t flags;
    std::uint32_t crc, compressed, size;
  };
  std::vector<Written> written;
  for (const ZipFile& file : files) {
    const std::string data = file.stream        ? *file.stream
                             : file.method == 8 ? deflated(file.data)
                                                : file.data;
    const std::uint16_t flags = static_cast<std::uint16_t>(file.flags | (file.descriptor ? 8 : 0));
    const Written w{flags, file.crc.value_or(crc_of(file.data)),
                    file.compressed_size.value_or(static_cast<std::uint32_t>(data.size())),
                    file.size.value_or(static_cast<std::uint32_t>(file.data.size()))};
    written.push_back(w);
    archive.local_headers.push_back(out.size());
    add32(&out, 0x04034b50);
    add16(&out, 20);  // the version needed to read it
    add16(&out, w.flags);
    add16(&out, file.method);
    add16(&out, 0x6000);  // 12:00
    add16(&out, 0x5a90);  // 2025-04-16
    add32(&out, file.descriptor ? 0 : w.crc);
    add32(&out, file.descriptor ? 0 : w.compressed);
    add32(&out, file.descriptor ? 0 : w.size);
    add16(&out, static_cast<std::uint32_t>(file.name.size()));
    add16(&out, static_cast<std::uint32_t>(file.extra.size()));
    out += file.name;
    out += file.extra;
    out += data;
    if (file.descriptor) {
      add32(&out, 0x08074b50);
      add32(&out, w.crc);
      add32(&out, w.compressed);
      add32(&out, w.size);
    }
  }
  archive.directory = out.size();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Written& w = written[i];
    archive.directory_records.push_back(out.size());
    add32(&out, 0x02014b50);
    add16(&out, 20);  // made by MS-DOS, version 2.0
    add16(&out, 20);
    add16(&out, w.flags);
    add16(&out, files[i].method);
    add16(&out, 0x6000);
    add16(&out, 0x5a90);
    add32(&out, w.crc);
    add32(&out, w.compressed);
    add32(&out, w.size);
    add16(&out, static_cast<std::uint32_t>(files[i].name.size()));
    add16(&out, static_cast<std::uint32_t>(files[i].extra.size()));
    add16(&out, static_cast<std::uint32_t>(files[i].comment.size()));
    add16(&out, 0);  // the first disk
    add16(&out, 0);
    add32(&out, 0);
    add32(&out, static_cast<std::uint32_t>(archive.local_headers[i]));
    out += files[i].name;
    out += files[i].extra;
    out += files[i].comment;
  }
  archive.end = out.size();
  add32(&out, 0x06054b50);
  add16(&out, 0);
  add16(&out, 0);
  add16(&out, static_cast<std::uint32_t>(files.size()));
  add16(&out, static_cast<std::uint32_t>(files.size()));
  add32(&out, static_cast<std::uint32_t>(archive.end - archive.directory));
  add32(&out, static_cast<std::uint32_t>(archive.directory));
  add16(&out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return archive;
}

// An archive holding the description `diz` under `entry`, after a file of
// its own, as uploaders pack them.
inline std::string archive_of(const std::string& diz, const std::string& entry = "FILE_ID.DIZ") {
  return zip_archive({ZipFile("FOO.EXE", "MZ program"), ZipFile(entry, diz)}).bytes;
}

// The Crc line of a ticket that announces the file of `bytes`, as ticket
// processors write it.
inline std::string crc_line(std::string_view bytes) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(crc_of(bytes)));
  return "Crc " + std::string(digits);
}

// Passes reads on to `in` and counts them, the bytes they deliver, and
// where the furthest one asked to end.
class CountingInput : public Input {
 public:
  explicit CountingInput(Input& in) : in_(in) {}
  std::ptrdiff_t read(std::uint64_t offset, char* data, std::size_t size,
                      std::string* err) override {
    ++reads;
    furthest = std::max(furthest, offset + size);
    const std::ptrdiff_t got = in_.read(offset, data, size, err);
    if (got > 0) delivered += static_cast<std::uint64_t>(got);
    return got;
  }
  std::size_t reads = 0;
  std::uint64_t delivered = 0;
  std::uint64_t furthest = 0;

 private:
  Input& in_;
};

// Passes the first `good` reads on to `in`, and fails every one after.
class FailingInput : public Input {
 public:
  static constexpr std::string_view k_reason = "Input/output error";

  FailingInput(Input& in, std::size_t good) : in_(in), good_(good) {}
  std::ptrdiff_t read(std::uint64_t offset, char* data, std::size_t size,
                      std::string* err) override {
    if (reads_ == good_) {
      failed_ = true;
      *err = k_reason;
      return -1;
    }
    ++reads_;
    return in_.read(offset, data, size, err);
  }
  // Whether a read was failed.
  bool failed() const { return failed_; }

 private:
  Input& in_;
  std::size_t good_;
  std::size_t reads_ = 0;
  bool failed_ = false;
};

}  // namespace brimtal::testing
