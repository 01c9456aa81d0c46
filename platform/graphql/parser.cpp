/*
 * Turns GraphQL source text into a Document by recursive descent with one token of lookahead.
 * ParseDocument gives the text to Parser::Run, which moves it into the document before the lexer
 * is built, because names in the tree are views into that text. Parse then reads definitions up to
 * the end and fills the lookup tables last. A production returns false once an error is recorded,
 * and its callers return at once, so the first error ends the parse. Lists are collected on
 * scratch stacks and copied into the document's arena, which owns the nodes.
 */
#include "graphql/parser.h"

#include "graphql/directive_location.h"
#include "graphql/lexer.h"

#include <cstring>

namespace graphql {

// Hands out memory by moving next_ forward through the current block. The padding brings it to the
// next multiple of align: for an address ending in 13 and an align of 8, (8 - 13 % 8) % 8 = 3. The
// outer remainder makes the padding 0, not 8, when the address already fits. align must not be
// zero.
void* Arena::Allocate(size_t size, size_t align) {
  size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || pad + size > left_) {
    // The extra align bytes guarantee that the request fits whatever padding the new block needs.
    // The first block has at least 2048 bytes and later ones at least 8192, while a larger request
    // gets a block of its own size.
    size_t block = std::max<size_t>(size + align, blocks_.empty() ? 2048 : 8192);
    // The rest of the previous block is given up, but blocks_ keeps the block itself, so pointers
    // handed out earlier stay valid.
    blocks_.push_back(std::make_unique<std::byte[]>(block));
    bytes_ += block;
    next_ = blocks_.back().get();
    left_ = block;
    // The padding worked out above was for the old block and has to be computed again for the new
    // address.
    pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  }
  std::byte* out = next_ + pad;
  next_ = out + size;
  left_ -= pad + size;
  return out;
}

// Empty text takes no memory and gives a view with a null data pointer. A copy has no terminating
// zero, so it must be used with its length.
std::string_view Arena::CopyString(std::string_view text) {
  if (text.empty()) return {};
  char* out = static_cast<char*>(Allocate(text.size(), 1));
  std::memcpy(out, text.data(), text.size());
  return {out, text.size()};
}

// Estimates the memory held by the document. Syntax nodes are covered by the arena's bytes, which
// count whole blocks, used or not. The hash map does not tell the size of its entries, so four
// pointers are assumed for each one, besides one for each bucket.
size_t Document::MemoryBytes() const {
  return sizeof(Document) + source_.capacity() + arena_.bytes() +
         definitions_.capacity() * sizeof(ast::Definition) +
         (operations_.capacity() + fragments_.capacity()) * sizeof(void*) +
         fragment_index_.bucket_count() * sizeof(void*) + fragment_index_.size() * 4 * sizeof(void*);
}

// Returns null for an unknown name. If several fragments share a name, the last one in the
// document is found, because Parse overwrites the entry.
const ast::FragmentDefinition* Document::FindFragment(std::string_view name) const {
  auto it = fragment_index_.find(name);
  return it == fragment_index_.end() ? nullptr : it->second;
}

namespace ast {

// Follows the wrappers down to the name. For [Dog!]! it steps from non-null to list to non-null
// and ends at Dog.
std::string_view Type::NamedType() const {
  const Type* t = this;
  while (t->kind != kNamed) t = t->of;
  return t->name;
}

std::string_view OperationTypeName(OperationType type) {
  switch (type) {
    case OperationType::kQuery: return "query";
    case OperationType::kMutation: return "mutation";
    case OperationType::kSubscription: return "subscription";
  }
  // Reached only for a value that is none of the enumerators.
  return "query";
}

}  // namespace ast

namespace {

// A stack shared by nested productions: each production pushes its items,
// copies its own range into the arena and pops it again.
template <class T>
struct Scratch {
  std::vector<T> items;
  size_t Mark() const { return items.size(); }
  // Copies the items from mark on and cuts the stack back to it. If an outer list has pushed 2
  // items and a nested one then pushes 3, the nested mark is 2: items 2 to 4 are copied and the
  // outer two remain on top. This works only if a nested list is taken before the outer one pushes
  // again.
  std::span<const T> Take(Arena& arena, size_t mark) {
    auto out = arena.Copy(items.data() + mark, items.size() - mark);
    items.resize(mark);
    return out;
  }
};

}  // namespace

