#pragma once

// The error handle used by every fallible function of the agent.
//
// An `Err` is a nullable pointer to an immutable error node: empty means "no
// error". A node has a text (computed once, when it is made), and may have one
// cause (`Unwrap`) or several (joined errors). `Is` and `As` walk that chain
// like Go's errors.Is / errors.As.
//
//   Err Load() {
//     if (auto err = ReadFile(); err) return Prefix("load: ", err);
//     return {};
//   }
//   Result<int> Parse(...);              // std::expected<int, Err>
//   if (Is(err, context::Canceled())) ...
//   if (auto* e = As<errors::Error>(err)) e->GetMessage();
//
// Kinds of nodes: plain texts (`Plain`), annotated texts that keep a cause
// (`Annotated`, `Prefix`), system error codes (`FromCode`), joined errors
// (`Join`), and any subclass of `ErrorNode` a module defines (the agent's
// `Error` of error.hpp, the RPC error, ...).
//
// Exceptions never cross a module boundary: library exceptions are caught
// where the library is called and turned into an `Err`.
//
// Thread safety: nodes are immutable; an `Err` may be copied and read from any
// thread.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tovik::framework::errors {

class ErrorNode;

class Err {
 public:
  Err() noexcept = default;
  Err(std::nullptr_t) noexcept {}  // NOLINT: `return nullptr;` reads as "no error"
  explicit Err(std::shared_ptr<const ErrorNode> node) noexcept : node_(std::move(node)) {}

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The full text; empty for no error.
  const std::string& Text() const noexcept;
  // The single direct cause, or no error.
  Err Unwrap() const;
  const ErrorNode* Node() const noexcept { return node_.get(); }

  // Identity: the same node.
  friend bool operator==(const Err& a, const Err& b) noexcept { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Base of every kind of error. Subclasses pass their final text to the
// constructor, so the text is computed exactly once.
class ErrorNode {
 public:
  virtual ~ErrorNode();
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;

  const std::string& Text() const noexcept { return text_; }
  // The single wrapped cause, or no error.
  virtual Err Unwrap() const { return {}; }
  // Several causes (joined errors); empty for every other kind.
  virtual std::span<const Err> UnwrapAll() const { return {}; }
  // Whether this node by itself is the target. The default is identity;
  // system errors also match an equal code.
  virtual bool Matches(const ErrorNode& target) const { return this == &target; }

 protected:
  explicit ErrorNode(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

// A system error code (EOF, connection reset, broken pipe, aborted, ...).
class SystemError final : public ErrorNode {
 public:
  explicit SystemError(boost::system::error_code code);
  const boost::system::error_code& Code() const noexcept { return code_; }
  bool Matches(const ErrorNode& target) const override;

 private:
  boost::system::error_code code_;
};

template <class T>
using Result = std::expected<T, Err>;

// A text error without cause (Go's errors.New). Made once and kept, it also
// serves as a sentinel for `Is`.
Err Plain(std::string text);
// An error whose whole text is given and which keeps `cause` for Is/As
// (Go's fmt.Errorf with %w). No cause gives a plain error.
Err Annotated(std::string text, Err cause);
// `prefix` followed by the cause's text, keeping the cause. No cause: no error.
Err Prefix(std::string_view prefix, Err cause);
// The error of a system error code; no error for a zero code.
Err FromCode(const boost::system::error_code& code);
Err FromCode(const std::error_code& code);
// Joins errors, skipping empty ones: the texts separated by one newline.
// No error when all are empty.
Err Join(std::span<const Err> errs);
Err Join(std::initializer_list<Err> errs);

// Whether err, or anything in its chain, is target (same node, or an equal
// system error code).
bool Is(const Err& err, const Err& target);
// Whether err, or anything in its chain, is a system error with this code.
bool IsCode(const Err& err, const boost::system::error_code& code);

namespace detail {
// Calls visit on every node of the chain, depth first, until it returns true.
template <class Visit>
bool Walk(const Err& err, Visit&& visit);
}  // namespace detail

// The first node of type T in err's chain, or nullptr. The pointer lives as
// long as `err`.
template <class T>
const T* As(const Err& err) {
  const T* found = nullptr;
  detail::Walk(err, [&](const ErrorNode& node) {
    found = dynamic_cast<const T*>(&node);
    return found != nullptr;
  });
  return found;
}

namespace detail {
template <class Visit>
bool Walk(const Err& err, Visit&& visit) {
  const ErrorNode* node = err.Node();
  if (node == nullptr) return false;
  if (visit(*node)) return true;
  if (Walk(node->Unwrap(), visit)) return true;
  for (const Err& cause : node->UnwrapAll()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}
}  // namespace detail

}  // namespace tovik::framework::errors

namespace tovik {
using framework::errors::Err;
using framework::errors::Result;
}  // namespace tovik

// Early returns on error, for plain functions and for coroutines.
#define TOVIK_RETURN_IF_ERROR(expr)              \
  do {                                           \
    if (::tovik::Err tovik_err_ = (expr)) {      \
      return tovik_err_;                         \
    }                                            \
  } while (0)

#define TOVIK_CO_RETURN_IF_ERROR(expr)           \
  do {                                           \
    if (::tovik::Err tovik_err_ = (expr)) {      \
      co_return tovik_err_;                      \
    }                                            \
  } while (0)
