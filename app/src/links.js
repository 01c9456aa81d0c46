// The addresses the page works with, all derived from its state. Pure
// functions of their arguments, so they run (and are tested) outside a browser.

// The domain of a host name as the server reckons it for its host check: the
// host itself when it has one label, or two of which the first is not "www";
// else its last two labels.
export function domainOf(hostname) {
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
export function serverRoot(keyvaneURL, pageURL) {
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
export function graphqlURL(root) {
  return new URL("graphql", root).href;
}

// Where a provider's button leads: the server starts the OAuth sign-in and
// sends the browser back to redirectURL afterwards.
export function oauthLoginURL(root, provider, redirectURL) {
  const url = new URL(`oauth_login/${encodeURIComponent(provider)}`, root);
  url.searchParams.set("redirectURL", redirectURL);
  return url.href;
}

// The address to send the browser to after a sign-in: redirectURL resolved
// against the page, when it is an http or https address; "" when there is
// none; null when it is of another kind (javascript:, data:, ...), which
// would run in this server's origin instead of leading anywhere.
export function redirectTarget(redirectURL, pageURL) {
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
export function displayHost(target) {
  if (!target) return "";
  try {
    return new URL(target).host;
  } catch {
    return "";
  }
}