// Holds the state of a single parse. After an error the depth and the scratch stacks are left as
// they were, so a parser cannot be used again.
class Parser {
 public:
  static std::expected<DocumentPtr, Error> Run(std::string source, const ParseOptions& options) {
    auto doc = std::make_shared<Document>();
    doc->source_ = std::move(source);
    Parser parser(*doc, options.max_tokens);
    // On failure the document and its text are released on return, so the error has to own its
    // strings and not hold views into the source.
    if (!parser.Parse()) return std::unexpected(parser.TakeError());
    return doc;
  }

  // The lexer keeps a view of the document's text, so source_ must be in its final place here and
  // must not change afterwards. A max_tokens of 0 means no limit.
  Parser(Document& doc, size_t max_tokens)
      : doc_(doc), arena_(doc.arena_), lexer_(doc.source_, doc.arena_), max_tokens_(max_tokens) {}

  // Loads the first token, then reads at least one definition. Empty text therefore fails in
  // ParseDefinition with "Unexpected <EOF>." and does not give an empty document.
  bool Parse() {
    if (!Advance()) return false;
    do {
      if (!ParseDefinition()) return false;
    } while (tok_.kind != TokenKind::kEnd);
    for (const auto& def : doc_.definitions_) {
      if (def.kind == ast::Definition::kOperation) doc_.operations_.push_back(&def.operation());
      if (def.kind == ast::Definition::kFragment) {
        doc_.fragments_.push_back(&def.fragment());
        // With duplicate names the index keeps the last fragment, while fragments_ lists each of
        // them in document order.
        doc_.fragment_index_[def.fragment().name] = &def.fragment();
      }
    }
    return true;
  }

  Error TakeError() {
    Error e;
    e.message = "Syntax Error: " + error_;
    e.locations.push_back(error_loc_);
    e.extensions["code"] = kParseFailedCode;
    return e;
  }

 private:
  // ---- tokens ----
  bool Advance() {
    // The lexer's message and place are copied as they are. TakeError later adds the "Syntax
    // Error: " prefix to them as to the parser's own messages.
    if (!lexer_.Next(&tok_)) {
      error_ = lexer_.error();
      error_loc_ = lexer_.error_location();
      return false;
    }
    // The end of the document is not a token of it.
    if (tok_.kind != TokenKind::kEnd && max_tokens_ != 0 && ++tokens_ > max_tokens_) {
      // With a limit of 5 the fifth token passes and the sixth fails at its own location.
      // Productions get their tokens through here, so a document that is too long stops at this
      // point and the rest is not read. The counter does not move when the limit is off.
      return Fail(tok_.loc,
                  "Document contains more than " + std::to_string(max_tokens_) + " tokens. Parsing aborted.");
    }
    return true;
  }

  // Returns false in every case, so that a production can record the error and give up in one
  // return statement.
  bool Fail(Location loc, std::string message) {
    error_ = std::move(message);
    error_loc_ = loc;
    return false;
  }

  // Shows names and numbers with kind and text, such as Name "dog", strings with their decoded
  // value quoted again, and punctuation as the mark in quotes.
  std::string Describe(const Token& t) const {
    switch (t.kind) {
      case TokenKind::kName: return "Name \"" + std::string(t.text) + "\"";
      case TokenKind::kInt:
      case TokenKind::kFloat: return std::string(TokenKindName(t.kind)) + " \"" + std::string(t.text) + "\"";
      case TokenKind::kString:
      case TokenKind::kBlockString: return std::string(TokenKindName(t.kind)) + " " + QuoteString(t.text);
      case TokenKind::kEnd: return "<EOF>";
      default: return "\"" + std::string(TokenKindName(t.kind)) + "\"";
    }
  }

  bool Unexpected() { return Fail(tok_.loc, "Unexpected " + Describe(tok_) + "."); }

  // Checks the current token and moves past it. False means either the wrong token or an error
  // while reading the one after it.
  bool Expect(TokenKind kind) {
    if (tok_.kind != kind) {
      return Fail(tok_.loc,
                  "Expected \"" + std::string(TokenKindName(kind)) + "\", found " + Describe(tok_) + ".");
    }
    return Advance();
  }

  // Whether the token was there is told by *skipped. The return value is false only when reading
  // the next token fails, so callers must check both.
  bool Skip(TokenKind kind, bool* skipped) {
    *skipped = tok_.kind == kind;
    return *skipped ? Advance() : true;
  }

  bool Peek(TokenKind kind) const { return tok_.kind == kind; }
  // Keywords reach the parser as ordinary names. Comparing the kind too keeps the string "query"
  // from being taken for the keyword.
  bool PeekKeyword(std::string_view word) const { return tok_.kind == TokenKind::kName && tok_.text == word; }

