#include "ticket_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "posix_acl.h"
#endif
#include "reasons.h"
#include "test_files.h"

namespace brimtal {
namespace {

#ifndef _WIN32
using namespace testing;  // the lists' bytes
#endif
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string k_switched(reason::k_switched);
constexpr std::chrono::seconds k_wait{60};

// Commits a replacement, whose rename must be made durable too.
bool commit(Replacement& replacement, std::string* err) {
  std::string unsynced;
  bool committed = replacement.commit(StopSignals(), err, &unsynced);
  EXPECT_EQ(unsynced, "");
  return committed;
}

bool append(TicketFile& ticket, std::string_view bytes, std::string* err) {
  StopSignals signals;
  return ticket.append(bytes, signals, err);
}

void move_file(const std::string& from, const std::string& to) {
  ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

#ifndef _WIN32
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode;
}

std::string attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(size));
}

constexpr unsigned k_daemon = 1;
#endif

// A ticket opened and locked as a run does it.
struct OpenTicket {
  explicit OpenTicket(const std::string& path) : path_(path) {
    std::string err;
    EXPECT_TRUE(ticket.open(path_.c_str(), k_wait, &err)) << err;
    EXPECT_TRUE(ticket.lock(k_wait, &err)) << err;
  }
  std::string path_;
  TicketFile ticket;
};

// The changes a run makes, each with `meddle` (the name switched, another
// program's write) done at a moment of its own: an append, and a
// replacement meddled with before it starts or before it is committed.
using Change = std::function<bool(TicketFile&, const std::function<void()>&, std::string*)>;
const std::pair<const char*, Change> k_changes[] = {
    {"append",
     [](TicketFile& ticket, const std::function<void()>& meddle, std::string* err) {
       meddle();
       return append(ticket, "LDesc new\r\n", err);
     }},
    {"replace_before_open",
     [](TicketFile& ticket, const std::function<void()>& meddle, std::string* err) {
       meddle();
       Replacement replacement(ticket);
       return replacement.open(StopSignals(), err) && commit(replacement, err);
     }},
    {"replace_before_commit",
     [](TicketFile& ticket, const std::function<void()>& meddle, std::string* err) {
       Replacement replacement(ticket);
       if (!replacement.open(StopSignals(), err)) return false;
       replacement.writer().put("LDesc new\r\n");
       meddle();
       return commit(replacement, err);
     }},
};

// The bytes go after the ticket's last byte, as they are: what they are is
// the scan's to say.
TEST(TicketFile, AppendsTheBytesAfterTheLastByte) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  for (const std::string before : {"Area A\r\n", "", "Crc 1234"}) {
    write_file(path, before);
    OpenTicket open(path);
    std::string err;
    ASSERT_TRUE(append(open.ticket, "\r\nLDesc text\r\n", &err)) << err;
    EXPECT_EQ(read_file(path), before + "\r\nLDesc text\r\n") << '\'' << before << '\'';
  }
}

// A name switched between the scan and the change: the file that was read
// and the file the name leads to now are both left as they are, and no file
// appears where there was none.
TEST(TicketFile, ChangesNothingOnceTheNameIsSwitched) {
  struct Switch {
    const char* name;
    std::function<void(const TempDir&)> apply;
  };
  const Switch switches[] = {
      {"moved_away", [](const TempDir& dir) { move_file(dir.file("T.TIC"), dir.file("old.tic")); }},
#ifndef _WIN32
      // Windows renames nothing over a file that is open.
      {"other_ticket_renamed_onto_it",
       [](const TempDir& dir) {
         write_file(dir.file("new.tic"), "Desc other\r\n");
         move_file(dir.file("new.tic"), dir.file("T.TIC"));
       }},
      {"link_to_a_file_elsewhere",
       [](const TempDir& dir) {
         move_file(dir.file("T.TIC"), dir.file("old.tic"));
         ASSERT_EQ(::symlink("victim/v.conf", dir.file("T.TIC").c_str()), 0);
       }},
#endif
  };
  const std::string before = "Desc d\r\n";
  for (const Switch& s : switches) {
    for (const auto& [change_name, change] : k_changes) {
      SCOPED_TRACE(std::string(s.name) + ", " + change_name);
      TempDir dir;
      ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(dir.file("victim"))));
      write_file(dir.file("victim/v.conf"), "key=value\n");
      write_file(dir.file("T.TIC"), before);
      std::vector<std::string> kept;  // the names and bytes of every file left
      {
        OpenTicket open(dir.file("T.TIC"));
        std::string err;
        auto meanwhile = [&] { s.apply(dir); };
        EXPECT_FALSE(change(open.ticket, meanwhile, &err));
        EXPECT_EQ(err, k_switched);
        for (const std::string& name : dir.names()) {
          if (name != "victim") kept.push_back(name + "=" + read_file(dir.file(name)));
        }
      }
      EXPECT_EQ(read_file(dir.file("victim/v.conf")), "key=value\n");
      if (std::string(s.name) == "other_ticket_renamed_onto_it") {
        EXPECT_EQ(kept, std::vector<std::string>{"T.TIC=Desc other\r\n"});
      } else if (std::string(s.name) == "moved_away") {
        EXPECT_EQ(kept, std::vector<std::string>{"old.tic=" + before});
      } else {
        EXPECT_EQ(kept, (std::vector<std::string>{"T.TIC=key=value\n", "old.tic=" + before}));
      }
    }
  }
}

