/*
 * Builds list, mapping and source-carrying values and looks up mapping entries; the alternative
 * held in data_ alone decides a value's kind.
 */
#include "framework/config/value.hpp"

#include "framework/text/text.hpp"

namespace tovik::framework::config {

Value Value::FromSequence(Sequence items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::FromMapping(Mapping entries) {
  Value v;
  v.data_ = std::move(entries);
  return v;
}

// Leaves data_ alone, so the kind stays. Equality compares the source too: a 30 read from YAML
// differs from Value(30).
Value Value::WithSourceText(Value resolved, std::string source) {
  resolved.source_ = std::move(source);
  resolved.has_source_ = true;
  return resolved;
}

const Value* Value::Find(std::string_view key) const {
  if (!IsMapping()) return nullptr;
  const Mapping& m = Map();
  // Keys are stored lower-case.
  auto it = m.find(text::ToLower(key));
  // The pointer refers into this mapping and lasts no longer than the entry.
  return it == m.end() ? nullptr : &it->second;
}

std::string_view Value::KindName() const {
  switch (Kind()) {
    case ValueKind::kNull: return "null";
    case ValueKind::kString: return "string";
    case ValueKind::kInt: return "int";
    case ValueKind::kUint: return "uint";
    case ValueKind::kFloat: return "float";
    case ValueKind::kBool: return "bool";
    case ValueKind::kSequence: return "list";
    case ValueKind::kMapping: return "map";
  }
  return "unknown";
}

}  // namespace tovik::framework::config
