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

// The group's windows, rolled on to the one holding `now` (rules::Roll, rules::Recent).
#define KV_GROUP_LUA                                                                           \
  "local g = redis.call('HMGET', KEYS[2], 'ws', 'cur', 'prev', 'lock')\n"                      \
  "local ws = tonumber(g[1] or '0')\n"                                                         \
  "local cur = tonumber(g[2] or '0')\n"                                                        \
  "local prev = tonumber(g[3] or '0')\n"                                                       \
  "local lock = tonumber(g[4] or '0')\n"                                                       \
  "local start = now - (now % window)\n"                                                       \
  "if ws ~= start then\n"                                                                      \
  "  if ws == start - window then prev = cur else prev = 0 end\n"                              \
  "  cur = 0\n"                                                                                \
  "  ws = start\n"                                                                             \
  "end\n"                                                                                      \
  "local function recent() return prev * (window - (now - ws)) / window + cur end\n"           \
  "local function save()\n"                                                                    \
  "  redis.call('HSET', KEYS[2], 'ws', string.format('%.0f', ws), 'cur', cur, 'prev', prev,\n" \
  "             'lock', string.format('%.0f', lock))\n"                                        \
  "  local ttl = 2 * window\n"                                                                 \
  "  if lock - now > ttl then ttl = lock - now end\n"                                          \
  "  redis.call('PEXPIRE', KEYS[2], string.format('%.0f', ttl))\n"                             \
  "end\n"

// KEYS: the counter, its group. ARGV: now, free failures, first wait, max
// wait, forget after, group maximum, group window. Returns the wait in
// milliseconds, or 0 after counting the attempt as a failure.
constexpr std::string_view kBeginScript =
    "local now = tonumber(ARGV[1])\n"
    "local free = tonumber(ARGV[2])\n"
    "local first = tonumber(ARGV[3])\n"
    "local max = tonumber(ARGV[4])\n"
    "local forget = tonumber(ARGV[5])\n"
    "local group_max = tonumber(ARGV[6])\n"
    "local window = tonumber(ARGV[7])\n" KV_GROUP_LUA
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
if now - last >= forget then n = 0 end
redis.call('HSET', KEYS[1], 'n', n + 1, 'last', string.format('%.0f', now))
redis.call('PEXPIRE', KEYS[1], forget)
cur = cur + 1
if recent() > group_max then lock = now + max end
save()
return 0
)lua";

// KEYS: the counter, its group. ARGV: now, group maximum, group window.
constexpr std::string_view kSucceededScript =
    "local now = tonumber(ARGV[1])\n"
    "local group_max = tonumber(ARGV[2])\n"
    "local window = tonumber(ARGV[3])\n"
    "redis.call('DEL', KEYS[1])\n"
    "if redis.call('EXISTS', KEYS[2]) == 0 then return 0 end\n" KV_GROUP_LUA
    R"lua(
if cur > 0 then cur = cur - 1 elseif prev > 0 then prev = prev - 1 end
if recent() <= group_max then lock = 0 end
save()
return 0
)lua";

#undef KV_GROUP_LUA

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

// Keeps no counters of its own: the state lives on the server, and each operation turns its
// arguments into one script run and the returned number into a Decision. The members do not change
// after construction, so concurrent calls share nothing here but the client.
class RedisStore : public Store {
 public:
  RedisStore(redis::Client* client, std::string prefix)
      : client_(client),
        prefix_(std::move(prefix)),
        take_(kTakeScript),
        begin_(kBeginScript),
        succeeded_(kSucceededScript) {}

  // Asks for one token from each bucket, or none at all: the script computes every new state
  // before it writes the first. With no buckets it has nothing to refuse and the answer is
  // allowed.
  base::Result<Decision> Take(std::span<const Bucket> buckets, std::int64_t now) override {
    std::vector<std::string> keys, args{std::to_string(now)};
    // Keys and arguments must stay in step, since the script finds bucket i's count at ARGV[2 * i]
    // and its period right after. For two buckets the arguments are now, count 1, period 1, count
    // 2, period 2.
    for (const Bucket& b : buckets) {
      keys.push_back(prefix_ + b.key);
      args.push_back(std::to_string(b.rate.count));
      args.push_back(std::to_string(b.rate.period_ms));
    }
    auto wait = Run(take_, keys, args);
    // An unreachable server is returned as an error and not as a refusal, so that the caller can
    // choose what to do; the Limiter lets the request through.
    if (!wait) return base::Fail(std::move(wait.error()));
    // The script answers with a single number: a positive one is the wait in milliseconds, and 0
    // means that the tokens were taken.
    if (*wait > 0) return Decision{false, *wait};
    return Decision{};
  }

