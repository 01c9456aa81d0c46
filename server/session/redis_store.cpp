/*
 * Keeps refresh tokens, single-use states and user sessions in Redis. Plain tokens take one
 * command, while states and sessions go through Lua scripts, which Redis runs one at a time, so
 * the hash, the index and the user's entry change together. A public method builds the keys, hands
 * them to Run, which finds the script by its digest, and Send adds the wait for a replica where
 * asked; the reply is then turned back into a Session, a count or a string. The scripts share one
 * rule for time: a score is the first second at which the session is over, and the hash expires at
 * that same second. Failures reach callers as one fixed error, with the cause left in the log.
 */
#include "server/session/redis_store.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "redis/client.h"
#include "server/constants/messages.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::session {
namespace {

// Callers pass keys without the prefix, so "42" becomes "keyvane_42"; a key that already carried
// it would name a different entry.
std::string RedisKey(std::string_view key) {
  std::string k(RedisStore::kKeyPrefix);
  k += key;
  return k;
}

// Ends in ":" so that a session id can be appended directly, here or inside a script: user "42"
// gives "keyvane_session:42:". kStartScript, kListScript and kEndAllScript receive this prefix as
// an argument because they learn the ids only from the index.
std::string SessionKeyPrefix(std::string_view user_id) {
  return std::string(RedisStore::kKeyPrefix) + "session:" + std::string(user_id) + ":";
}
std::string IndexKey(std::string_view user_id) {
  return std::string(RedisStore::kKeyPrefix) + "sessions:" + std::string(user_id);
}

std::string Number(std::int64_t n) { return std::to_string(n); }

// Script replies bring hash fields back as text, hence the parsing. Text that does not start with
// a number, or a number too large for 64 bits, leaves n at 0, and characters after the digits are
// ignored.
std::int64_t ParseNumber(const redis::Reply& r) {
  if (r.type == redis::Reply::Type::kInteger) return r.integer;
  std::int64_t n = 0;
  std::from_chars(r.str.data(), r.str.data() + r.str.size(), n);
  return n;
}

// The fields a session hash holds, in the order the scripts read them.
#define KV_SESSION_FIELDS "'created', 'last_used', 'expires', 'user_agent', 'client_address'"

// The index scores each session with the second its hash expires (the time it
// ends unless used, plus one: a session is still live in its last second), so
// ended sessions leave it with one ZREMRANGEBYSCORE, and the index itself
// expires with its highest score.
constexpr std::string_view kStartScript = R"lua(
-- KEYS: entry, session, index. ARGV: sid, refresh token, created, last used,
-- expires, user agent, client address, expire-at, now, the user's most
-- sessions, session key prefix
redis.call('SET', KEYS[1], ARGV[2])
redis.call('HSET', KEYS[2], 'created', ARGV[3], 'last_used', ARGV[4], 'expires', ARGV[5],
           'user_agent', ARGV[6], 'client_address', ARGV[7])
redis.call('EXPIREAT', KEYS[2], ARGV[8])
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', ARGV[9])
-- A user at the bound loses the sessions that would end first (the least recently used;
-- of sessions stamped in the same second, any of them).
local over = redis.call('ZCARD', KEYS[3]) - tonumber(ARGV[10]) + 1
if over > 0 then
  for _, sid in ipairs(redis.call('ZRANGE', KEYS[3], 0, over - 1)) do
    redis.call('DEL', ARGV[11] .. sid)
    redis.call('ZREM', KEYS[3], sid)
  end
end
redis.call('ZADD', KEYS[3], ARGV[8], ARGV[1])
local top = redis.call('ZRANGE', KEYS[3], -1, -1, 'WITHSCORES')
redis.call('EXPIREAT', KEYS[3], top[2])
return 1
)lua";

