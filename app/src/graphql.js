// The GraphQL API of the server: one POST per operation, with the session
// cookie (credentials: "include"), so that a login here signs the browser in
// on the server's domain.

// An error to show the user: the API's own messages, or what went wrong on the way.
export class ApiError extends Error {}

export async function request(endpoint, query, variables = {}) {
  let response;
  try {
    response = await fetch(endpoint, {
      method: "POST",
      credentials: "include",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ query, variables }),
    });
  } catch {
    throw new ApiError("The server cannot be reached. Check your connection and try again.");
  }
  let body;
  try {
    body = await response.json();
  } catch {
    throw new ApiError(`The server answered with status ${response.status} and no readable response.`);
  }
  if (Array.isArray(body.errors) && body.errors.length > 0) {
    throw new ApiError(body.errors.map((e) => e.message).join("\n"));
  }
  if (!body.data) throw new ApiError("The server gave an empty answer.");
  return body.data;
}

const META = `query Meta {
  meta {
    version
    isGoogleLoginEnabled
    isGithubLoginEnabled
    isEmailVerificationEnabled
    isBasicAuthenticationEnabled
  }
}`;

const LOGIN = `mutation Login($params: LoginInput!) {
  login(params: $params) { message accessToken mfaRequired mfaToken }
}`;

const VERIFY_MFA = `mutation VerifyMfa($params: VerifyMfaInput!) {
  verifyMfa(params: $params) { message accessToken }
}`;

const SIGNUP = `mutation Signup($params: SignUpInput!) {
  signup(params: $params) { message accessToken }
}`;

const FORGOT_PASSWORD = `mutation ForgotPassword($params: ForgotPasswordInput!) {
  forgotPassword(params: $params) { message }
}`;

const RESEND_VERIFY_EMAIL = `mutation ResendVerifyEmail($params: ResendVerifyEmailInput!) {
  resendVerifyEmail(params: $params) { message }
}`;

const RESET_PASSWORD = `mutation ResetPassword($params: ResetPassowrdInput!) {
  resetPassword(params: $params) { message }
}`;

// The session of the cookie, if it is live (renewed when it is about to expire).
const SESSION = `query Session {
  token { user { email firstName lastName } }
}`;

const LOGOUT = `mutation Logout {
  logout { message }
}`;

// The operations of the page, bound to one endpoint.
export function api(endpoint) {
  return {
    meta: async () => (await request(endpoint, META)).meta,
    login: async (params) => (await request(endpoint, LOGIN, { params })).login,
    verifyMfa: async (params) => (await request(endpoint, VERIFY_MFA, { params })).verifyMfa,
    signup: async (params) => (await request(endpoint, SIGNUP, { params })).signup,
    forgotPassword: async (params) => (await request(endpoint, FORGOT_PASSWORD, { params })).forgotPassword,
    resendVerifyEmail: async (params) => (await request(endpoint, RESEND_VERIFY_EMAIL, { params })).resendVerifyEmail,
    resetPassword: async (params) => (await request(endpoint, RESET_PASSWORD, { params })).resetPassword,
    // The signed-in user, or null when there is no live session (the server
    // answers that with an error, which is no error for the page).
    sessionUser: async () => {
      try {
        return (await request(endpoint, SESSION)).token?.user ?? null;
      } catch (err) {
        if (err instanceof ApiError) return null;
        throw err;
      }
    },
    logout: async () => (await request(endpoint, LOGOUT)).logout,
  };
}
