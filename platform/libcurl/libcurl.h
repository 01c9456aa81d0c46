// libcurl, loaded when the program first needs it rather than at start-up.
//
// The shared library pulls in a long chain of its own (GnuTLS, Kerberos,
// LDAP, SSH, HTTP/2 ...), and its global initialisation loads OpenSSL's
// configuration and every algorithm: together several megabytes resident in
// every process, although most instances send mail now and then and many
// never use OAuth. Here the library is opened (dlopen) and initialised on the
// first call to Load(); the types and constants still come from
// <curl/curl.h>, the functions from the table Load() returns.
//
//   base::Result<const libcurl::Api*> api = libcurl::Load();
//   if (!api) return base::Fail("smtp: " + api.error().message());
//   CURL* h = (*api)->easy_init();
//
// Thread-safe. Load()'s first outcome holds for the life of the process.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace libcurl {

// The functions of libcurl this program calls.
struct Api {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// Opens libcurl (the shared library of the ABI <curl/curl.h> describes),
// resolves the functions of Api and runs curl_global_init, once. Errors
// (kUnavailable): the library is not installed or lacks a function
// ("libcurl could not be loaded: <reason>"), or its initialisation failed.
base::Result<const Api*> Load();

// The table of a successful Load(); only to be called after one (the
// deleters of handles that Load()'s table created, say).
const Api& Loaded();

// Frees what Loaded()'s functions made, for std::unique_ptr:
//   std::unique_ptr<CURL, libcurl::Deleter> h(libcurl::Loaded().easy_init());
struct Deleter {
  void operator()(CURL* h) const { Loaded().easy_cleanup(h); }
  void operator()(CURLU* u) const { Loaded().url_cleanup(u); }
  void operator()(curl_slist* l) const { Loaded().slist_free_all(l); }
};

}  // namespace libcurl
