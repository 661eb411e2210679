#pragma once

// The result of a fallible operation: its value or one error, and the one
// macro that hands an error on to the caller.
//
// An error is the human-readable text the user sees plus its kind. Code that
// must tell one failure from another (a missing file from a damaged one)
// asks the kind, never the text: texts may gain a path or a prefix, the kind
// stays.

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace mossgrove {

// What went wrong, for callers that act on it (the page among them: its
// commands' errors reach it with their kind, see error_kind_name). Errors
// from the system get theirs from the error number; the program's own
// refusals that a caller acts on have one each; every other error is Other.
enum class ErrorKind {
  Other,
  NotFound,     // no such file or folder
  NotAFolder,   // a path element is not a folder
  IsAFolder,    // a folder where a file was expected
  Exists,       // the name is taken, or a folder is not empty
  NoSpace,      // no space left, or a quota reached
  Permission,   // refused by access rights
  TooLarge,     // larger than the file system holds in one file
  NoSuchJob,    // the job id names no job (any more)
  SameFolder,   // a job's source and destination are one folder
  BadPattern,   // an exclusion pattern that cannot be read
  BadDestination,  // a job's destination holds its source, or another job's backups
};

// The kind's name as it crosses to the page: "other", "not_found", ...
std::string_view error_kind_name(ErrorKind kind);

// The error text with its kind. It is the text (a std::string) wherever a
// text is used, so texts are built, compared in tests and shown as before;
// joining it into a longer text gives a plain text of kind Other, while
// `prefixed` keeps the kind.
class Error : public std::string {
 public:
  Error(std::string text, ErrorKind kind = ErrorKind::Other) : std::string(std::move(text)), kind_(kind) {}
  // So that `ok ? "text" : result.error()` reads as it did with a plain text.
  Error(const char* text, ErrorKind kind = ErrorKind::Other) : Error(std::string(text), kind) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return *this; }

  // The same error with `prefix` before its text (a path, the step).
  Error prefixed(std::string_view prefix) const {
    std::string text(prefix);
    text += *this;
    return Error(std::move(text), kind_);
  }

 private:
  ErrorKind kind_;
};

// Test failures print an error as its quoted text.
void PrintTo(const Error& error, std::ostream* out);

// Every fallible operation gives its value or one error.
template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(const char* text) { return std::unexpected<Error>(Error(text)); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace mossgrove

// Evaluates a Result-returning expression; on an error returns it (with its
// kind) from the enclosing function, else binds the value to `var`.
#define MG_TRY(var, expr)                                                   \
  auto var##_result_ = (expr);                                              \
  if (!var##_result_) return ::mossgrove::fail(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)