// Checks a session and extends it in one step, so a revocation cannot slip in between. A missing
// hash or an ended session returns false, which reaches UseSession as a reply that is not an
// array. The hash is written only when the last use is at least the touch interval old, which
// spares a write on frequent requests. With idle 3600, expires 10000 and a use at 9000, expire_at
// is min(12600, 10000) + 1 = 10001: use cannot carry a session past its fixed expiry. v[2] is
// updated so that the caller sees the new last use.
constexpr std::string_view kUseScript = R"lua(
-- KEYS: session, index. ARGV: sid, now, idle seconds, touch interval
local v = redis.call('HMGET', KEYS[1], )lua" KV_SESSION_FIELDS R"lua()
if not v[1] then return false end
local now, idle = tonumber(ARGV[2]), tonumber(ARGV[3])
local last, expires = tonumber(v[2]), tonumber(v[3])
if now > expires or now - last > idle then
  redis.call('DEL', KEYS[1])
  redis.call('ZREM', KEYS[2], ARGV[1])
  return false
end
if now - last >= tonumber(ARGV[4]) then
  local expire_at = math.min(now + idle, expires) + 1
  redis.call('HSET', KEYS[1], 'last_used', ARGV[2])
  redis.call('EXPIREAT', KEYS[1], expire_at)
  redis.call('ZADD', KEYS[2], expire_at, ARGV[1])
  local top = redis.call('ZRANGE', KEYS[2], -1, -1, 'WITHSCORES')
  redis.call('EXPIREAT', KEYS[2], top[2])
  v[2] = ARGV[2]
end
return v
)lua";

// Returns one flat array, six elements per session: the id, then the five fields in
// KV_SESSION_FIELDS order; ListSessions steps through it by six. Pruning removes scores up to and
// including now, so a session whose last live second is 1000 has score 1001, is still listed at
// 1000 and goes at 1001. An id whose hash has already gone is dropped from the index on the way.
constexpr std::string_view kListScript = R"lua(
-- KEYS: index. ARGV: session key prefix, now
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[2])
local out = {}
for _, sid in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  local v = redis.call('HMGET', ARGV[1] .. sid, )lua" KV_SESSION_FIELDS R"lua()
  if v[1] then
    table.insert(out, sid)
    for i = 1, 5 do table.insert(out, v[i]) end
  else
    redis.call('ZREM', KEYS[1], sid)
  end
end
return out
)lua";

// Returns 1 only when both the index and the hash held the session. Ended sessions are pruned
// first, so one whose time has passed counts as not found even if its hash is still there; that
// hash is deleted all the same. The early return also leaves the user's entry alone when nothing
// was ended.
constexpr std::string_view kEndScript = R"lua(
-- KEYS: session, index, entry. ARGV: sid, now
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[2])
local listed = redis.call('ZREM', KEYS[2], ARGV[1])
local deleted = redis.call('DEL', KEYS[1])
if listed == 0 or deleted == 0 then return 0 end
-- The user's entry marks a live session: it goes with the last one.
-- (An emptied sorted set is gone by itself.)
if redis.call('ZCARD', KEYS[2]) == 0 then redis.call('DEL', KEYS[3]) end
return 1
)lua";

// The result counts the hashes deleted, so an id whose hash had expired leaves the index without
// adding to it. Whether the entry goes depends on the index being empty afterwards, not on the
// count: a session to keep that is no longer in the index does not save the entry.
constexpr std::string_view kEndAllScript = R"lua(
-- KEYS: index, entry. ARGV: session key prefix, session to keep (or ''), keep the entry ('1'), now
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[4])
local ended = 0
for _, sid in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  if sid ~= ARGV[2] then
    ended = ended + redis.call('DEL', ARGV[1] .. sid)
    redis.call('ZREM', KEYS[1], sid)
  end
end
if redis.call('ZCARD', KEYS[1]) == 0 and ARGV[3] ~= '1' and redis.call('EXISTS', KEYS[2]) == 1 then
  redis.call('DEL', KEYS[2])
end
return ended
)lua";

