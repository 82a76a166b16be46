/*
 * Builds the immutable nodes behind Err and searches their chains. The factory functions fix a
 * node's text on creation and keep its causes beside it; Is and IsCode then hand a per-node test
 * to detail::Walk, which follows those causes.
 */
#include "framework/errors/err.hpp"

namespace tovik::framework::errors {
namespace {

// Gives Err::Text something to refer to when there is no node.
const std::string kEmpty;

class PlainError final : public ErrorNode {
 public:
  explicit PlainError(std::string text) : ErrorNode(std::move(text)) {}
};

class AnnotatedError final : public ErrorNode {
 public:
  AnnotatedError(std::string text, Err cause) : ErrorNode(std::move(text)), cause_(std::move(cause)) {}
  Err Unwrap() const override { return cause_; }

 private:
  Err cause_;
};

std::string JoinTexts(const std::vector<Err>& errs) {
  std::string text;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += '\n';
    text += errs[i].Text();
  }
  return text;
}

class JoinedError final : public ErrorNode {
 public:
  // The base is initialized before errs_, so the texts are read before the vector is moved from.
  explicit JoinedError(std::vector<Err> errs) : ErrorNode(JoinTexts(errs)), errs_(std::move(errs)) {}
  std::span<const Err> UnwrapAll() const override { return errs_; }

 private:
  std::vector<Err> errs_;
};

}  // namespace

// Defined here because ErrorNode is still incomplete where the header defines Err.
const std::string& Err::Text() const noexcept { return node_ ? node_->Text() : kEmpty; }

Err Err::Unwrap() const { return node_ ? node_->Unwrap() : Err(); }

ErrorNode::~ErrorNode() = default;

SystemError::SystemError(boost::system::error_code code) : ErrorNode(code.message()), code_(code) {}

bool SystemError::Matches(const ErrorNode& target) const {
  if (this == &target) return true;
  const auto* other = dynamic_cast<const SystemError*>(&target);
  // Separately made nodes match when their codes are equal.
  return other != nullptr && other->code_ == code_;
}

Err Plain(std::string text) { return Err(std::make_shared<PlainError>(std::move(text))); }

Err Annotated(std::string text, Err cause) {
  // Stays an error without a cause, unlike Prefix.
  if (!cause) return Plain(std::move(text));
  return Err(std::make_shared<AnnotatedError>(std::move(text), std::move(cause)));
}

Err Prefix(std::string_view prefix, Err cause) {
  if (!cause) return {};
  std::string text;
  text.reserve(prefix.size() + cause.Text().size());
  // Copies the cause's text before the cause is moved below: 'load: ' and 'eof' give 'load: eof'.
  text.append(prefix).append(cause.Text());
  return Err(std::make_shared<AnnotatedError>(std::move(text), std::move(cause)));
}

Err FromCode(const boost::system::error_code& code) {
  if (!code) return {};
  return Err(std::make_shared<SystemError>(code));
}

Err FromCode(const std::error_code& code) { return FromCode(boost::system::error_code(code)); }

Err Join(std::span<const Err> errs) {
  std::vector<Err> kept;
  for (const Err& err : errs) {
    if (err) kept.push_back(err);
  }
  if (kept.empty()) return {};
  // A single remaining error is wrapped too, so the result is found by Is but is not == to it.
  return Err(std::make_shared<JoinedError>(std::move(kept)));
}

Err Join(std::initializer_list<Err> errs) { return Join(std::span<const Err>(errs.begin(), errs.size())); }

bool Is(const Err& err, const Err& target) {
  const ErrorNode* wanted = target.Node();
  // An empty target matches just an empty err.
  if (wanted == nullptr) return !err;
  return detail::Walk(err, [&](const ErrorNode& node) { return node.Matches(*wanted); });
}

bool IsCode(const Err& err, const boost::system::error_code& code) {
  // An empty err gives false even for a zero code, as Walk visits nothing.
  return detail::Walk(err, [&](const ErrorNode& node) {
    const auto* sys = dynamic_cast<const SystemError*>(&node);
    return sys != nullptr && sys->Code() == code;
  });
}

}  // namespace tovik::framework::errors
