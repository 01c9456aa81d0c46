/*
 * Holds two bounded tables in memory, entries by key and sessions by id, and makes room by
 * dropping what was written longest ago. Each table pairs a hash map with a list in write order; a
 * map slot keeps its iterator into the list, so moving or removing a node needs no search. Public
 * methods lock mutex_ and then use the Locked helpers, which expect it held; a helper must not
 * call a public method, as std::mutex is not recursive. Ended sessions are removed when a call
 * comes upon them, not by a timer.
 */
#include "server/session/in_memory_store.h"

#include <algorithm>

namespace keyvane::session {

// A limit of 0 is raised to 1: with max_sessions_ at 0, StartSession would take the front of an
// empty list.
InMemoryStore::InMemoryStore(std::size_t max_sessions, std::size_t max_sessions_per_user)
    : max_sessions_(std::max<std::size_t>(max_sessions, 1)),
      max_sessions_per_user_(std::max<std::size_t>(max_sessions_per_user, 1)) {}

void InMemoryStore::AddToken(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(mutex_);
  AddTokenLocked(key, value);
}

void InMemoryStore::AddTokenLocked(std::string_view key, std::string_view value) {
  auto it = entries_.find(std::string(key));
  if (it != entries_.end()) {
    it->second.value = value;
    written_.splice(written_.end(), written_, it->second.age);
    return;
  }
  // Reached for new keys alone: 500 entries become 499 and then 500 again. The map is erased first
  // because its key is read from the list's front.
  if (entries_.size() >= kMaxEntries) {
    entries_.erase(written_.front());
    written_.pop_front();
  }
  written_.emplace_back(key);
  entries_.emplace(std::string(key), Entry{std::string(value), std::prev(written_.end())});
}

std::string InMemoryStore::GetToken(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(std::string(key));
  return it == entries_.end() ? std::string() : it->second.value;
}

void InMemoryStore::DeleteToken(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  DeleteTokenLocked(key);
}

void InMemoryStore::DeleteTokenLocked(std::string_view key) {
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  written_.erase(it->second.age);
  entries_.erase(it);
}

std::size_t InMemoryStore::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// The id is taken by value because some callers pass strings that live in the tables erased here,
// and user_id is copied for the same reason. A user's set is removed once empty, so being in
// by_user_ means having at least one session; DropEntryIfNoSessionLocked relies on that.
void InMemoryStore::DropSessionLocked(std::string sid) {
  auto it = sessions_.find(sid);
  const std::string user_id = it->second.session.user_id;
  sessions_written_.erase(it->second.age);
  sessions_.erase(it);
  auto user = by_user_.find(user_id);
  if (user != by_user_.end()) {
    user->second.erase(sid);
    if (user->second.empty()) by_user_.erase(user);
  }
}

void InMemoryStore::DropEntryIfNoSessionLocked(const std::string& user_id) {
  if (!by_user_.contains(user_id)) DeleteTokenLocked(user_id);
}

void InMemoryStore::StartSession(const Session& session, std::string_view refresh_token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this, emplace below would keep the old slot while the list gained a second node for
  // the id.
  if (auto same = sessions_.find(session.id); same != sessions_.end()) DropSessionLocked(session.id);
  if (auto user = by_user_.find(session.user_id);
      user != by_user_.end() && user->second.size() >= max_sessions_per_user_) {
    // The user's oldest goes; the entry stays, since the new session replaces it.
    auto oldest = std::min_element(user->second.begin(), user->second.end(),
                                   [this](const std::string& a, const std::string& b) {
                                     // The set is sorted by id, so age comes from the write
                                     // numbers: of 7, 3 and 9, the session numbered 3 goes.
                                     return sessions_.at(a).written < sessions_.at(b).written;
                                   });
    DropSessionLocked(*oldest);
  }
  // Checked after the user's own limit: with the defaults, a user holding 100 of 500 sessions has
  // just freed a place, so nobody else's is dropped.
  if (sessions_.size() >= max_sessions_) {
    const std::string oldest = sessions_written_.front();
    const std::string user_id = sessions_.at(oldest).session.user_id;
    DropSessionLocked(oldest);
    if (user_id != session.user_id) DropEntryIfNoSessionLocked(user_id);
  }
  sessions_written_.push_back(session.id);
  sessions_.emplace(session.id, SessionSlot{session, std::prev(sessions_written_.end()), ++writes_});
  by_user_[session.user_id].insert(session.id);
  AddTokenLocked(session.user_id, refresh_token);
}

// The pointer is good only while mutex_ is held and until the session is dropped.
InMemoryStore::SessionSlot* InMemoryStore::FindLiveLocked(std::string_view user_id, std::string_view sid,
                                                          std::int64_t now, std::int64_t idle_seconds) {
  auto it = sessions_.find(std::string(sid));
  // Ids are unique across users, but one user's id must not reach another's session.
  if (it == sessions_.end() || it->second.session.user_id != user_id) return nullptr;
  if (!it->second.session.LiveAt(now, idle_seconds)) {
    DropSessionLocked(it->first);
    return nullptr;
  }
  return &it->second;
}

std::optional<Session> InMemoryStore::UseSession(std::string_view user_id, std::string_view sid,
                                                 std::int64_t now, std::int64_t idle_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  SessionSlot* slot = FindLiveLocked(user_id, sid, now, idle_seconds);
  if (!slot) return std::nullopt;
  if (now - slot->session.last_used_at >= kTouchIntervalSeconds) {
    slot->session.last_used_at = now;
    // List place and write number change together: the overall limit goes by the list, the
    // per-user limit by the number.
    sessions_written_.splice(sessions_written_.end(), sessions_written_, slot->age);
    slot->written = ++writes_;
  }
  return slot->session;
}

std::vector<Session> InMemoryStore::ListSessions(std::string_view user_id, std::int64_t now,
                                                 std::int64_t idle_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Session> out;
  auto user = by_user_.find(std::string(user_id));
  if (user == by_user_.end()) return out;
  // Copied, since FindLiveLocked erases ended sessions from this very set and may remove the set
  // itself.
  const std::vector<std::string> ids(user->second.begin(), user->second.end());
  for (const std::string& sid : ids) {
    if (SessionSlot* slot = FindLiveLocked(user_id, sid, now, idle_seconds)) out.push_back(slot->session);
  }
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
  });
  return out;
}