// Times here are milliseconds, unlike the seconds of the session scripts. The key leaves both sets
// before they are counted, so storing a state again does not count it twice. A full set returns
// the time until its earliest member expires, at least 1 because 0 means stored: with now 1000000
// and an earliest expiry of 1250000 the answer is 250000. wait reads the first member, so it
// relies on bounds of at least 1. Each addition renews the sets' own expiry, which outlasts their
// members as long as one set is used with one lifetime.
constexpr std::string_view kAddStateScript = R"lua(
-- KEYS: state, all states, the client's states. ARGV: value, now (ms),
-- lifetime (ms), most per client, most in all
local now = tonumber(ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
local function wait(set)
  local first = redis.call('ZRANGE', set, 0, 0, 'WITHSCORES')
  return math.max(1, tonumber(first[2]) - now)
end
redis.call('ZREM', KEYS[2], KEYS[1])
redis.call('ZREM', KEYS[3], KEYS[1])
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[4]) then return wait(KEYS[3]) end
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[5]) then return wait(KEYS[2]) end
local expires = string.format('%.0f', now + tonumber(ARGV[3]))
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
for i = 2, 3 do
  redis.call('ZADD', KEYS[i], expires, KEYS[1])
  redis.call('PEXPIRE', KEYS[i], ARGV[3])
end
return 0
)lua";

// GETDEL reads and removes in one command, so of two callbacks with the same state one gets the
// value and the other nil. The sets are cleaned even when the value has already expired, which
// frees the place it held.
constexpr std::string_view kTakeStateScript = R"lua(
-- KEYS: state, all states, the client's states
local v = redis.call('GETDEL', KEYS[1])
redis.call('ZREM', KEYS[2], KEYS[1])
redis.call('ZREM', KEYS[3], KEYS[1])
return v
)lua";

#undef KV_SESSION_FIELDS

// The cause goes to the log and the caller gets a fixed message, so details of the Redis
// connection do not travel up with the error.
base::Error Unavailable(std::string_view lead_in, const base::Error& cause) {
  base::Log(lead_in, cause.message());
  return base::Error::Unavailable(std::string(messages::kSessionStoreUnavailable));
}

// A session read back from its hash fields (created, last_used, expires,
// user_agent, client_address) at `fields[0..4]`.
Session SessionFrom(std::string_view user_id, std::string sid, const std::vector<redis::Reply>& fields,
                    std::size_t at) {
  // Reads five elements from `at` without checking the size; callers see to that. UseSession
  // passes 0 after testing for exactly five, ListSessions passes i + 1 within a group of six.
  Session s;
  s.id = std::move(sid);
  s.user_id = user_id;
  s.created_at = ParseNumber(fields[at]);
  s.last_used_at = ParseNumber(fields[at + 1]);
  s.expires_at = ParseNumber(fields[at + 2]);
  s.user_agent = fields[at + 3].str;
  s.client_address = fields[at + 4].str;
  return s;
}

}  // namespace

// The digest is computed from text, so text has to be declared first. Each method holds its script
// as a function-local static, which hashes it once, on first use, even with several threads.
struct RedisStore::Script {
  std::string_view text;
  std::string sha = base::Sha1Hex(text);
};

RedisStore::RedisStore(std::unique_ptr<redis::Client> client, std::chrono::milliseconds replica_wait)
    : client_(std::move(client)), replica_wait_(replica_wait) {}
// Defined here because the header only forward-declares redis::Client, and unique_ptr needs the
// complete type to destroy it.
RedisStore::~RedisStore() = default;

base::Status RedisStore::AddToken(std::string_view key, std::string_view value) {
  if (auto st = client_->Set(RedisKey(key), value); !st)
    return base::Fail(Unavailable("Error saving redis token:", st.error()));
  return {};
}

std::string RedisStore::GetToken(std::string_view key) {
  auto value = client_->Get(RedisKey(key));
  if (!value) {
    // An absent key is a normal answer and is not counted as a store failure, though it is logged
    // like one.
    if (!value.error().IsNotFound()) telemetry::SessionStoreFailure("get");
    base::Log("Error getting token from redis store:", value.error().message());
    return "";
  }
  return std::move(*value);
}

base::Status RedisStore::DeleteToken(std::string_view key) {
  // The number of keys removed is not looked at, which is why deleting an absent key succeeds.
  if (auto n = client_->Del(RedisKey(key)); !n)
    return base::Fail(Unavailable("Error deleting redis token:", n.error()));
  return {};
}

base::Status RedisStore::AddExpiring(std::string_view key, std::string_view value,
                                     std::chrono::seconds lifetime) {
  const std::string seconds = std::to_string(lifetime.count());
  // Value and expiry travel in one SET, so no failure in between can leave the key without an
  // expiry. Redis refuses a lifetime of zero or less, which comes back as the same error.
  if (auto reply = client_->Do({"SET", RedisKey(key), value, "EX", seconds}); !reply)
    return base::Fail(Unavailable("Error saving redis token:", reply.error()));
  return {};
}

