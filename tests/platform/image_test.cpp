#include "platform/image.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::image {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeProgram;

// Prints the start of a JPEG, as the real tool does on its standard output.
constexpr const char* kPrintJpeg = R"(printf '\377\330\377\340jpeg-bytes')";

// True once `pid` is gone or only a zombie waiting for whoever adopted it.
bool dead(pid_t pid) {
  return testing::eventually([&] {
    const auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
  });
}

class ImageShrink : public ::testing::Test {
 protected:
  void use(const stdfs::path& program) { env_.set("TALVO_PROGRAM_CONVERT", program.string()); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(ImageShrink, AsksTheToolForAJpegOnItsOutputWithTheDecoderOfTheExtension) {
  FakeProgram convert(dir_.path(), "convert", kPrintJpeg);
  use(convert.path());
  testing::write_file(dir_ / "Shot.PNG", "not really a png");

  const auto jpeg = shrink_to_jpeg(dir_ / "Shot.PNG", 1568);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(*jpeg, "\xFF\xD8\xFF\xE0jpeg-bytes");
  const auto run = convert.wait_run();
  ASSERT_TRUE(run);
  // The source is named with its decoder and an absolute path, so neither an option nor a format
  // prefix can hide in it; the JPEG comes back on standard output, so no file is made anywhere.
  EXPECT_EQ(run->args,
            (std::vector<std::string>{"png:" + (dir_ / "Shot.PNG").string() + "[0]", "-auto-orient",
                                      "-resize", "1568x1568>", "-quality", "75", "jpeg:-"}));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_.path()), stdfs::directory_iterator()), 4)
      << "only the image, the fake and its two records";
}

TEST_F(ImageShrink, ReportsWhyNoJpegCameBack) {
  struct Case {
    std::string what;
    std::string ending;  // the fake's last line; empty: no program at all
    std::string image;
    ShrinkFailure want;
  };
  const Case cases[] = {
      {"tool missing", "", "a.png", ShrinkFailure::no_shrinker},
      {"tool fails", std::string(kPrintJpeg) + "; exit 1", "a.png", ShrinkFailure::failed},
      {"output is no JPEG", "printf 'PNG'", "a.jpg", ShrinkFailure::failed},
      {"empty output", "exit 0", "a.gif", ShrinkFailure::failed},
      {"not an image extension", kPrintJpeg, "a.svg", ShrinkFailure::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::optional<FakeProgram> convert;
    if (c.ending.empty()) {
      use(dir / "no-such-convert");
    } else {
      convert.emplace(dir.path(), "convert", c.ending);
      use(convert->path());
    }
    testing::write_file(dir / c.image, "x");
    const auto jpeg = shrink_to_jpeg(dir / c.image, 100);
    ASSERT_FALSE(jpeg.has_value());
    EXPECT_EQ(jpeg.error(), c.want);
  }
}

TEST_F(ImageShrink, AToolThatHangsIsKilledWithItsWholeGroupAtTheTimeOut) {
  const stdfs::path bg = dir_ / "bg.pid";
  // The tool and its background job run until they are killed.
  FakeProgram convert(dir_.path(), "convert", testing::while_test_runs() + " & echo $! > '" + bg.string() + "'; wait");
  use(convert.path());
  testing::write_file(dir_ / "a.png", "x");

  const auto jpeg = shrink_to_jpeg(dir_ / "a.png", 100, 300ms);
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error(), ShrinkFailure::timed_out);

  const auto run = convert.wait_run();
  ASSERT_TRUE(run);
  EXPECT_TRUE(dead(run->pid));
  const std::string child = fs::read_file(bg).value_or("");
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(dead(static_cast<pid_t>(std::stoi(child)))) << "the tool's own child outlived it";
}

}  // namespace
}  // namespace talvo::image