bool InMemoryStore::EndSession(std::string_view user_id, std::string_view sid, std::int64_t now,
                               std::int64_t idle_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FindLiveLocked(user_id, sid, now, idle_seconds)) return false;
  DropSessionLocked(std::string(sid));
  DropEntryIfNoSessionLocked(std::string(user_id));
  return true;
}

std::size_t InMemoryStore::EndUserSessions(std::string_view user_id, std::string_view keep, bool keep_entry,
                                           std::int64_t now, std::int64_t idle_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string user(user_id);
  std::size_t ended = 0;
  if (auto it = by_user_.find(user); it != by_user_.end()) {
    const std::vector<std::string> ids(it->second.begin(), it->second.end());
    for (const std::string& sid : ids) {
      if (sid == keep) continue;
      // Ended sessions are dropped but not counted: two live and one ended, with an empty keep,
      // give 2.
      if (sessions_.at(sid).session.LiveAt(now, idle_seconds)) ++ended;
      DropSessionLocked(sid);
    }
  }
  // A keep that has ended or belongs to another user does not count as kept, so the entry goes
  // unless keep_entry is set.
  const bool kept = !keep.empty() && FindLiveLocked(user_id, keep, now, idle_seconds) != nullptr;
  if (!kept && !keep_entry) DeleteTokenLocked(user);
  return ended;
}

// Includes ended sessions that no call has come upon yet.
std::size_t InMemoryStore::SessionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

}  // namespace keyvane::session
