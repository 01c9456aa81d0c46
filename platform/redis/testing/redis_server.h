// Test support (header only, for tests of this library and of its users):
// reading the address of a test service, and a redis-server of the test's own
// that it can kill and start again.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace redis::testing {

// CI sets KEYVANE_TEST_REQUIRE_SERVICES=1: a missing service then fails the test.
inline bool ServicesRequired() {
  const char* v = std::getenv("KEYVANE_TEST_REQUIRE_SERVICES");
  return v && std::string(v) == "1";
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Declares `var` holding the environment variable `name`; when it is unset the
// test is skipped (or fails when services are required).
#define KV_REQUIRE_SERVICE_ENV(var, name)                                   \
  std::string var = ::redis::testing::Env(name);                            \
  if (var.empty()) {                                                        \
    if (::redis::testing::ServicesRequired()) FAIL() << name " is not set"; \
    GTEST_SKIP() << name " is not set";                                     \
  }

// A free loopback port (free when asked; good enough for tests).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A redis-server on a free loopback port, without persistence, owned by the test.
// With a config file it runs as a sentinel (the file holds its `sentinel
// monitor` lines, and the sentinel rewrites it). The server is known to be ours
// once its pid file names our child: a port found free may be taken before the
// child binds it, and the child is then started again on another port.
class OwnServer {
 public:
  explicit OwnServer(std::vector<std::string> extra_args = {}, std::string sentinel_config = "")
      : port_(FreePort()), extra_(std::move(extra_args)), sentinel_config_(std::move(sentinel_config)) {}
  ~OwnServer() { Kill(); }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  // Starts the server (again, on the same port); true once it accepts connections.
  bool Start() {
    if (pid_ > 0) return true;
    for (int attempt = 0; attempt < 20; ++attempt) {
      switch (Launch()) {
        case Launched::kServing: started_ = true; return true;
        case Launched::kFailed: return false;
        case Launched::kPortTaken:
          if (started_) return false;  // a restart keeps its port
          port_ = FreePort();
      }
    }
    return false;
  }

  // Ends the server at once (SIGKILL), as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  enum class Launched { kServing, kPortTaken, kFailed };

  std::string PidFile() const { return "/tmp/kv-redis-test-" + std::to_string(port_) + ".pid"; }

  bool PidFileIsOurs() const {
    FILE* f = std::fopen(PidFile().c_str(), "r");
    if (!f) return false;
    long pid = 0;
    bool ours = std::fscanf(f, "%ld", &pid) == 1 && pid == pid_;
    std::fclose(f);
    return ours;
  }

  Launched Launch() {
    std::vector<std::string> args = {"redis-server"};
    if (!sentinel_config_.empty()) args.insert(args.end(), {sentinel_config_, "--sentinel"});
    args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", "/tmp", "--logfile", "", "--pidfile", PidFile()});
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::unlink(PidFile().c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return Launched::kFailed;
    }
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // it could not bind its port
        pid_ = -1;
        return Launched::kPortTaken;
      }
      if (PidFileIsOurs() && PortAccepts(port_)) return Launched::kServing;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Kill();
    return Launched::kFailed;
  }

  int port_;
  std::vector<std::string> extra_;
  std::string sentinel_config_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace redis::testing
