// Stand-ins for what the quota probes reach: a `security` answering from a map of keychain items,
// a `scutil` printing a set text, a curl that records the configuration it reads and hands it to
// the real curl, a loopback server for the vendors' paths, a home folder, and the environment
// that points the probes at all of them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/common/env.h"
#include "base/system/fs.h"
#include "store/root/paths.h"
#include "support/base/temp_dir.h"
#include "support/loopback_http.h"
#include "usage/quota_probes.h"

namespace talvo::testing {

class QuotaFakes {
 public:
  QuotaFakes() {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_ / "keychain");
    std::filesystem::create_directories(dir_ / "curl-in");
    write_program(bin_ / "security",
                  "s=; a=\n"
                  "while [ $# -gt 0 ]; do case \"$1\" in -s) s=\"$2\"; shift;; -a) a=\"$2\"; shift;; esac; "
                  "shift; done\n"
                  "f='" +
                      (dir_ / "keychain").string() +
                      "'/\"$s\"\n"
                      "[ -n \"$a\" ] && f=\"$f@$a\"\n"
                      "[ -f \"$f\" ] || exit 44\n"
                      "cat \"$f\"; echo");
    write_program(bin_ / "scutil",
                  "f='" + (dir_ / "scutil.txt").string() + "'\n[ -f \"$f\" ] || exit 1\ncat \"$f\"");
    write_program(bin_ / "curl", "rec='" + (dir_ / "curl-in").string() +
                                     "'/$$\ncat > \"$rec\"\nexec /usr/bin/curl \"$@\" < \"$rec\"");
    env_.set("TALVO_PROGRAM_SECURITY", (bin_ / "security").string());
    env_.set("TALVO_PROGRAM_SCUTIL", (bin_ / "scutil").string());
    env_.set("TALVO_PROGRAM_CURL", (bin_ / "curl").string());
    env_.set("HOME", home_.string());
    env_.set("PATH", bin_.string() + ":" + env::var("PATH").value_or("/usr/bin:/bin"));
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      env_.unset(v);
  }

  // The keychain item of `service` (and `account`, when given) holds `password`.
  void keychain(const std::string& service, const std::string& password, const std::string& account = "") {
    write_file(dir_ / "keychain" / (account.empty() ? service : service + "@" + account), password);
  }
  void scutil_prints(const std::string& text) { write_file(dir_ / "scutil.txt", text); }

  // The configurations curl read, in no particular order.
  std::vector<std::string> curl_configs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "curl-in"))
      out.push_back(fs::read_file(e.path()).value());
    return out;
  }
  std::size_t curl_runs() const { return curl_configs().size(); }
  void forget_curl_runs() const {
    std::filesystem::remove_all(dir_ / "curl-in");
    std::filesystem::create_directories(dir_ / "curl-in");
  }
  // curl is `body` (a shell script) instead of the recorder.
  void curl_is(const std::string& body) {
    write_program(bin_ / "curl-other", body);
    env_.set("TALVO_PROGRAM_CURL", (bin_ / "curl-other").string());
  }

  quota::ProbeSetup setup() const {
    return quota::ProbeSetup{.addresses = *paths::loopback_quota_addresses(server.base()), .home = home_};
  }

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& bin() const { return bin_; }
  ScopedEnv& env() { return env_; }

  LoopbackHttp server;

 private:
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path home_ = dir_ / "home";
  ScopedEnv env_;
};

}  // namespace talvo::testing
