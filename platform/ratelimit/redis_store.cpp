// The Redis store: each operation is one Lua script, so a check and its
// update are atomic across every process that shares the server. The
// scripts follow rules.h step for step.
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "ratelimit/ratelimit.h"
#include "redis/client.h"

namespace ratelimit {
namespace {

// KEYS: the buckets. ARGV: now, then count and period of each bucket.
// Returns 0 when every bucket gave a token, else the wait in milliseconds.
constexpr std::string_view kTakeScript = R"lua(
local now = tonumber(ARGV[1])
local next = {}
local wait = 0
for i = 1, #KEYS do
  local count = tonumber(ARGV[2 * i])
  local period = tonumber(ARGV[2 * i + 1])
  local t = math.floor((period + count - 1) / count)
  local tat = tonumber(redis.call('GET', KEYS[i]) or '0')
  if tat < now then tat = now end
  local n = tat + t
  local limit = now + t * count
  if n > limit and n - limit > wait then wait = n - limit end
  next[i] = n
end
if wait > 0 then return wait end
for i = 1, #KEYS do
  redis.call('SET', KEYS[i], string.format('%.0f', next[i]), 'PX', string.format('%.0f', next[i] - now))
end
return 0
)lua";

// KEYS: the counter, its group. ARGV: now, free failures, first wait, max wait, forget after.
// Returns the wait in milliseconds (0: the attempt may run).
constexpr std::string_view kCheckScript = R"lua(
local now = tonumber(ARGV[1])
local free = tonumber(ARGV[2])
local first = tonumber(ARGV[3])
local max = tonumber(ARGV[4])
local forget = tonumber(ARGV[5])
local wait = 0
local locked = tonumber(redis.call('HGET', KEYS[2], 'lock') or '0')
if locked > now then wait = locked - now end
local f = redis.call('HMGET', KEYS[1], 'n', 'last')
local n = tonumber(f[1] or '0')
local last = tonumber(f[2] or '0')
if n >= free and now - last < forget then
  local w = first
  local i = free
  while i < n and w < max do w = w * 2; i = i + 1 end
  if w > max then w = max end
  if last + w - now > wait then wait = last + w - now end
end
return wait
)lua";

// KEYS: the counter, its group. ARGV: now, forget after, group maximum, group window, max wait.
constexpr std::string_view kFailScript = R"lua(
local now = tonumber(ARGV[1])
local forget = tonumber(ARGV[2])
local group_max = tonumber(ARGV[3])
local window = tonumber(ARGV[4])
local max_wait = tonumber(ARGV[5])
local f = redis.call('HMGET', KEYS[1], 'n', 'last')
local n = tonumber(f[1] or '0')
local last = tonumber(f[2] or '0')
if now - last >= forget then n = 0 end
redis.call('HSET', KEYS[1], 'n', n + 1, 'last', string.format('%.0f', now))
redis.call('PEXPIRE', KEYS[1], forget)
local g = redis.call('HMGET', KEYS[2], 'ws', 'cur', 'prev', 'lock')
local ws = tonumber(g[1] or '0')
local cur = tonumber(g[2] or '0')
local prev = tonumber(g[3] or '0')
local lock = tonumber(g[4] or '0')
local start = now - (now % window)
if ws ~= start then
  if ws == start - window then prev = cur else prev = 0 end
  cur = 0
  ws = start
end
cur = cur + 1
if prev * (window - (now - start)) / window + cur > group_max then lock = now + max_wait end
redis.call('HSET', KEYS[2], 'ws', string.format('%.0f', ws), 'cur', cur, 'prev', prev,
           'lock', string.format('%.0f', lock))
local ttl = 2 * window
if lock - now > ttl then ttl = lock - now end
redis.call('PEXPIRE', KEYS[2], string.format('%.0f', ttl))
return 0
)lua";

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

struct Script {
  explicit Script(std::string_view text) : text(text), sha(Sha1Hex(text)) {}
  std::string_view text;
  std::string sha;
};

class RedisStore : public Store {
 public:
  RedisStore(redis::Client* client, std::string prefix)
      : client_(client), prefix_(std::move(prefix)), take_(kTakeScript), check_(kCheckScript), fail_(kFailScript) {}

  base::Result<Decision> Take(std::span<const Bucket> buckets, std::int64_t now) override {
    std::vector<std::string> keys, args{std::to_string(now)};
    for (const Bucket& b : buckets) {
      keys.push_back(prefix_ + b.key);
      args.push_back(std::to_string(b.rate.count));
      args.push_back(std::to_string(b.rate.period_ms));
    }
    auto wait = Run(take_, keys, args);
    if (!wait) return base::Fail(std::move(wait.error()));
    if (*wait > 0) return Decision{false, *wait};
    return Decision{};
  }

  base::Result<Decision> CheckFailures(std::string_view key, std::string_view group_key, const FailurePolicy& p,
                                       std::int64_t now) override {
    auto wait = Run(check_, {prefix_ + std::string(key), prefix_ + std::string(group_key)},
                    {std::to_string(now), std::to_string(p.free_failures), std::to_string(p.first_wait_ms),
                     std::to_string(p.max_wait_ms), std::to_string(p.forget_after_ms)});
    if (!wait) return base::Fail(std::move(wait.error()));
    if (*wait > 0) return Decision{false, *wait};
    return Decision{};
  }

  base::Status AddFailure(std::string_view key, std::string_view group_key, const FailurePolicy& p,
                          std::int64_t now) override {
    auto done = Run(fail_, {prefix_ + std::string(key), prefix_ + std::string(group_key)},
                    {std::to_string(now), std::to_string(p.forget_after_ms), std::to_string(p.group_max_failures),
                     std::to_string(p.group_window_ms), std::to_string(p.max_wait_ms)});
    if (!done) return base::Fail(std::move(done.error()));
    return {};
  }

  base::Status ClearFailures(std::string_view key) override {
    auto n = client_->Del(prefix_ + std::string(key));
    if (!n) return base::Fail(std::move(n.error()));
    return {};
  }

 private:
  // EVALSHA, and EVAL once when the server does not know the script yet
  // (a restarted or flushed server).
  base::Result<long long> Run(const Script& script, const std::vector<std::string>& keys,
                              const std::vector<std::string>& args) {
    std::string nkeys = std::to_string(keys.size());
    std::vector<std::string_view> command{"EVALSHA", script.sha, nkeys};
    for (const auto& k : keys) command.push_back(k);
    for (const auto& a : args) command.push_back(a);
    auto reply = client_->Do(command);
    if (!reply && reply.error().message().starts_with("NOSCRIPT")) {
      command[0] = "EVAL";
      command[1] = script.text;
      reply = client_->Do(command);
    }
    if (!reply) return base::Fail(std::move(reply.error()));
    if (reply->type != redis::Reply::Type::kInteger) return base::Fail("unexpected reply from the limit script");
    return reply->integer;
  }

  redis::Client* client_;
  std::string prefix_;
  Script take_, check_, fail_;
};

}  // namespace

std::unique_ptr<Store> NewRedisStore(redis::Client* client, std::string prefix) {
  return std::make_unique<RedisStore>(client, std::move(prefix));
}

}  // namespace ratelimit