std::string RedisStore::Take(std::string_view key) {
  auto reply = client_->Do({"GETDEL", RedisKey(key)});
  if (!reply) {
    base::Log("Error getting token from redis store:", reply.error().message());
    return "";
  }
  // A nil reply, for an absent key, is not a string and gives the empty string.
  return reply->type == redis::Reply::Type::kString ? std::move(reply->str) : std::string();
}

base::Result<std::chrono::milliseconds> RedisStore::AddState(std::string_view key, std::string_view value,
                                                             std::string_view client, std::string_view sets,
                                                             std::chrono::seconds lifetime,
                                                             std::int64_t per_client, std::int64_t total) {
  static const Script kScript{kAddStateScript};
  // The wall clock, since scores written by one server are compared with the time of another.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // With sets "oauth_states" and client "c1" the script gets "keyvane_oauth_states" and
  // "keyvane_oauth_states:c1". TakeState has to build the same names to find the entry again.
  const std::string all = RedisKey(sets);
  base::Result<redis::Reply> reply =
      Run(kScript, {RedisKey(key), all, all + ":" + std::string(client)},
          {value, Number(now), Number(lifetime.count() * 1000), Number(per_client), Number(total)});
  if (!reply) return base::Fail(Unavailable("Error saving redis token:", reply.error()));
  return std::chrono::milliseconds(reply->type == redis::Reply::Type::kInteger ? reply->integer : 0);
}

std::string RedisStore::TakeState(std::string_view key, std::string_view client, std::string_view sets) {
  static const Script kScript{kTakeStateScript};
  const std::string all = RedisKey(sets);
  base::Result<redis::Reply> reply = Run(kScript, {RedisKey(key), all, all + ":" + std::string(client)}, {});
  if (!reply) {
    base::Log("Error getting token from redis store:", reply.error().message());
    return "";
  }
  return reply->type == redis::Reply::Type::kString ? std::move(reply->str) : std::string();
}

// The command holds views of the keys and arguments, so the strings behind them must outlive the
// call; temporaries in the caller's argument list do.
base::Result<redis::Reply> RedisStore::Run(const Script& script, std::initializer_list<std::string_view> keys,
                                           std::initializer_list<std::string_view> args, bool replicated) {
  const std::string numkeys = std::to_string(keys.size());
  std::vector<std::string_view> command{"EVALSHA", script.sha, numkeys};
  command.insert(command.end(), keys);
  command.insert(command.end(), args);
  base::Result<redis::Reply> reply = Send(command, replicated);
  // NOSCRIPT means that nothing ran, so sending again cannot apply the script twice. After another
  // error, such as a time-out, it may have taken effect, so that error is returned as it is.
  if (reply || !reply.error().message().starts_with("NOSCRIPT")) return reply;
  // The server has not seen the script yet (or was restarted): send it whole once.
  command[0] = "EVAL";
  command[1] = script.text;
  return Send(command, replicated);
}

base::Result<redis::Reply> RedisStore::Send(std::span<const std::string_view> command, bool replicated) {
  if (!replicated || replica_wait_.count() <= 0) return client_->Do(command);
  auto done = client_->DoReplicated(command, 1, replica_wait_);
  if (!done) return std::unexpected(std::move(done.error()));
  if (done->replicas < 1) {
    // exchange returns the old value, so of several threads that notice the change one writes the
    // line. The write itself still counts as done.
    if (!unreplicated_logged_.exchange(true))
      base::Log("Session store: no Redis replica confirmed a session write within", replica_wait_.count(),
                "ms; it is on the master only");
  } else if (unreplicated_logged_.exchange(false)) {
    base::Log("Session store: a Redis replica confirms session writes again");
  }
  return std::move(done->reply);
}

