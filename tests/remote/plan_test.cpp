#include "remote/plan.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/temp_dir.h"

namespace talvo::plan {
namespace {

namespace stdfs = std::filesystem;

paths::Paths root_at(const stdfs::path& dir) {
  paths::Paths p;
  p.root = dir;
  stdfs::create_directories(dir);
  return p;
}

TEST(DeviceId, ReadTrimmedOnceAndKeptForTheProcess) {
  testing::TempDir tmp;
  const auto paths = root_at(tmp / "kept");
  ASSERT_TRUE(fs::write_atomic(paths.root / "device-id", "  abc \n"));
  EXPECT_EQ(device_id(paths), "abc");
  EXPECT_EQ(fs::read_file(paths.root / "device-id").value(), "  abc \n") << "a good id is not rewritten";
  // Kept: a later change of the file is not seen by this process.
  ASSERT_TRUE(fs::write_atomic(paths.root / "device-id", "other"));
  EXPECT_EQ(device_id(paths), "abc");
  // Forgetting deletes the file; the next call makes a new id and writes it.
  forget_device_id(paths);
  EXPECT_FALSE(stdfs::exists(paths.root / "device-id"));
  const auto fresh = device_id(paths);
  EXPECT_EQ(fresh.size(), 36U);
  EXPECT_EQ(fs::read_file(paths.root / "device-id").value(), fresh);
}

TEST(DeviceId, BlankFilesGetAFreshIdThatLaterCallsReturn) {
  for (const std::string_view blank : {"", "  \n\t"}) {
    testing::TempDir tmp;
    const auto paths = root_at(tmp / "blank");
    ASSERT_TRUE(fs::write_atomic(paths.root / "device-id", blank));
    const auto id = device_id(paths);
    EXPECT_EQ(id.size(), 36U);
    EXPECT_EQ(id[14], '4') << "a version 4 UUID: " << id;
    EXPECT_EQ(device_id(paths), id);
    EXPECT_EQ(fs::read_file(paths.root / "device-id").value(), id);
  }
}

TEST(DeviceId, KeptEvenWhenTheFileCannotBeWritten) {
  testing::TempDir tmp;
  const auto paths = root_at(tmp / "unwritable");
  // A folder where the file should be: the write fails, and it must not make a new id each call.
  stdfs::create_directories(paths.root / "device-id" / "x");
  const auto id = device_id(paths);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(device_id(paths), id);
  EXPECT_EQ(device_id(paths), id);
}

TEST(HardwareRecord, MovedDataRootIsNoticedUntilRecorded) {
  testing::TempDir tmp;
  const auto paths = root_at(tmp / "hw");
  EXPECT_FALSE(came_from_another(paths, "mine"));
  record_hardware(paths, "mine");
  EXPECT_EQ(fs::read_file(paths.root / "device-hw").value(), "mine");
  EXPECT_FALSE(came_from_another(paths, "mine"));
  ASSERT_TRUE(fs::write_atomic(paths.root / "device-hw", " theirs\n"));
  EXPECT_TRUE(came_from_another(paths, "mine"));
  record_hardware(paths, "mine");
  EXPECT_FALSE(came_from_another(paths, "mine"));
}

TEST(MachineDescription, ModelAndChipFromTheSystemTexts) {
  const std::string cpu_a =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7 CPU\n"
      "processor\t: 1\nmodel name\t: Something else\n";
  const std::string long_model(70, 'm');
  struct Case {
    std::string product;
    std::string cpuinfo;
    std::optional<Machine> want;
  };
  const Case cases[] = {
      {"ThinkPad X1\n", cpu_a, Machine{"ThinkPad X1", "Intel(R) Core(TM) i7 CPU"}},
      // No processor model name: an empty chip.
      {"Box", "processor\t: 0\nHardware\t: BCM2835\n", Machine{"Box", ""}},
      // Cut to 60 characters, counted as characters.
      {long_model, "", Machine{std::string(60, 'm'), ""}},
      {std::string(59, 'a') + "éé", "", Machine{std::string(59, 'a') + "é", ""}},
      // A blank model is no description.
      {"   \n", cpu_a, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_from(c.product, c.cpuinfo), c.want) << c.product;
}

TEST(MachineDescription, KeptValueIsSeenOnlyAfterTheFirstProbe) {
  // Whatever this machine gives, the peek agrees with the probe once it ran.
  const auto probed = machine();
  EXPECT_EQ(machine_now(), probed);
  EXPECT_EQ(machine(), probed);
}

TEST(DisplayName, PrettyNameThenHostNameThenMac) {
  struct Case {
    std::string machine_info;
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\n", "ada-laptop", "Ada's Laptop"},
      {"PRETTY_HOSTNAME=Studio\n", "studio", "Studio"},
      {"PRETTY_HOSTNAME=\"  \"\n", "studio", "studio"},
      {"", "  workbox \n", "workbox"},
      {"", "", "Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_from(c.machine_info, c.host), c.want) << c.machine_info;
  EXPECT_EQ(&device_name(), &device_name()) << "computed once";
  EXPECT_FALSE(device_name().empty());
}

}  // namespace
}  // namespace talvo::plan
