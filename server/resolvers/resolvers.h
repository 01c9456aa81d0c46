// The resolvers of every query and mutation, one source file each, and the
// root field each one answers (BindRootFields, at the end). The GraphQL binding
// (server/graph/binding) calls them straight from the runtime and turns the
// result into the field's value, or the error into an entry of "errors" with
// the error's text as its message.
//
// Every resolver takes the request context that the GraphQL runtime hands to
// each field; request::RequestContextFromContext recovers the HTTP request and
// response from it. A resolver gives its result or an error, never both.
// One that needs the time takes it as `now` (Unix seconds): the binding
// passes the request's time (request::RequestTime), tests pin one. No resolver
// reads the clock.
//
// Most open with the same steps, each one line with base/status_macros.h:
//
//   KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(ctx, now));  // a signed-in caller
//   KV_RETURN_IF_ERROR(RequireAdmin(ctx));                            // the administrator
//   KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
//
// (LiveCaller in session_helpers.h, RequireAdmin in admin.h.)
//
// Thread safety: resolvers run concurrently (root fields of one query run at
// the same time); writes to the shared HTTP response go through the
// http::Context's mutex (the cookie helpers take it).
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/graph/model/models.h"

namespace keyvane::resolvers {

namespace model = graph::model;
using RequestContext = std::any;

// The version and the feature flags; reads only settings fixed at start-up.
model::Meta Meta(const RequestContext& ctx);

base::Result<model::AuthResponse> Signup(const RequestContext& ctx, const model::SignUpInput& params,
                                         std::int64_t now);
base::Result<model::AuthResponse> Login(const RequestContext& ctx, const model::LoginInput& params,
                                        std::int64_t now);
base::Result<model::Response> Logout(const RequestContext& ctx, std::int64_t now);
base::Result<model::AuthResponse> Token(const RequestContext& ctx, std::int64_t now);
base::Result<model::User> Profile(const RequestContext& ctx, std::int64_t now);
base::Result<model::Response> UpdateProfile(const RequestContext& ctx,
                                            const model::UpdateProfileInput& params, std::int64_t now);
base::Result<model::AuthResponse> VerifyEmail(const RequestContext& ctx,
                                              const model::VerifyEmailInput& params, std::int64_t now);
base::Result<model::Response> ResendVerifyEmail(const RequestContext& ctx,
                                                const model::ResendVerifyEmailInput& params,
                                                std::int64_t now);
base::Result<model::Response> ForgotPassword(const RequestContext& ctx,
                                             const model::ForgotPasswordInput& params, std::int64_t now);
base::Result<model::Response> ResetPassword(const RequestContext& ctx,
                                            const model::ResetPassowrdInput& params, std::int64_t now);
base::Result<std::vector<model::User>> Users(const RequestContext& ctx);
base::Result<std::vector<model::VerificationRequest>> VerificationRequests(const RequestContext& ctx);
base::Result<std::vector<model::Session>> Sessions(const RequestContext& ctx, std::int64_t now);
base::Result<model::Response> RevokeSession(const RequestContext& ctx,
                                            const model::RevokeSessionInput& params, std::int64_t now);
base::Result<model::Response> RevokeUserSessions(const RequestContext& ctx,
                                                 const model::RevokeUserSessionsInput& params,
                                                 std::int64_t now);
base::Result<model::Response> RotateSigningKey(const RequestContext& ctx, std::int64_t now);
base::Result<model::Webhook> CreateWebhook(const RequestContext& ctx, const model::CreateWebhookInput& params,
                                           std::int64_t now);
base::Result<model::Webhook> UpdateWebhook(const RequestContext& ctx, const model::UpdateWebhookInput& params,
                                           std::int64_t now);
base::Result<model::Response> DeleteWebhook(const RequestContext& ctx,
                                            const model::DeleteWebhookInput& params, std::int64_t now);
base::Result<std::vector<model::Webhook>> Webhooks(const RequestContext& ctx);
base::Result<model::AuditEventPage> AuditEvents(const RequestContext& ctx,
                                                const model::AuditEventsInput& params);
base::Result<std::vector<model::AuditEvent>> RecentSignIns(const RequestContext& ctx, std::int64_t now);
base::Result<model::WebhookDeliveryPage> WebhookDeliveries(const RequestContext& ctx,
                                                           const model::WebhookDeliveriesInput& params);
base::Result<model::UserPage> UsersPage(const RequestContext& ctx, const model::UsersPageInput& params);
base::Result<model::VerificationRequestPage> VerificationRequestsPage(
    const RequestContext& ctx, const model::VerificationRequestsPageInput& params);
base::Result<model::User> AdminCreateUser(const RequestContext& ctx,
                                          const model::AdminCreateUserInput& params, std::int64_t now);
base::Result<model::User> AdminUpdateUser(const RequestContext& ctx,
                                          const model::AdminUpdateUserInput& params, std::int64_t now);
base::Result<model::Response> BlockUser(const RequestContext& ctx, const model::UserIdInput& params,
                                        std::int64_t now);
base::Result<model::Response> UnblockUser(const RequestContext& ctx, const model::UserIdInput& params,
                                          std::int64_t now);
base::Result<model::Response> DeleteUser(const RequestContext& ctx, const model::UserIdInput& params,
                                         std::int64_t now);
base::Result<model::Response> DeleteAccount(const RequestContext& ctx,
                                            const model::DeleteAccountInput& params, std::int64_t now);
// The OpenID provider's clients (administrator), oauth_clients.cpp.
base::Result<model::OAuthClient> CreateOAuthClient(const RequestContext& ctx,
                                                   const model::CreateOAuthClientInput& params,
                                                   std::int64_t now);
base::Result<model::OAuthClient> UpdateOAuthClient(const RequestContext& ctx,
                                                   const model::UpdateOAuthClientInput& params);
base::Result<model::Response> DeleteOAuthClient(const RequestContext& ctx,
                                                const model::DeleteOAuthClientInput& params);
base::Result<std::vector<model::OAuthClient>> OAuthClients(const RequestContext& ctx);
base::Result<std::string> BeginPasskeyRegistration(const RequestContext& ctx, std::int64_t now);
base::Result<model::Response> FinishPasskeyRegistration(const RequestContext& ctx,
                                                        const model::FinishPasskeyRegistrationInput& params,
                                                        std::int64_t now);
base::Result<std::string> BeginPasskeyLogin(const RequestContext& ctx,
                                            const model::BeginPasskeyLoginInput& params);
base::Result<model::AuthResponse> FinishPasskeyLogin(const RequestContext& ctx,
                                                     const model::FinishPasskeyLoginInput& params,
                                                     std::int64_t now);
base::Result<std::vector<model::Passkey>> Passkeys(const RequestContext& ctx, std::int64_t now);
base::Result<model::Response> RenamePasskey(const RequestContext& ctx,
                                            const model::RenamePasskeyInput& params, std::int64_t now);
base::Result<model::Response> DeletePasskey(const RequestContext& ctx,
                                            const model::DeletePasskeyInput& params, std::int64_t now);

// Second factors (server/mfa).
base::Result<model::TotpEnrollment> EnrollTotp(const RequestContext& ctx,
                                               const model::EnrollTotpInput& params, std::int64_t now);
base::Result<model::RecoveryCodes> ConfirmTotp(const RequestContext& ctx,
                                               const model::ConfirmTotpInput& params, std::int64_t now);
base::Result<model::Response> DisableTotp(const RequestContext& ctx, const model::DisableTotpInput& params,
                                          std::int64_t now);
base::Result<model::AuthResponse> VerifyMfa(const RequestContext& ctx, const model::VerifyMfaInput& params,
                                            std::int64_t now);
base::Result<model::Response> AdminResetMfa(const RequestContext& ctx,
                                            const model::AdminResetMfaInput& params, std::int64_t now);

// Every root field of the schema with the function above that answers it:
// bind(type, field, function) once for each. The server refuses to start when
// a root field of the schema is missing here, or one here is not in the schema.
template <class Bind>
void BindRootFields(Bind&& bind) {
  bind("Query", "meta", Meta);
  bind("Query", "users", Users);
  bind("Query", "token", Token);
  bind("Query", "profile", Profile);
  bind("Query", "verificationRequests", VerificationRequests);
  bind("Query", "sessions", Sessions);
  bind("Query", "passkeys", Passkeys);
  bind("Mutation", "signup", Signup);
  bind("Mutation", "login", Login);
  bind("Mutation", "logout", Logout);
  bind("Mutation", "updateProfile", UpdateProfile);
  bind("Mutation", "verifyEmail", VerifyEmail);
  bind("Mutation", "resendVerifyEmail", ResendVerifyEmail);
  bind("Mutation", "forgotPassword", ForgotPassword);
  bind("Mutation", "resetPassword", ResetPassword);
  bind("Mutation", "revokeSession", RevokeSession);
  bind("Mutation", "revokeUserSessions", RevokeUserSessions);
  bind("Mutation", "rotateSigningKey", RotateSigningKey);
  bind("Mutation", "createWebhook", CreateWebhook);
  bind("Mutation", "updateWebhook", UpdateWebhook);
  bind("Mutation", "deleteWebhook", DeleteWebhook);
  bind("Query", "webhooks", Webhooks);
  bind("Query", "auditEvents", AuditEvents);
  bind("Query", "recentSignIns", RecentSignIns);
  bind("Query", "webhookDeliveries", WebhookDeliveries);
  bind("Query", "usersPage", UsersPage);
  bind("Query", "verificationRequestsPage", VerificationRequestsPage);
  bind("Mutation", "adminCreateUser", AdminCreateUser);
  bind("Mutation", "adminUpdateUser", AdminUpdateUser);
  bind("Mutation", "blockUser", BlockUser);
  bind("Mutation", "unblockUser", UnblockUser);
  bind("Mutation", "deleteUser", DeleteUser);
  bind("Mutation", "deleteAccount", DeleteAccount);
  bind("Mutation", "createOAuthClient", CreateOAuthClient);
  bind("Mutation", "updateOAuthClient", UpdateOAuthClient);
  bind("Mutation", "deleteOAuthClient", DeleteOAuthClient);
  bind("Query", "oauthClients", OAuthClients);
  bind("Mutation", "beginPasskeyRegistration", BeginPasskeyRegistration);
  bind("Mutation", "finishPasskeyRegistration", FinishPasskeyRegistration);
  bind("Mutation", "beginPasskeyLogin", BeginPasskeyLogin);
  bind("Mutation", "finishPasskeyLogin", FinishPasskeyLogin);
  bind("Mutation", "renamePasskey", RenamePasskey);
  bind("Mutation", "deletePasskey", DeletePasskey);
  bind("Mutation", "enrollTotp", EnrollTotp);
  bind("Mutation", "confirmTotp", ConfirmTotp);
  bind("Mutation", "disableTotp", DisableTotp);
  bind("Mutation", "verifyMfa", VerifyMfa);
  bind("Mutation", "adminResetMfa", AdminResetMfa);
}

}  // namespace keyvane::resolvers
