/*
 * Tests of finding one entry in a ZIP archive, reading it within a bound, and summing a file's
 * CRC-32. An archive is built in memory, sometimes damaged at a known offset, and handed to the
 * reader through an input that may deliver only a few bytes at a time. Most tests go through
 * find_and_read, which runs both steps as a caller would; the others call the steps themselves, to
 * count reads, make them fail or give the steps different sizes. The reading step takes the entry
 * that the finding step filled in, so finding has to come first.
 */
#include "zip.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "memory_io.h"
#include "zip_archive.h"

namespace brimtal {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ZipStatus and outside the unnamed one. The status's number is the index into the table: the
// names must keep the order of the enumerators, and a new status needs a name here.
void PrintTo(ZipStatus status, std::ostream* out) {
  static const char* const k_names[] = {"ok",        "not_a_zip",   "no_entry",  "damaged",
                                        "encrypted", "unsupported", "too_large", "read_failed"};
  *out << k_names[static_cast<int>(status)];
}

namespace {

using testing::add16;
using testing::CountingInput;
using testing::crc_of;
using testing::deflated;
using testing::FailingInput;
using testing::put16;
using testing::put32;
using testing::StringInput;
using testing::zip_archive;
using testing::ZipArchive;
using testing::ZipFile;

// The bound for most tests, 65536 bytes. Entries of exactly this size and of one byte more mark
// the edge between ok and too_large.
constexpr std::size_t k_max = std::size_t{64} * 1024;
constexpr std::string_view k_diz = "FILE_ID.DIZ";
// Reads of a whole buffer, and reads cut short everywhere.
constexpr std::size_t k_chunks[] = {65536, 1, 7};

// 76 bytes, some of them above 0x7f, so that a reader which treats text specially or trips over
// signed chars would show. The tests that claim a wrong size or cut the stream work from this
// length.
const std::string k_text =
    "\xdc\xdc\xdc BRIMTAL v1.1 \xdc\xdc\xdc\r\n"
    "Gives FidoNet file-echo tickets\r\n"
    "a long description.\r\n";

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and a
// failure can be repeated. Such bytes hardly compress, which keeps a deflated entry about as long
// as its data.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Found {
  ZipStatus status = ZipStatus::ok;
  ZipEntry entry;
  std::string err;
};

// The archive's true length is given as the file's size; tests in which the two differ call
// find_top_level_entry themselves. `chunk` is the most that one read delivers.
Found find(const std::string& archive, std::size_t max = k_max, std::size_t chunk = 65536) {
  StringInput in(archive, chunk);
  Found found;
  found.status = find_top_level_entry(in, archive.size(), k_diz, max, &found.entry, &found.err);
  return found;
}

struct Read {
  ZipStatus status = ZipStatus::ok;
  std::string bytes;
};

// Finds FILE_ID.DIZ and reads it: the status of the step that failed, or
// ok and its bytes.
Read find_and_read(const std::string& archive, std::size_t max = k_max, std::size_t chunk = 65536) {
  // The same bound serves both steps, so a status of too_large may come from either. A test that
  // needs to know which step refused has to call them apart.
  Found found = find(archive, max, chunk);
  if (found.status != ZipStatus::ok) return {found.status, ""};
  StringInput in(archive, chunk);
  Read read;
  std::string err;
  read.status = read_entry(in, archive.size(), found.entry, max, &read.bytes, &err);
  return read;
}

// The name has the same length as k_diz, which the tests rely on when they work out where the
// entry's data begins.
ZipFile diz(std::string data = k_text, std::uint16_t method = 8) {
  return {"FILE_ID.DIZ", std::move(data), method};
}

// The data differs from that of every other entry, so reading the wrong entry shows in the bytes.
ZipFile other(std::string name) { return {std::move(name), "other bytes", 8}; }

// An entry with an extra field (a Unix time's, as Info-ZIP writes) and a
// comment.
ZipFile with_extras(ZipFile file) {
  // The length 5 is given because the literal holds a zero byte, at which a plain conversion to a
  // string would stop. The field is the tag UT, a length of 5 in two bytes, a flag byte and a time
  // in four: 9 bytes in all, which the reader must step over in both headers.
  file.extra = std::string("UT\x05\x00\x01", 5) + "\x80\x4a\xff\x67";
  file.comment = "the entry's comment";
  return file;
}

// FILE_ID.DIZ of `data`, with `stream` as the deflated data written.
ZipFile streamed(std::string data, std::string stream) {
  // The records' size and CRC-32 still come from `data`, and only the compressed size from
  // `stream`. The two can therefore disagree, which is what the tests of bad streams need.
  ZipFile file = diz(std::move(data));
  file.stream = std::move(stream);
  return file;
}

TEST(ZipFind, FindsTheTopLevelEntryInAnyCase) {
  struct Case {
    std::vector<ZipFile> files;
    std::string name;  // the entry's, as found
    std::string data;
  };
  // The wanted entry stands first, in the middle or last, so the walk over the directory must step
  // correctly over the name, extra field and comment of each record before it.
  const Case cases[] = {
      {{diz()}, "FILE_ID.DIZ", k_text},
      {{{"file_id.diz", "lower", 0}}, "file_id.diz", "lower"},
      {{other("README.TXT"), {"File_Id.Diz", "mixed", 8}, other("PROG.EXE")},
       "File_Id.Diz",
       "mixed"},
      // An entry of the same name in a folder is passed over.
      {{{"docs/FILE_ID.DIZ", "in a folder", 8}, {"FILE_ID.DIZ", "at the top", 8}},
       "FILE_ID.DIZ",
       "at the top"},
      {{{"DOCS\\FILE_ID.DIZ", "in a folder", 0}, {"file_id.diz", "at the top", 0}},
       "file_id.diz",
       "at the top"},
      {{with_extras(other("README.TXT")), with_extras(other("FILE_ID.TXT")),
        with_extras({"FILE_ID.DIZ", "after extra fields", 8})},
       "FILE_ID.DIZ",
       "after extra fields"},
      // Of two, the first in the directory.
      {{{"FILE_ID.DIZ", "first", 8}, {"file_id.diz", "second", 8}}, "FILE_ID.DIZ", "first"},
  };
  for (const Case& c : cases) {
    const std::string archive = zip_archive(c.files).bytes;
    for (std::size_t chunk : k_chunks) {
      SCOPED_TRACE(c.name + " in reads of " + std::to_string(chunk));
      // The assertion on the status comes first, since the entry's fields mean nothing after a
      // failure. The name is compared exactly: the search ignores case but must return the
      // archive's own spelling.
      Found found = find(archive, k_max, chunk);
      ASSERT_EQ(found.status, ZipStatus::ok);
      EXPECT_EQ(found.entry.name, c.name);
      EXPECT_EQ(found.entry.uncompressed_size, c.data.size());
      EXPECT_EQ(found.entry.crc32, crc_of(c.data));
      Read read = find_and_read(archive, k_max, chunk);
      EXPECT_EQ(read.status, ZipStatus::ok);
      EXPECT_EQ(read.bytes, c.data);
    }
  }
}

// No bound at all: an entry of any size is read.
TEST(ZipFind, TakesAnyBound) {
  // With the largest size_t as the bound, any sum that adds to it wraps round to a small number,
  // and this entry would then be refused as too large.
  const std::string data = random_bytes(5000, 5);
  const Read read =
      find_and_read(zip_archive({diz(data)}).bytes, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(read.status, ZipStatus::ok);
  EXPECT_EQ(read.bytes, data);
}

// A change made to a sound archive, which holds README.TXT and then
// FILE_ID.DIZ, deflated.
using Damage = std::function<void(ZipArchive*)>;

// FILE_ID.DIZ is the second entry, so index 1 in local_headers and directory_records is its own.
// The damages below depend on that order.
ZipArchive sound_archive() { return zip_archive({other("README.TXT"), diz()}); }

// The offsets of FILE_ID.DIZ's records and of the end record's fields.
constexpr std::size_t k_record_crc = 16, k_record_compressed = 20, k_record_size = 24,
                      k_record_name_size = 28, k_record_offset = 42;
// The count at 8 is of the entries on this disk and the one at 10 of all entries. In an archive
// that is not split they are equal.
constexpr std::size_t k_end_disk = 4, k_end_disk_entries = 8, k_end_entries = 10,
                      k_end_directory_size = 12, k_end_directory_offset = 16;

// Changes only the directory's record; the local header keeps the true values. `wide` must match
// the field, four bytes or two, or a neighbouring field is overwritten too. For example,
// k_record_size with 75 and wide replaces bytes 24 to 27 of the record. The values are captured by
// copy because the change is made after this function has returned.
Damage in_record(std::size_t field, std::uint32_t value, bool wide) {
  return [=](ZipArchive* a) {
    const std::size_t at = a->directory_records[1] + field;
    wide ? put32(&a->bytes, at, value) : put16(&a->bytes, at, value);
  };
}

// As in_record, but counted from the start of the end record. Neither changes the archive's
// length, so the other offsets in ZipArchive stay true.
Damage in_end(std::size_t field, std::uint32_t value, bool wide) {
  return [=](ZipArchive* a) {
    const std::size_t at = a->end + field;
    wide ? put32(&a->bytes, at, value) : put16(&a->bytes, at, value);
  };
}

TEST(ZipFind, SaysWhyAnEntryCannotBeRead) {
  struct Case {
    const char* what;
    std::function<std::string()> archive;
    ZipStatus status;
  };
  // Each of these three helpers returns a function that owns a copy of its argument, so a case
  // builds its archive only when its turn comes.
  auto made = [](std::vector<ZipFile> files) {
    return [files] { return zip_archive(files).bytes; };
  };
  auto damaged = [](Damage damage) {
    return [damage] {
      ZipArchive a = sound_archive();
      damage(&a);
      return a.bytes;
    };
  };
  auto bytes = [](std::string text) { return [text] { return text; }; };
  // Several cases fix which reason wins. An encrypted entry is reported as encrypted even when its
  // method is also unknown, as with 99. Without an end record, a file that begins as an archive
  // does is damaged ("cut short"), while text or noise is not_a_zip. The last case claims a
  // comment of 0x10, or 16, bytes but only 15 follow, so its signature does not count as an end
  // record.
  const Case cases[] = {
      {"a sound archive", damaged([](ZipArchive*) {}), ZipStatus::ok},
      {"no entry of that name", made({other("README.TXT"), other("FILE_ID.TXT")}),
       ZipStatus::no_entry},
      {"only in a folder", made({other("docs/FILE_ID.DIZ"), other("x\\file_id.diz")}),
       ZipStatus::no_entry},
      {"a longer name", made({other("FILE_ID.DIZ.BAK"), other("XFILE_ID.DIZ")}),
       ZipStatus::no_entry},
      {"a folder of that name", made({other("FILE_ID.DIZ/")}), ZipStatus::no_entry},
      {"an archive without entries", made({}), ZipStatus::no_entry},
      {"encrypted", made({{"FILE_ID.DIZ", "secret", 8, 1}}), ZipStatus::encrypted},
      {"encrypted with AES", made({{"FILE_ID.DIZ", "secret", 99, 1}}), ZipStatus::encrypted},
      {"compressed with bzip2", made({{"FILE_ID.DIZ", "bz", 12}}), ZipStatus::unsupported},
      {"imploded", made({{"FILE_ID.DIZ", "old", 6}}), ZipStatus::unsupported},
      {"ZIP64: entry count", damaged([](ZipArchive* a) {
         // Both counts change together. With only one changed they would differ, and the archive
         // would look split, which is a case of its own below.
         put16(&a->bytes, a->end + k_end_disk_entries, 0xffff);
         put16(&a->bytes, a->end + k_end_entries, 0xffff);
       }),
       ZipStatus::unsupported},
      {"ZIP64: directory offset", damaged(in_end(k_end_directory_offset, 0xffffffff, true)),
       ZipStatus::unsupported},
      {"ZIP64: entry's size", damaged(in_record(k_record_size, 0xffffffff, true)),
       ZipStatus::unsupported},
      {"ZIP64: entry's offset", damaged(in_record(k_record_offset, 0xffffffff, true)),
       ZipStatus::unsupported},
      {"split: a second disk", damaged(in_end(k_end_disk, 1, false)), ZipStatus::unsupported},
      {"split: entries on other disks", damaged(in_end(k_end_disk_entries, 1, false)),
       ZipStatus::unsupported},
      {"larger than the bound", made({diz(std::string(k_max + 1, 'x'))}), ZipStatus::too_large},
      {"as large as the bound", made({diz(std::string(k_max, 'x'))}), ZipStatus::ok},
      {"compressed into more than the bound's",
       made({streamed("hi", deflated("hi") + std::string(zip_max_compressed(k_max), '\0'))}),
       ZipStatus::too_large},
      {"directory past the end", damaged(in_end(k_end_directory_offset, 0x100000, true)),
       ZipStatus::damaged},
      {"directory across the end record",
       [] {
         ZipArchive a = zip_archive({other("README.TXT"), diz()}, std::string(200, 'c'));
         // The directory now claims to end one byte into the end record. That is still well inside
         // the file, so comparing with the file's size alone would not catch it.
         put32(&a.bytes, a.end + k_end_directory_size, a.end - a.directory + 1);
         return a.bytes;
       },
       ZipStatus::damaged},
      {"more entries than the directory holds", damaged([](ZipArchive* a) {
         // The directory takes 2 * 46 + 10 + 11 = 113 bytes, while three records need at least 3 *
         // 46 = 138. The archive is refused although the wanted entry is among the two that are
         // there.
         put16(&a->bytes, a->end + k_end_disk_entries, 3);
         put16(&a->bytes, a->end + k_end_entries, 3);
       }),
       ZipStatus::damaged},
      {"directory record without its signature",
       damaged([](ZipArchive* a) { a->bytes[a->directory_records[1]] = 'X'; }), ZipStatus::damaged},
      {"name past the directory's end", damaged(in_record(k_record_name_size, 200, false)),
       ZipStatus::damaged},
      {"stored with two sizes",
       [] {
         // A stored entry is its own data, so its two sizes must be equal; here the record says 77
         // compressed and 76 uncompressed. The archive is built anew because sound_archive
         // deflates this entry.
         ZipArchive a = zip_archive({other("README.TXT"), diz(k_text, 0)});
         put32(&a.bytes, a.directory_records[1] + k_record_compressed, k_text.size() + 1);
         return a.bytes;
       },
       ZipStatus::damaged},
      {"local header past the end", damaged(in_record(k_record_offset, 0x100000, true)),
       ZipStatus::damaged},
      {"cut short", damaged([](ZipArchive* a) { a->bytes.resize(a->directory); }),
       ZipStatus::damaged},
      {"an empty file", bytes(""), ZipStatus::not_a_zip},
      {"a ticket", bytes("Area TEST\r\nFile BRIMTAL.ZIP\r\nDesc A tool\r\n"), ZipStatus::not_a_zip},
      {"shorter than an end record", bytes(std::string(21, 'x')), ZipStatus::not_a_zip},
      {"random bytes", bytes(random_bytes(100000, 1)), ZipStatus::not_a_zip},
      {"an end record's signature whose comment runs past the end",
       bytes(std::string(100, 'x') + "PK\x05\x06" + std::string(16, '\0') + "\x10" +
             std::string(1, '\0') + "0123456789abcde"),
       ZipStatus::not_a_zip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = c.archive();
    for (std::size_t chunk : k_chunks) {
      // The status must not depend on how the reads are cut up, and it may come from either step.
      EXPECT_EQ(find_and_read(archive, k_max, chunk).status, c.status) << chunk;
    }
  }
}

// The entry that cannot be read is named as the archive names it; where
// there is none, the entry given is left as it was.
TEST(ZipFind, NamesTheEntryItCannotRead) {
  struct Case {
    ZipFile file;
    ZipStatus status;
  };
  const Case cases[] = {
      {{"file_id.diz", "secret", 8, 1}, ZipStatus::encrypted},
      {{"File_Id.Diz", "bz", 12}, ZipStatus::unsupported},
      {{"FILE_ID.diz", std::string(k_max + 1, 'x')}, ZipStatus::too_large},
      {{"README.TXT", "text"}, ZipStatus::no_entry},
  };
  for (const Case& c : cases) {
    const std::string archive = zip_archive({c.file}).bytes;
    StringInput in(archive, 65536);
    ZipEntry entry;
    // A marker that no archive here contains, to tell an entry left alone from one that was filled
    // in.
    entry.name = "as it was";
    std::string err;
    EXPECT_EQ(find_top_level_entry(in, archive.size(), k_diz, k_max, &entry, &err), c.status);
    EXPECT_EQ(entry.name, c.status == ZipStatus::no_entry ? "as it was" : c.file.name);
  }
}

// Only a bare name is looked for: an entry in a folder, or one without a
// name, is never found.
TEST(ZipFind, FindsOnlyBareNames) {
  // Every name looked for below is in this archive, apart from case, so no_entry can only come
  // from the rule about bare names and not from a failed comparison.
  const std::string archive =
      zip_archive({other("docs/FILE_ID.DIZ"), other("docs\\FILE_ID.DIZ"), other("")}).bytes;
  for (std::string_view name : {"docs/FILE_ID.DIZ", "docs\\FILE_ID.DIZ", "DOCS/file_id.diz", ""}) {
    StringInput in(archive, 65536);
    ZipEntry entry;
    std::string err;
    EXPECT_EQ(find_top_level_entry(in, archive.size(), name, k_max, &entry, &err),
              ZipStatus::no_entry)
        << name;
  }
}

TEST(ZipFind, FindsTheEndRecordBeforeAComment) {
  // 4 + 16 + 2 = 22 bytes, a whole end record in form. Placed in the real comment, it is what a
  // search from the end of the file meets first; the search must reject it and go on to the true
  // record.
  std::string fake = "PK\x05\x06" + std::string(16, '\0');
  add16(&fake, 0xffff);  // its comment would run past the end
  // 0xffff is the longest comment that the two-byte length can state. It puts the end record 65557
  // bytes before the end of the file, the furthest back a search has to look.
  const std::string comments[] = {"", "Brimtal BBS, 2:123/456", std::string(0xffff, 'c'),
                                  fake + "and the rest"};
  for (const std::string& comment : comments) {
    SCOPED_TRACE(comment.size());
    Read read = find_and_read(zip_archive({other("README.TXT"), diz()}, comment).bytes);
    EXPECT_EQ(read.status, ZipStatus::ok);
    EXPECT_EQ(read.bytes, k_text);
  }
}

// Finding an entry reads the end of the file and the directory, not the
// entries' data before them.
TEST(ZipFind, ReadsOnlyTheEndAndTheDirectory) {
  // The large entry is stored and comes first, so reading the archive from its start would deliver
  // over a million bytes. The limit below is about 65700: an end record with the longest comment,
  // plus the directory once.
  const ZipArchive a =
      zip_archive({{"BIG.BIN", random_bytes(std::size_t{1} << 20, 2), 0}, other("X"), diz()});
  StringInput in(a.bytes, 65536);
  CountingInput counted(in);
  ZipEntry entry;
  std::string err;
  ASSERT_EQ(find_top_level_entry(counted, a.bytes.size(), k_diz, k_max, &entry, &err),
            ZipStatus::ok);
  EXPECT_LE(counted.delivered, 22 + 0xffff + (a.end - a.directory));
}

TEST(ZipFind, LooksThroughALargeDirectory) {
  std::vector<ZipFile> files;
  // Empty stored entries keep the archive small while the directory grows. The count must stay
  // below 0xffff, which would mark a ZIP64 archive.
  for (int i = 0; i < 30000; ++i) files.push_back({"F" + std::to_string(i) + ".TXT", "", 0});
  EXPECT_EQ(find(zip_archive(files).bytes).status, ZipStatus::no_entry);
  // The wanted entry comes last, so the whole directory has to be walked to reach it.
  files.push_back(diz());
  const ZipArchive a = zip_archive(files);
  const std::size_t directory_size = a.end - a.directory;
  // Makes sure that the directory is many times the size of the buffer; otherwise the limit on
  // reads below would prove little.
  ASSERT_GT(directory_size, 16 * k_max);
  Read read = find_and_read(a.bytes);
  EXPECT_EQ(read.status, ZipStatus::ok);
  EXPECT_EQ(read.bytes, k_text);
  // Through a buffer: a read for each half of it at most, not one for
  // each record.
  StringInput in(a.bytes, 65536);
  CountingInput counted(in);
  ZipEntry entry;
  std::string err;
  EXPECT_EQ(find_top_level_entry(counted, a.bytes.size(), k_diz, k_max, &entry, &err),
            ZipStatus::ok);
  // The directory is about 1.67 million bytes, so this allows 2 + 50 = 52 reads for 30001 records.
  EXPECT_LE(counted.reads, 2 + directory_size / (k_max / 2));
  // A directory larger than the bound is not looked through.
  std::string huge(std::size_t{k_zip_max_directory} + 1, '\0');
  huge += zip_archive({}).bytes;
  // The end record of the empty archive lies just after the filler and already gives 0 as the
  // directory's offset. With this size the directory runs exactly up to the end record, so its
  // size is the only thing to refuse.
  put32(&huge, k_zip_max_directory + 1 + k_end_directory_size, k_zip_max_directory + 1);
  EXPECT_EQ(find(huge).status, ZipStatus::too_large);
}

TEST(ZipRead, ReadsStoredAndDeflatedEntries) {
  // The empty entry, a single byte, data that deflate cannot shrink, and data that fills the bound
  // exactly.
  const std::string datas[] = {"", "x", k_text, random_bytes(60000, 3), std::string(k_max, 'z')};
  for (const std::string& data : datas) {
    for (std::uint16_t method : {0, 8}) {
      for (bool descriptor : {false, true}) {
        SCOPED_TRACE(std::to_string(data.size()) + " bytes, method " + std::to_string(method) +
                     (descriptor ? ", data descriptor" : ""));
        ZipFile file = diz(data, method);
        // The local header then holds zeros for the CRC-32 and both sizes, so the reader has to
        // take them from the directory.
        file.descriptor = descriptor;
        const std::string archive = zip_archive({other("README.TXT"), file}).bytes;
        for (std::size_t chunk : k_chunks) {
          Read read = find_and_read(archive, k_max, chunk);
          EXPECT_EQ(read.status, ZipStatus::ok) << chunk;
          EXPECT_EQ(read.bytes, data) << chunk;
        }
      }
    }
  }
}

TEST(ZipRead, RefusesDataThatIsNotTheEntrys) {
  struct Case {
    const char* what;
    Damage damage;
    ZipStatus status;
  };
  // The same data and settings give the same stream as in sound_archive, so its length can be used
  // to work out false compressed sizes.
  const std::string stream = deflated(k_text);
  // The sizes claimed are 75 and 77 for 76 bytes of data. The stream that does not end yields
  // every byte with the right CRC-32, so only the missing last block gives it away. Bytes left
  // over after a complete stream are accepted, as long as they lie within the compressed size.
  const Case cases[] = {
      {"a wrong CRC-32", in_record(k_record_crc, crc_of(k_text) ^ 1, true), ZipStatus::damaged},
      {"a byte less than its size", in_record(k_record_size, k_text.size() - 1, true),
       ZipStatus::damaged},
      {"a byte more than its size", in_record(k_record_size, k_text.size() + 1, true),
       ZipStatus::damaged},
      {"its stream cut short", in_record(k_record_compressed, stream.size() / 2, true),
       ZipStatus::damaged},
      {"a stream of all its bytes that does not end",
       [](ZipArchive* a) {
         *a = zip_archive({other("README.TXT"), streamed(k_text, deflated(k_text, 1, false))});
       },
       ZipStatus::damaged},
      {"no deflate stream",
       [](ZipArchive* a) {
         // The data begins after the 30 fixed bytes of the local header and the name, as there is
         // no extra field. In a first byte of 0xff, the low three bits announce a last block of
         // type 3, which deflate reserves, so decoding fails at once.
         const std::size_t data = a->local_headers[1] + 30 + k_diz.size();
         a->bytes.replace(data, 4, "\xff\xff\xff\xff");
       },
       ZipStatus::damaged},
      {"a local header without its signature",
       [](ZipArchive* a) { a->bytes[a->local_headers[1] + 1] = 'X'; }, ZipStatus::damaged},
      {"a local header whose name runs past the end",
       [](ZipArchive* a) { put16(&a->bytes, a->local_headers[1] + 26, 0xffff); },
       ZipStatus::damaged},
      {"data past the end",
       in_record(k_record_compressed, static_cast<std::uint32_t>(stream.size() + 10000), true),
       ZipStatus::damaged},
      {"bytes after its stream, within its size",
       [&stream](ZipArchive* a) {
         *a = zip_archive({other("README.TXT"), streamed(k_text, stream + "trailing")});
       },
       ZipStatus::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipArchive a = sound_archive();
    c.damage(&a);
    for (std::size_t chunk : k_chunks) {
      Read read = find_and_read(a.bytes, k_max, chunk);
      EXPECT_EQ(read.status, c.status) << chunk;
      // Output that was made before the fault was noticed must not be handed out: on failure the
      // string is empty.
      EXPECT_EQ(read.bytes, c.status == ZipStatus::ok ? k_text : "") << chunk;
    }
  }
}

// 100 MB of zeros, deflated into about 100 KB.
TEST(ZipRead, StopsABombAtTheBound) {
  const std::string stream = deflated(std::string(1 << 20, '\0'), 100);
  // The compressed size has to be within what the bound allows, or the entry would be refused for
  // that and the limit on output would go untested.
  ASSERT_LT(stream.size(), zip_max_compressed(k_max));
  ZipFile bomb = streamed("", stream);
  // An honest record, 104857600 bytes, is refused by the search alone, before any data is read.
  bomb.size = 100 << 20;
  EXPECT_EQ(find(zip_archive({bomb}).bytes).status, ZipStatus::too_large);
  // Its record claims a small size: the output stops once it passes the
  // bound, at the first piece of input.
  bomb.size = 1000;
  const ZipArchive a = zip_archive({bomb});
  StringInput in(a.bytes, 65536);
  CountingInput counted(in);
  ZipEntry entry;
  std::string err;
  ASSERT_EQ(find_top_level_entry(counted, a.bytes.size(), k_diz, k_max, &entry, &err),
            ZipStatus::ok);
  // Forgets what the search read, so that the limit below covers read_entry alone.
  counted.delivered = 0;
  // Old contents, to show that a failed read clears the string instead of leaving it.
  std::string bytes = "old";
  EXPECT_EQ(read_entry(counted, a.bytes.size(), entry, k_max, &bytes, &err), ZipStatus::too_large);
  EXPECT_EQ(bytes, "");
  // The local header's fixed part and name, and one buffer of input: 65577 bytes, well short of
  // the whole stream.
  EXPECT_LE(counted.delivered, 30 + k_diz.size() + 65536);
}

TEST(ZipRead, MakesNoMoreThanTheBound) {
  struct Case {
    std::size_t made;      // the bytes the stream makes
    std::uint32_t record;  // the size its record claims
    std::size_t max;
    ZipStatus status;
  };
  // Making more than the bound is too_large even where the record claims a size within it; making
  // less than the record claims is damaged. In the case of 99 the record is truthful, but the
  // caller's bound is one byte too small.
  const Case cases[] = {
      {k_max + 1, k_max, k_max, ZipStatus::too_large},
      {k_max - 1, k_max, k_max, ZipStatus::damaged},
      {k_max, k_max, k_max, ZipStatus::ok},
      {100, 100, 99, ZipStatus::too_large},
      {100, 100, 100, ZipStatus::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.made) + " made, " + std::to_string(c.record) + " claimed, " +
                 std::to_string(c.max) + " at most");
    const std::string data(c.made, 'd');
    ZipFile file = diz(data);
    file.size = c.record;
    file.crc = crc_of(data);
    const ZipArchive a = zip_archive({file});
    StringInput in(a.bytes, 65536);
    ZipEntry entry;
    std::string err;
    // Found within the widest bound, read within the case's.
    ASSERT_EQ(find_top_level_entry(in, a.bytes.size(), k_diz, k_max, &entry, &err), ZipStatus::ok);
    std::string bytes;
    EXPECT_EQ(read_entry(in, a.bytes.size(), entry, c.max, &bytes, &err), c.status);
    EXPECT_EQ(bytes, c.status == ZipStatus::ok ? data : "");
  }
}

// An archive cut anywhere, even in its comment, is no archive that can be
// read; so is a file cut after its directory was read. Whether the size
// given says so, and nothing past it is read, or the file ends before it.
TEST(ZipRead, EveryCutIsDamaged) {
  for (const std::string& comment : {std::string(), std::string("a comment")}) {
    const ZipArchive a = zip_archive({other("README.TXT"), diz()}, comment);
    // Found in the whole archive, so that read_entry can be tried on cuts in which the search
    // itself would fail.
    const Found found = find(a.bytes);
    ASSERT_EQ(found.status, ZipStatus::ok);
    for (std::size_t size = 0; size < a.bytes.size(); ++size) {
      SCOPED_TRACE(size);
      const std::string cut = a.bytes.substr(0, size);
      // First the size given is that of the cut while the input still holds everything, so a read
      // beyond the size would succeed and show only in `furthest`. Then the size is the full one
      // and the input ends early.
      for (bool shorter_than_size : {false, true}) {
        StringInput memory(shorter_than_size ? cut : a.bytes, 7);
        CountingInput in(memory);
        const std::uint64_t said = shorter_than_size ? a.bytes.size() : size;
        ZipEntry entry;
        std::string bytes;
        std::string err;
        // With fewer than four bytes there is no whole signature to tell an archive by. When the
        // full size is given instead, the missing bytes are themselves the damage, even at a cut
        // of 0.
        EXPECT_EQ(find_top_level_entry(in, said, k_diz, k_max, &entry, &err),
                  size < 4 && !shorter_than_size ? ZipStatus::not_a_zip : ZipStatus::damaged)
            << shorter_than_size;
        // FILE_ID.DIZ's data is the last thing before the directory, so a shorter cut always takes
        // some of it. From there on the entry is whole and could be read.
        if (size < a.directory) {
          EXPECT_EQ(read_entry(in, said, found.entry, k_max, &bytes, &err), ZipStatus::damaged)
              << shorter_than_size;
        }
        EXPECT_LE(in.furthest, said);
      }
    }
  }
}

// A failing read at any point is reported as such, with the system's
// reason.
TEST(ZipRead, ReportsEveryFailedRead) {
  for (std::uint16_t method : {0, 8}) {
    const std::string archive = zip_archive({other("README.TXT"), diz(k_text, method)}).bytes;
    bool failed = true;
    // Each round lets one more read succeed, so every read of both steps is the failing one once.
    // The loop ends with the first round in which no read failed, and that round also checks the
    // result of success.
    for (std::size_t good = 0; failed; ++good) {
      SCOPED_TRACE(good);
      // Reads of at most 7 bytes put failures in the middle of headers and data too, not only at
      // their start.
      StringInput memory(archive, 7);
      FailingInput in(memory, good);
      ZipEntry entry;
      std::string bytes;
      std::string err;
      ZipStatus status = find_top_level_entry(in, archive.size(), k_diz, k_max, &entry, &err);
      if (status == ZipStatus::ok)
        status = read_entry(in, archive.size(), entry, k_max, &bytes, &err);
      failed = in.failed();
      EXPECT_EQ(status, failed ? ZipStatus::read_failed : ZipStatus::ok);
      // The reason must be passed on unchanged, and a success must leave the string empty.
      EXPECT_EQ(err, failed ? FailingInput::k_reason : "");
      EXPECT_EQ(bytes, failed ? "" : k_text);
    }
  }
}

TEST(ZipCrc, SumsTheWholeFile) {
  struct Case {
    std::string bytes;
    std::uint32_t crc;
  };
  const std::string large = random_bytes(600000, 4);
  // The sum of no bytes is 0. For the large file, zlib's sum over all the bytes in one call is the
  // measure for one built up read by read.
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xcbf43926},  // the check value of CRC-32
      {large, crc_of(large)},
  };
  for (const Case& c : cases) {
    // One size makes the file arrive in hundreds of pieces; the other is larger than the whole
    // file and so does not limit a read.
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes in reads of " + std::to_string(chunk));
      StringInput in(c.bytes, chunk);
      std::uint32_t crc = 0;
      std::string err;
      EXPECT_EQ(crc32_of(in, c.bytes.size(), &crc, &err), ZipStatus::ok) << err;
      EXPECT_EQ(crc, c.crc);
    }
  }
}

TEST(ZipCrc, FailsWhereTheFileCannotBeRead) {
  StringInput memory(std::string(300000, 'x'), 65536);
  // Two reads of at most 65536 bytes bring no more than 131072 of the 300000, so a third is
  // needed, and it fails.
  FailingInput failing(memory, 2);
  std::uint32_t crc = 0;
  std::string err;
  EXPECT_EQ(crc32_of(failing, 300000, &crc, &err), ZipStatus::read_failed);
  EXPECT_EQ(err, FailingInput::k_reason);
  // A file shorter than its size: cut meanwhile.
  EXPECT_EQ(crc32_of(memory, 300001, &crc, &err), ZipStatus::damaged);
}

}  // namespace
}  // namespace brimtal
