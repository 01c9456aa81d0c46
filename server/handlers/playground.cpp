#include "server/handlers/playground.h"

#include <string>

#include "graph/schema_text.h"

namespace keyvane::handlers {
namespace {

// GraphiQL 3.8.3 with React 18.3.1. The integrity hashes are the SHA-384 of
// the files as published on npm, which the CDN serves unchanged; a file that
// differs is refused by the browser.
constexpr const char* kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>GraphQL</title>
  <style>body { margin: 0; height: 100vh; overflow: hidden; } #graphiql { height: 100vh; }</style>
  <!-- Not render-blocking ("print" until loaded): a style sheet that never arrives must not keep
       the page blank, nor hold back the scripts below. -->
  <link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/graphiql@3.8.3/graphiql.min.css" media="print"
        onload="this.media='all'"
        integrity="sha384-Mq3vbRBY71jfjQAt/DcjxUIYY33ksal4cgdRt9U/hNPvHBCaT2JfJ/PTRiPKf0aM" crossorigin="anonymous">
</head>
<body>
  <div id="graphiql">Loading the GraphQL explorer...</div>
  <script>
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
  </script>
  <script src="https://cdn.jsdelivr.net/npm/react@18.3.1/umd/react.production.min.js"
          integrity="sha384-DGyLxAyjq0f9SPpVevD6IgztCFlnMF6oW/XQGmfe+IsZ8TqEiDrcHkMLKI6fiB/Z" crossorigin="anonymous"></script>
  <script src="https://cdn.jsdelivr.net/npm/react-dom@18.3.1/umd/react-dom.production.min.js"
          integrity="sha384-gTGxhz21lVGYNMcdJOyq01Edg0jhn/c22nsx0kyqP0TxaV5WVdsSH1fSDUf5YJj1" crossorigin="anonymous"></script>
  <script src="https://cdn.jsdelivr.net/npm/graphiql@3.8.3/graphiql.min.js"
          integrity="sha384-HbRVEFG0JGJZeAHCJ9Xm2+tpknBQ7QZmNlO/DgZtkZ0aJSypT96YYGRNod99l9Ie" crossorigin="anonymous"></script>
  <script>
    if (typeof GraphiQL === 'undefined' || typeof React === 'undefined' || typeof ReactDOM === 'undefined') {
      explorerOffline();
    } else {
      // Also when the files came late, after the message: the explorer replaces it.
      window.explorerStarted = true;
      const fetcher = GraphiQL.createFetcher({ url: new URL('/graphql', location.href).toString() });
      ReactDOM.createRoot(document.getElementById('graphiql'))
        .render(React.createElement(GraphiQL, { fetcher, defaultEditorToolsVisibility: true }));
    }
  </script>
</body>
</html>
)html";

}  // namespace

http::Handler PlaygroundHandler() {
  return [](http::Context& c) { c.Data(200, "text/html", kPage); };
}

http::Handler Int64DocsHandler() {
  return [](http::Context& c) { c.Data(200, "text/markdown; charset=utf-8", graph::kInt64Docs); };
}

}  // namespace keyvane::handlers
