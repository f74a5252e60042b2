/*
 * Keeps two lists under one mutex: the open tunnels and the claims of opens still under way. An
 * open runs claim, reserve_port, then settle, which drops the claim and, on success, records the
 * tunnel. Entries leave as copies or by move, so callers never hold a reference into the lists.
 */
#include "state/tunnels.h"

#include <algorithm>

namespace vantorel {

std::optional<Tunnels::Entry> Tunnels::find(const std::string& server_id, const std::string& model) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.server_id == server_id && entry.model == model) return entry;
  }
  return std::nullopt;
}

bool Tunnels::claim(const std::string& server_id, const std::string& model) {
  std::lock_guard lock(mutex_);
  for (const auto& claim : claims_) {
    if (claim.server_id == server_id && claim.model == model) return false;
  }
  // The claim starts without a port; an empty port equals no number, so it blocks no reservation.
  claims_.push_back({server_id, model, std::nullopt});
  return true;
}

bool Tunnels::reserve_port(const std::string& server_id, const std::string& model, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  for (auto& claim : claims_) {
    if (claim.server_id != server_id || claim.model != model) continue;
    // The pair's own tunnel (being replaced) may pass its port on.
    for (const auto& entry : entries_) {
      if (entry.local_port == port && (entry.server_id != server_id || entry.model != model)) return false;
    }
    for (const auto& other : claims_) {
      if (&other != &claim && other.port == port) return false;
    }
    // A repeated call replaces the earlier port, so an open can try another one.
    claim.port = port;
    return true;
  }
  // No claim for this pair, so there is nothing to attach the port to.
  return false;
}

void Tunnels::settle(const std::string& server_id, const std::string& model, std::optional<Entry> opened) {
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [&](const Claim& c) { return c.server_id == server_id && c.model == model; });
  // A failed open ends here, leaving an older tunnel of the pair registered.
  if (!opened) return;
  std::erase_if(entries_, [&](const Entry& e) { return e.server_id == server_id && e.model == model; });
  entries_.push_back(std::move(*opened));
}

std::optional<Tunnels::Entry> Tunnels::take(const std::string& server_id, const std::string& model) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.server_id == server_id && e.model == model; });
  if (found == entries_.end()) return std::nullopt;
  Entry entry = std::move(*found);
  entries_.erase(found);
  return entry;
}

std::vector<Tunnels::Entry> Tunnels::all() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace vantorel
