// Passing a failed call's error on, in one line.
//
//   base::Result<Profile> Load(std::string_view id) {
//     KV_RETURN_IF_ERROR(CheckId(id));                       // a Status or a Result<T>
//     KV_ASSIGN_OR_RETURN(db::User user, db::Mgr->Find(id));  // declares `user`
//     KV_ASSIGN_OR_RETURN(user.Password, Hash(user.Password));  // or assigns to an lvalue
//     return Profile{std::move(user)};
//   }
//
// Each macro evaluates its expression exactly once. On failure the enclosing
// function returns that very error (text, code and retry time unchanged), so
// it must return a base::Result<U> or base::Status; on success the
// expression's value is moved, so a move-only value works.
//
// KV_ASSIGN_OR_RETURN expands to more than one statement: it cannot be the
// whole body of an unbraced `if`, and its left-hand side must hold no comma
// outside parentheses (name a type with a comma through `using` first). The
// expression may hold commas.
#pragma once

#include <utility>

#include "base/error.h"

#define KV_STATUS_MACROS_CONCAT_INNER_(a, b) a##b
#define KV_STATUS_MACROS_CONCAT_(a, b) KV_STATUS_MACROS_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a base::Status or base::Result<T>) when it holds one.
#define KV_RETURN_IF_ERROR(...)                                                   \
  do {                                                                            \
    if (auto kv_status_macros_result_ = (__VA_ARGS__); !kv_status_macros_result_) \
      return ::base::Fail(std::move(kv_status_macros_result_).error());           \
  } while (false)

// Declares or assigns `lhs` from the value of `expr` (a base::Result<T>), or
// returns its error.
#define KV_ASSIGN_OR_RETURN(lhs, ...) \
  KV_ASSIGN_OR_RETURN_IMPL_(KV_STATUS_MACROS_CONCAT_(kv_status_macros_result_, __COUNTER__), lhs, __VA_ARGS__)

#define KV_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...)            \
  auto result = (__VA_ARGS__);                                 \
  if (!result) return ::base::Fail(std::move(result).error()); \
  lhs = std::move(*result)