  bool ExpectKeyword(std::string_view word) {
    if (!PeekKeyword(word))
      return Fail(tok_.loc, "Expected \"" + std::string(word) + "\", found " + Describe(tok_) + ".");
    return Advance();
  }

  // The view is stored before Advance replaces tok_. It points into the source text, not into the
  // token, so it stays valid afterwards.
  bool ParseName(std::string_view* name, Location* loc = nullptr) {
    if (tok_.kind != TokenKind::kName) return Fail(tok_.loc, "Expected Name, found " + Describe(tok_) + ".");
    *name = tok_.text;
    if (loc) *loc = tok_.loc;
    return Advance();
  }

  // Bounds the recursion, and with it the use of the call stack. Selection sets, list and object
  // values and list types share one count, so a list value inside three selection sets is at level
  // 4. Error paths skip Leave, which does no harm because the parse ends there.
  bool Enter() {
    if (++depth_ > kMaxNestingDepth) {
      return Fail(tok_.loc, "Document is nested too deeply: more than " + std::to_string(kMaxNestingDepth) +
                                " levels.");
    }
    return true;
  }
  void Leave() { --depth_; }

  // ---- definitions ----
  bool ParseDefinition() {
    // Taken before a description is read, so a described definition is located at its description.
    Location loc = tok_.loc;
    if (Peek(TokenKind::kBraceL)) return ParseOperation(loc);
    if (Peek(TokenKind::kString) || Peek(TokenKind::kBlockString)) {
      // The text has to be saved here, because Advance replaces the token with the one that tells
      // what is being described.
      ast::Description description{true, tok_.text};
      if (!Advance()) return false;
      if (Peek(TokenKind::kBraceL)) {
        return Fail(loc, "Unexpected description, descriptions are not supported on shorthand queries.");
      }
      if (PeekKeyword("query") || PeekKeyword("mutation") || PeekKeyword("subscription")) {
        return ParseOperation(loc, description);
      }
      if (PeekKeyword("fragment")) return ParseFragment(loc, description);
      // Refused here because ParseExtension takes no description. The error points at the
      // description and not at the word "extend".
      if (PeekKeyword("extend")) {
        return Fail(loc, "Unexpected description, only GraphQL definitions support descriptions.");
      }
      return ParseTypeSystemDefinition(loc, description);
    }
    if (tok_.kind != TokenKind::kName) return Unexpected();
    std::string_view word = tok_.text;
    if (word == "query" || word == "mutation" || word == "subscription") return ParseOperation(loc);
    if (word == "fragment") return ParseFragment(loc);
    if (word == "extend") return ParseExtension(loc);
    return ParseTypeSystemDefinition(loc, {});
  }

  template <class T>
  void Add(ast::Definition::Kind kind, const T* node, Location loc) {
    // The kind has to match the type of node: Parse looks at the kind alone when it chooses
    // between operation() and fragment().
    doc_.definitions_.push_back({kind, node, loc});
  }

  bool ParseOperationType(ast::OperationType* op) {
    if (PeekKeyword("query")) {
      *op = ast::OperationType::kQuery;
    } else if (PeekKeyword("mutation")) {
      *op = ast::OperationType::kMutation;
    } else if (PeekKeyword("subscription")) {
      *op = ast::OperationType::kSubscription;
    } else {
      return Unexpected();
    }
    return Advance();
  }

  bool ParseOperation(Location loc, ast::Description description = {}) {
    ast::OperationDefinition op{};
    op.loc = loc;
    op.description = description;
    op.operation = ast::OperationType::kQuery;
    // A definition that starts with a brace is the short form of a query and has no name,
    // variables or directives. These fields then keep their empty initial values.
    if (!Peek(TokenKind::kBraceL)) {
      if (!ParseOperationType(&op.operation)) return false;
      if (Peek(TokenKind::kName) && !ParseName(&op.name, &op.name_loc)) return false;
      if (Peek(TokenKind::kParenL) && !ParseVariableDefinitions(&op.variables)) return false;
      if (!ParseDirectives(false, &op.directives)) return false;
    }
    if (!ParseSelectionSet(&op.selection_set)) return false;
    Add(ast::Definition::kOperation, arena_.New<ast::OperationDefinition>(op), loc);
    return true;
  }

