// The OpenID provider's clients, registered by the administrator. The secret
// of a confidential client is made here, answered once and stored as its
// SHA-256; clients of OAUTH_CLIENTS_FILE are listed but not changed.
#include <string>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/db/oauth_client_store.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/resolvers.h"

namespace keyvane::resolvers {
namespace {

// Fills the fields by position, so the order must match the model's declaration. The second one,
// the client secret, stays null here; CreateOAuthClient sets it afterwards on its own answer.
model::OAuthClient ModelOf(const db::OAuthClient& c) {
  return {c.client_id, std::nullopt, c.name,        c.redirect_uris,   c.post_logout_redirect_uris,
          c.is_public, c.scopes,     c.grant_types, c.require_consent, c.from_file,
          c.created_at};
}

// Looks up a client that may be changed: an unknown id and a client from the file are refused with
// different messages. Update and delete both go through it, which also gives them the check for a
// database.
base::Result<db::OAuthClient> Stored(const std::string& client_id) {
  if (!db::Mgr) return base::Fail("no database");
  KV_ASSIGN_OR_RETURN(std::optional<db::OAuthClient> found, db::GetOAuthClient(*db::Mgr, client_id));
  if (!found) return base::Fail(messages::kOAuthClientNotFound);
  if (found->from_file) return base::Fail(messages::kOAuthClientFromFile);
  return *found;
}

}  // namespace

// Optional lists left out become empty and optional flags false before CheckClient sees the
// record, so it judges the same values that are stored.
base::Result<model::OAuthClient> CreateOAuthClient(const RequestContext& ctx,
                                                   const model::CreateOAuthClientInput& params,
                                                   std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  if (!db::Mgr) return base::Fail("no database");
  db::OAuthClient client;
  client.client_id = db::NewClientId();
  client.name = params.name;
  client.redirect_uris = params.redirect_uris;
  client.post_logout_redirect_uris = params.post_logout_redirect_uris.value_or(std::vector<std::string>{});
  client.is_public = params.is_public.value_or(false);
  client.scopes = params.scopes.value_or(std::vector<std::string>{});
  client.grant_types = params.grant_types.value_or(std::vector<std::string>{});
  client.require_consent = params.require_consent.value_or(false);
  client.created_at = now;
  KV_RETURN_IF_ERROR(db::CheckClient(client));
  std::string secret;
  // A public client gets no secret and keeps its default secret_hash.
  if (!client.is_public) {
    secret = db::NewClientSecret();
    client.secret_hash = db::HashSecret(secret);
  }
  // An empty id or secret means the generator failed. This must stay ahead of the insert, or a
  // client could be stored under an empty id or with the hash of an empty secret.
  if (client.client_id.empty() || (!client.is_public && secret.empty())) return base::Fail("no random bytes");
  KV_RETURN_IF_ERROR(db::AddOAuthClient(*db::Mgr, client));
  model::OAuthClient answer = ModelOf(client);
  // The plain secret leaves the server only in this answer; the stored record has just the hash.
  if (!secret.empty()) answer.client_secret = secret;
  return answer;
}

// Changes the fields that are given and keeps the others: a null list leaves the stored one, an
// empty list replaces it. The whole merged record is checked again before it is written. The
// secret and is_public cannot be changed here.
base::Result<model::OAuthClient> UpdateOAuthClient(const RequestContext& ctx,
                                                   const model::UpdateOAuthClientInput& params) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(db::OAuthClient client, Stored(params.client_id));
  if (params.name) client.name = *params.name;
  if (params.redirect_uris) client.redirect_uris = *params.redirect_uris;
  if (params.post_logout_redirect_uris) client.post_logout_redirect_uris = *params.post_logout_redirect_uris;
  if (params.scopes) client.scopes = *params.scopes;
  if (params.grant_types) client.grant_types = *params.grant_types;
  if (params.require_consent) client.require_consent = *params.require_consent;
  KV_RETURN_IF_ERROR(db::CheckClient(client));
  KV_ASSIGN_OR_RETURN(const bool updated, db::UpdateOAuthClient(*db::Mgr, client));
  // The client can disappear between the lookup and the write; no row updated then answers as an
  // unknown id does.
  if (!updated) return base::Fail(messages::kOAuthClientNotFound);
  return ModelOf(client);
}

base::Result<model::Response> DeleteOAuthClient(const RequestContext& ctx,
                                                const model::DeleteOAuthClientInput& params) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  // Called for its refusals alone; the record it finds is not needed.
  KV_RETURN_IF_ERROR(Stored(params.client_id));
  KV_ASSIGN_OR_RETURN(const bool deleted, db::DeleteOAuthClient(*db::Mgr, params.client_id));
  if (!deleted) return base::Fail(messages::kOAuthClientNotFound);
  return model::Response{std::string(messages::kOAuthClientDeleted)};
}

// ModelOf leaves the secret null, so the list never shows one.
base::Result<std::vector<model::OAuthClient>> OAuthClients(const RequestContext& ctx) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  if (!db::Mgr) return base::Fail("no database");
  KV_ASSIGN_OR_RETURN(std::vector<db::OAuthClient> clients, db::ListOAuthClients(*db::Mgr));
  std::vector<model::OAuthClient> out;
  for (const db::OAuthClient& c : clients) out.push_back(ModelOf(c));
  return out;
}

}  // namespace keyvane::resolvers
