// The client against real redis-server processes: the shared test service
// (TCP, unix socket, TLS) and servers of the test's own for failures.
#include "redis/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "redis/testing/redis_server.h"

namespace redis {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Client> MakeClient(std::string_view url, std::string ca_file = "",
                                   std::chrono::milliseconds command_timeout = 3000ms) {
  auto options = ParseURL(url);
  EXPECT_TRUE(options.has_value()) << url;
  if (!options) return nullptr;
  options->ca_file = std::move(ca_file);
  options->command_timeout = command_timeout;
  auto client = Client::Create(*options);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// Keys are unique per test and process, since test cases run in parallel on one server.
std::string Key(std::string_view name) {
  return "kv_redis_test:" + std::to_string(::getpid()) + ":" + std::string(name);
}

// Set, get, replace, delete and a missing key, over one transport.
void ExerciseCommands(Client& client, std::string_view transport) {
  ASSERT_TRUE(client.Ping().has_value());
  std::string key = Key(transport);
  // Binary-safe: CR, LF and NUL travel inside one bulk string.
  std::string value("line1\r\nline2\0end", 16);
  ASSERT_TRUE(client.Set(key, value).has_value());
  auto got = client.Get(key);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, value);
  ASSERT_TRUE(client.Set(key, "second").has_value());
  EXPECT_EQ(client.Get(key).value_or("?"), "second");
  EXPECT_EQ(client.Del(key).value_or(-1), 1);
  EXPECT_EQ(client.Del(key).value_or(-1), 0);  // a missing key is no error

  auto missing = client.Get(key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "redis: nil");
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(ClientTest, Tcp) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  auto client = MakeClient(url);
  ASSERT_TRUE(client);
  ExerciseCommands(*client, "tcp");
}

TEST(ClientTest, UnixSocket) {
  KV_REQUIRE_SERVICE_ENV(socket, "KEYVANE_TEST_REDIS_SOCKET");
  auto client = MakeClient("unix://" + socket + "?db=0");
  ASSERT_TRUE(client);
  ExerciseCommands(*client, "unix");
}

TEST(ClientTest, TlsWithCAFile) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDISS_URL");
  KV_REQUIRE_SERVICE_ENV(ca, "KEYVANE_TEST_REDIS_CA");
  auto client = MakeClient(url, ca);
  ASSERT_TRUE(client);
  ExerciseCommands(*client, "tls");
}

TEST(ClientTest, TlsRefusesCertificateOutsideTheTrustStore) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDISS_URL");
  // Without the CA file only the system's trust store counts, which lacks the test CA.
  auto client = MakeClient(url);
  ASSERT_TRUE(client);
  auto st = client->Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), base::ErrorCode::kUnavailable);
  EXPECT_NE(st.error().message().find("certificate verify failed"), std::string::npos)
      << st.error().message();
}

TEST(ClientTest, TlsRefusesCertificateForAnotherName) {
  KV_REQUIRE_SERVICE_ENV(ca, "KEYVANE_TEST_REDIS_CA");
  // A certificate from the trusted test CA, but for another host than the one dialled.
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kv_redis_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path ca_key = fs::path(ca).parent_path() / "ca.key";
  std::string d = dir.string();
  std::string cmd = "cd " + d +
                    " && openssl req -newkey rsa:2048 -nodes -subj /CN=other.example -keyout k.pem"
                    " -out r.csr >/dev/null 2>&1 && printf 'subjectAltName=DNS:other.example\\n' > ext &&"
                    " openssl x509 -req -in r.csr -CA " +
                    ca + " -CAkey " + ca_key.string() +
                    " -CAcreateserial -days 1 -extfile ext -out c.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "cannot make a certificate with " << ca_key;
  int tls_port = testing::FreePort();
  testing::OwnServer server({"--tls-port", std::to_string(tls_port), "--tls-cert-file", d + "/c.pem",
                             "--tls-key-file", d + "/k.pem", "--tls-ca-cert-file", ca, "--tls-auth-clients",
                             "no"});
  ASSERT_TRUE(server.Start());
  auto client = MakeClient("rediss://localhost:" + std::to_string(tls_port), ca);
  ASSERT_TRUE(client);
  auto st = client->Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("certificate verify failed"), std::string::npos)
      << st.error().message();
  fs::remove_all(dir);
}

