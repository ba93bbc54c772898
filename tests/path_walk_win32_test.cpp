// The walk of a ticket's path on Windows, where it takes a link's target
// apart: the reparse data a symbolic link or a junction holds, the root a
// target starts from and the names that follow it. (wine makes no reparse
// points, so the walk itself cannot meet a link there: these are the parts
// of it that can be shown from bytes.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/win32.h"

namespace brimtal::win32 {
namespace {

// Reparse data as FSCTL_GET_REPARSE_POINT gives it: the tag, the length of
// what follows and two reserved bytes; the substitute name's offset and
// length, the print name's; a symbolic link's flags; then the names, the
// substitute name first.
std::string reparse_data(DWORD tag, const std::wstring& substitute, DWORD flags = 0) {
  const std::wstring print = L"shown";
  std::string bytes;
  auto put = [&](unsigned long value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const bool symlink = tag == IO_REPARSE_TAG_SYMLINK;
  const std::size_t names = (substitute.size() + print.size()) * 2;
  put(tag, 4);
  put(static_cast<unsigned long>(8 + (symlink ? 4 : 0) + names), 2);
  put(0, 2);
  put(0, 2);
  put(static_cast<unsigned long>(substitute.size() * 2), 2);
  put(static_cast<unsigned long>(substitute.size() * 2), 2);
  put(static_cast<unsigned long>(print.size() * 2), 2);
  if (symlink) put(flags, 4);
  for (wchar_t c : substitute + print) put(static_cast<unsigned long>(c), 2);
  return bytes;
}

TEST(LinkTargets, ReadFromReparseData) {
  std::wstring target;
  bool relative = true;
  ASSERT_TRUE(reparse_target(reparse_data(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\D:\\Fido\\In"),
                             &target, &relative));
  EXPECT_EQ(target, L"\\??\\D:\\Fido\\In");
  EXPECT_FALSE(relative);
  ASSERT_TRUE(reparse_target(reparse_data(IO_REPARSE_TAG_SYMLINK, L"..\\in\\T.TIC", 1), &target,
                             &relative));
  EXPECT_EQ(target, L"..\\in\\T.TIC");
  EXPECT_TRUE(relative);
  // Other reparse points, and data cut short, name no target.
  EXPECT_FALSE(reparse_target(reparse_data(0x80000017, L"\\??\\C:\\x"), &target, &relative));
  std::string cut = reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\x");
  EXPECT_FALSE(reparse_target(cut.substr(0, 24), &target, &relative));
}

TEST(LinkTargets, SplitIntoARootAndNames) {
  struct Case {
    std::wstring target;
    bool relative;
    std::wstring root;
    std::vector<std::wstring> names;
  };
  const Case cases[] = {
      {L"\\??\\D:\\Fido\\In\\", false, L"\\\\?\\D:\\", {L"Fido", L"In"}},
      {L"\\??\\UNC\\node\\fido\\in", false, L"\\\\?\\UNC\\node\\fido\\", {L"in"}},
      {L"\\??\\Volume{0b3f2c2e-1d3a-4c5e-9f00-1234567890ab}\\in",
       false,
       L"\\\\?\\Volume{0b3f2c2e-1d3a-4c5e-9f00-1234567890ab}\\",
       {L"in"}},
      {L"C:\\Fido", false, L"C:\\", {L"Fido"}},
      {L"..\\in\\.\\T.TIC", true, L"", {L"..", L"in", L".", L"T.TIC"}},
      {L"\\Fido\\In", true, L"\\", {L"Fido", L"In"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target.begin(), c.target.end()));
    std::wstring root;
    std::vector<std::wstring> names;
    ASSERT_TRUE(split_target(c.target, c.relative, &root, &names));
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(names, c.names);
  }
  // A device is no place a ticket can lie.
  std::wstring root;
  std::vector<std::wstring> names;
  EXPECT_FALSE(split_target(L"\\??\\GLOBALROOT\\Device\\Null", false, &root, &names));
}

}  // namespace
}  // namespace brimtal::win32
