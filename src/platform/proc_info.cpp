#include "platform/proc_info.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/system/fs.h"

namespace talvo::platform {
namespace {

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The most /proc/stat is read to.
constexpr std::uint64_t kProcStatCap = std::uint64_t{8} << 20;

// The "btime" line of /proc/stat: the boot time in whole seconds since the epoch. The kernel
// recomputes it from the wall clock, so it can move by a second after a clock adjustment; reading
// it once keeps every stamp of this process on the same base.
std::optional<std::uint64_t> read_boot_time() {
  // The kernel's file, through the door; its interrupt counts make it long on a large machine.
  auto text = fs::read_outside("/proc/stat", kProcStatCap);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.starts_with("btime ")) return parse_number<std::uint64_t>(line.substr(6));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> boot_time() {
  static const std::optional<std::uint64_t> cached = read_boot_time();
  return cached;
}

std::uint64_t ticks_per_second() {
  static const std::uint64_t hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{100};
  }();
  return hz;
}

std::optional<ProcStat> read_stat(pid_t pid) {
  auto text = fs::read_outside(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<ProcStat> parse_stat(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Fields after the name, from field 3 (state) on; pgrp is field 5, starttime field 22.
  ProcStat out;
  bool have_pgrp = false;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const auto end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (field == 5) {
      auto v = parse_number<pid_t>(value);
      if (!v) return std::nullopt;
      out.pgrp = *v;
      have_pgrp = true;
    } else if (field == 22) {
      auto v = parse_number<std::uint64_t>(value);
      if (!v || !have_pgrp) return std::nullopt;
      out.start_ticks = *v;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_stamp_us(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto boot = boot_time();
  if (!boot) return std::nullopt;
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  const std::uint64_t hz = ticks_per_second();
  const std::uint64_t ticks = stat->start_ticks;
  // Whole seconds and the remainder apart, so nothing overflows and the result is exact.
  return *boot * 1000000 + (ticks / hz) * 1000000 + (ticks % hz) * 1000000 / hz;
}

std::optional<std::vector<pid_t>> pgrp_members(pid_t pgid, std::size_t max) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  if (!dir) return std::nullopt;
  std::vector<pid_t> out;
  while (out.size() < max) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    // A process that ended between the listing and the read is simply not a member.
    const auto stat = read_stat(*pid);
    if (stat && stat->pgrp == pgid) out.push_back(*pid);
  }
  return out;
}

}  // namespace talvo::platform
