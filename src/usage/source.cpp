#include "usage/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"

namespace talvo::usage {

Read<std::string> read(const stdfs::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path_key(path), text.error().fmt()));
  return std::move(*text);
}

std::vector<stdfs::path> list(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::ranges::sort(out);
  return out;
}

Read<std::vector<Json>> json_lines(const stdfs::path& path, std::string_view text) {
  return json_lines_with(path, text, {});
}

Read<std::vector<Json>> json_lines_with(const stdfs::path& path, std::string_view text,
                                        std::string_view needle) {
  std::vector<Json> out;
  auto walked = each_json_line(path, text, needle, [&](std::string_view line, json::Tail) -> LineTaken {
    Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return false;
    out.push_back(std::move(value));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

Read<void> each_json_line(const stdfs::path& path, std::string_view text, std::string_view needle,
                          const std::function<LineTaken(std::string_view line, json::Tail tail)>& take) {
  bool failed = false;
  bool skipped_parses = false;  // a line left out for lacking `needle` parses
  bool parsed = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(needle) == std::string_view::npos) {
      // Only asked while nothing parsed, and only until one line does.
      if (!parsed && !skipped_parses && !text::trim(line).empty()) {
        skipped_parses = Json::accept(line);
        failed = failed || !skipped_parses;
      }
      continue;
    }
    if (text::trim(line).empty()) continue;
    const std::size_t after =
        text.size() - (static_cast<std::size_t>(line.data() - text.data()) + line.size());
    auto taken = take(line, after >= json::kReadPadding ? json::Tail::padded : json::Tail::none);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) {
      parsed = true;
    } else {
      failed = true;
    }
  }
  if (!parsed && !skipped_parses && failed) {
    return std::unexpected(fmt::format("{}: no line parses as JSON", path_key(path)));
  }
  return {};
}

std::uint64_t num(const Json& v, std::string_view key) {
  if (!v.is_object()) return 0;
  const auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

std::optional<Stamp> stamp(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0,
               static_cast<std::uint64_t>(st.st_size)};
}

std::string path_key(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace talvo::usage
