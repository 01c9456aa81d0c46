// For C++ tests: runs tests/support/smtp_sink.py (a real SMTP server, aiosmtpd)
// on loopback and reads back what it received.
//
//   test_support::SmtpSink sink({.tls = true, .auth = "me@x.test:pw"});
//   ASSERT_TRUE(sink.ok()) << sink.error();
//   ... send to localhost:sink.port() with sink.ca_file() as the CA ...
//   auto conns = sink.WaitForConnections(1);
//   auto mails = sink.Messages();
//
// The server runs under /usr/bin/python3 (the Debian python that has
// python3-aiosmtpd); KEYVANE_SMTP_SINK_PYTHON overrides it. Header-only; not
// safe for concurrent use of one object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keyvane::test_support {

struct SmtpSinkOptions {
  bool tls = false;              // offer STARTTLS with a throwaway CA (ca_file())
  bool implicit_tls = false;     // with tls: TLS from the first byte instead of STARTTLS
  std::string auth;              // "user:password" to offer AUTH; empty: no AUTH offered
  bool auth_over_plain = false;  // offer AUTH before STARTTLS too
  bool require_auth = false;     // refuse MAIL without AUTH
  bool no_ehlo = false;          // refuse EHLO, so that clients fall back to HELO
  std::string host = "127.0.0.1";
};

struct SinkMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;  // the raw message as received (dot-stuffing undone)
  std::string
      body;  // the body with its transfer encoding undone (by Python's quopri); multipart: the HTML part
  std::string text;                                          // a multipart message's text/plain part, decoded
  std::vector<std::string> parts;                            // a multipart message's content types, in order
  std::vector<std::pair<std::string, std::string>> headers;  // unfolded, in order

  int Count(const std::string& name) const {
    return static_cast<int>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
  }
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
};

struct SinkConnection {
  std::vector<std::string> commands;  // the verbs the client sent, in order
  std::string hello;                  // the name given with the latest EHLO or HELO

  bool Sent(const std::string& verb) const {
    return std::find(commands.begin(), commands.end(), verb) != commands.end();
  }
};

class SmtpSink {
 public:
  explicit SmtpSink(SmtpSinkOptions options = {}) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "smtp_sink.XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      error_ = "cannot make a temporary directory";
      return;
    }
    dir_ = pattern;
    fs::path script = fs::path(__FILE__).parent_path() / "smtp_sink.py";
    const char* python_env = std::getenv("KEYVANE_SMTP_SINK_PYTHON");
    std::string python = python_env ? python_env : "/usr/bin/python3";
    std::vector<std::string> args = {
        python, script.string(), "--host", options.host, "--port", "0", "--out-dir", (dir_ / "out").string()};
    if (options.tls) args.insert(args.end(), {"--tls-dir", (dir_ / "tls").string()});
    if (!options.auth.empty()) args.insert(args.end(), {"--auth", options.auth});
    if (options.auth_over_plain) args.push_back("--auth-over-plain");
    if (options.require_auth) args.push_back("--require-auth");
    if (options.no_ehlo) args.push_back("--no-ehlo");
    if (options.implicit_tls) args.push_back("--implicit-tls");

    int out[2];
    if (pipe(out) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      int log = open((dir_ / "sink.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, STDERR_FILENO);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line = ReadLine(out[0], std::chrono::seconds(30));
    close(out[0]);
    if (line.rfind("READY ", 0) != 0) {
      error_ = "the SMTP sink did not start (is python3-aiosmtpd installed?): " + Slurp(dir_ / "sink.log");
      return;
    }
    port_ = std::stoi(line.substr(6));
  }

  ~SmtpSink() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  std::string ca_file() const { return (dir_ / "tls" / "ca.crt").string(); }

  std::vector<SinkMessage> Messages() const {
    std::vector<SinkMessage> out;
    for (const auto& d : Records("message-")) {
      SinkMessage m;
      m.mail_from = Slurp(d / "mail_from");
      m.rcpt_tos = Lines(Slurp(d / "rcpt_tos"));
      m.data = Slurp(d / "data");
      m.body = Slurp(d / "body");
      m.text = Slurp(d / "text");
      m.parts = Lines(Slurp(d / "parts"));
      for (const std::string& line : Lines(Slurp(d / "headers"))) {
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos) m.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  std::vector<SinkConnection> Connections() const {
    std::vector<SinkConnection> out;
    for (const auto& d : Records("connection-"))
      out.push_back({Lines(Slurp(d / "commands")), Slurp(d / "hello")});
    return out;
  }

  // The closed connections once there are at least `n` (or after 20 s, so a
  // test that sent nothing fails on its expectations rather than hanging).
  std::vector<SinkConnection> WaitForConnections(std::size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto conns = Connections();
      if (conns.size() >= n || std::chrono::steady_clock::now() > deadline) return conns;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::vector<std::filesystem::path> Records(const std::string& prefix) const {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "out", ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) dirs.push_back(e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  }

  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::string ReadLine(int fd, std::chrono::seconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace keyvane::test_support
