#include "usage/readers.h"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/common/text.h"

namespace talvo::usage {
namespace {

int readers_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

bool is_folder(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

bool is_there(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

const std::string* text_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string text_or_empty(const Json& v, std::string_view key) {
  const std::string* s = text_member(v, key);
  return s != nullptr ? *s : std::string();
}

std::optional<double> number_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::uint64_t net_input(std::uint64_t input, std::uint64_t cache_read, std::uint64_t cache_write) {
  const std::uint64_t uncached = input > cache_read ? input - cache_read : 0;
  return uncached > cache_write ? uncached - cache_write : 0;
}

std::int64_t as_secs(std::uint64_t secs) {
  return secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(secs);
}

Read<Json> parse_whole(const stdfs::path& path, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(fmt::format("{}: {}", path_key(path), doc.error().fmt()));
  return std::move(doc->root());
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = readers_hex_digit(text[i + 1]);
      const int lo = readers_hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return text::lossy_utf8(bytes);
}

std::string name_of(const stdfs::path& path) { return text::lossy_utf8(path.filename().native()); }

}  // namespace talvo::usage