TEST(ClientTest, UnreadableCAFileFailsCreate) {
  auto options = ParseURL("rediss://localhost:1");
  ASSERT_TRUE(options);
  options->ca_file = "/nonexistent/ca.pem";
  auto client = Client::Create(*options);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().message().starts_with("redis: cannot load CA file /nonexistent/ca.pem"));
}

TEST(ClientTest, ServerErrorReplyIsAnErrorAndKeepsTheConnection) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  auto client = MakeClient(url);
  ASSERT_TRUE(client);
  std::string key = Key("wrongtype");
  ASSERT_TRUE(client->Set(key, "not a number"));
  auto r = client->Do({"INCR", key});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ERR value is not an integer or out of range");
  EXPECT_EQ(client->Del(key).value_or(-1), 1);
}

TEST(ClientTest, ConnectionRefused) {
  auto client = MakeClient("redis://127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_TRUE(client);
  auto st = client->Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), base::ErrorCode::kUnavailable);
  EXPECT_NE(st.error().message().find("Connection refused"), std::string::npos) << st.error().message();
}

// A peer that accepts TCP connections (in the kernel's backlog) and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(ClientTest, TimeOutsOnASilentPeer) {
  SilentPeer peer;
  {
    // The TLS handshake never completes: the connect time-out ends it.
    auto options = ParseURL("rediss://127.0.0.1:" + std::to_string(peer.port()));
    options->connect_timeout = 200ms;
    auto client = Client::Create(*options);
    ASSERT_TRUE(client);
    auto st = (*client)->Ping();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), base::ErrorCode::kTimeout) << st.error().message();
  }
  {
    // Plain TCP connects, but the first command gets no reply: the command time-out ends it.
    auto client = MakeClient("redis://127.0.0.1:" + std::to_string(peer.port()), "", 200ms);
    ASSERT_TRUE(client);
    auto st = client->Ping();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), base::ErrorCode::kTimeout) << st.error().message();
    EXPECT_EQ(st.error().message(), "redis: i/o timeout");
  }
}

TEST(ClientTest, CommandTimeOutDropsTheConnectionAndTheNextCommandWorks) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  auto client = MakeClient(url, "", 300ms);
  ASSERT_TRUE(client);
  // BLPOP answers after 2 s, long after the time-out.
  auto r = client->Do({"BLPOP", Key("never-pushed"), "2"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), base::ErrorCode::kTimeout);
  // The late reply must not be taken for the answer of a later command.
  std::string key = Key("after-timeout");
  ASSERT_TRUE(client->Set(key, "v"));
  EXPECT_EQ(client->Get(key).value_or("?"), "v");
  client->Del(key);
}

TEST(ClientTest, AuthenticationAndDatabaseFromTheURL) {
  testing::OwnServer server({"--requirepass", "s3cret", "--databases", "4"});
  ASSERT_TRUE(server.Start());
  std::string port = std::to_string(server.port());
  auto wrong = MakeClient("redis://:nope@127.0.0.1:" + port);
  auto st = wrong->Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("WRONGPASS")) << st.error().message();
  EXPECT_EQ(st.error().message().find("nope"), std::string::npos);

  auto none = MakeClient("redis://127.0.0.1:" + port);
  EXPECT_TRUE(none->Ping().error().message().starts_with("NOAUTH")) << none->Ping().error().message();

  auto db2 = MakeClient("redis://default:s3cret@127.0.0.1:" + port + "/2");
  ASSERT_TRUE(db2->Set("k", "in db 2"));
  auto db0 = MakeClient("redis://:s3cret@127.0.0.1:" + port + "/0");
  EXPECT_TRUE(db0->Get("k").error().IsNotFound());
  EXPECT_EQ(db2->Get("k").value_or("?"), "in db 2");

  auto bad_db = MakeClient("redis://:s3cret@127.0.0.1:" + port + "/9");
  EXPECT_EQ(bad_db->Ping().error().message(), "ERR DB index is out of range");
}