  // The loop reads before it tests, so "()" is refused at the missing "$". Names used twice are
  // not noticed here.
  bool ParseVariableDefinitions(std::span<const ast::VariableDefinition>* out) {
    if (!Expect(TokenKind::kParenL)) return false;
    size_t mark = variables_.Mark();
    do {
      ast::VariableDefinition var{};
      var.loc = tok_.loc;
      if (!ParseDescription(&var.description)) return false;
      if (!Expect(TokenKind::kDollar) || !ParseName(&var.name, &var.name_loc) || !Expect(TokenKind::kColon) ||
          !ParseType(&var.type)) {
        return false;
      }
      bool has_default;
      if (!Skip(TokenKind::kEquals, &has_default)) return false;
      // A default is read as a constant, so "$a: Int = $b" is an error.
      if (has_default && !ParseValue(true, &var.default_value)) return false;
      if (!ParseDirectives(true, &var.directives)) return false;
      variables_.items.push_back(var);
    } while (!Peek(TokenKind::kParenR));
    *out = variables_.Take(arena_, mark);
    return Advance();
  }

  bool ParseFragment(Location loc, ast::Description description = {}) {
    if (!Advance()) return false;  // "fragment"
    ast::FragmentDefinition frag{};
    frag.loc = loc;
    frag.description = description;
    // A fragment named "on" could not be spread, since ParseSelection reads "...on" as the start
    // of a type condition.
    if (PeekKeyword("on")) return Unexpected();
    if (!ParseName(&frag.name, &frag.name_loc) || !ExpectKeyword("on")) return false;
    frag.type_loc = tok_.loc;
    if (!ParseName(&frag.type_condition) || !ParseDirectives(false, &frag.directives) ||
        !ParseSelectionSet(&frag.selection_set)) {
      return false;
    }
    Add(ast::Definition::kFragment, arena_.New<ast::FragmentDefinition>(frag), loc);
    return true;
  }

  // ---- selections ----
  bool ParseSelectionSet(ast::SelectionSet* out) {
    // Entered before the brace is read, so an error about depth points at the opening brace. At
    // least one selection is required: "{ }" fails because a name is expected.
    if (!Enter()) return false;
    if (!Expect(TokenKind::kBraceL)) return false;
    size_t mark = selections_.Mark();
    do {
      const ast::Selection* selection;
      if (!ParseSelection(&selection)) return false;
      // Pushed only after the selection is complete. By then the sets nested in it have taken
      // their own items off the same stack.
      selections_.items.push_back(selection);
    } while (!Peek(TokenKind::kBraceR));
    *out = selections_.Take(arena_, mark);
    Leave();
    return Advance();
  }

  bool ParseSelection(const ast::Selection** out) {
    Location loc = tok_.loc;
    if (Peek(TokenKind::kSpread)) {
      if (!Advance()) return false;
      // Three forms start with the spread: "...F" is a named spread, "... on Dog {" an inline
      // fragment with a type, and "... {" or "... @include(if: $x) {" one without. In the last
      // case type_condition stays empty.
      if (Peek(TokenKind::kName) && !PeekKeyword("on")) {
        ast::FragmentSpread spread{};
        spread.kind = ast::SelectionKind::kFragmentSpread;
        spread.loc = loc;
        if (!ParseName(&spread.name, &spread.name_loc) || !ParseDirectives(false, &spread.directives))
          return false;
        *out = arena_.New<ast::FragmentSpread>(spread);
        return true;
      }
      ast::InlineFragment inline_fragment{};
      inline_fragment.kind = ast::SelectionKind::kInlineFragment;
      inline_fragment.loc = loc;
      if (PeekKeyword("on")) {
        if (!Advance()) return false;
        inline_fragment.type_loc = tok_.loc;
        if (!ParseName(&inline_fragment.type_condition)) return false;
      }
      if (!ParseDirectives(false, &inline_fragment.directives) ||
          !ParseSelectionSet(&inline_fragment.selection_set)) {
        return false;
      }
      *out = arena_.New<ast::InlineFragment>(inline_fragment);
      return true;
    }
    ast::Field field{};
    field.kind = ast::SelectionKind::kField;
    field.loc = loc;
    if (!ParseName(&field.name)) return false;
    bool aliased;
    if (!Skip(TokenKind::kColon, &aliased)) return false;
    // Only the colon shows that the name already read was an alias. For "a: dog" the first name
    // moves to alias and dog becomes the name.
    if (aliased) {
      field.alias = field.name;
      if (!ParseName(&field.name)) return false;
    }
    if (Peek(TokenKind::kParenL) && !ParseArguments(false, &field.arguments)) return false;
    if (!ParseDirectives(false, &field.directives)) return false;
    // Set for a field without a selection set as well, where it is the place of the token after
    // the field.
    field.selection_set_loc = tok_.loc;
    if (Peek(TokenKind::kBraceL) && !ParseSelectionSet(&field.selection_set)) return false;
    *out = arena_.New<ast::Field>(field);
    return true;
  }

