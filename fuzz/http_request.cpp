// The HTTP request path of http::Engine: the input is sent as raw bytes over
// a loopback connection to an engine running in this process, with routes
// that read every part of a request (path parameters, query, cookies,
// headers, body, static files), the request logger and fault recovery.
//
// The engine exposes no way to feed it bytes other than a socket, so each
// input opens one connection, sends everything, half-closes and reads the
// whole answer. Beyond not crashing: the server ends every connection by
// itself (a connection that stays open 10 s is a hang), whatever it answers
// is HTTP, and no answer holds the file that lies outside the static folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/engine.h"
#include "http/middleware.h"

namespace {

// The control bytes keep the routes below from echoing the text back from a
// request: Beast refuses them in a request line and header, the JSON answer
// escapes them, and the plain-text routes drop them.
constexpr std::string_view kSecret = "\x01SECRET-OUTSIDE-THE-STATIC-FOLDER\x01";

std::string Printable(std::string_view text) {
  std::string out(text);
  std::erase(out, '\x01');
  return out;
}

void Write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::uint16_t StartServer() {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  namespace fs = std::filesystem;
  char dir_template[] = "/tmp/keyvane-fuzz-http-XXXXXX";
  fs::path root = mkdtemp(dir_template);
  // Removed at exit, after the engine below (a later static) has stopped.
  static struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{root};
  fs::create_directories(root / "public" / "sub");
  Write(root / "public" / "index.html", "<p>index</p>");
  Write(root / "public" / "sub" / "a.js", "var a;");
  Write(root / "secret.txt", kSecret);
  fs::create_symlink(root / "secret.txt", root / "public" / "link.txt");

  static http::Engine engine({.debug = false,
                              .io_threads = 1,
                              .worker_threads = 2,
                              .max_body_bytes = 64 * 1024,
                              .max_header_bytes = 8 * 1024});
  engine.Use(http::Logger({.tag = "FUZZ", .redact_query = {"token", "code"}, .out = devnull}),
             http::Recovery());
  engine.GET("/", [](http::Context& c) { c.String(200, "root"); });
  engine.GET("/users/:id", [](http::Context& c) { c.String(200, Printable(c.Param("id"))); });
  engine.GET("/files/*path", [](http::Context& c) { c.String(200, Printable(c.Param("path"))); });
  auto echo = [](http::Context& c) {
    boost::json::object out;
    out["ip"] = c.ClientIP();
    out["path"] = c.Path();
    out["cookie"] = c.GetCookie("session").value_or("");
    boost::json::array query;
    for (const auto& [name, value] : c.QueryAll().pairs()) query.emplace_back(name + "=" + value);
    out["query"] = std::move(query);
    out["type"] = c.GetHeader("Content-Type");
    out["size"] = c.Body().size();
    c.SetCookie({.name = "seen", .value = c.Query("v"), .path = "/", .domain = c.Query("d"), .max_age = 60});
    if (c.Query("fault") == "1") throw std::runtime_error("fault on request");
    c.JSON(200, out);
  };
  engine.GET("/echo", echo);
  engine.POST("/echo", echo);
  engine.HEAD("/echo", echo);
  engine.Static("/static", (root / "public").string());
  auto port = engine.Start("0");
  if (!port) std::abort();
  return *port;
}

// A connected socket. A busy machine can run short of local ports for a
// moment (other tests' connections waiting out TIME_WAIT), so a failed connect
// is tried again for a while before it counts as a failure of the server.
int Connect(std::uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    // Reset instead of TIME_WAIT when closing, or a long run runs out of ports.
    linger no_linger{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int error = errno;
    close(fd);
    if (attempt == 100) {
      std::fprintf(stderr, "http_request: connect: %s\n", std::strerror(error));
      std::abort();
    }
    usleep(50 * 1000);
  }
}

// Sends `bytes`, half-closes and returns everything the server answered.
std::string Exchange(std::uint16_t port, std::string_view bytes) {
  int fd = Connect(port);

  // The server may refuse and close before everything is sent: stop sending then.
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::fprintf(stderr, "http_request: the server kept the connection open for 10 s\n");
        std::abort();
      }
      break;  // reset by the server
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::uint16_t port = StartServer();
  std::string answer = Exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
  if (answer.find(kSecret) != std::string::npos) std::abort();
  return 0;
}