// Another program that takes no lock changes the ticket between the scan
// and the change: it writes the ticket, whose bytes stay, or changes no more
// than its access rights or attributes, which leaves its bytes and its last
// write time as they were (a ticket made private during the run must not be
// replaced by one open to the old readers). The run changes nothing.
TEST(TicketFile, LeavesWhatAnotherProgramChangedAlone) {
  struct Meddle {
    const char* name;
    std::function<void(const std::string&)> apply;
    std::string after;
  };
  const Meddle meddles[] = {
      {"writes_it",
       [](const std::string& path) { write_file(path, "Desc d\r\nSeenby 2:5020/1\r\n"); },
       "Desc d\r\nSeenby 2:5020/1\r\n"},
      {"makes_it_private",
       [](const std::string& path) {
#ifdef _WIN32
         ASSERT_TRUE(SetFileAttributesW(wide_from_utf8(path).c_str(), FILE_ATTRIBUTE_HIDDEN));
#else
         ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
#endif
       },
       "Desc d\r\n"},
  };
  for (const Meddle& m : meddles) {
    for (const auto& [name, change] : k_changes) {
      SCOPED_TRACE(std::string(m.name) + ", " + name);
      TempDir dir;
      std::string path = dir.file("T.TIC");
      write_file(path, "Desc d\r\n");
      OpenTicket open(path);
      std::string err;
      auto meanwhile = [&] { m.apply(path); };
      EXPECT_FALSE(change(open.ticket, meanwhile, &err));
      EXPECT_EQ(err, reason::k_changed);
      EXPECT_EQ(read_file(path), m.after);
      EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
    }
  }
}

TEST(Replacement, CommitPutsNewBytesInPlaceWithTheTicketsMode) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "old\r\n");
#ifndef _WIN32
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
#endif
  OpenTicket open(path);
  Replacement replacement(open.ticket);
  std::string err;
  ASSERT_TRUE(replacement.open(StopSignals(), &err)) << err;
  replacement.writer().put("new");
  replacement.writer().end_line();
  EXPECT_EQ(read_file(path), "old\r\n");  // untouched until the commit
  ASSERT_TRUE(commit(replacement, &err)) << err;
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
    OpenTicket open(path);
    Replacement replacement(open.ticket);
    std::string err;
    ASSERT_TRUE(replacement.open(StopSignals(), &err)) << err;
    replacement.writer().put("new");
    EXPECT_EQ(dir.names().size(), 2u);  // the temporary file exists meanwhile
  }
  EXPECT_EQ(read_file(path), "old\r\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
}

// A temporary file's name that happens to be taken already, even by a file
// of the same pattern, is never opened: that file stays as it was.
TEST(Replacement, NeverOpensAFileThatExistsAlready) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "old\r\n");
  // Random bytes that are always zero: the name is always ".brimtal-AAAAAA".
  RandomSource zeros = [](unsigned char* bytes, std::size_t size) {
    std::fill(bytes, bytes + size, 0);
    return true;
  };
  write_file(dir.file(".brimtal-AAAAAA"), "another program's\n");
  OpenTicket open(path);
  Replacement replacement(open.ticket, zeros);
  std::string err;
  EXPECT_FALSE(replacement.open(StopSignals(), &err));
  EXPECT_EQ(err,
            "cannot create a temporary file in the ticket's directory: no free temporary "
            "file name");
  EXPECT_EQ(read_file(dir.file(".brimtal-AAAAAA")), "another program's\n");
  EXPECT_EQ(read_file(path), "old\r\n");
}

