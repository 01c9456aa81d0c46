/*
 * Supplies the keys that sign and verify tokens, either one fixed key from the settings or a
 * rotating set stored in the database. Start-up, the refresh thread, the unknown-kid hook and a
 * manual rotation all end in the same sync, which runs one at a time in this process. A sync reads
 * the rows, adds a successor if one is wanted, retires and deletes old keys, and installs the
 * resulting set as its last step, so an earlier error leaves the installed keys alone.
 */
#include "server/signing/signing.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/status_macros.h"
#include "jwt/jwt.h"
#include "server/constants/constants.h"
#include "server/db/db.h"
#include "server/tokens/auth_token.h"
#include "server/tokens/signing_keys.h"

namespace keyvane::signing {
namespace {

namespace c = constants;

// Keys parsed once: a refresh finds the same rows again and again.
std::mutex parsed_mu;
std::map<std::string, jwt::Key> parsed;  // by kid, guarded by parsed_mu

// Serialises the syncs of this process (refresh thread, rotation, unknown kid).
std::mutex sync_mu;
bool exiting = false;  // guarded by sync_mu: the database goes away at exit, the refresh thread stays

// A cached key is used only if the algorithm matches as well. Keys enter the cache after both
// checks, so a row that fails is parsed again at the next sync.
base::Result<jwt::Key> Parse(const db::SigningKey& row) {
  std::lock_guard lock(parsed_mu);
  if (auto it = parsed.find(row.Kid); it != parsed.end() && it->second.alg() == row.Algorithm) {
    return it->second;
  }
  base::Result<jwt::Key> key = jwt::Key::FromPem(row.Algorithm, row.PrivateKey);
  if (!key) return base::Fail("stored signing key " + row.Kid + ": " + key.error().message());
  if (key->kid() != row.Kid) return base::Fail("stored signing key " + row.Kid + ": its kid does not match");
  parsed.insert_or_assign(row.Kid, *key);
  return key;
}

// Fractions of a day work: 0.5 gives 43200 s. The minimum of 1 s keeps a tiny setting that rounds
// to 0 from making a key due in the very second it was created.
bool RotationDue(const db::SigningKey& current, std::int64_t now) {
  if (c::JWT_KEY_ROTATION_DAYS <= 0) return false;
  const auto age = static_cast<std::int64_t>(std::llround(c::JWT_KEY_ROTATION_DAYS * 86400));
  return now - current.Created >= std::max<std::int64_t>(age, 1);
}

// Tries to insert a fresh key as generation `generation`; losing to another
// instance is no error.
base::Status AddKey(std::int64_t generation, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(const jwt::Key key, jwt::Key::Generate(c::JWT_TYPE));
  db::SigningKey row{.Kid = key.kid(),
                     .Generation = generation,
                     .Algorithm = key.alg(),
                     .PrivateKey = key.PrivatePem(),
                     .Created = now};
  KV_ASSIGN_OR_RETURN(const bool inserted, db::Mgr->AddSigningKey(row));
  // When another instance won, the key generated here is discarded and the caller finds the
  // winner's row by reading again.
  if (inserted) {
    std::lock_guard lock(parsed_mu);
    parsed.insert_or_assign(row.Kid, key);
    base::Log("New signing key", row.Kid, "(" + row.Algorithm + ", generation",
              std::to_string(generation) + ")");
  }
  return {};
}

// The sync itself; `rotate_from` > 0 asks for a successor of that generation.
base::Status Sync(std::int64_t now, std::int64_t rotate_from) {
  std::lock_guard lock(sync_mu);
  if (exiting || !db::Mgr) return base::Fail("the server is stopping");
  KV_ASSIGN_OR_RETURN(std::vector<db::SigningKey> rows, db::Mgr->GetSigningKeys());
  const db::SigningKey* current = rows.empty() ? nullptr : &rows.front();
  // The null test must come first, since the later ones dereference current. Comparing generations
  // stops double rotation: if 3 was to be replaced but the current key is already 4, the request
  // adds nothing.
  const bool wanted = current == nullptr || current->Algorithm != c::JWT_TYPE ||
                      (rotate_from > 0 && current->Generation == rotate_from) || RotationDue(*current, now);
  if (wanted) {
    KV_RETURN_IF_ERROR(AddKey(current ? current->Generation + 1 : 1, now));
    // This read replaces the vector that current points into, so current must be set again before
    // use.
    KV_ASSIGN_OR_RETURN(rows, db::Mgr->GetSigningKeys());
    if (rows.empty()) return base::Fail("no signing key was stored");
    current = &rows.front();
  }
  // Counting from the successor's creation rather than from now gives the same time however late a
  // sync runs.
  const std::int64_t retire_at = current->Created + RetireAfterSeconds();
  if (rows.size() > 1) {
    KV_RETURN_IF_ERROR(db::Mgr->RetireSigningKeys(current->Generation, retire_at));
    KV_RETURN_IF_ERROR(db::Mgr->DeleteRetiredSigningKeys(now));
  }
  std::vector<jwt::Key> keys;
  for (const db::SigningKey& row : rows) {
    // Rows read before the retire statement above still hold 0.
    const std::int64_t retired = row.Generation == current->Generation ? 0
                                 : row.Retired != 0                    ? row.Retired
                                                                       : retire_at;
    // The rows were read before the delete above, so those whose time has come are skipped here
    // too. The current key has 0 and always stays.
    if (retired != 0 && retired <= now) continue;
    KV_ASSIGN_OR_RETURN(jwt::Key key, Parse(row));
    keys.push_back(std::move(key));
  }
  tokens::InstallSigningKeys(jwt::KeySet(std::move(keys)));
  return {};
}

base::Result<std::string> ReadPrivateKeySetting() {
  const std::string& value = c::JWT_PRIVATE_KEY;
  if (!value.starts_with('@')) return value;
  std::ifstream in(value.substr(1), std::ios::binary);
  if (!in) return base::Fail("cannot read JWT_PRIVATE_KEY file " + value.substr(1));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The period is computed once, with a floor of 100 ms so that a setting of 0 does not spin.
// Sleeping comes first because start-up has just synced.
void RefreshForever() {
  const auto period =
      std::chrono::milliseconds(std::llround(std::max(c::JWT_KEY_REFRESH_SECONDS, 0.1) * 1000));
  for (;;) {
    std::this_thread::sleep_for(period);
    if (base::Status st = SyncSigningKeys(jwt::UnixNow()); !st) {
      // The text must equal the one Sync returns on exit, as it is the only thing that ends this
      // loop; other errors are logged and tried again after the next sleep.
      if (st.error().message() == "the server is stopping") return;
      base::Log("Error refreshing signing keys:", st.error().message());
    }
  }
}

}  // namespace

// The refresh period is rounded up to whole seconds: 2.5 becomes 3, giving the refresh token
// lifetime plus 63 s.
std::int64_t RetireAfterSeconds() {
  return tokens::kRefreshTokenLifetimeSeconds +
         static_cast<std::int64_t>(std::ceil(c::JWT_KEY_REFRESH_SECONDS)) + 60;
}

// Generations start at 1, so 0 asks for no particular successor.
base::Status SyncSigningKeys(std::int64_t now) { return Sync(now, 0); }

base::Status RotateSigningKey(std::int64_t now) {
  if (!tokens::SignsWithKeyPair()) return base::Fail(std::string(kNotRotatable));
  if (!c::JWT_PRIVATE_KEY.empty()) return base::Fail(std::string(kKeyIsFixed));
  KV_ASSIGN_OR_RETURN(const std::vector<db::SigningKey> rows, db::Mgr->GetSigningKeys());
  // The generation is read outside sync_mu and compared again inside Sync, so two requests that
  // both saw the same one yield a single new key. With no rows, 0 is enough, as Sync then makes
  // the first key anyway.
  return Sync(now, rows.empty() ? 0 : rows.front().Generation);
}

void InitSigningKeys() {
  if (!tokens::SignsWithKeyPair()) return;
  if (!c::JWT_PRIVATE_KEY.empty()) {
    base::Result<std::string> pem = ReadPrivateKeySetting();
    if (!pem) base::Fatal(1, pem.error().message());
    base::Result<jwt::Key> key = jwt::Key::FromPem(c::JWT_TYPE, *pem);
    if (!key) base::Fatal(1, "invalid JWT_PRIVATE_KEY: " + key.error().message());
    // A fixed key needs neither the hook nor the thread, so start-up ends here.
    tokens::InstallSigningKeys(jwt::KeySet({*key}));
    return;
  }
  // The first sync must succeed before the hook and the thread are set up; later failures are only
  // logged, since a set is already installed.
  if (base::Status st = SyncSigningKeys(jwt::UnixNow()); !st) {
    base::Fatal(1, "Failed to load signing keys: " + st.error().message());
  }
  // Runs before the database is closed at exit (registered after it was opened),
  // and waits for a sync in progress.
  std::atexit([] {
    std::lock_guard lock(sync_mu);
    exiting = true;
  });
  tokens::SetUnknownKeyHook([] {
    if (base::Status st = SyncSigningKeys(jwt::UnixNow()); !st) {
      base::Log("Error refreshing signing keys:", st.error().message());
    }
  });
  // Nothing joins this thread, so it can outlive the database at exit; the exiting flag set above
  // makes its next sync fail before touching db::Mgr.
  std::thread(RefreshForever).detach();
}

}  // namespace keyvane::signing
