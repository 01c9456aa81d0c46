// The open connections, in all and per peer, against the engine's caps; and
// what each client holds in buffers over all its connections (answers it has
// not read, bodies being received) against its budget. A client is the peer
// address, or for a connection from a proxy (an uncapped peer) the client the
// proxy names for the request that holds the bytes. The map is touched when a
// connection opens and closes, and the bytes only when a buffer passes a
// threshold (an answer the socket did not take at once, a large body), never
// per byte or per request.
//
//   ConnectionCount count;                       // one per engine
//   std::optional<ConnectionCount::Slot> slot = count.Take(options, peer);
//   if (!slot) ...                               // past a cap: close at once
//   HeldBytes held(&*slot, n);                   // n bytes counted until `held` goes
//
// Thread safety: a ConnectionCount is shared by every I/O thread (its map under
// one mutex; Pressed() and AnyFull() are hints read without it). A Slot
// belongs to one connection, and is used on its thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/deadline.h"
#include "http/engine.h"

namespace http {

class ConnectionCount {
 public:
  struct Client {
    std::size_t connections = 0;              // direct ones, for the cap
    std::size_t slots = 0;                    // slots counting their bytes here
    std::atomic<std::size_t> held{0};         // bytes; written under mutex_
    std::vector<std::function<void()>> wake;  // connections waiting for `held` to drop
  };

  // One connection's place under the caps, given back when the slot goes.
  class Slot final : public IdleCut {
   public:
    Slot(ConnectionCount* owner, std::string peer, bool proxied, Client* client, std::size_t budget)
        : owner_(owner), peer_(std::move(peer)), proxied_(proxied), client_(client), budget_(budget) {}
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          peer_(std::move(other.peer_)),
          proxied_(other.proxied_),
          client_(std::exchange(other.client_, nullptr)),
          client_key_(std::move(other.client_key_)),
          budget_(other.budget_),
          cut_(other.cut_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->Release(peer_, proxied_, client_, client_key_, cut_);
    }

    // Past 80% of the cap of all connections, counting those already going:
    // this connection goes too, and counts as going from now on.
    bool Claim() override { return owner_ && owner_->ClaimCut(cut_); }

    // Whether this connection's buffers count against a budget.
    bool Budgeted() const { return budget_ > 0; }
    // A connection from a proxy: its bytes count for the client of the request that holds them.
    bool Proxied() const { return proxied_; }
    // For a proxied connection, counts what follows for `client` (nothing may be held at the moment).
    void Attach(const std::string& client);
    // Whether the client is at its budget, so its connections should not read (a hint, read without the lock).
    bool Full() const {
      return budget_ > 0 && client_ && client_->held.load(std::memory_order_relaxed) >= budget_;
    }
    // Takes `want` bytes of the budget (0: none, only the check) when they fit, or when the client holds
    // nothing (a body larger than the whole budget must still be possible); otherwise registers
    // make_wake() (a callable that only posts) to run when the client's bytes drop, and returns false.
    template <class MakeWake>
    bool Admit(std::size_t want, MakeWake&& make_wake) {
      if (!client_) return true;
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      const std::size_t held = client_->held.load(std::memory_order_relaxed);
      const bool fits = want == 0 ? held < budget_ : held == 0 || held + want <= budget_;
      if (!fits) {
        client_->wake.push_back(make_wake());
        return false;
      }
      owner_->Add(*client_, want, budget_);
      return true;
    }
    // Counts `n` bytes at once, whatever the budget (they are in memory already).
    void Charge(std::size_t n);
    // Counts `n` bytes unless the client is at its budget already; false then.
    bool TryCharge(std::size_t n);
    // Gives back `n` bytes of Admit or Charge, and wakes the connections waiting.
    void Give(std::size_t n);

   private:
    ConnectionCount* owner_;
    std::string peer_;  // empty: not counted per peer
    bool proxied_;
    Client* client_;          // the entry its bytes count in; null: none (yet)
    std::string client_key_;  // its key, when attached by Attach
    std::size_t budget_;
    bool cut_ = false;  // claimed by Claim: counted in cutting_ until released
  };

  // A slot for a new connection from `peer`, or nullopt past a cap.
  std::optional<Slot> Take(const EngineOptions& o, const std::string& peer);

  // Past 80% of the cap of all connections: idle ones should go sooner.
  const std::atomic<bool>* Pressed() const { return &pressed_; }
  // Slot::Claim.
  bool ClaimCut(bool& cut) {
    if (cut) return true;  // the slot's own flag, on its own thread
    if (!pressed_.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Over80()) return false;
    cut = true;
    ++cutting_;
    Update(max_);
    return true;
  }
  // Whether some client is at its budget (a hint, read without the lock): only then is it worth
  // finding out which client a proxied request comes from.
  bool AnyFull() const { return full_.load(std::memory_order_relaxed) > 0; }

  // Calls `fallen` (set before the first Take; it must not block) each time the open connections
  // have fallen by `drop` below their high point since the call before, on the thread of the
  // connection whose close made it so, outside the lock. Connections that come and go at a steady
  // number never call it: only a burst that ends does.
  void OnFallBack(std::size_t drop, std::function<void()> fallen) {
    fall_back_drop_ = drop;
    fallen_ = std::move(fallen);
  }

 private:
  void Release(const std::string& peer, bool proxied, Client* client, const std::string& client_key,
               bool cut);
  // Under mutex_.
  void Add(Client& client, std::size_t n, std::size_t budget) {
    const std::size_t held = client.held.load(std::memory_order_relaxed);
    client.held.store(held + n, std::memory_order_relaxed);
    if (held < budget && held + n >= budget) full_.fetch_add(1, std::memory_order_relaxed);
  }
  // Under mutex_.
  void Detach(Client* client, const std::string& key) {
    if (--client->slots == 0) per_peer_.erase(key);
  }
  // Under mutex_: the connections not going already are past 80% of the cap.
  bool Over80() const { return max_ > 0 && (total_ - cutting_) * 5 > max_ * 4; }
  void Update(std::size_t max) {
    max_ = max;
    pressed_.store(Over80(), std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::size_t total_ = 0;    // guarded by mutex_
  std::size_t cutting_ = 0;  // of total_, claimed to go; guarded by mutex_
  std::size_t max_ = 0;      // guarded by mutex_
  std::size_t peak_ = 0;     // the high point of total_ since fallen_; guarded by mutex_
  std::size_t fall_back_drop_ = 0;
  std::function<void()> fallen_;
  std::unordered_map<std::string, Client> per_peer_;  // guarded by mutex_
  std::atomic<bool> pressed_{false};
  std::atomic<std::size_t> full_{0};  // clients at their budget; written under mutex_
};

// Bytes counted against a client's budget while it lives.
class HeldBytes {
 public:
  HeldBytes() = default;
  // `admitted`: the slot counted them already (Admit, TryCharge); otherwise they are charged here.
  HeldBytes(ConnectionCount::Slot* slot, std::size_t n, bool admitted = false)
      : slot_(slot), n_(slot ? n : 0) {
    if (n_ > 0 && !admitted) slot_->Charge(n_);
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(HeldBytes&& other) noexcept {
    Drop();
    slot_ = std::exchange(other.slot_, nullptr);
    n_ = std::exchange(other.n_, 0);
    return *this;
  }
  ~HeldBytes() { Drop(); }

 private:
  void Drop() {
    if (n_ > 0) slot_->Give(n_);
    n_ = 0;
  }
  ConnectionCount::Slot* slot_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace http
