// Strict reading of the launcher's JSON documents (manifests, state file):
// one JSON value with only whitespace after it, exact case-sensitive keys,
// unlisted keys skipped, a listed key repeated in one record an error,
// unsigned 64-bit numbers only as plain non-negative integers.
//
// The parse remembers which keys were repeated in which object so that record
// readers can refuse a repeated listed key while a map (platforms, component
// ids) simply keeps the last value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zel::json {

using Json = nlohmann::json;

struct Document {
    Json value;
    // Keys that occurred more than once, per object (keyed by the object's storage).
    std::map<const Json::object_t*, std::set<std::string, std::less<>>> repeated_keys;
    // Values replaced by a repeated key, kept alive so that no later object can
    // reuse their storage address and inherit their entry above.
    std::vector<Json> replaced;
};

// Parses `text` as exactly one JSON value. The error text is the reader's own.
Result<Document> parse(std::string_view text);

// A view of one JSON object read as a record with listed keys.
class Record {
  public:
    // Fails when `value` is not an object.
    static Result<Record> of(const Document& doc, const Json& value, std::string_view what);

    // Each accessor fails when the key is repeated in this object, has the
    // wrong type, or (for required keys) is absent.
    Result<std::string> required_string(std::string_view key) const;
    // Absent or null: none.
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<std::optional<bool>> optional_bool(std::string_view key) const;
    Result<std::uint64_t> required_u64(std::string_view key) const;
    // The raw value of a required key of type object or array, checked for repetition.
    Result<const Json*> required_object(std::string_view key) const;
    Result<const Json*> required_array(std::string_view key) const;

    const Document& document() const { return *doc_; }

  private:
    Record(const Document& doc, const Json& value) : doc_(&doc), value_(&value) {}
    Result<const Json*> find(std::string_view key, bool required) const;

    const Document* doc_;
    const Json* value_;
};

}  // namespace zel::json
