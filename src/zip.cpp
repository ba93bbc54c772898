#include "zip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace brimtal {
namespace {

// The size of each buffer the reader holds.
constexpr std::size_t k_buffer_size = std::size_t{64} * 1024;

constexpr std::uint32_t k_end_signature = 0x06054b50;    // "PK\5\6"
constexpr std::uint32_t k_entry_signature = 0x02014b50;  // "PK\1\2"
constexpr std::uint32_t k_local_signature = 0x04034b50;  // "PK\3\4"
constexpr std::size_t k_end_size = 22;
constexpr std::size_t k_entry_size = 46;
constexpr std::size_t k_local_size = 30;
constexpr std::size_t k_max_comment = 0xffff;

constexpr std::uint16_t k_flag_encrypted = 1;
constexpr std::uint16_t k_method_stored = 0;
constexpr std::uint16_t k_method_deflated = 8;
// The values of a field that ZIP64 archives say lies in a ZIP64 record.
constexpr std::uint16_t k_zip64_16 = 0xffff;
constexpr std::uint32_t k_zip64_32 = 0xffffffff;

std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}

std::uint32_t le32(const char* p) {
  return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

// Reads exactly `size` bytes at `offset`, in as many reads as the input
// takes: `damaged` when the file ends first.
ZipStatus read_exact(Input& in, std::uint64_t offset, char* data, std::size_t size,
                     std::string* err) {
  while (size > 0) {
    const std::ptrdiff_t got = in.read(offset, data, size, err);
    if (got < 0) return ZipStatus::read_failed;
    if (got == 0) return ZipStatus::damaged;
    const std::size_t count = std::min(static_cast<std::size_t>(got), size);
    offset += count;
    data += count;
    size -= count;
  }
  return ZipStatus::ok;
}

// A file without an end record: an archive cut short when it begins as one.
ZipStatus without_end_record(Input& in, std::uint64_t size, std::string* err) {
  char start[4];
  if (size < sizeof start) return ZipStatus::not_a_zip;
  const ZipStatus status = read_exact(in, 0, start, sizeof start, err);
  if (status != ZipStatus::ok) return status;
  return le32(start) == k_local_signature ? ZipStatus::damaged : ZipStatus::not_a_zip;
}

// The central directory, read forwards through one buffer: a record or a
// name at a time, each of which lies before `end` and fits the buffer.
class DirectoryReader {
 public:
  DirectoryReader(Input& in, std::uint64_t end) : in_(in), end_(end), buffer_(k_buffer_size) {}

  // Points `*bytes` at the `size` bytes at `offset`, valid until the next
  // call.
  ZipStatus get(std::uint64_t offset, std::size_t size, const char** bytes, std::string* err) {
    if (offset < start_ || offset - start_ + size > held_) {
      held_ = 0;
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - offset));
      const ZipStatus status = read_exact(in_, offset, buffer_.get(), wanted, err);
      if (status != ZipStatus::ok) return status;
      start_ = offset;
      held_ = wanted;
    }
    *bytes = buffer_.get() + (offset - start_);
    return ZipStatus::ok;
  }

 private:
  Input& in_;
  std::uint64_t end_;
  IoBuffer buffer_;
  std::uint64_t start_ = 0;  // where the buffer's first byte lies in the file
  std::size_t held_ = 0;
};

// What the entry's record alone tells: whether it can be read at all, and
// within the bounds.
ZipStatus check_entry(const ZipEntry& entry, std::uint64_t size, std::size_t max_size) {
  if ((entry.flags & k_flag_encrypted) != 0) return ZipStatus::encrypted;
  if (entry.method != k_method_stored && entry.method != k_method_deflated) {
    return ZipStatus::unsupported;
  }
  if (entry.compressed_size == k_zip64_32 || entry.uncompressed_size == k_zip64_32 ||
      entry.local_header_offset == k_zip64_32) {
    return ZipStatus::unsupported;
  }
  if (entry.method == k_method_stored && entry.compressed_size != entry.uncompressed_size) {
    return ZipStatus::damaged;
  }
  if (entry.local_header_offset > size || size - entry.local_header_offset < k_local_size) {
    return ZipStatus::damaged;
  }
  if (entry.uncompressed_size > max_size || entry.compressed_size > zip_max_compressed(max_size)) {
    return ZipStatus::too_large;
  }
  return ZipStatus::ok;
}

