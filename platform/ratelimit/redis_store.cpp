// The Redis store: each operation is one Lua script, so a check and its
// update are atomic across every process that shares the server. The
// scripts follow rules.h step for step.
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "base/status_macros.h"
#include "ratelimit/ratelimit.h"
#include "redis/client.h"

namespace ratelimit {
namespace {

// Shared by the scripts: `track` files a key in its table's sorted set under
// its expiry (the set expires with its last member; times are the caller's, so relative); `room` tells whether a
// table holds `extra` more keys, else how long until its first one leaves.
#define KV_TABLE_LUA                                                                            \
  "local function track(zset, key, expire_at)\n"                                                \
  "  redis.call('ZADD', zset, string.format('%.0f', expire_at), key)\n"                         \
  "  local top = redis.call('ZRANGE', zset, -1, -1, 'WITHSCORES')\n"                            \
  "  redis.call('PEXPIRE', zset, string.format('%.0f', math.max(1, tonumber(top[2]) - now)))\n" \
  "end\n"                                                                                       \
  "local function room(zset, max, extra)\n"                                                     \
  "  redis.call('ZREMRANGEBYSCORE', zset, '-inf', string.format('%.0f', now))\n"                \
  "  if redis.call('ZCARD', zset) + extra <= max then return 0 end\n"                           \
  "  local first = redis.call('ZRANGE', zset, 0, 0, 'WITHSCORES')\n"                            \
  "  local w = 1\n"                                                                             \
  "  if first[2] and tonumber(first[2]) - now > 1 then w = tonumber(first[2]) - now end\n"      \
  "  return w\n"                                                                                \
  "end\n"

// KEYS: the buckets, then the table of each. ARGV: now, then count, period
// and table bound of each bucket. Returns 0 when every bucket gave a token,
// else the wait in milliseconds, negative when a table had no room.
constexpr std::string_view kTakeScript = "local now = tonumber(ARGV[1])\n" KV_TABLE_LUA R"lua(
local n = #KEYS / 2
local next = {}
local wait = 0
local full = 0
local made = {}
for i = 1, n do
  local count = tonumber(ARGV[3 * i - 1])
  local period = tonumber(ARGV[3 * i])
  local t = math.floor((period + count - 1) / count)
  local stored = redis.call('GET', KEYS[i])
  if not stored then
    local zset = KEYS[n + i]
    made[zset] = (made[zset] or 0) + 1
    local w = room(zset, tonumber(ARGV[3 * i + 1]), made[zset])
    if w > full then full = w end
  end
  local tat = tonumber(stored or '0')
  if tat < now then tat = now end
  local nt = tat + t
  local limit = now + t * count
  if nt > limit and nt - limit > wait then wait = nt - limit end
  next[i] = nt
end
if full > 0 then return -math.max(full, wait) end
if wait > 0 then return wait end
for i = 1, n do
  redis.call('SET', KEYS[i], string.format('%.0f', next[i]), 'PX', string.format('%.0f', next[i] - now))
  track(KEYS[n + i], KEYS[i], next[i])
end
return 0
)lua";

// KEYS: the bucket, its table. ARGV: count, period, now.
constexpr std::string_view kRefundScript = "local now = tonumber(ARGV[3])\n" KV_TABLE_LUA R"lua(
local stored = redis.call('GET', KEYS[1])
if not stored then return 0 end
local count, period = tonumber(ARGV[1]), tonumber(ARGV[2])
local nt = tonumber(stored) - math.floor((period + count - 1) / count)
if nt <= now then
  redis.call('DEL', KEYS[1])
  redis.call('ZREM', KEYS[2], KEYS[1])
else
  redis.call('SET', KEYS[1], string.format('%.0f', nt), 'PX', string.format('%.0f', nt - now))
  track(KEYS[2], KEYS[1], nt)
end
return 0
)lua";

