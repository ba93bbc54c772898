// Reading one small entry of a ZIP archive, such as its FILE_ID.DIZ.
//
// The archive is `size` bytes read through an Input at the offsets this
// reader asks for; it does no I/O of its own. Its memory is a few fixed
// buffers, none larger than the tool's reads (k_io_buffer_size), and the
// entry's bytes, which the caller bounds: whatever an archive holds or
// claims, no more is kept.
//
// What is read, and what each status means:
//   - The end record (the end-of-central-directory record, "PK\5\6") is
//     looked for backwards in the last 65,557 bytes, the most that its 22
//     bytes and a comment of up to 65,535 take; the first one found whose
//     record and comment lie within the file counts. None: `not_a_zip`, or
//     `damaged` when the file begins as an archive does ("PK\3\4", a local
//     header), as an archive cut short in transfer does.
//   - The end record says where the central directory lies, how long it is
//     and how many entries it lists. It must end at or before the end
//     record and list no more entries than its size holds (an entry's
//     record takes 46 bytes at least): else `damaged`. A directory larger
//     than k_zip_max_directory is not looked through: `too_large`. An
//     archive on more than one disk (split or spanned) is `unsupported`;
//     so is ZIP64: the end record, or the found entry's record, with a
//     field at its largest value (0xFFFF, 0xFFFFFFFF), which ZIP64
//     archives write to say that the real value lies in a ZIP64 record.
//   - The directory is read in order, entry by entry, up to the first
//     entry whose whole name equals the one asked for without regard to
//     the case of ASCII letters (every other byte must be the same). An
//     entry in a folder ("docs/FILE_ID.DIZ") never matches a bare name:
//     only the archive's top level is searched. A record that runs past
//     the directory's end, or lacks its signature, is `damaged`; the
//     directory's bytes after the first match are not read.
//   - The entry found: encrypted (flag bit 0) is `encrypted`; a method
//     other than 0 (stored) and 8 (deflated) is `unsupported`; a stored
//     entry whose two sizes differ, or whose local header would lie past
//     the end, is `damaged`; an entry larger than the caller's bound, or
//     compressed into more than zip_max_compressed() of it, is
//     `too_large`.
//   - Its bytes: the local header ("PK\3\4") is checked for its signature,
//     and only its name's and extra field's lengths are taken from it, to
//     find the data, which must lie within the file. Stored data is
//     copied; deflated data is inflated (zlib, raw deflate) through a
//     fixed buffer, never into more than the caller's bound: an entry
//     whose output passes it stops there, `too_large`, however much more
//     it would make. Bytes after the deflated stream's end, within the
//     entry's compressed size, are ignored. The bytes' CRC-32 and their
//     count must be those of the entry's record in the central directory
//     (the local header's, which a data descriptor may leave empty, are
//     not used): else `damaged`, as for a stream that is not deflate or is
//     cut short.
//   - Offsets are counted from the file's first byte: an archive with
//     bytes before it whose offsets were not moved to match (a
//     self-extractor left unadjusted) reads as `damaged`.
//   - A read that fails is `read_failed`, with the system's reason in
//     `err`; a read that ends before `size` (the file was cut meanwhile)
//     is `damaged`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ticket.h"

namespace brimtal {

enum class ZipStatus {
  ok,
  not_a_zip,
  no_entry,
  damaged,
  encrypted,
  unsupported,
  too_large,
  read_failed,
};

// The largest central directory looked through: 16 MiB lists a quarter of
// a million entries, far more than any archive a ticket announces.
constexpr std::uint32_t k_zip_max_directory = std::uint32_t{16} << 20;

// The most compressed bytes read for an entry of at most `max_size` bytes:
// twice that, and 1 KiB more for the headers of a small one. Deflate
// spends at most 15 bits on a literal and 48 on a match of 3 bytes or
// more, so no encoder needs more; it bounds the time spent on a stream
// that makes little or nothing.
std::uint64_t zip_max_compressed(std::size_t max_size);

// An entry as the central directory lists it.
struct ZipEntry {
  std::string name;  // as the archive writes it, in its own case
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

// Finds the first entry at the archive's top level whose name is `name`
// (a bare name: one holding '/' or '\\' matches nothing), of at most
// `max_size` bytes: `ok` when it is found and can be read, any other
// status as the block comment above says. Whenever an entry of that name
// is found, readable or not, `*entry` is its record, so that a caller can
// name it as the archive does ("file_id.diz is encrypted"); else `*entry`
// is left as it was.
ZipStatus find_top_level_entry(Input& archive, std::uint64_t size, std::string_view name,
                               std::size_t max_size, ZipEntry* entry, std::string* err);

// Reads the bytes of `entry`, as find_top_level_entry() found it, into
// `*bytes`: `ok` when they are whole and their CRC-32 and count are the
// directory's. `*bytes` never holds more than `max_size` bytes, whatever
// the status.
ZipStatus read_entry(Input& archive, std::uint64_t size, const ZipEntry& entry,
                     std::size_t max_size, std::string* bytes, std::string* err);

// The CRC-32 of the file's `size` bytes, read once from its start through
// a fixed buffer: `ok`; `read_failed` when a read fails, with the system's
// reason in `err`; `damaged` when the file ends before `size` bytes.
ZipStatus crc32_of(Input& archive, std::uint64_t size, std::uint32_t* crc, std::string* err);

}  // namespace brimtal