base::Status RedisStore::StartSession(const Session& s, std::string_view refresh_token,
                                      std::int64_t idle_seconds, std::int64_t max_per_user) {
  static const Script kScript{kStartScript};
  const std::string expire_at = Number(s.Deadline(idle_seconds) + 1);
  // created_at is passed a second time as the script's now, so it must be the current time for
  // pruning to be right. With a bound of 100 and 100 sessions held, the script drops 100 - 100 + 1
  // = 1 before adding the new one.
  base::Result<redis::Reply> reply =
      Run(kScript, {RedisKey(s.user_id), SessionKeyPrefix(s.user_id) + s.id, IndexKey(s.user_id)},
          {s.id, refresh_token, Number(s.created_at), Number(s.last_used_at), Number(s.expires_at),
           s.user_agent, s.client_address, expire_at, Number(s.created_at),
           Number(std::max<std::int64_t>(max_per_user, 1)), SessionKeyPrefix(s.user_id)},
          true);
  if (!reply) return base::Fail(Unavailable("Error saving redis session:", reply.error()));
  return {};
}

base::Result<std::optional<Session>> RedisStore::UseSession(std::string_view user_id, std::string_view sid,
                                                            std::int64_t now, std::int64_t idle_seconds) {
  static const Script kScript{kUseScript};
  // Not replicated, so that a read does not wait: a touch lost in a failover merely leaves an
  // earlier last use and expiry.
  base::Result<redis::Reply> reply =
      Run(kScript, {SessionKeyPrefix(user_id) + std::string(sid), IndexKey(user_id)},
          {sid, Number(now), Number(idle_seconds), Number(kTouchIntervalSeconds)});
  if (!reply) return base::Fail(Unavailable("Error reading redis session:", reply.error()));
  if (reply->type != redis::Reply::Type::kArray || reply->elements.size() != 5)
    return std::optional<Session>();
  Session s = SessionFrom(user_id, std::string(sid), reply->elements, 0);
  if (!s.LiveAt(now, idle_seconds)) return std::optional<Session>();
  return std::optional<Session>(std::move(s));
}

base::Result<std::vector<Session>> RedisStore::ListSessions(std::string_view user_id, std::int64_t now,
                                                            std::int64_t idle_seconds) {
  static const Script kScript{kListScript};
  base::Result<redis::Reply> reply =
      Run(kScript, {IndexKey(user_id)}, {SessionKeyPrefix(user_id), Number(now)});
  if (!reply) return base::Fail(Unavailable("Error reading redis session:", reply.error()));
  std::vector<Session> out;
  const std::vector<redis::Reply>& e = reply->elements;
  // Twelve elements give sessions at 0 and 6; an incomplete group at the end would be skipped.
  for (std::size_t i = 0; i + 6 <= e.size(); i += 6) {
    Session s = SessionFrom(user_id, e[i].str, e, i + 1);
    // Index scores were set with the idle time in force at the last touch; this test applies the
    // present one, so a shortened setting takes effect at once.
    if (s.LiveAt(now, idle_seconds)) out.push_back(std::move(s));
  }
  // The id breaks ties, so sessions created in the same second keep their order from call to call.
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
  });
  return out;
}

base::Result<bool> RedisStore::EndSession(std::string_view user_id, std::string_view sid, std::int64_t now) {
  static const Script kScript{kEndScript};
  base::Result<redis::Reply> reply =
      Run(kScript, {SessionKeyPrefix(user_id) + std::string(sid), IndexKey(user_id), RedisKey(user_id)},
          {sid, Number(now)}, true);
  if (!reply) return base::Fail(Unavailable("Error deleting redis session:", reply.error()));
  return reply->integer == 1;
}

base::Result<long long> RedisStore::EndUserSessions(std::string_view user_id, std::string_view keep,
                                                    bool keep_entry, std::int64_t now) {
  static const Script kScript{kEndAllScript};
  base::Result<redis::Reply> reply =
      Run(kScript, {IndexKey(user_id), RedisKey(user_id)},
          {SessionKeyPrefix(user_id), keep, keep_entry ? "1" : "0", Number(now)}, true);
  if (!reply) return base::Fail(Unavailable("Error deleting redis session:", reply.error()));
  return reply->integer;
}

base::Status RedisStore::Ping() {
  if (auto st = client_->Ping(); !st) {
    // Unlike the other operations this logs nothing and drops the cause.
    return base::Fail(base::Error::Unavailable(std::string(messages::kSessionStoreUnavailable)));
  }
  return {};
}

}  // namespace keyvane::session
