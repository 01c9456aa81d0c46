// The session store in process memory: a bounded map from key to value (the
// entry under a user's id, OAuth states), and the sessions of every user with
// an index per user.
//
// Thread safety: safe for concurrent use; every operation runs under the one
// lock of the store and calls nothing outside while holding it, so an
// operation that touches several entries (starting or ending sessions) is
// seen whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/session/session_record.h"

namespace keyvane::session {

class InMemoryStore {
 public:
  // The store never holds more entries than this.
  static constexpr std::size_t kMaxEntries = 500;
  // Nor, by default, more sessions than this (counted apart from the entries),
  static constexpr std::size_t kMaxSessions = 500;
  // nor more of one user's than this.
  static constexpr std::size_t kMaxSessionsPerUser = 100;

  explicit InMemoryStore(std::size_t max_sessions = kMaxSessions,
                         std::size_t max_sessions_per_user = kMaxSessionsPerUser);

  // Stores `value` under `key`, replacing any earlier value; the entry then
  // counts as the newest. A new key arriving when kMaxEntries are present
  // first drops the oldest-written entry (only that one). Cannot fail.
  void AddToken(std::string_view key, std::string_view value);
  // The value under `key`, or the empty string when there is none.
  std::string GetToken(std::string_view key);
  // Removes `key`; a missing key is no error.
  void DeleteToken(std::string_view key);
  std::size_t Size();

  // Adds `session` and stores `refresh_token` under its user's id, in one
  // step. A new session of a user who holds max_sessions_per_user first
  // drops that user's oldest-written session (a use that updates the last
  // use counts as a write), so one user's sign-ins end only that user's
  // sessions. A new session arriving when max_sessions are present then
  // drops the oldest-written of all; when that was its user's last, the
  // user's entry goes with it.
  void StartSession(const Session& session, std::string_view refresh_token);
  // The session `sid` of `user_id` when it is live at `now`; its last use
  // becomes `now` when it was kTouchIntervalSeconds or more before. A session
  // found ended is removed.
  std::optional<Session> UseSession(std::string_view user_id, std::string_view sid, std::int64_t now,
                                    std::int64_t idle_seconds);
  // The live sessions of `user_id`, newest first (ended ones are removed).
  std::vector<Session> ListSessions(std::string_view user_id, std::int64_t now, std::int64_t idle_seconds);
  // Ends the live session `sid` of `user_id`; false when there is none. When
  // no live session of the user is left, the user's entry goes too.
  bool EndSession(std::string_view user_id, std::string_view sid, std::int64_t now,
                  std::int64_t idle_seconds);
  // Ends every session of `user_id` but `keep` (empty: every one). Unless a
  // live session is kept or `keep_entry` is set, the user's entry goes too.
  // Gives how many live sessions ended.
  std::size_t EndUserSessions(std::string_view user_id, std::string_view keep, bool keep_entry,
                              std::int64_t now, std::int64_t idle_seconds);
  std::size_t SessionCount();

 private:
  struct Entry {
    std::string value;
    std::list<std::string>::iterator age;  // its place in written_
  };
  struct SessionSlot {
    Session session;
    std::list<std::string>::iterator age;  // its place in sessions_written_
    std::uint64_t written = 0;             // the write's number: lower is older
  };

  void AddTokenLocked(std::string_view key, std::string_view value);
  void DeleteTokenLocked(std::string_view key);
  // Removes the session `sid` (which must exist) from every table.
  void DropSessionLocked(std::string sid);
  // Drops the user's entry when the user has no session left.
  void DropEntryIfNoSessionLocked(const std::string& user_id);
  // The user's session `sid`, removed and nullptr when it has ended.
  SessionSlot* FindLiveLocked(std::string_view user_id, std::string_view sid, std::int64_t now,
                              std::int64_t idle_seconds);

  const std::size_t max_sessions_;
  const std::size_t max_sessions_per_user_;
  // State below is protected by mutex_.
  std::mutex mutex_;
  std::uint64_t writes_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> written_;                                  // keys, oldest write first
  std::unordered_map<std::string, SessionSlot> sessions_;           // by session id
  std::unordered_map<std::string, std::set<std::string>> by_user_;  // user id -> session ids
  std::list<std::string> sessions_written_;                         // session ids, oldest write first
};

}  // namespace keyvane::session