  // Counts the attempt as a failure in the same step that permits it, so parallel callers cannot
  // all pass on one old count. A refused attempt changes nothing. The caller reports a success
  // afterwards through AttemptSucceeded.
  base::Result<Decision> BeginAttempt(std::string_view key, std::string_view group_key,
                                      const FailurePolicy& p, std::int64_t now) override {
    // The script reads these by position, so their order has to match its ARGV[1] to ARGV[7], and
    // the counter's key must come before the group's.
    auto wait = Run(begin_, {prefix_ + std::string(key), prefix_ + std::string(group_key)},
                    {std::to_string(now), std::to_string(p.free_failures), std::to_string(p.first_wait_ms),
                     std::to_string(p.max_wait_ms), std::to_string(p.forget_after_ms),
                     std::to_string(p.group_max_failures), std::to_string(p.group_window_ms)});
    if (!wait) return base::Fail(std::move(wait.error()));
    // The number is the longer of the key's own wait and what remains of the group's lock.
    if (*wait > 0) return Decision{false, *wait};
    return Decision{};
  }

  // Undoes what BeginAttempt recorded: the key's run is deleted and the group's count goes down by
  // one, which lifts the lock if the group is then within its maximum. If the group's key has
  // already expired, it is not created again.
  base::Status AttemptSucceeded(std::string_view key, std::string_view group_key, const FailurePolicy& p,
                                std::int64_t now) override {
    auto done =
        Run(succeeded_, {prefix_ + std::string(key), prefix_ + std::string(group_key)},
            {std::to_string(now), std::to_string(p.group_max_failures), std::to_string(p.group_window_ms)});
    // The script returns 0 on each of its paths, so only failure to run it matters here.
    if (!done) return base::Fail(std::move(done.error()));
    return {};
  }

 private:
  // EVALSHA, and EVAL once when the server does not know the script yet
  // (a restarted or flushed server).
  base::Result<long long> Run(const Script& script, const std::vector<std::string>& keys,
                              const std::vector<std::string>& args) {
    // Needs a name of its own because the command holds views, which must stay valid through both
    // sends below.
    std::string nkeys = std::to_string(keys.size());
    std::vector<std::string_view> command{"EVALSHA", script.sha, nkeys};
    for (const auto& k : keys) command.push_back(k);
    for (const auto& a : args) command.push_back(a);
    auto reply = client_->Do(command);
    // With this reply the server has not run the script, so sending it again cannot count twice.
    // Other errors, such as a lost connection, are not retried: the script may have run before the
    // reply was lost.
    if (!reply && reply.error().message().starts_with("NOSCRIPT")) {
      // Only the first two words change; key count, keys and arguments are the same for both
      // commands. EVAL also caches the script, so later calls succeed with the hash alone.
      command[0] = "EVAL";
      command[1] = script.text;
      reply = client_->Do(command);
    }
    if (!reply) return base::Fail(std::move(reply.error()));
    // The scripts return whole numbers, which arrive as integer replies. For another type the
    // integer field would mean nothing, and a 0 there would read as allowed.
    if (reply->type != redis::Reply::Type::kInteger)
      return base::Fail("unexpected reply from the limit script");
    return reply->integer;
  }

  // Not owned; it must outlive the store.
  redis::Client* client_;
  std::string prefix_;
  Script take_, begin_, succeeded_;
};

}  // namespace

// The class is local to this file, so this is how other code obtains one. The prefix is put before
// each key as it stands, so a separator such as the colon in "t:" has to be part of it.
std::unique_ptr<Store> NewRedisStore(redis::Client* client, std::string prefix) {
  return std::make_unique<RedisStore>(client, std::move(prefix));
}

}  // namespace ratelimit