  // is_const is passed down to the values and forbids variables at any depth. An empty "()" is
  // refused, because the first argument is read before the closing parenthesis is looked for.
  bool ParseArguments(bool is_const, std::span<const ast::Argument>* out) {
    if (!Expect(TokenKind::kParenL)) return false;
    size_t mark = arguments_.Mark();
    do {
      ast::Argument arg{};
      arg.loc = tok_.loc;
      if (!ParseName(&arg.name) || !Expect(TokenKind::kColon) || !ParseValue(is_const, &arg.value))
        return false;
      arguments_.items.push_back(arg);
    } while (!Peek(TokenKind::kParenR));
    *out = arguments_.Take(arena_, mark);
    return Advance();
  }

  // Directives are optional, so finding none succeeds with an empty list. Repeated ones are kept
  // in source order.
  bool ParseDirectives(bool is_const, ast::Directives* out) {
    if (!Peek(TokenKind::kAt)) {
      *out = {};
      return true;
    }
    size_t mark = directives_.Mark();
    while (Peek(TokenKind::kAt)) {
      ast::Directive directive{};
      directive.loc = tok_.loc;
      if (!Advance() || !ParseName(&directive.name)) return false;
      if (Peek(TokenKind::kParenL) && !ParseArguments(is_const, &directive.arguments)) return false;
      directives_.items.push_back(directive);
    }
    *out = directives_.Take(arena_, mark);
    return true;
  }

  // ---- values and types ----
  bool ParseValue(bool is_const, const ast::Value** out) {
    ast::Value value{};
    value.loc = tok_.loc;
    switch (tok_.kind) {
      case TokenKind::kDollar: {
        if (is_const) {
          // The name after "$" is read only for the message. If no name follows it is shown empty,
          // and the error points at the "$". A lexical error in that next token is reported
          // instead.
          if (!Advance()) return false;
          std::string name(tok_.kind == TokenKind::kName ? tok_.text : "");
          return Fail(value.loc, "Unexpected variable \"$" + name + "\" in constant value.");
        }
        if (!Advance()) return false;
        value.kind = ast::ValueKind::kVariable;
        // ParseName already moves past the variable, so this case returns by itself. The cases
        // that break leave their last token to the Advance at the end.
        if (!ParseName(&value.text)) return false;
        *out = arena_.New<ast::Value>(value);
        return true;
      }
      // Numbers keep their source text. Nothing is converted or checked for range here.
      case TokenKind::kInt:
      case TokenKind::kFloat:
        value.kind = tok_.kind == TokenKind::kInt ? ast::ValueKind::kInt : ast::ValueKind::kFloat;
        value.text = tok_.text;
        break;
      case TokenKind::kString:
      case TokenKind::kBlockString:
        value.kind = ast::ValueKind::kString;
        value.text = tok_.text;
        break;
      case TokenKind::kName:
        // These words are literals only when unquoted; other names become enum values. The text
        // "true" in quotes has arrived as a string token and was handled above.
        if (tok_.text == "true" || tok_.text == "false") {
          value.kind = ast::ValueKind::kBoolean;
          value.boolean = tok_.text == "true";
        } else if (tok_.text == "null") {
          value.kind = ast::ValueKind::kNull;
        } else {
          value.kind = ast::ValueKind::kEnum;
          value.text = tok_.text;
        }
        break;
      case TokenKind::kBracketL: {
        if (!Enter() || !Advance()) return false;
        value.kind = ast::ValueKind::kList;
        size_t mark = values_.Mark();
        // The test comes first, so "[]" gives an empty list. The same holds for "{}" below, unlike
        // selection sets and arguments, which need at least one entry.
        while (!Peek(TokenKind::kBracketR)) {
          const ast::Value* item;
          if (!ParseValue(is_const, &item)) return false;
          values_.items.push_back(item);
        }
        value.items = values_.Take(arena_, mark);
        Leave();
        break;
      }
      case TokenKind::kBraceL: {
        if (!Enter() || !Advance()) return false;
        value.kind = ast::ValueKind::kObject;
        size_t mark = object_fields_.Mark();
        while (!Peek(TokenKind::kBraceR)) {
          ast::ObjectField field{};
          field.loc = tok_.loc;
          if (!ParseName(&field.name) || !Expect(TokenKind::kColon) || !ParseValue(is_const, &field.value)) {
            return false;
          }
          // Duplicate keys are kept as separate fields in source order.
          object_fields_.items.push_back(field);
        }
        value.fields = object_fields_.Take(arena_, mark);
        Leave();
        break;
      }
      default: return Unexpected();
    }
    *out = arena_.New<ast::Value>(value);
    return Advance();
  }

