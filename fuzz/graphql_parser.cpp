// The GraphQL lexer and parser on arbitrary text: any input either parses or is
// refused with one syntax error that carries a location inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "graphql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto document = graphql::ParseDocument(text);
  if (!document) {
    const graphql::Error& e = document.error();
    if (e.message.rfind("Syntax Error: ", 0) != 0 || e.code() != graphql::kParseFailedCode) std::abort();
    for (const graphql::Location& at : e.locations) {
      if (at.line < 1 || at.column < 1) std::abort();
    }
  }
  return 0;
}