// Inflates the raw deflate stream of `compressed` bytes at `offset` into
// `*bytes`, at most `max_size` of them, through fixed buffers.
ZipStatus inflate_data(Input& in, std::uint64_t offset, std::uint64_t compressed,
                       std::size_t max_size, std::string* bytes, std::uint32_t* crc,
                       std::string* err) {
  z_stream stream{};
  // It fails for want of memory alone: the library linked is the one its
  // header describes.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  IoBuffer input(k_buffer_size);
  IoBuffer output(k_buffer_size);
  uLong sum = crc32(0L, Z_NULL, 0);
  for (;;) {
    if (stream.avail_in == 0 && compressed > 0) {
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), compressed));
      const ZipStatus status = read_exact(in, offset, input.get(), wanted, err);
      if (status != ZipStatus::ok) return status;
      offset += wanted;
      compressed -= wanted;
      stream.next_in = reinterpret_cast<Bytef*>(input.get());
      stream.avail_in = static_cast<uInt>(wanted);
    }
    stream.next_out = reinterpret_cast<Bytef*>(output.get());
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t made = output.size() - stream.avail_out;
    if (made > max_size - bytes->size()) return ZipStatus::too_large;
    bytes->append(output.get(), made);
    sum = crc32(sum, reinterpret_cast<const Bytef*>(output.get()), static_cast<uInt>(made));
    if (result == Z_STREAM_END) break;
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    // Any other failure is a stream that is not deflate, or that ends
    // before its last block with no input left (Z_BUF_ERROR: more input is
    // always given while there is some).
    if (result != Z_OK) return ZipStatus::damaged;
  }
  *crc = static_cast<std::uint32_t>(sum);
  return ZipStatus::ok;
}

ZipStatus read_data(Input& in, std::uint64_t size, const ZipEntry& entry, std::size_t max_size,
                    std::string* bytes, std::string* err) {
  ZipStatus status = check_entry(entry, size, max_size);
  if (status != ZipStatus::ok) return status;
  char local[k_local_size];
  status = read_exact(in, entry.local_header_offset, local, sizeof local, err);
  if (status != ZipStatus::ok) return status;
  if (le32(local) != k_local_signature) return ZipStatus::damaged;
  const std::uint64_t data =
      entry.local_header_offset + k_local_size + le16(local + 26) + le16(local + 28);
  if (data > size || size - data < entry.compressed_size) return ZipStatus::damaged;
  std::uint32_t crc = 0;
  if (entry.method == k_method_stored) {
    bytes->resize(static_cast<std::size_t>(entry.uncompressed_size));
    status = read_exact(in, data, bytes->data(), bytes->size(), err);
    if (status != ZipStatus::ok) return status;
    crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                           reinterpret_cast<const Bytef*>(bytes->data()),
                                           static_cast<uInt>(bytes->size())));
  } else {
    status = inflate_data(in, data, entry.compressed_size, max_size, bytes, &crc, err);
    if (status != ZipStatus::ok) return status;
  }
  if (bytes->size() != entry.uncompressed_size || crc != entry.crc32) return ZipStatus::damaged;
  return ZipStatus::ok;
}

}  // namespace

std::uint64_t zip_max_compressed(std::size_t max_size) {
  constexpr std::uint64_t k_largest = std::numeric_limits<std::uint64_t>::max();
  return max_size > (k_largest - 1024) / 2 ? k_largest : std::uint64_t{2} * max_size + 1024;
}

