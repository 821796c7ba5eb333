// Strict reading of the launcher's JSON documents (manifests, state file):
// one JSON value with only whitespace after it, exact case-sensitive keys,
// unlisted keys skipped, a listed key repeated in one record an error,
// unsigned 64-bit numbers only as plain non-negative integers.
//
// The parse remembers which keys were repeated in which object so that record
// readers can refuse a repeated listed key while a map (platforms, component
// ids) simply keeps the last value.
//
// A record is read by a table of its fields (`Field`, `read_record`), so that
// every document states its keys, their kinds and whether they must be there
// in one place, and all of them share the rules above and the error texts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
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

// Bounds on what one parse may build, checked while it is built: the memory a
// document takes grows with its values, not with its bytes ("[[[[" or
// "[0,0,0" cost far more in memory than in text), so no input, however
// hostile, makes the reader hold more than its limits allow.
struct Limits {
    std::size_t max_depth;   // arrays and objects inside one another
    std::size_t max_values;  // every value (object, array, string, number, ...), keys not counted
};
// Room for every document the launcher reads (manifests, its own records)
// many times over; the delta index brings limits of its own.
inline constexpr Limits DEFAULT_LIMITS{32, 100'000};

// Parses `text` as exactly one JSON value. The error text is the reader's own;
// a document beyond `limits` fails with "nested too deeply" or "too many values".
[[nodiscard]] Result<Document> parse(std::string_view text, const Limits& limits = DEFAULT_LIMITS);

// A view of one JSON object read as a record with listed keys.
class Record {
  public:
    // Fails when `value` is not an object.
    [[nodiscard]] static Result<Record> of(const Document& doc, const Json& value,
                                           std::string_view what);

    // Each accessor fails when the key is repeated in this object, has the
    // wrong type, or (for required keys) is absent.
    [[nodiscard]] Result<std::string> required_string(std::string_view key) const;
    // Absent or null: none.
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
    [[nodiscard]] Result<std::optional<bool>> optional_bool(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> required_u64(std::string_view key) const;
    // The raw value of a required key of type object or array, checked for repetition.
    [[nodiscard]] Result<const Json*> required_object(std::string_view key) const;
    [[nodiscard]] Result<const Json*> required_array(std::string_view key) const;
    // Absent or null: nullptr.
    [[nodiscard]] Result<const Json*> optional_array(std::string_view key) const;
    [[nodiscard]] Result<const Json*> optional_object(std::string_view key) const;

    const Document& document() const { return *doc_; }

  private:
    Record(const Document& doc, const Json& value) : doc_(&doc), value_(&value) {}
    [[nodiscard]] Result<const Json*> find(std::string_view key, bool required) const;

    const Document* doc_;
    const Json* value_;
};

// A required object or array field whose value is read into the record by
// `read` once all the record's other fields have been read.
template <class T>
struct Nested {
    enum class Kind { Object, Array };
    Kind kind;
    Status (*read)(const Document& doc, const Json& value, T& out);
};

template <class T>
constexpr Nested<T> nested_object(Status (*read)(const Document&, const Json&, T&)) {
    return {Nested<T>::Kind::Object, read};
}
template <class T>
constexpr Nested<T> nested_array(Status (*read)(const Document&, const Json&, T&)) {
    return {Nested<T>::Kind::Array, read};
}

// One field of a record read into a `T`: its key and its target. The target's
// type says the field's kind and whether the key must be present:
//   std::string                 a string, required
//   std::optional<std::string>  a string; absent or null is none
//   std::optional<bool>         a boolean; absent or null is none
//   std::uint64_t               an unsigned 64-bit integer, required
//   Nested<T>                   an object or array, required
template <class T>
struct Field {
    std::string_view key;
    std::variant<std::string T::*, std::optional<std::string> T::*, std::optional<bool> T::*,
                 std::uint64_t T::*, Nested<T>>
        target;
};

// Reads `fields` of `record` into `out` in the table's order, nested fields
// after all the others so that a record's own fault is reported before one
// inside its parts. The first error ends it and is the accessor's text.
template <class T, std::size_t N>
[[nodiscard]] Status read_fields(const Record& record, const Field<T> (&fields)[N], T& out) {
    const Json* nested_values[N] = {};
    for (std::size_t i = 0; i < N; ++i) {
        const std::string_view key = fields[i].key;
        Status read = std::visit(
            [&](const auto& target) -> Status {
                using Target = std::decay_t<decltype(target)>;
                if constexpr (std::is_same_v<Target, Nested<T>>) {
                    auto value = target.kind == Nested<T>::Kind::Object
                                     ? record.required_object(key)
                                     : record.required_array(key);
                    if (!value)
                        return fail(value.error());
                    nested_values[i] = *value;
                    return {};
                } else {
                    using Value = std::remove_reference_t<decltype(out.*target)>;
                    Result<Value> value;
                    if constexpr (std::is_same_v<Value, std::string>)
                        value = record.required_string(key);
                    else if constexpr (std::is_same_v<Value, std::optional<std::string>>)
                        value = record.optional_string(key);
                    else if constexpr (std::is_same_v<Value, std::optional<bool>>)
                        value = record.optional_bool(key);
                    else {
                        static_assert(std::is_same_v<Value, std::uint64_t>);
                        value = record.required_u64(key);
                    }
                    if (!value)
                        return fail(value.error());
                    out.*target = std::move(*value);
                    return {};
                }
            },
            fields[i].target);
        if (!read)
            return read;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (nested_values[i] != nullptr) {
            const auto& nested = std::get<Nested<T>>(fields[i].target);
            if (auto read = nested.read(record.document(), *nested_values[i], out); !read)
                return read;
        }
    }
    return {};
}

// `value` as a record of `fields`; `what` names it when it is not an object.
template <class T, std::size_t N>
[[nodiscard]] Result<T> read_record(const Document& doc, const Json& value, std::string_view what,
                                    const Field<T> (&fields)[N]) {
    auto record = Record::of(doc, value, what);
    if (!record)
        return fail(record.error());
    T out{};
    if (auto read = read_fields(*record, fields, out); !read)
        return fail(read.error());
    return out;
}

}  // namespace zel::json