// The group's windows, rolled on to the one holding `now` (rules::Roll,
// rules::Recent); without a group (has_group false) all stay 0 and nothing is saved.
#define KV_GROUP_LUA                                                                           \
  "local ws, cur, prev, lock = 0, 0, 0, 0\n"                                                   \
  "if has_group then\n"                                                                        \
  "  local g = redis.call('HMGET', KEYS[2], 'ws', 'cur', 'prev', 'lock')\n"                    \
  "  ws = tonumber(g[1] or '0')\n"                                                             \
  "  cur = tonumber(g[2] or '0')\n"                                                            \
  "  prev = tonumber(g[3] or '0')\n"                                                           \
  "  lock = tonumber(g[4] or '0')\n"                                                           \
  "end\n"                                                                                      \
  "local start = now - (now % window)\n"                                                       \
  "if ws ~= start then\n"                                                                      \
  "  if ws == start - window then prev = cur else prev = 0 end\n"                              \
  "  cur = 0\n"                                                                                \
  "  ws = start\n"                                                                             \
  "end\n"                                                                                      \
  "local function recent() return prev * (window - (now - ws)) / window + cur end\n"           \
  "local function save()\n"                                                                    \
  "  if not has_group then return end\n"                                                       \
  "  redis.call('HSET', KEYS[2], 'ws', string.format('%.0f', ws), 'cur', cur, 'prev', prev,\n" \
  "             'lock', string.format('%.0f', lock))\n"                                        \
  "  local ttl = 2 * window\n"                                                                 \
  "  if lock - now > ttl then ttl = lock - now end\n"                                          \
  "  redis.call('PEXPIRE', KEYS[2], string.format('%.0f', ttl))\n"                             \
  "  track(KEYS[4], KEYS[2], now + ttl)\n"                                                     \
  "end\n"

// KEYS: the counter, its group, the counter's table, the group's table.
// ARGV: now, free failures, first wait, max wait, forget after, group
// maximum, group window, the two tables' bounds, whether there is a group.
// Returns the wait in milliseconds (negative when a table had no room), or
// 0 after counting the attempt as a failure.
constexpr std::string_view kBeginScript =
    "local now = tonumber(ARGV[1])\n"
    "local free = tonumber(ARGV[2])\n"
    "local first = tonumber(ARGV[3])\n"
    "local max = tonumber(ARGV[4])\n"
    "local forget = tonumber(ARGV[5])\n"
    "local group_max = tonumber(ARGV[6])\n"
    "local window = tonumber(ARGV[7])\n"
    "local has_group = ARGV[10] == '1'\n" KV_TABLE_LUA KV_GROUP_LUA
    R"lua(
local wait = 0
if lock > now then wait = lock - now end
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
if wait > 0 then return wait end
local new_counter = redis.call('EXISTS', KEYS[1]) == 0
local new_group = has_group and redis.call('EXISTS', KEYS[2]) == 0
if new_counter then
  local extra = 1
  if new_group and KEYS[3] == KEYS[4] then extra = 2 end
  local w = room(KEYS[3], tonumber(ARGV[8]), extra)
  if w > 0 then return -w end
end
if new_group then
  local w = room(KEYS[4], tonumber(ARGV[9]), 1)
  if w > 0 then return -w end
end
if now - last >= forget then n = 0 end
redis.call('HSET', KEYS[1], 'n', n + 1, 'last', string.format('%.0f', now))
redis.call('PEXPIRE', KEYS[1], forget)
track(KEYS[3], KEYS[1], now + forget)
cur = cur + 1
if recent() > group_max then lock = now + max end
save()
return 0
)lua";

// KEYS: the counter, its group, their tables. ARGV: now, group maximum,
// group window, whether there is a group.
constexpr std::string_view kSucceededScript =
    "local now = tonumber(ARGV[1])\n"
    "local group_max = tonumber(ARGV[2])\n"
    "local window = tonumber(ARGV[3])\n"
    "local has_group = ARGV[4] == '1'\n"
    "redis.call('DEL', KEYS[1])\n"
    "redis.call('ZREM', KEYS[3], KEYS[1])\n"
    "if not has_group or redis.call('EXISTS', KEYS[2]) == 0 then return 0 end\n" KV_TABLE_LUA KV_GROUP_LUA
    R"lua(
if cur > 0 then cur = cur - 1 elseif prev > 0 then prev = prev - 1 end
if recent() <= group_max then lock = 0 end
save()
return 0
)lua";

#undef KV_GROUP_LUA
#undef KV_TABLE_LUA

// Computes the name under which Redis caches a script: the SHA-1 of its exact text as 40
// lower-case hex digits. Working it out here saves loading the script just to learn its name.
std::string Sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, so the byte 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A script with its cache name, hashed once at construction. The text is a view and is not copied,
// so it must outlive the object; the scripts above are constants and do.
struct Script {
  explicit Script(std::string_view text) : text(text), sha(Sha1Hex(text)) {}
  std::string_view text;
  std::string sha;
};