TEST(ClientTest, ServerKilledAndRestarted) {
  testing::OwnServer server;
  ASSERT_TRUE(server.Start());
  auto client = MakeClient(server.url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Set("k", "before"));

  server.Kill();
  for (int i = 0; i < 3; ++i) {
    auto st = client->Set("k", "while down");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), base::ErrorCode::kUnavailable) << st.error().message();
  }
  EXPECT_FALSE(client->Get("k").has_value());

  ASSERT_TRUE(server.Start());
  // The very first command after the restart succeeds: no stale connection is reused.
  ASSERT_TRUE(client->Set("k", "after")) << "first command after restart";
  EXPECT_EQ(client->Get("k").value_or("?"), "after");

  // An idle pooled connection that the server closed is noticed before use.
  server.Kill();
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(client->Get("k").error().IsNotFound());  // a fresh server without persistence
}

TEST(ClientTest, ManyThreadsShareOnePool) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  auto options = ParseURL(url);
  options->pool_size = 4;  // fewer connections than threads: commands wait their turn
  auto created = Client::Create(*options);
  ASSERT_TRUE(created);
  Client& client = **created;
  constexpr int kThreads = 16;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string key = Key("thread" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        std::string value = std::to_string(t) + ":" + std::to_string(i);
        if (!client.Set(key, value)) ++failures;
        if (client.Get(key).value_or("") != value) ++failures;
      }
      if (client.Del(key).value_or(0) != 1) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A master, its replica and one sentinel watching them, all of the test's own.
struct SentinelSet {
  SentinelSet() : replica({"--replicaof", "127.0.0.1", std::to_string(master.port())}) {}

  bool Start() {
    if (!master.Start() || !replica.Start()) return false;
    // The sentinel learns of the replica from the master's INFO: it must be attached first.
    auto master_client = MakeClient(master.url());
    bool attached = false;
    for (int i = 0; i < 400 && !attached; ++i) {
      auto info = master_client->Do({"INFO", "replication"});
      attached = info && info->str.find("connected_slaves:1") != std::string::npos &&
                 info->str.find("state=online") != std::string::npos;
      if (!attached) std::this_thread::sleep_for(25ms);
    }
    if (!attached) return false;
    config = std::filesystem::temp_directory_path() /
             ("kv-sentinel-" + std::to_string(::getpid()) + "-" + std::to_string(master.port()) + ".conf");
    FILE* f = std::fopen(config.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "sentinel monitor main 127.0.0.1 %d 1\n"
                 "sentinel down-after-milliseconds main 500\n"
                 "sentinel failover-timeout main 5000\n",
                 master.port());
    std::fclose(f);
    sentinel.emplace(std::vector<std::string>{}, config.string());
    return sentinel->Start();
  }

  ~SentinelSet() {
    if (sentinel) sentinel->Kill();
    std::error_code ignored;
    std::filesystem::remove(config, ignored);
  }

  std::string url(std::string_view master_name = "main") const {
    return "redis+sentinel://127.0.0.1:" + std::to_string(sentinel->port()) + "/" + std::string(master_name);
  }

  testing::OwnServer master;
  testing::OwnServer replica;
  std::optional<testing::OwnServer> sentinel;
  std::filesystem::path config;
};

