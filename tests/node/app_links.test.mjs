// The hosted page's address rules (app/src/links.js): where it sends
// passwords and where it sends the browser after a sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { oauthLoginURL, redirectTarget, serverRoot } from '../../app/src/links.js';

const PAGE = 'https://login.example.com/app?state=x';

test('the server root is an http(s) address in the page\'s domain', () => {
  const cases = [
    ['https://auth.example.com', 'https://auth.example.com/'],
    ['https://auth.example.com/', 'https://auth.example.com/'],
    ['https://example.com:8443/keyvane', 'https://example.com:8443/keyvane/'],
    ['http://login.example.com?q=1#f', 'http://login.example.com/'],
    ['auth.example.com:8080', 'https://auth.example.com:8080/'],  // a bare host takes the page's scheme
    ['', 'https://login.example.com/'],
    // Not usable: the page would send passwords elsewhere, or run a script.
    ['https://evil.example.org', null],
    ['https://example.com.evil.org', null],
    ['https://evil.org\\@auth.example.com', null],  // read as host evil.org by browsers
    ['javascript://auth.example.com/%0aalert(1)//', null],
    ['javascript:alert(1)', null],
    ['data:text/html,x', null],
  ];
  for (const [keyvaneURL, want] of cases) assert.equal(serverRoot(keyvaneURL, PAGE), want, keyvaneURL);
});

test('the page on localhost accepts only localhost', () => {
  assert.equal(serverRoot('http://localhost:8080', 'http://localhost:8080/app'), 'http://localhost:8080/');
  assert.equal(serverRoot('http://127.0.0.1:8080', 'http://localhost:8080/app'), null);
});

test('only http(s) redirect addresses are followed', () => {
  const cases = [
    ['https://app.example.com/done?a=1', 'https://app.example.com/done?a=1'],
    ['/dashboard', 'https://login.example.com/dashboard'],
    ['', ''],
    ['javascript:alert(document.cookie)', null],
    [' JavaScript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['vbscript:x', null],
  ];
  for (const [redirectURL, want] of cases) assert.equal(redirectTarget(redirectURL, PAGE), want, redirectURL);
});

test('a provider button starts the sign-in at the server with the redirect address', () => {
  const url = new URL(oauthLoginURL('https://auth.example.com/', 'github', 'https://app.example.com/cb?x=1&y=2'));
  assert.equal(url.origin + url.pathname, 'https://auth.example.com/oauth_login/github');
  assert.equal(url.searchParams.get('redirectURL'), 'https://app.example.com/cb?x=1&y=2');
});