class RedisStore : public Store {
 public:
  RedisStore(redis::Client* client, std::string prefix, std::vector<Table> tables)
      : client_(client),
        prefix_(std::move(prefix)),
        tables_(std::move(tables)),
        take_(kTakeScript),
        begin_(kBeginScript),
        succeeded_(kSucceededScript),
        refund_(kRefundScript) {
    tables_.push_back({"other", "", kUnbounded});
  }

  base::Result<Decision> Take(std::span<const Bucket> buckets, std::int64_t now) override {
    std::vector<std::string> keys, args{std::to_string(now)};
    for (const Bucket& b : buckets) keys.push_back(prefix_ + b.key);
    for (const Bucket& b : buckets) keys.push_back(TableKey(TableOf(b.key)));
    for (const Bucket& b : buckets) {
      args.push_back(std::to_string(b.rate.count));
      args.push_back(std::to_string(b.rate.period_ms));
      args.push_back(std::to_string(TableOf(b.key).max_entries));
    }
    KV_ASSIGN_OR_RETURN(long long wait, Run(take_, keys, args));
    return FromWait(wait);
  }

  base::Result<Decision> BeginAttempt(std::string_view key, std::string_view group_key,
                                      const FailurePolicy& p, std::int64_t now) override {
    const Table& ft = TableOf(key);
    const Table& gt = group_key.empty() ? ft : TableOf(group_key);
    KV_ASSIGN_OR_RETURN(
        long long wait,
        Run(begin_, Keys(key, group_key, ft, gt),
            {std::to_string(now), std::to_string(p.free_failures), std::to_string(p.first_wait_ms),
             std::to_string(p.max_wait_ms), std::to_string(p.forget_after_ms),
             std::to_string(p.group_max_failures), std::to_string(p.group_window_ms),
             std::to_string(ft.max_entries), std::to_string(gt.max_entries), group_key.empty() ? "0" : "1"}));
    return FromWait(wait);
  }

  base::Status AttemptSucceeded(std::string_view key, std::string_view group_key, const FailurePolicy& p,
                                std::int64_t now) override {
    const Table& ft = TableOf(key);
    const Table& gt = group_key.empty() ? ft : TableOf(group_key);
    KV_RETURN_IF_ERROR(Run(succeeded_, Keys(key, group_key, ft, gt),
                           {std::to_string(now), std::to_string(p.group_max_failures),
                            std::to_string(p.group_window_ms), group_key.empty() ? "0" : "1"}));
    return {};
  }

  base::Status Refund(const Bucket& bucket, std::int64_t now) override {
    KV_RETURN_IF_ERROR(
        Run(refund_, {prefix_ + bucket.key, TableKey(TableOf(bucket.key))},
            {std::to_string(bucket.rate.count), std::to_string(bucket.rate.period_ms), std::to_string(now)}));
    return {};
  }

 private:
  // A bound Lua's numbers hold exactly.
  static constexpr std::size_t kUnbounded = std::size_t{1} << 50;

  static Decision FromWait(long long wait) {
    if (wait > 0) return Decision{false, wait};
    if (wait < 0) return Decision{false, -wait, true};
    return Decision{};
  }
  const Table& TableOf(std::string_view key) const {
    for (const Table& t : tables_) {
      if (key.starts_with(t.prefix)) return t;
    }
    return tables_.back();
  }
  std::string TableKey(const Table& t) const { return prefix_ + "table:" + t.name; }
  // The counter, its group (a key of no use when there is none), their tables.
  std::vector<std::string> Keys(std::string_view key, std::string_view group_key, const Table& ft,
                                const Table& gt) const {
    return {prefix_ + std::string(key), prefix_ + (group_key.empty() ? "table:none" : std::string(group_key)),
            TableKey(ft), TableKey(gt)};
  }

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
    KV_RETURN_IF_ERROR(reply);
    if (reply->type != redis::Reply::Type::kInteger)
      return base::Fail("unexpected reply from the limit script");
    return reply->integer;
  }

  redis::Client* client_;
  std::string prefix_;
  std::vector<Table> tables_;  // the last takes every key no other claims
  Script take_, begin_, succeeded_, refund_;
};

}  // namespace

std::unique_ptr<Store> NewRedisStore(redis::Client* client, std::string prefix, std::vector<Table> tables) {
  return std::make_unique<RedisStore>(client, std::move(prefix), std::move(tables));
}

}  // namespace ratelimit
