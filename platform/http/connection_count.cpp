/*
 * Keeps the connection totals and the bytes each client holds, under one mutex. Take reserves a
 * place and hands out a Slot, whose charges go to a shared Client entry and whose destruction
 * leads to Release. An entry lives while slots point at it, so bytes must be given back before
 * their slot goes. Callbacks run after the mutex is released, so they may call back in.
 */
#include "http/connection_count.h"

#include <algorithm>

namespace http {

void ConnectionCount::Slot::Attach(const std::string& client) {
  if (client_ && client == client_key_) return;
  std::lock_guard<std::mutex> lock(owner_->mutex_);
  // Detach needs the old key, so it runs before the key is replaced. Map entries keep their
  // address on rehash, so client_ stays valid.
  if (client_) owner_->Detach(client_, client_key_);
  client_key_ = client;
  client_ = &owner_->per_peer_[client_key_];
  ++client_->slots;
}

void ConnectionCount::Slot::Charge(std::size_t n) {
  if (!client_) return;
  std::lock_guard<std::mutex> lock(owner_->mutex_);
  owner_->Add(*client_, n, budget_);
}

bool ConnectionCount::Slot::TryCharge(std::size_t n) {
  if (!client_) return true;
  std::lock_guard<std::mutex> lock(owner_->mutex_);
  // Only the level before the charge is checked, so it may overshoot: at 99 of 100, another 50 is
  // accepted.
  if (client_->held.load(std::memory_order_relaxed) >= budget_) return false;
  owner_->Add(*client_, n, budget_);
  return true;
}

void ConnectionCount::Slot::Give(std::size_t n) {
  if (!client_) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    const std::size_t held = client_->held.load(std::memory_order_relaxed);
    client_->held.store(held - n, std::memory_order_relaxed);
    // Mirrors Add: with a budget of 100, going from 120 to 90 leaves the full clients, 120 to 110
    // does not.
    if (held >= budget_ && held - n < budget_) owner_->full_.fetch_sub(1, std::memory_order_relaxed);
    wake.swap(client_->wake);
  }
  for (auto& w : wake) w();
}

std::optional<ConnectionCount::Slot> ConnectionCount::Take(const EngineOptions& o, const std::string& peer) {
  const bool uncapped = o.uncapped_peer && o.uncapped_peer(peer);
  const bool per_peer =
      !uncapped && (o.max_connections_per_client > 0 || o.max_buffered_bytes_per_client > 0);
  // A proxy's slot gets a budget but no client until Attach.
  const bool budgeted = o.max_buffered_bytes_per_client > 0 && (!uncapped || o.client_of);
  std::lock_guard<std::mutex> lock(mutex_);
  if (o.max_connections > 0 && total_ >= o.max_connections) return std::nullopt;
  Client* client = nullptr;
  if (per_peer) {
    client = &per_peer_[peer];
    if (o.max_connections_per_client > 0 && client->connections >= o.max_connections_per_client) {
      if (client->slots == 0) per_peer_.erase(peer);
      return std::nullopt;
    }
    ++client->connections;
    ++client->slots;
  }
  ++total_;
  peak_ = std::max(peak_, total_);
  Update(o.max_connections);
  return Slot(this, per_peer ? peer : std::string(), uncapped, client,
              budgeted ? o.max_buffered_bytes_per_client : 0);
}

void ConnectionCount::Release(const std::string& peer, bool proxied, Client* client,
                              const std::string& client_key, bool cut) {
  bool fell_back = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --total_;
    if (cut) --cutting_;
    Update(max_);
    // With a peak of 50 and a drop of 20 this fires at 30, which becomes the new peak.
    if (fallen_ && total_ + fall_back_drop_ <= peak_) {
      peak_ = total_;
      fell_back = true;
    }
    if (proxied) {
      if (client) Detach(client, client_key);
    } else if (!peer.empty()) {
      if (auto it = per_peer_.find(peer); it != per_peer_.end()) {
        --it->second.connections;
        if (--it->second.slots == 0) per_peer_.erase(it);
      }
    }
  }
  if (fell_back) fallen_();
}

}  // namespace http