  // Builds the type from the inside out. For [Dog!]! the nested call returns Dog wrapped in a
  // non-null node, the list is put around that, and the last "!" adds the outer non-null node.
  bool ParseType(const ast::Type** out) {
    ast::Type type{};
    type.loc = tok_.loc;
    if (Peek(TokenKind::kBracketL)) {
      if (!Enter() || !Advance()) return false;
      type.kind = ast::Type::kList;
      if (!ParseType(&type.of) || !Expect(TokenKind::kBracketR)) return false;
      Leave();
    } else {
      type.kind = ast::Type::kNamed;
      if (!ParseName(&type.name)) return false;
    }
    const ast::Type* result = arena_.New<ast::Type>(type);
    // Only one "!" is taken, so a second one is left to the caller. The wrapper has the location
    // of the type it wraps, not that of the mark.
    if (Peek(TokenKind::kBang)) {
      ast::Type non_null{};
      non_null.kind = ast::Type::kNonNull;
      non_null.loc = type.loc;
      non_null.of = result;
      result = arena_.New<ast::Type>(non_null);
      if (!Advance()) return false;
    }
    *out = result;
    return true;
  }

  // ---- type system ----
  bool ParseDescription(ast::Description* out) {
    // The flag tells an empty description from a missing one, as both have empty text.
    if (Peek(TokenKind::kString) || Peek(TokenKind::kBlockString)) {
      *out = {true, tok_.text};
      return Advance();
    }
    *out = {};
    return true;
  }

  bool ParseTypeSystemDefinition(Location loc, ast::Description description) {
    if (tok_.kind != TokenKind::kName) return Unexpected();
    std::string_view word = tok_.text;
    if (word == "schema") return ParseSchema(loc, description, false);
    if (word == "directive") return ParseDirectiveDefinition(loc, description);
    ast::TypeDefinition type{};
    type.description = description;
    type.loc = loc;
    // An unknown word also ends here, since ParseTypeKind refuses what is not a kind keyword, for
    // example with Unexpected Name "foo".
    if (!ParseTypeKind(&type.kind)) return false;
    return ParseTypeBody(&type);
  }

  bool ParseTypeKind(ast::TypeDefinitionKind* kind) {
    // For a token that is not a name the word is empty and matches no keyword, so it is refused in
    // the last branch.
    std::string_view word = tok_.kind == TokenKind::kName ? tok_.text : std::string_view();
    if (word == "scalar") {
      *kind = ast::TypeDefinitionKind::kScalar;
    } else if (word == "type") {
      *kind = ast::TypeDefinitionKind::kObject;
    } else if (word == "interface") {
      *kind = ast::TypeDefinitionKind::kInterface;
    } else if (word == "union") {
      *kind = ast::TypeDefinitionKind::kUnion;
    } else if (word == "enum") {
      *kind = ast::TypeDefinitionKind::kEnum;
    } else if (word == "input") {
      *kind = ast::TypeDefinitionKind::kInputObject;
    } else {
      return Unexpected();
    }
    return Advance();
  }

  bool ParseExtension(Location loc) {
    if (!Advance()) return false;  // "extend"
    if (PeekKeyword("schema")) return ParseSchema(loc, {}, true);
    ast::TypeDefinition type{};
    type.extension = true;
    type.loc = loc;
    // "extend directive" fails at this point, as directive is not one of the kinds.
    if (!ParseTypeKind(&type.kind)) return false;
    return ParseTypeBody(&type);
  }

