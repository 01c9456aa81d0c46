#include "server/handlers/playground.h"

#include <string>
#include <string_view>

#include "server/handlers/page_headers.h"

#include "graph/schema_text.h"

namespace keyvane::handlers {
namespace {

// GraphiQL 3.8.3 with React 18.3.1. The integrity hashes are the SHA-384 of
// the files as published on npm, which the CDN serves unchanged; a file that
// differs is refused by the browser. The same hashes (and the files' exact
// addresses, for browsers that match outside scripts by address only) are the
// page's script sources; its inline script and style pass by their SHA-256.
constexpr std::string_view kCdn = "https://cdn.jsdelivr.net/npm/";
struct CdnFile {
  std::string_view path, integrity;
};
constexpr CdnFile kStyleSheet = {"graphiql@3.8.3/graphiql.min.css",
                                 "sha384-Mq3vbRBY71jfjQAt/DcjxUIYY33ksal4cgdRt9U/hNPvHBCaT2JfJ/PTRiPKf0aM"};
constexpr CdnFile kScripts[] = {
    {"react@18.3.1/umd/react.production.min.js",
     "sha384-DGyLxAyjq0f9SPpVevD6IgztCFlnMF6oW/XQGmfe+IsZ8TqEiDrcHkMLKI6fiB/Z"},
    {"react-dom@18.3.1/umd/react-dom.production.min.js",
     "sha384-gTGxhz21lVGYNMcdJOyq01Edg0jhn/c22nsx0kyqP0TxaV5WVdsSH1fSDUf5YJj1"},
    {"graphiql@3.8.3/graphiql.min.js",
     "sha384-HbRVEFG0JGJZeAHCJ9Xm2+tpknBQ7QZmNlO/DgZtkZ0aJSypT96YYGRNod99l9Ie"},
};

constexpr std::string_view kStyle =
    "body { margin: 0; height: 100vh; overflow: hidden; } #graphiql { height: 100vh; }";

// Runs before the explorer's files. The style sheet is added from here, not
// by a <link> in the head: added so it does not block rendering, and a sheet
// that never arrives must not keep the page blank nor hold back the scripts.
constexpr std::string_view kOfflineScript = R"js(
    const css = document.createElement('link');
    css.rel = 'stylesheet';
    css.href = '@CSS@';
    css.integrity = '@CSS_INTEGRITY@';
    css.crossOrigin = 'anonymous';
    document.head.append(css);
    // Without the content network (an air-gapped site, a firewall) the explorer cannot load:
    // say so, and show how to reach the API without it.
    function explorerOffline() {
      if (window.explorerStarted) return;
      window.explorerStarted = true;
      const url = new URL('/graphql', location.href).toString();
      const box = document.getElementById('graphiql');
      box.textContent = '';
      box.style.cssText = 'font: 16px/1.5 system-ui, sans-serif; padding: 2em; max-width: 48em; overflow: auto';
      const p = document.createElement('p');
      p.id = 'explorer-offline';
      p.textContent = 'The GraphQL explorer could not load its files from the content network ' +
        '(cdn.jsdelivr.net), so this server or your browser probably has no internet access. ' +
        'The API itself works: send GraphQL requests with POST to ' + url + ', for example:';
      const pre = document.createElement('pre');
      pre.style.cssText = 'background: #f4f4f4; padding: 1em; white-space: pre-wrap';
      pre.textContent = "curl -s " + url + " -H 'Content-Type: application/json' \\\n" +
        "  -d '{\"query\":\"{ meta { version isEmailVerificationEnabled } }\"}'";
      box.append(p, pre);
    }
    setTimeout(explorerOffline, 10000);
  )js";

constexpr std::string_view kStartScript = R"js(
    if (typeof GraphiQL === 'undefined' || typeof React === 'undefined' || typeof ReactDOM === 'undefined') {
      explorerOffline();
    } else {
      // Also when the files came late, after the message: the explorer replaces it.
      window.explorerStarted = true;
      const fetcher = GraphiQL.createFetcher({ url: new URL('/graphql', location.href).toString() });
      ReactDOM.createRoot(document.getElementById('graphiql'))
        .render(React.createElement(GraphiQL, { fetcher, defaultEditorToolsVisibility: true }));
    }
  )js";

std::string Replaced(std::string text, std::string_view mark, std::string_view value) {
  text.replace(text.find(mark), mark.size(), value);
  return text;
}

struct Page {
  std::string html;
  std::string policy;  // the page's own directives
};

const Page& ThePage() {
  static const Page page = [] {
    std::string offline =
        Replaced(std::string(kOfflineScript), "@CSS@", std::string(kCdn) + std::string(kStyleSheet.path));
    offline = Replaced(offline, "@CSS_INTEGRITY@", kStyleSheet.integrity);
    Page p;
    p.html = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>GraphQL</title>
  <style>)html";
    p.html += kStyle;
    p.html += R"html(</style>
</head>
<body>
  <div id="graphiql">Loading the GraphQL explorer...</div>
  <script>)html";
    p.html += offline;
    p.html += "</script>\n";
    std::string script_src = "script-src " + InlineHashSource(offline) + " " + InlineHashSource(kStartScript);
    for (const CdnFile& f : kScripts) {
      p.html += "  <script src=\"" + std::string(kCdn) + std::string(f.path) + "\"\n          integrity=\"" +
                std::string(f.integrity) + "\" crossorigin=\"anonymous\"></script>\n";
      script_src += " '" + std::string(f.integrity) + "' " + std::string(kCdn) + std::string(f.path);
    }
    p.html += "  <script>";
    p.html += kStartScript;
    p.html += "</script>\n</body>\n</html>\n";
    p.policy = "default-src 'none'; " + script_src + "; style-src " + InlineHashSource(kStyle) + " " +
               std::string(kCdn) + std::string(kStyleSheet.path) +
               "; img-src 'self' data:; font-src data:; connect-src 'self'; ";
    return p;
  }();
  return page;
}

}  // namespace

http::Handler PlaygroundHandler() {
  return [](http::Context& c) {
    const Page& page = ThePage();
    SetPageHeaders(c, page.policy);
    c.Data(200, "text/html", page.html);
  };
}

http::Handler Int64DocsHandler() {
  return [](http::Context& c) { c.Data(200, "text/markdown; charset=utf-8", graph::kInt64Docs); };
}

}  // namespace keyvane::handlers
