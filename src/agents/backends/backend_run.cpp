#include "agents/backends/backend_run.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/common/text.h"

namespace talvo::backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kMaxKept = std::size_t{16} << 20;
// How often the program's end is checked while its streams are quiet.
constexpr auto kPollSlice = std::chrono::milliseconds(20);
// How long the streams may still deliver after the program ended.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// One captured stream of the program. The descriptor stays owned by the proc::Child.
struct Stream {
  int fd;
  std::string text;
  bool open = true;

  void read_some() {
    std::array<char, kReadChunk> buf;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // End of stream and a read error both end this stream; what was read stays.
    if (n <= 0) {
      open = false;
      return;
    }
    const std::size_t room = kMaxKept - std::min(kMaxKept, text.size());
    text.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
  }
};

// Reads whatever arrives on the open streams for at most `slice`.
void pump(std::array<Stream, 2>& streams, std::chrono::milliseconds slice) {
  std::array<pollfd, 2> fds{};
  std::array<Stream*, 2> owners{};
  nfds_t count = 0;
  for (auto& s : streams) {
    if (!s.open) continue;
    fds[count] = pollfd{.fd = s.fd, .events = POLLIN, .revents = 0};
    owners[count++] = &s;
  }
  const int ready = ::poll(fds.data(), count, static_cast<int>(std::max<long long>(slice.count(), 0)));
  if (ready <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents != 0) owners[i]->read_some();
  }
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// The last line of `bytes` that is not blank, trimmed.
std::optional<std::string> last_non_blank(std::string_view bytes) {
  const std::string text = text::lossy_utf8(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (const auto t = text::trim(line); !t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return std::nullopt;
}

}  // namespace

RunResult output_within(proc::Command cmd, std::chrono::milliseconds timeout) {
  cmd.input.reset();
  cmd.null_stdin = true;
  cmd.out = proc::Stdio::capture;
  cmd.err = proc::Stdio::capture;
  auto child = proc::Child::spawn(cmd);
  if (!child) return std::unexpected(RunFailure::CouldNotRun);

  std::array<Stream, 2> streams{Stream{child->stdout_fd(), {}}, Stream{child->stderr_fd(), {}}};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto status = child->try_wait();
    if (!status) {
      child->kill_group(SIGKILL);
      return std::unexpected(RunFailure::CouldNotRun);
    }
    if (*status) {
      const auto drain_deadline = Clock::now() + kDrainAfterExit;
      while ((streams[0].open || streams[1].open) && Clock::now() < drain_deadline) {
        pump(streams, until(drain_deadline));
      }
      return RunOutput{**status, std::move(streams[0].text), std::move(streams[1].text)};
    }
    if (Clock::now() >= deadline) {
      child->kill_group(SIGKILL);
      (void)child->wait();
      return std::unexpected(RunFailure::TimedOut);
    }
    pump(streams, std::min<std::chrono::milliseconds>(kPollSlice, until(deadline)));
  }
}

std::string last_output_line(const RunOutput& output) {
  if (auto line = last_non_blank(output.err)) return *line;
  if (auto line = last_non_blank(output.out)) return *line;
  return "command failed";
}

}  // namespace talvo::backend