  // After the kind keyword: the name and what the kind allows.
  bool ParseTypeBody(ast::TypeDefinition* type) {
    if (!ParseName(&type->name)) return false;
    using K = ast::TypeDefinitionKind;
    // Records whether anything follows the name. "type Dog" alone is accepted, but "extend type
    // Dog" adds nothing and is refused below. Interfaces, directives or a body are each enough.
    bool has_body = false;
    // Other kinds cannot implement interfaces. For them the word is left unread and treated as
    // whatever comes after the definition.
    if ((type->kind == K::kObject || type->kind == K::kInterface) && PeekKeyword("implements")) {
      if (!Advance() || !ParseNameList(TokenKind::kAmp, type_refs_, &type->interfaces, kAnyName))
        return false;
      has_body = true;
    }
    if (!ParseDirectives(true, &type->directives)) return false;
    has_body = has_body || !type->directives.empty();
    switch (type->kind) {
      case K::kScalar: break;
      case K::kObject:
      case K::kInterface:
        if (Peek(TokenKind::kBraceL)) {
          if (!ParseFieldDefinitions(&type->fields)) return false;
          has_body = true;
        }
        break;
      case K::kUnion:
        if (Peek(TokenKind::kEquals)) {
          if (!Advance() || !ParseNameList(TokenKind::kPipe, type_refs_, &type->members, kAnyName))
            return false;
          has_body = true;
        }
        break;
      case K::kEnum:
        if (Peek(TokenKind::kBraceL)) {
          if (!ParseEnumValues(&type->values)) return false;
          has_body = true;
        }
        break;
      case K::kInputObject:
        if (Peek(TokenKind::kBraceL)) {
          // ParseInputValues starts after the opening token, so the brace is read here.
          // ParseFieldDefinitions and ParseEnumValues read their own.
          if (!Expect(TokenKind::kBraceL)) return false;
          if (!ParseInputValues(TokenKind::kBraceR, &type->input_fields)) return false;
          has_body = true;
        }
        break;
    }
    if (type->extension && !has_body) return Unexpected();
    Add(ast::Definition::kType, arena_.New<ast::TypeDefinition>(*type), type->loc);
    return true;
  }

  // Names separated by `separator`, which may also lead: the interfaces after
  // "implements" (&), the members of a union and the locations of a directive
  // definition (|). `check` sees each token before it is read as a name and
  // may refuse it (returning Fail's false).
  template <class Ref, class Check>
  bool ParseNameList(TokenKind separator, Scratch<Ref>& scratch, std::span<const Ref>* out, Check check) {
    bool more;
    // The leading separator is optional, so "| A | B" and "A | B" give the same list. A trailing
    // one fails, because a name has to follow it.
    if (!Skip(separator, &more)) return false;
    size_t mark = scratch.Mark();
    do {
      Ref ref{};
      ref.loc = tok_.loc;
      // check looks at tok_ and so must run before ParseName moves past it.
      if (!check() || !ParseName(&ref.name)) return false;
      scratch.items.push_back(ref);
      if (!Skip(separator, &more)) return false;
    } while (more);
    *out = scratch.Take(arena_, mark);
    return true;
  }
  static constexpr auto kAnyName = [] { return true; };

  bool ParseFieldDefinitions(std::span<const ast::FieldDefinition>* out) {
    if (!Expect(TokenKind::kBraceL)) return false;
    size_t mark = field_defs_.Mark();
    do {
      ast::FieldDefinition field{};
      if (!ParseDescription(&field.description)) return false;
      // Taken after the description, so a field is located at its name.
      field.loc = tok_.loc;
      if (!ParseName(&field.name)) return false;
      if (Peek(TokenKind::kParenL)) {
        if (!Advance() || !ParseInputValues(TokenKind::kParenR, &field.arguments)) return false;
      }
      if (!Expect(TokenKind::kColon) || !ParseType(&field.type) ||
          !ParseDirectives(true, &field.directives)) {
        return false;
      }
      field_defs_.items.push_back(field);
    } while (!Peek(TokenKind::kBraceR));
    *out = field_defs_.Take(arena_, mark);
    return Advance();
  }

  // InputValueDefinition+ up to `close`; the opening token is already read.
  bool ParseInputValues(TokenKind close, std::span<const ast::InputValueDefinition>* out) {
    // Serves arguments, which end with ")", and input fields, which end with "}". At least one
    // value is required.
    size_t mark = input_values_.Mark();
    do {
      ast::InputValueDefinition value{};
      if (!ParseDescription(&value.description)) return false;
      value.loc = tok_.loc;
      if (!ParseName(&value.name) || !Expect(TokenKind::kColon) || !ParseType(&value.type)) return false;
      bool has_default;
      if (!Skip(TokenKind::kEquals, &has_default)) return false;
      if (has_default && !ParseValue(true, &value.default_value)) return false;
      if (!ParseDirectives(true, &value.directives)) return false;
      input_values_.items.push_back(value);
    } while (!Peek(close));
    *out = input_values_.Take(arena_, mark);
    return Advance();
  }

