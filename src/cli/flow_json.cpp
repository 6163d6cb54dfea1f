#include "cli/flow_json.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/sync/channel.h"
#include "cli/args.h"
#include "cli/run.h"

namespace talvo::cli {

namespace {

// A chunk of input (empty at its end) or the text of a failed read.
using Piece = std::variant<std::string, error::Error>;

error::Error no_json(std::string_view label) {
  return error::Error::msg(fmt::format("no {} JSON on stdin (pass --file <path> or pipe JSON)", label));
}

// Where the first sequence that is not valid UTF-8 starts: the length of the longest valid prefix.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The length the lead byte announces; a byte that cannot lead fails the check below.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (len > s.size() - i || !text::is_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return i;
}

// Reads `fd` to its end on a thread of its own, sending every chunk (an empty one at the end).
sync::Receiver<Piece> start_reader(int fd) {
  auto [tx, rx] = sync::Channel<Piece>::unbounded();
  std::thread([fd, tx = std::move(tx)] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        tx.send(error::Error::msg(std::strerror(errno)));
        return;
      }
      tx.send(std::string(buf, static_cast<std::size_t>(n)));
      if (n == 0) return;
    }
  }).detach();
  return std::move(rx);
}

Result<std::string> read_stdin(int fd, std::string_view label, std::chrono::milliseconds first_wait) {
  if (::isatty(fd) == 1) return fail(no_json(label));
  sync::Receiver<Piece> rx = start_reader(fd);
  auto first = rx.recv_for(first_wait);
  if (!first) return fail(no_json(label));
  std::string text;
  for (std::optional<Piece> piece = std::move(*first); piece; piece = rx.recv()) {
    if (auto* failed = std::get_if<error::Error>(&*piece)) return fail(std::move(*failed));
    const auto& chunk = std::get<std::string>(*piece);
    if (chunk.empty()) break;
    text += chunk;
  }
  if (!text::is_utf8(text)) {
    return error_text(
        fmt::format("stdin is not valid UTF-8: invalid byte sequence at byte {}", first_invalid_utf8(text)));
  }
  return text;
}

}  // namespace

Result<Json> read_flow_json_from(int fd, std::string_view label, const std::optional<std::string>& path,
                                 std::chrono::milliseconds first_wait) {
  std::string text;
  if (path) {
    auto read = read_named_file(*path);
    if (!read) return error_text(fmt::format("failed to read {}: {}", *path, read.error()));
    if (!text::is_utf8(*read)) {
      return error_text(fmt::format("failed to read {}: stream did not contain valid UTF-8", *path));
    }
    text = std::move(*read);
  } else {
    auto read = read_stdin(fd, label, first_wait);
    if (!read) return fail(std::move(read.error()));
    text = std::move(*read);
  }
  if (text::trim(text).empty()) return fail(no_json(label));
  auto doc = json::parse(text);
  if (!doc) return error_text(fmt::format("invalid {} JSON: {}", label, doc.error().fmt()));
  return std::move(doc->root());
}

Result<Json> read_flow_json(std::string_view label, const std::optional<std::string>& path) {
  return read_flow_json_from(STDIN_FILENO, label, path);
}

}  // namespace talvo::cli