ZipStatus find_top_level_entry(Input& archive, std::uint64_t size, std::string_view name,
                               std::size_t max_size, ZipEntry* entry, std::string* err) {
  if (size < k_end_size) return without_end_record(archive, size, err);
  // The end record, found backwards from the end of the file.
  const auto tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, k_end_size + k_max_comment));
  const std::uint64_t tail_offset = size - tail_size;
  IoBuffer tail(tail_size);
  ZipStatus status = read_exact(archive, tail_offset, tail.get(), tail_size, err);
  if (status != ZipStatus::ok) return status;
  const char* record = nullptr;
  for (std::size_t at = tail_size - k_end_size + 1; at-- > 0;) {
    const char* candidate = tail.get() + at;
    if (le32(candidate) == k_end_signature && tail_size - at - k_end_size >= le16(candidate + 20)) {
      record = candidate;
      break;
    }
  }
  if (record == nullptr) return without_end_record(archive, size, err);
  const std::uint64_t end_offset = tail_offset + static_cast<std::uint64_t>(record - tail.get());
  const std::uint16_t disk = le16(record + 4);
  const std::uint16_t directory_disk = le16(record + 6);
  const std::uint16_t disk_entries = le16(record + 8);
  const std::uint16_t entries = le16(record + 10);
  const std::uint32_t directory_size = le32(record + 12);
  const std::uint32_t directory_offset = le32(record + 16);
  if (disk == k_zip64_16 || directory_disk == k_zip64_16 || disk_entries == k_zip64_16 ||
      entries == k_zip64_16 || directory_size == k_zip64_32 || directory_offset == k_zip64_32) {
    return ZipStatus::unsupported;
  }
  if (disk != 0 || directory_disk != 0 || disk_entries != entries) return ZipStatus::unsupported;
  if (std::uint64_t{directory_offset} + directory_size > end_offset ||
      entries > directory_size / k_entry_size) {
    return ZipStatus::damaged;
  }
  if (directory_size > k_zip_max_directory) return ZipStatus::too_large;
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) {
    return ZipStatus::no_entry;
  }

  const std::uint64_t directory_end = std::uint64_t{directory_offset} + directory_size;
  DirectoryReader directory(archive, directory_end);
  std::uint64_t at = directory_offset;
  for (std::uint16_t i = 0; i < entries; ++i) {
    if (directory_end - at < k_entry_size) return ZipStatus::damaged;
    status = directory.get(at, k_entry_size, &record, err);
    if (status != ZipStatus::ok) return status;
    if (le32(record) != k_entry_signature) return ZipStatus::damaged;
    const std::size_t name_size = le16(record + 28);
    const std::uint64_t record_size =
        k_entry_size + name_size + le16(record + 30) + std::uint64_t{le16(record + 32)};
    if (directory_end - at < record_size) return ZipStatus::damaged;
    if (name_size == name.size()) {
      ZipEntry found;
      found.flags = le16(record + 8);
      found.method = le16(record + 10);
      found.crc32 = le32(record + 16);
      found.compressed_size = le32(record + 20);
      found.uncompressed_size = le32(record + 24);
      found.local_header_offset = le32(record + 42);
      const char* stored_name = nullptr;
      status = directory.get(at + k_entry_size, name_size, &stored_name, err);
      if (status != ZipStatus::ok) return status;
      if (same_ignoring_ascii_case({stored_name, name_size}, name)) {
        found.name.assign(stored_name, name_size);
        *entry = std::move(found);
        return check_entry(*entry, size, max_size);
      }
    }
    at += record_size;
  }
  return ZipStatus::no_entry;
}

ZipStatus read_entry(Input& archive, std::uint64_t size, const ZipEntry& entry,
                     std::size_t max_size, std::string* bytes, std::string* err) {
  bytes->clear();
  const ZipStatus status = read_data(archive, size, entry, max_size, bytes, err);
  if (status != ZipStatus::ok) bytes->clear();
  return status;
}

ZipStatus crc32_of(Input& archive, std::uint64_t size, std::uint32_t* crc, std::string* err) {
  IoBuffer buffer(k_io_buffer_size);
  uLong sum = crc32(0L, Z_NULL, 0);
  for (std::uint64_t at = 0; at < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    const std::ptrdiff_t got = archive.read(at, buffer.get(), wanted, err);
    if (got < 0) return ZipStatus::read_failed;
    if (got == 0) return ZipStatus::damaged;
    const std::size_t count = std::min(static_cast<std::size_t>(got), wanted);
    sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer.get()), static_cast<uInt>(count));
    at += count;
  }
  *crc = static_cast<std::uint32_t>(sum);
  return ZipStatus::ok;
}

}  // namespace brimtal