#ifndef _WIN32
TEST(Replacement, ReplacesTheTargetOfASymbolicLink) {
  // A chain of two links, the second one relative to the directory it lies in.
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("links").c_str(), 0755), 0);
  std::string target = dir.file("real/T.TIC");
  write_file(target, "old\r\n");
  ASSERT_EQ(::symlink("../real/T.TIC", dir.file("links/inner.tic").c_str()), 0);
  ASSERT_EQ(::symlink("links/inner.tic", dir.file("link.tic").c_str()), 0);
  OpenTicket open(dir.file("link.tic"));
  Replacement replacement(open.ticket);
  std::string err;
  ASSERT_TRUE(replacement.open(StopSignals(), &err)) << err;
  replacement.writer().put("new\r\n");
  ASSERT_TRUE(commit(replacement, &err)) << err;
  EXPECT_TRUE(S_ISLNK(mode_of(dir.file("link.tic"))));
  EXPECT_TRUE(S_ISLNK(mode_of(dir.file("links/inner.tic"))));
  EXPECT_EQ(read_file(target), "new\r\n");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.tic", "links", "real"}));
}

// The new ticket is open to exactly whom the old one was: its extended
// attributes and its access control list go with it, and a list the
// directory would give a new file does not.
TEST(Replacement, KeepsAttributesAndTheAccessControlList) {
  const std::string ticket_acl = acl_naming(k_daemon, {6, 6, 4, 6, 0});
  const std::string directory_acl = acl_naming(k_daemon, {7, 7, 7, 7, 7});
  struct Case {
    const char* name;
    bool ticket_has_acl;
    bool ticket_has_attribute;
    // A trusted.* attribute besides (root only): ext4 lists it after the
    // list, which is then not the last attribute listed.
    bool ticket_has_trusted_attribute;
  };
  const Case cases[] = {
      {"ticket with a list", true, true, false},
      {"ticket with a list and a trusted attribute", true, true, true},
      {"ticket without, directory with one", false, true, false},
      {"ticket without any attribute, directory with a list", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ticket_has_trusted_attribute && ::getuid() != 0) continue;  // root's only
    const bool ticket_has_acl = c.ticket_has_acl;
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, "old\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (c.ticket_has_attribute) {
      ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "2:5020/1042", 11, 0), 0);
    }
    if (ticket_has_acl) {
      ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", ticket_acl.data(),
                           ticket_acl.size(), 0),
                0);
    } else {
      ASSERT_EQ(::setxattr(dir.path().c_str(), "system.posix_acl_default", directory_acl.data(),
                           directory_acl.size(), 0),
                0);
    }
    if (c.ticket_has_trusted_attribute) {
      ASSERT_EQ(::setxattr(path.c_str(), "trusted.origin", "htick", 5, 0), 0);
    }
    const mode_t mode = mode_of(path);
    const std::string list = attribute(path, "system.posix_acl_access");
    OpenTicket open(path);
    Replacement replacement(open.ticket);
    std::string err;
    ASSERT_TRUE(replacement.open(StopSignals(), &err)) << err;
    replacement.writer().put("new\r\n");
    ASSERT_TRUE(commit(replacement, &err)) << err;
    EXPECT_EQ(read_file(path), "new\r\n");
    EXPECT_EQ(attribute(path, "user.origin"), c.ticket_has_attribute ? "2:5020/1042" : "<none>");
    EXPECT_EQ(attribute(path, "trusted.origin"),
              c.ticket_has_trusted_attribute ? "htick" : "<none>");
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), list);
    EXPECT_EQ(mode_of(path), mode);
  }
}

// A second run waits for the first; when the first replaced the ticket
// meanwhile, the second goes on with the new ticket.
TEST(TicketFile, LockFollowsATicketReplacedWhileWaiting) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "Desc d\r\n");
  OpenTicket first(path);
  auto second = std::async(std::launch::async, [&] {
    TicketFile ticket;
    std::string err;
    if (!ticket.open(path.c_str(), k_wait, &err) || !ticket.lock(k_wait, &err))
      return "failed: " + err;
    return read_file("/proc/self/fd/" + std::to_string(ticket.file().native()));
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  write_file(dir.file("new.tic"), "Desc d\r\nLDesc d\r\n");
  move_file(dir.file("new.tic"), path);
  first.ticket.file() = File();  // the first run ends
  EXPECT_EQ(second.get(), "Desc d\r\nLDesc d\r\n");
}
#endif

}  // namespace
}  // namespace brimtal
