// Who may do what to a file or a directory: access control lists read from
// the bytes the kernel keeps, and judged as the kernel judges them, with
// the memberships the tool cannot tell allowing nothing that both answers
// would not.
#include "posix/access.h"

#include <gtest/gtest.h>

#include <string>

#include "posix_acl.h"

namespace brimtal::posix {
namespace {

using namespace brimtal::testing;  // the lists' bytes
constexpr unsigned k_none = k_no_id;

constexpr uid_t k_owner = 100;
constexpr gid_t k_file_group = 200;
constexpr uid_t k_member = 101;    // known to be in k_file_group and in group 300
constexpr uid_t k_stranger = 102;  // in no group the account files tell
constexpr uid_t k_named = 103;     // named in lists

std::vector<gid_t> groups_of(uid_t user) {
  if (user == k_member) return {k_file_group, 300};
  return {};
}

struct stat file_stat(mode_t mode) {
  struct stat st = {};
  st.st_uid = k_owner;
  st.st_gid = k_file_group;
  st.st_mode = S_IFREG | mode;
  return st;
}

AccessRules listed(mode_t mode, const std::string& list) {
  AccessRules rules;
  EXPECT_TRUE(rules_of_acl(file_stat(mode), list, &rules));
  return rules;
}

TEST(AccessRules, JudgeAsTheKernelDoes) {
  struct Case {
    const char* name;
    AccessRules rules;
    uid_t user;
    bool could_write;
  };
  const Case cases[] = {
      // A mode alone.
      {"root", rules_of_mode(file_stat(0600)), 0, true},
      {"the owner, who may change the mode", rules_of_mode(file_stat(0400)), k_owner, true},
      {"a member, by the group bits", rules_of_mode(file_stat(0660)), k_member, true},
      {"a member, not by the other bits", rules_of_mode(file_stat(0606)), k_member, false},
      {"a stranger, who may be in the group", rules_of_mode(file_stat(0606)), k_stranger, false},
      {"a stranger, by both", rules_of_mode(file_stat(0666)), k_stranger, true},
      // A list: a named user by its entry, whatever the others get.
      {"named, denied where all others may", listed(0666, acl_naming(k_named, {6, 4, 6, 6, 6})),
       k_named, false},
      {"named, allowed where the mode allows none",
       listed(0660, acl_naming(k_named, {6, 6, 4, 6, 0})), k_named, true},
      {"named, but the mask takes it", listed(0640, acl_naming(k_named, {6, 6, 4, 4, 6})), k_named,
       false},
      // A member of several groups with entries: the best of them.
      {"a member, by another group of theirs",
       listed(0640, acl({{k_user_obj, 6, k_none},
                         {k_group_obj, 4, k_none},
                         {k_group, 6, 300},
                         {k_mask, 6, k_none},
                         {k_other, 0, k_none}})),
       k_member, true},
      {"a member, denied by their groups where others may",
       listed(0646, acl({{k_user_obj, 6, k_none},
                         {k_group_obj, 4, k_none},
                         {k_group, 4, 300},
                         {k_mask, 6, k_none},
                         {k_other, 6, k_none}})),
       k_member, false},
      // A stranger may be in any group with an entry, or in none.
      {"a stranger, where a group they may be in is denied",
       listed(0666, acl({{k_user_obj, 6, k_none},
                         {k_group_obj, 6, k_none},
                         {k_group, 4, 400},
                         {k_mask, 6, k_none},
                         {k_other, 6, k_none}})),
       k_stranger, false},
      {"a stranger, where every group and the others may",
       listed(0666, acl({{k_user_obj, 6, k_none},
                         {k_group_obj, 6, k_none},
                         {k_group, 6, 400},
                         {k_mask, 6, k_none},
                         {k_other, 6, k_none}})),
       k_stranger, true},
      {"a stranger, where the mask takes every group's",
       listed(0646, acl({{k_user_obj, 6, k_none},
                         {k_group_obj, 6, k_none},
                         {k_mask, 4, k_none},
                         {k_other, 6, k_none}})),
       k_stranger, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(could(c.user, c.rules, k_write, groups_of), c.could_write);
  }
}

// Searching a directory is judged by the search bit alone.
TEST(AccessRules, SearchIsItsOwnRight) {
  struct stat st = file_stat(0755);
  st.st_mode = S_IFDIR | 0755;
  AccessRules closed;
  ASSERT_TRUE(rules_of_acl(st, acl_naming(k_stranger, {7, 6, 5, 7, 5}), &closed));
  EXPECT_FALSE(could(k_stranger, closed, k_search, groups_of));
  EXPECT_TRUE(could(k_member, closed, k_search, groups_of));
  EXPECT_FALSE(could(k_member, closed, k_write, groups_of));
}

// Everyone who could make a name in a directory, by its mode or its list,
// must be able to write the file.
TEST(AccessRules, EveryMakerOfANameCounts) {
  struct stat directory = file_stat(0755);
  directory.st_mode = S_IFDIR | 0755;
  directory.st_uid = 0;
  const AccessRules roots = rules_of_mode(directory);
  directory.st_mode = S_IFDIR | 01777;
  const AccessRules spool = rules_of_mode(directory);
  directory.st_mode = S_IFDIR | 02775;
  const AccessRules groups = rules_of_mode(directory);
  AccessRules named_maker;
  directory.st_mode = S_IFDIR | 0755;
  ASSERT_TRUE(rules_of_acl(directory, acl_naming(k_named, {7, 7, 5, 7, 5}), &named_maker));
  struct Case {
    const char* name;
    const AccessRules& directory;
    AccessRules file;
    bool followed;
  };
  const Case cases[] = {
      {"root's directory", roots, rules_of_mode(file_stat(0600)), true},
      {"a spool, a file only some may write", spool, rules_of_mode(file_stat(0660)), false},
      {"a spool, the other half", spool, rules_of_mode(file_stat(0602)), false},
      {"a spool, a file anyone may write", spool, rules_of_mode(file_stat(0666)), true},
      {"a spool, a file anyone may write but one named user", spool,
       listed(0666, acl_naming(k_stranger, {6, 4, 6, 6, 6})), false},
      {"the group's directory, a file of that group", groups, rules_of_mode(file_stat(0660)), true},
      {"the group's directory, a file of that group whose mask takes the write", groups,
       listed(0660, acl({{k_user_obj, 6, k_none},
                         {k_group_obj, 6, k_none},
                         {k_mask, 4, k_none},
                         {k_other, 0, k_none}})),
       false},
      {"the group's directory, a file of that group a named user may only read", groups,
       listed(0660, acl_naming(k_named, {6, 4, 6, 6, 0})), false},
      {"a named user may make names, and not write the file", named_maker,
       rules_of_mode(file_stat(0644)), false},
      {"a named user may make names, and write the file", named_maker,
       listed(0664, acl_naming(k_named, {6, 6, 4, 6, 4})), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makers_could(c.directory, c.file, k_write, groups_of), c.followed);
  }
}

// What is no access control list the kernel writes is no list to judge.
TEST(AccessRules, ReadsOnlyAListTheKernelWrites) {
  const struct stat st = file_stat(0644);
  AccessRules rules;
  EXPECT_FALSE(rules_of_acl(st, "", &rules));
  EXPECT_FALSE(rules_of_acl(st, acl({{k_user_obj, 6, k_none}}).substr(0, 7), &rules));
  std::string version_1 = acl({{k_user_obj, 6, k_none}, {k_group_obj, 4, k_none}});
  version_1[0] = 1;
  EXPECT_FALSE(rules_of_acl(st, version_1, &rules));
  EXPECT_FALSE(rules_of_acl(st, acl({{k_user_obj, 6, k_none}, {0x40, 4, k_none}}), &rules));
  EXPECT_FALSE(rules_of_acl(st, acl({{k_user_obj, 6, k_none}, {k_other, 4, k_none}}), &rules));
  // IDs past 16 bits, and every byte of them, are read.
  ASSERT_TRUE(rules_of_acl(st, acl_naming(0x01020304, {6, 6, 4, 6, 4}), &rules));
  ASSERT_EQ(rules.users.size(), 1u);
  EXPECT_EQ(rules.users[0].first, uid_t{0x01020304});
  EXPECT_EQ(rules.users[0].second, 6u);
  EXPECT_EQ(rules.mask, 6u);
}

}  // namespace
}  // namespace brimtal::posix
