// The autostart entry as a desktop session reads it: GLib's desktop-entry
// reader (gio launch) starts what the entry says.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/xdg_autostart.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

// The session starts the entry as GLib reads desktop entries (gio launch):
// the program gets exactly the variable's value and no arguments, however
// odd the value and the program's path.
TEST(AutostartEntry, TheSessionRunsTheProgramWithTheVariableAsWritten) {
  testing::TempDir dir;
  const std::string value = "/home/a b/\"w\" $x `id` back\\slash 100%";
  const auto program = dir.path() / "my \"odd\" $dir" / "quor lane";
  const auto record = dir.path() / "record";
  testing::write_text(
      program, "#!/bin/sh\n{ printf '[%s]\\n' \"$WINEPREFIX\"; echo \"$#\"; } > '" + record.string() + "'\n",
      true);
  const auto text = autostart_entry_text("Quorlane", program, {{"WINEPREFIX", value}});
  ASSERT_TRUE(text) << text.error();
  const auto entry = dir.path() / "entry.desktop";
  testing::write_text(entry, *text);
  const auto launched = testing::run_tool({"gio", "launch", entry.string()});
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(testing::wait_until([&] { return std::ranges::count(testing::read_text(record), '\n') == 2; }));
  EXPECT_EQ(testing::read_text(record), "[" + value + "]\n0\n");
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