TEST(ClientTest, SentinelNamesTheMasterAndAFailoverIsFollowed) {
  SentinelSet set;
  ASSERT_TRUE(set.Start());
  auto client = MakeClient(set.url());
  ASSERT_TRUE(client->Set("k", "before")) << "through the master the sentinel names";
  EXPECT_EQ(MakeClient(set.master.url())->Get("k").value_or("?"), "before");
  // A write the replica has confirmed; WAIT rides on the write's connection.
  auto replicated = client->DoReplicated({"SET", "w", "1"}, 1, 2000ms);
  ASSERT_TRUE(replicated.has_value()) << replicated.error().message();
  EXPECT_EQ(replicated->reply.str, "OK");
  EXPECT_EQ(replicated->replicas, 1);

  // The sentinel promotes the replica and demotes the master, whose pooled
  // connections are still open: the next write meets READONLY there and goes
  // to the new master, so the client sees no failure.
  auto sentinel = MakeClient("redis://127.0.0.1:" + std::to_string(set.sentinel->port()));
  // It can fail over once it has seen the replica (from the master's INFO, soon after it starts).
  base::Result<Reply> failover = base::Fail("not asked");
  for (int i = 0; i < 600 && !failover; ++i) {
    failover = sentinel->Do({"SENTINEL", "FAILOVER", "main"});
    if (!failover) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(failover.has_value()) << failover.error().message();
  auto replica = MakeClient(set.replica.url());
  auto old_master = MakeClient(set.master.url());
  bool switched = false;
  for (int i = 0; i < 600 && !switched; ++i) {
    auto named = sentinel->Do({"SENTINEL", "get-master-addr-by-name", "main"});
    switched =
        named && named->elements.size() == 2 && named->elements[1].str == std::to_string(set.replica.port());
    if (!switched) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(switched) << "the sentinel did not fail over";
  // The sentinel demotes the old master when it next polls it (up to 10 s); done here at once.
  ASSERT_TRUE(old_master->Do({"REPLICAOF", "127.0.0.1", std::to_string(set.replica.port())}));
  auto st = client->Set("k", "after");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(replica->Get("k").value_or("?"), "after");
  EXPECT_EQ(client->Get("k").value_or("?"), "after");
}

TEST(ClientTest, ReplicatedWriteWithoutReplicas) {
  testing::OwnServer server;
  ASSERT_TRUE(server.Start());
  auto client = MakeClient(server.url());
  auto replicated = client->DoReplicated({"SET", "k", "v"}, 1, 20ms);
  ASSERT_TRUE(replicated.has_value()) << replicated.error().message();
  EXPECT_EQ(replicated->replicas, 0);  // stored on the server alone
  EXPECT_EQ(client->Get("k").value_or("?"), "v");
  auto refused = client->DoReplicated({"INCR", "k"}, 1, 20ms);
  ASSERT_FALSE(refused.has_value());  // the command's own error, not WAIT's answer
  EXPECT_TRUE(refused.error().message().starts_with("ERR value is not an integer"))
      << refused.error().message();
  EXPECT_TRUE(client->Ping().has_value());  // the connection stays in step
}

TEST(ClientTest, SentinelFailures) {
  SentinelSet set;
  ASSERT_TRUE(set.Start());
  auto unknown = MakeClient(set.url("nosuch"));
  auto st = unknown->Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), base::ErrorCode::kUnavailable);
  EXPECT_NE(st.error().message().find("knows no master nosuch"), std::string::npos) << st.error().message();

  // The first sentinel of the list is down: the next one is asked.
  int closed = testing::FreePort();
  auto second = MakeClient("redis+sentinel://127.0.0.1:" + std::to_string(closed) +
                           ",127.0.0.1:" + std::to_string(set.sentinel->port()) + "/main");
  EXPECT_TRUE(second->Ping().has_value());

  // The master is gone and no failover has happened yet: the command fails, and
  // says where it tried.
  set.master.Kill();
  auto client = MakeClient(set.url());
  auto down = client->Ping();
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code(), base::ErrorCode::kUnavailable) << down.error().message();
}

}  // namespace
}  // namespace redis
