#include "platform/token_store.h"

#include <chrono>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "platform/programs.h"

namespace talvo::platform {
namespace {

namespace stdfs = std::filesystem;

// The keychain and the Secret Service may wait on a locked store or a prompt nobody answers.
constexpr auto kStoreToolLimit = std::chrono::seconds(10);

Result<proc::Output> run_store_tool(std::string_view name, std::vector<std::string> args,
                                    std::optional<std::string> input = std::nullopt) {
  proc::Command cmd;
  cmd.program = programs::path(name);
  cmd.args = std::move(args);
  cmd.input = std::move(input);
  return proc::run(cmd, proc::Options{.timeout = kStoreToolLimit});
}

// The trimmed standard output of a run that ended well; none for anything else or blank output.
std::optional<std::string> trimmed_success(const Result<proc::Output>& out) {
  if (!out || !out->success()) return std::nullopt;
  std::string text(text::trim(text::lossy_utf8(out->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string trimmed_err(const proc::Output& out) {
  return std::string(text::trim(text::lossy_utf8(out.err)));
}

std::vector<std::string> secret_attributes(std::string_view service) {
  return {"service", std::string(service), "account", std::string(kTokenAccount)};
}

std::vector<std::string> with_attributes(std::vector<std::string> head, std::string_view service) {
  auto attrs = secret_attributes(service);
  head.insert(head.end(), attrs.begin(), attrs.end());
  return head;
}

}  // namespace

std::string without_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 7)) {
    out.replace(at, secret.size(), "[token]");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// macOS keychain

namespace keychain {

std::optional<std::string> load(std::string_view service) {
  return trimmed_success(run_store_tool(
      "security",
      {"find-generic-password", "-a", std::string(kTokenAccount), "-s", std::string(service), "-w"}));
}

Result<void> store(std::string_view service, std::string_view token) {
  const std::string line =
      fmt::format("add-generic-password -U -s {} -a {} -w {}\n", service, kTokenAccount, token);
  proc::Command cmd;
  cmd.program = programs::path("security");
  cmd.args = {"-i"};
  cmd.input = line;
  cmd.out = proc::Stdio::discard;
  auto out = proc::run(cmd, proc::Options{.timeout = kStoreToolLimit});
  if (!out) return fail(error::Error::msg(fmt::format("could not run security: {}", out.error().fmt())));
  if (out->timed_out) return fail(error::Error::msg("security did not finish in time"));
  if (!out->success()) {
    return fail(error::Error::msg(
        without_secret(fmt::format("keychain refused the token: {}", trimmed_err(*out)), token)));
  }
  return {};
}

void clear(std::string_view service) {
  (void)run_store_tool(
      "security", {"delete-generic-password", "-a", std::string(kTokenAccount), "-s", std::string(service)});
}

}  // namespace keychain

// ---------------------------------------------------------------------------------------------
// Secret Service, else the data root's file

namespace secret_store {

stdfs::path token_file(const stdfs::path& root) { return root / "app-token"; }

std::optional<std::string> load(const stdfs::path& root, std::string_view service) {
  if (auto found = trimmed_success(run_store_tool("secret-tool", with_attributes({"lookup"}, service)))) {
    return found;
  }
  auto text = fs::read_file(token_file(root));
  if (!text) return std::nullopt;
  std::string token(text::trim(*text));
  if (token.empty()) return std::nullopt;
  return token;
}

Result<void> store(const stdfs::path& root, std::string_view service, std::string_view token) {
  auto kept =
      run_store_tool("secret-tool", with_attributes({"store", "--label=" + std::string(service)}, service),
                     std::string(token));
  if (kept && kept->success()) {
    // The Secret Service holds it now; a file left from a time without one would outlive sign-out.
    std::error_code ignored;
    stdfs::remove(token_file(root), ignored);
    return {};
  }
  // No Secret Service took it: the file, replaced whole by a rename. Only once the file holds the
  // new token does an older item of a service that still answers look-ups go, so it cannot shadow
  // the file.
  if (auto written = fs::write_atomic(token_file(root), token, 0600); !written) {
    return fail(error::Error::msg(
        without_secret(fmt::format("could not store the sign-in token: {}", written.error().fmt()), token)));
  }
  (void)run_store_tool("secret-tool", with_attributes({"clear"}, service));
  return {};
}

void clear(const stdfs::path& root, std::string_view service) {
  (void)run_store_tool("secret-tool", with_attributes({"clear"}, service));
  std::error_code ignored;
  stdfs::remove(token_file(root), ignored);
}

}  // namespace secret_store

// ---------------------------------------------------------------------------------------------
// This system's store

#ifdef __APPLE__
std::optional<std::string> load_token(const stdfs::path&, std::string_view service) {
  return keychain::load(service);
}
Result<void> store_token(const stdfs::path&, std::string_view service, std::string_view token) {
  return keychain::store(service, token);
}
void clear_token(const stdfs::path&, std::string_view service) { keychain::clear(service); }
#else
std::optional<std::string> load_token(const stdfs::path& root, std::string_view service) {
  return secret_store::load(root, service);
}
Result<void> store_token(const stdfs::path& root, std::string_view service, std::string_view token) {
  return secret_store::store(root, service, token);
}
void clear_token(const stdfs::path& root, std::string_view service) { secret_store::clear(root, service); }
#endif

}  // namespace talvo::platform
