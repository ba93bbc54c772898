/*
 * Checks replacing a ticket through a temporary file, against real files in a directory made for
 * each test. The replacement tests open a Replacement on a path, put bytes through its writer and
 * then either commit or let it go out of scope, reading the directory back to see what is left. A
 * commit also takes the ticket opened for reading, so those tests open it first. The last test
 * calls the temporary file's naming directly.
 */
#include "replace.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "test_files.h"

namespace brimtal {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which a function returning a
// File cannot do.
File open_for_reading(const std::string& path) {
  File file;
  std::string err;
  EXPECT_TRUE(open_ticket_for_reading(path.c_str(), &file, &err)) << err;
  return file;
}

#ifndef _WIN32
// lstat does not follow a symbolic link, so a link's own type shows in the result.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode;
}
#endif

TEST(Replacement, CommitPutsNewBytesInPlaceWithTheTicketsMode) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "old\r\n");
#ifndef _WIN32
  // Under the common umask 022 a new file would get 0644, so 0640 shows the mode was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
#endif
  File ticket = open_for_reading(path);
  Replacement replacement;
  std::string err;
  ASSERT_TRUE(replacement.open(path.c_str(), &err)) << err;
  replacement.writer().put("new");
  replacement.writer().end_line();
  EXPECT_EQ(read_file(path), "old\r\n");  // untouched until the commit
  ASSERT_TRUE(replacement.commit(ticket, &err)) << err;
  EXPECT_EQ(read_file(path), "new\r\n");
#ifndef _WIN32
  EXPECT_EQ(mode_of(path) & 07777, 0640u);
#endif
  EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
}

TEST(Replacement, WithoutCommitLeavesTicketAndNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "old\r\n");
  {
    // The inner block ends this object's life before the checks below, so they see what its
    // destructor leaves.
    Replacement replacement;
    std::string err;
    ASSERT_TRUE(replacement.open(path.c_str(), &err)) << err;
    replacement.writer().put("new");
    EXPECT_EQ(dir.names().size(), 2u);  // the temporary file exists meanwhile
  }
  EXPECT_EQ(read_file(path), "old\r\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
}

#ifndef _WIN32
TEST(Replacement, ReplacesTheTargetOfASymbolicLink) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  std::string target = dir.file("real/T.TIC");
  std::string link = dir.file("link.tic");
  write_file(target, "old\r\n");
  // The target is relative to the link's directory, not to the working directory.
  ASSERT_EQ(::symlink("real/T.TIC", link.c_str()), 0);
  File ticket = open_for_reading(link);
  Replacement replacement;
  std::string err;
  ASSERT_TRUE(replacement.open(link.c_str(), &err)) << err;
  replacement.writer().put("new\r\n");
  ASSERT_TRUE(replacement.commit(ticket, &err)) << err;
  // A rename onto the link's own path would have left a regular file here.
  EXPECT_TRUE(S_ISLNK(mode_of(link)));
  EXPECT_EQ(read_file(target), "new\r\n");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.tic", "real"}));
}
#endif

TEST(CreateTempFileBeside, NamesAFreshFileThatIsNoTicket) {
  TempDir dir;
  std::string beside = dir.file("T.TIC");
  for (int i = 0; i < 50; ++i) {
    File file;
    std::string temp_path, err;
    ASSERT_TRUE(create_temp_file_beside(beside, &file, &temp_path, &err)) << err;
    // With position 0, rfind matches only at the start, so this is a prefix test.
    EXPECT_EQ(temp_path.rfind(dir.path() + "/", 0), 0u) << temp_path;
    std::string tail = temp_path.substr(temp_path.size() - 4);
    // Lower case first, so that .TIC or .Tic is caught too; tolower is undefined for negative char
    // values, hence the cast.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(tail, ".tic") << temp_path;
  }
  EXPECT_EQ(dir.names().size(), 50u);  // never the same name twice
}

}  // namespace
}  // namespace brimtal