  bool ParseEnumValues(std::span<const ast::EnumValueDefinition>* out) {
    if (!Expect(TokenKind::kBraceL)) return false;
    size_t mark = enum_values_.Mark();
    do {
      ast::EnumValueDefinition value{};
      if (!ParseDescription(&value.description)) return false;
      value.loc = tok_.loc;
      // ParseValue reads these three words as boolean and null literals, so an enum value with
      // such a name could not be written in a query.
      if (PeekKeyword("true") || PeekKeyword("false") || PeekKeyword("null")) {
        return Fail(tok_.loc, "Name \"" + std::string(tok_.text) +
                                  "\" is reserved and cannot be used for an enum value.");
      }
      if (!ParseName(&value.name) || !ParseDirectives(true, &value.directives)) return false;
      enum_values_.items.push_back(value);
    } while (!Peek(TokenKind::kBraceR));
    *out = enum_values_.Take(arena_, mark);
    return Advance();
  }

  bool ParseSchema(Location loc, ast::Description description, bool extension) {
    if (!Advance()) return false;  // "schema"
    ast::SchemaDefinition schema{};
    schema.extension = extension;
    schema.description = description;
    schema.loc = loc;
    if (!ParseDirectives(true, &schema.directives)) return false;
    // A definition must list its operations. An extension may leave out the braces if it has
    // directives, so "extend schema @a" passes and "extend schema" alone is refused.
    if (Peek(TokenKind::kBraceL) || !extension) {
      if (!Expect(TokenKind::kBraceL)) return false;
      size_t mark = root_ops_.Mark();
      do {
        ast::RootOperationTypeDefinition root{};
        if (!ParseOperationType(&root.operation) || !Expect(TokenKind::kColon)) return false;
        root.type.loc = tok_.loc;
        if (!ParseName(&root.type.name)) return false;
        // The same operation may be listed twice; both entries are kept.
        root_ops_.items.push_back(root);
      } while (!Peek(TokenKind::kBraceR));
      schema.operations = root_ops_.Take(arena_, mark);
      if (!Advance()) return false;
    } else if (schema.directives.empty()) {
      return Unexpected();
    }
    Add(ast::Definition::kSchema, arena_.New<ast::SchemaDefinition>(schema), loc);
    return true;
  }

  bool ParseDirectiveDefinition(Location loc, ast::Description description) {
    if (!Advance()) return false;  // "directive"
    ast::DirectiveDefinition directive{};
    directive.description = description;
    directive.loc = loc;
    if (!Expect(TokenKind::kAt) || !ParseName(&directive.name)) return false;
    if (Peek(TokenKind::kParenL)) {
      if (!Advance() || !ParseInputValues(TokenKind::kParenR, &directive.arguments)) return false;
    }
    if (PeekKeyword("repeatable")) {
      directive.repeatable = true;
      if (!Advance()) return false;
    }
    // Tells two errors apart: a token that is not a name is merely unexpected, while an unknown
    // name also gets the hint that a directive location belongs there.
    auto location = [this] {
      if (tok_.kind != TokenKind::kName) return Unexpected();
      if (ParseDirectiveLocation(tok_.text)) return true;
      return Fail(tok_.loc, "Unexpected " + Describe(tok_) + "; expected a directive location.");
    };
    if (!ExpectKeyword("on") ||
        !ParseNameList(TokenKind::kPipe, locations_, &directive.locations, location)) {
      return false;
    }
    Add(ast::Definition::kDirective, arena_.New<ast::DirectiveDefinition>(directive), loc);
    return true;
  }

  Document& doc_;
  Arena& arena_;
  Lexer lexer_;
  size_t max_tokens_;
  size_t tokens_ = 0;  // read so far, the end not counted
  // The current token, not yet consumed. A production starts with it on its own first token and,
  // on success, leaves it on the first token after its text.
  Token tok_;
  int depth_ = 0;
  std::string error_;
  Location error_loc_;

  // There is one stack for each item type, so lists of different kinds do not mix, and the space
  // of a finished list is used again by the next.
  Scratch<const ast::Selection*> selections_;
  Scratch<ast::Argument> arguments_;
  Scratch<ast::Directive> directives_;
  Scratch<const ast::Value*> values_;
  Scratch<ast::ObjectField> object_fields_;
  Scratch<ast::VariableDefinition> variables_;
  Scratch<ast::NamedTypeRef> type_refs_;
  Scratch<ast::FieldDefinition> field_defs_;
  Scratch<ast::InputValueDefinition> input_values_;
  Scratch<ast::EnumValueDefinition> enum_values_;
  Scratch<ast::RootOperationTypeDefinition> root_ops_;
  Scratch<ast::DirectiveLocationRef> locations_;
};

std::expected<DocumentPtr, Error> ParseDocument(std::string source, const ParseOptions& options) {
  return Parser::Run(std::move(source), options);
}

}  // namespace graphql
