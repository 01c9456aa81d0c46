// Built by app/bundle.mjs from app/src/; edit the sources and run `node app/bundle.mjs`.
(() => {
"use strict";

// --- dom.js
// A small helper for building the page's elements.

// h("button", { type: "submit", class: "primary", onClick: fn }, "Log in")
// Properties: "class" sets the class, "on<Event>" adds a listener, true sets
// an empty attribute, false or null leaves it out, anything else is set as
// the attribute's text. Children are nodes or texts (texts are never parsed
// as HTML); null and false children are skipped, arrays are flattened.
function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") el.className = value;
    else if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2).toLowerCase(), value);
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

// --- graphql.js
// The GraphQL API of the server: one POST per operation, with the session
// cookie (credentials: "include"), so that a login here signs the browser in
// on the server's domain.

// An error to show the user: the API's own messages, or what went wrong on the way.
class ApiError extends Error {}

async function request(endpoint, query, variables = {}) {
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
function api(endpoint) {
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

// --- links.js
// The addresses the page works with, all derived from its state. Pure
// functions of their arguments, so they run (and are tested) outside a browser.

// The domain of a host name as the server reckons it for its host check: the
// host itself when it has one label, or two of which the first is not "www";
// else its last two labels.
function domainOf(hostname) {
  const labels = hostname.split(".");
  if (labels.length === 1) return hostname;
  if (labels.length === 2) return labels[0] === "www" ? labels[1] : hostname;
  return labels.slice(-2).join(".");
}

// keyvaneURL resolved against the page's own address, ending in "/"; a bare
// host ("auth.example.com:8080") takes the page's scheme. null unless it is an
// http or https address in the page's own domain: the page sends passwords
// there, so it must be the server that served the page (which checks the
// same before it renders the page; this guards against addresses that the
// browser reads differently).
function serverRoot(keyvaneURL, pageURL) {
  const page = new URL(pageURL);
  let text = (keyvaneURL || "").trim();
  if (text === "") text = "/";
  // A scheme is a name and ":" not followed by a digit ("host:8080" is a host and port).
  const hasScheme = /^[a-z][a-z0-9+.-]*:(?![0-9])/i.test(text);
  if (!hasScheme && !text.startsWith("/")) text = `${page.protocol}//${text}`;
  let root;
  try {
    root = new URL(text, page);
  } catch {
    return null;
  }
  if (root.protocol !== "http:" && root.protocol !== "https:") return null;
  if (root.hostname !== page.hostname && domainOf(root.hostname) !== domainOf(page.hostname)) return null;
  root.search = "";
  root.hash = "";
  if (!root.pathname.endsWith("/")) root.pathname += "/";
  return root.href;
}

// The GraphQL endpoint below a server root.
function graphqlURL(root) {
  return new URL("graphql", root).href;
}

// Where a provider's button leads: the server starts the OAuth sign-in and
// sends the browser back to redirectURL afterwards.
function oauthLoginURL(root, provider, redirectURL) {
  const url = new URL(`oauth_login/${encodeURIComponent(provider)}`, root);
  url.searchParams.set("redirectURL", redirectURL);
  return url.href;
}

// The address to send the browser to after a sign-in: redirectURL resolved
// against the page, when it is an http or https address; "" when there is
// none; null when it is of another kind (javascript:, data:, ...), which
// would run in this server's origin instead of leading anywhere.
function redirectTarget(redirectURL, pageURL) {
  const text = (redirectURL || "").trim();
  if (text === "") return "";
  let url;
  try {
    url = new URL(text, pageURL);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
}

// The host name shown as "to continue to ...", or "" when there is none.
function displayHost(target) {
  if (!target) return "";
  try {
    return new URL(target).host;
  } catch {
    return "";
  }
}

// --- main.js
// The hosted login page. It reads its two addresses from the element that the
// server rendered (data-keyvane-url, data-redirect-url), asks the server's
// GraphQL API which ways of signing in are enabled (meta), and offers them:
// email and password login, sign-up, a forgotten-password mail, and the
// Google and GitHub buttons. After a sign-in the browser goes to redirectURL.
// A browser that is signed in already sees who it is, with "Sign out". An
// account with a second factor is asked, after its password, for a code of
// its authenticator app or one of its recovery codes.
//
// With data-view="reset" it is the page that the mailed reset link opens
// (/app/reset?token=...): a new password for the link's token.




const PROVIDERS = [
  { name: "google", label: "Continue with Google", flag: "isGoogleLoginEnabled" },
  { name: "github", label: "Continue with GitHub", flag: "isGithubLoginEnabled" },
];

const TITLES = {
  login: "Log in",
  signup: "Create an account",
  forgot: "Reset your password",
  mfa: "Two-step verification",
};

function start(root) {
  if (root.dataset.view === "reset") {
    startReset(root);
    return;
  }
  const redirectURL = root.dataset.redirectUrl || "";
  const serverURL = serverRoot(root.dataset.keyvaneUrl, location.href);
  const target = redirectTarget(redirectURL, location.href);
  if (serverURL === null || target === null) {
    showProblem(root, "This sign-in link cannot be used", serverURL === null
      ? "It names a server address that is not the one this page came from."
      : "It names a return address that is not a web address.");
    return;
  }
  const page = {
    root,
    client: api(graphqlURL(serverURL)),
    serverURL,
    redirectURL,
    target,
    meta: null,
    email: "",  // kept when switching between the forms
  };
  loadMeta(page);
}

async function loadMeta(page) {
  render(page, card(page, "Log in", h("p", { class: "muted", role: "status" }, "Loading…")));
  let user;
  try {
    [page.meta, user] = await Promise.all([page.client.meta(), page.client.sessionUser()]);
  } catch (err) {
    const retry = h("button", { type: "button", class: "secondary", onClick: () => loadMeta(page) }, "Try again");
    render(page, card(page, "Log in", errorBox(messageOf(err)), retry));
    retry.focus();
    return;
  }
  if (user) account(page, user);
  else show(page, "login");
}

// --- views --------------------------------------------------------------------

function show(page, view, { focus = true, notice = null } = {}) {
  const { meta } = page;
  const basic = meta.isBasicAuthenticationEnabled;
  // A provider sign-in needs somewhere to come back to: the server refuses one without it.
  const providers = page.redirectURL ? PROVIDERS.filter((p) => meta[p.flag]) : [];
  if (!basic) {
    const body = providers.length
      ? providerButtons(page, providers)
      : errorBox("No way of signing in is enabled on this server.");
    render(page, card(page, TITLES.login, body));
    return;
  }
  const form = { login: loginForm, signup: signupForm, forgot: forgotForm, mfa: mfaForm }[view](page);
  const parts = [];
  if (notice) parts.push(h("p", { class: "notice", role: "status" }, notice), h("div", { class: "gap" }));
  if (view !== "forgot" && view !== "mfa" && providers.length) {
    parts.push(providerButtons(page, providers), h("div", { class: "divider" }, h("span", {}, "or")));
  }
  parts.push(form.element, form.footer);
  render(page, card(page, TITLES[view], ...parts));
  if (focus) form.element.querySelector("input")?.focus({ preventScroll: true });
}

function providerButtons(page, providers) {
  return h(
    "div",
    { class: "providers" },
    providers.map((p) =>
      h("a", { class: "button provider", "data-provider": p.name, href: oauthLoginURL(page.serverURL, p.name, page.redirectURL) },
        p.label)),
  );
}

function loginForm(page) {
  const email = field("Email", { type: "email", name: "email", autocomplete: "email", required: true, value: page.email });
  const password = field("Password", { type: "password", name: "password", autocomplete: "current-password", required: true },
    linkButton("Forgot password?", () => { page.email = email.input.value; show(page, "forgot"); }));
  const form = makeForm("Log in", "Logging in…", [email, password], async (status) => {
    page.email = email.input.value;
    let answer;
    try {
      answer = await page.client.login({ email: email.input.value, password: password.input.value });
    } catch (err) {
      status.error(messageOf(err));
      // An address that was never confirmed can ask for the mail again.
      if (messageOf(err) === "email not verified") status.offer("Send the verification mail again", () => resend(page, status));
      return;
    }
    if (answer?.mfaRequired) {
      page.mfaToken = answer.mfaToken;
      page.recovery = false;
      show(page, "mfa");
      return;
    }
    signedIn(page);
  });
  form.footer = h("p", { class: "switch" }, "New here? ",
    linkButton("Create an account", () => { page.email = email.input.value; show(page, "signup"); }));
  return form;
}

// The second step of a sign-in: a code of the authenticator app, or (after
// "Use a recovery code") one of the recovery codes.
function mfaForm(page) {
  const code = page.recovery
    ? field("Recovery code", { name: "recoveryCode", autocomplete: "off", required: true, spellcheck: "false" })
    : field("Code from your authenticator app", {
      name: "code", autocomplete: "one-time-code", inputmode: "numeric", pattern: "[0-9 ]*", required: true,
    });
  const form = makeForm("Verify", "Verifying…", [code], async (status) => {
    const value = code.input.value.replace(/\s+/g, "");
    const params = page.recovery ? { mfaToken: page.mfaToken, recoveryCode: value } : { mfaToken: page.mfaToken, code: value };
    try {
      await page.client.verifyMfa(params);
    } catch (err) {
      status.error(messageOf(err));
      // A step that has run out starts again with the password.
      if (messageOf(err) === "invalid or expired mfa token") status.offer("Log in again", () => show(page, "login"));
      return;
    }
    signedIn(page);
  });
  form.footer = h("p", { class: "switch" },
    linkButton(page.recovery ? "Use the authenticator app" : "Use a recovery code", () => {
      page.recovery = !page.recovery;
      show(page, "mfa");
    }));
  return form;
}

function signupForm(page) {
  const firstName = field("First name", { name: "firstName", autocomplete: "given-name" });
  const lastName = field("Last name", { name: "lastName", autocomplete: "family-name" });
  const email = field("Email", { type: "email", name: "email", autocomplete: "email", required: true, value: page.email });
  const password = field("Password", { type: "password", name: "password", autocomplete: "new-password", required: true });
  const confirm = field("Confirm password", { type: "password", name: "confirmPassword", autocomplete: "new-password", required: true });
  const names = { element: h("div", { class: "row" }, firstName.element, lastName.element) };
  const form = makeForm("Create account", "Creating your account…", [names, email, password, confirm], async (status) => {
    page.email = email.input.value;
    const params = { email: email.input.value, password: password.input.value, confirmPassword: confirm.input.value };
    if (firstName.input.value) params.firstName = firstName.input.value;
    if (lastName.input.value) params.lastName = lastName.input.value;
    let answer;
    try {
      answer = await page.client.signup(params);
    } catch (err) {
      status.error(messageOf(err));
      return;
    }
    // Without email verification the sign-up has signed the user in.
    if (answer.accessToken) signedIn(page);
    else done(page, "Check your inbox", answer.message);
  });
  form.footer = h("p", { class: "switch" }, "Already have an account? ",
    linkButton("Log in", () => { page.email = email.input.value; show(page, "login"); }));
  return form;
}

function forgotForm(page) {
  const email = field("Email", { type: "email", name: "email", autocomplete: "email", required: true, value: page.email });
  const intro = { element: h("p", { class: "muted" }, "Enter the address of your account and we will mail you a link to set a new password.") };
  const form = makeForm("Send reset link", "Sending…", [intro, email], async (status) => {
    page.email = email.input.value;
    let answer;
    try {
      answer = await page.client.forgotPassword({ email: email.input.value });
    } catch (err) {
      status.error(messageOf(err));
      return;
    }
    done(page, "Check your inbox", answer.message);
  });
  form.footer = h("p", { class: "switch" }, linkButton("Back to log in", () => show(page, "login")));
  return form;
}

async function resend(page, status) {
  try {
    const answer = await page.client.resendVerifyEmail({ email: page.email });
    status.notice(answer.message);
  } catch (err) {
    status.error(messageOf(err));
  }
}

// A message in place of the form (a mail was sent), with the way back.
function done(page, title, text) {
  const back = h("button", { type: "button", class: "secondary", onClick: () => show(page, "login") }, "Back to log in");
  render(page, card(page, title, h("p", { class: "notice", role: "status" }, text), back));
  back.focus({ preventScroll: true });
}

// The signed-in state: who is signed in, the way on to the application, and
// "Sign out", which ends the sessions of the user and clears the cookie.
function account(page, user) {
  const name = [user.firstName, user.lastName].filter(Boolean).join(" ");
  const initial = (name || user.email || "?").trim().charAt(0).toUpperCase();
  const who = h("div", { class: "account" },
    h("span", { class: "avatar", "aria-hidden": "true" }, initial),
    h("span", { class: "account-text" },
      name ? h("span", { class: "account-name" }, name) : null,
      h("span", { class: name ? "account-email" : "account-name" }, user.email)));
  const message = h("div", { class: "messages", "aria-live": "polite" });
  const host = displayHost(page.target);
  const go = page.target
    ? h("a", { class: "button primary", href: page.target }, host ? `Continue to ${host}` : "Continue")
    : null;
  const signOut = h("button", { type: "button", class: "secondary" }, "Sign out");
  signOut.addEventListener("click", async () => {
    if (signOut.disabled) return;
    signOut.disabled = true;
    signOut.textContent = "Signing out…";
    message.replaceChildren();
    let answer;
    try {
      answer = await page.client.logout();
    } catch (err) {
      message.replaceChildren(errorBox(messageOf(err)));
      signOut.disabled = false;
      signOut.textContent = "Sign out";
      return;
    }
    show(page, "login", { notice: answer.message });
  });
  render(page, card(page, "You are signed in", who, h("div", { class: "actions" }, message, go, signOut)));
  (go || signOut).focus({ preventScroll: true });
}

function signedIn(page) {
  if (page.target) {
    location.assign(page.target);
    return;
  }
  render(page, card(page, "You are logged in", h("p", { class: "notice", role: "status" }, "You can close this page now.")));
}

// --- the reset page -------------------------------------------------------------

function startReset(root) {
  const token = new URLSearchParams(location.search).get("token") || "";
  if (token === "") {
    showProblem(root, "This reset link cannot be used",
      "It holds no reset token: it may have been cut short when it was copied. Open the link from the mail again, or ask for a new one.");
    return;
  }
  // The GraphQL endpoint beside this page's folder (/app/reset -> /graphql),
  // on the server that mailed the link.
  const serverURL = new URL("../", location.href).href;
  const page = { root, client: api(graphqlURL(serverURL)), serverURL, redirectURL: "", target: "", meta: null, email: "" };
  const password = field("New password", { type: "password", name: "password", autocomplete: "new-password", required: true });
  const confirm = field("Confirm new password", { type: "password", name: "confirmPassword", autocomplete: "new-password", required: true });
  const intro = { element: h("p", { class: "muted" }, "Choose the password you will log in with from now on.") };
  const form = makeForm("Set new password", "Saving…", [intro, password, confirm], async (status) => {
    let answer;
    try {
      answer = await page.client.resetPassword({ token, password: password.input.value, confirmPassword: confirm.input.value });
    } catch (err) {
      status.error(messageOf(err));
      return;
    }
    render(page, card(page, "Password changed",
      h("p", { class: "notice", role: "status" }, answer.message),
      h("p", { class: "muted gap-top" }, "You can now log in with your new password and close this page.")));
  });
  render(page, card(page, "Set a new password", form.element));
  password.input.focus({ preventScroll: true });
}

// --- building blocks ------------------------------------------------------------

let fieldCount = 0;

// A labelled input; `extra` goes below it, on the right (the "Forgot password?"
// link), so that Tab reaches the input first.
function field(label, attrs, extra = null) {
  const id = `field-${++fieldCount}`;
  const input = h("input", { id, ...attrs, value: null });
  if (attrs.value) input.value = attrs.value;
  const optional = attrs.required ? null : h("span", { class: "optional" }, " (optional)");
  const element = h("div", { class: "field" },
    h("label", { for: id }, label, optional),
    input,
    extra ? h("div", { class: "field-extra" }, extra) : null);
  return { element, input };
}

function linkButton(text, onClick) {
  return h("button", { type: "button", class: "link", onClick }, text);
}

// A form whose submit runs `submit(status)` once at a time; `status` shows an
// error or a notice next to the submit button, and can offer a second action.
function makeForm(label, busyLabel, fields, submit) {
  const message = h("div", { class: "messages", "aria-live": "polite" });
  const button = h("button", { type: "submit", class: "primary" }, label);
  const element = h("form", { class: "form", method: "post" }, fields.map((f) => f.element), message, button);
  const status = {
    error(text) {
      message.replaceChildren(errorBox(text));
    },
    notice(text) {
      message.replaceChildren(h("p", { class: "notice", role: "status" }, text));
    },
    offer(text, action) {
      message.append(h("button", { type: "button", class: "secondary", onClick: action }, text));
    },
  };
  let busy = false;
  element.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (busy) return;
    busy = true;
    message.replaceChildren();
    button.disabled = true;
    button.textContent = busyLabel;
    element.setAttribute("aria-busy", "true");
    try {
      await submit(status);
    } finally {
      busy = false;
      button.disabled = false;
      button.textContent = label;
      element.removeAttribute("aria-busy");
    }
  });
  return { element, footer: null };
}

function errorBox(text) {
  return h("p", { class: "error", role: "alert" }, text);
}

function card(page, title, ...children) {
  document.title = title;
  const host = displayHost(page.target);
  return h("div", { class: "card" },
    h("header", {}, h("h1", {}, title), host ? h("p", { class: "subtitle" }, "to continue to ", h("strong", {}, host)) : null),
    children);
}

function render(page, content) {
  page.root.replaceChildren(content);
}

function showProblem(root, title, text) {
  document.title = title;
  root.replaceChildren(h("div", { class: "card" }, h("header", {}, h("h1", {}, title)), errorBox(text)));
}

function messageOf(err) {
  return err instanceof ApiError ? err.message : "Something went wrong. Please try again.";
}

const root = document.getElementById("keyvane-app");
if (root) start(root);
})();
