// A SAX handler that builds the document like nlohmann's own DOM parser but
// notes repeated keys, which the DOM would silently overwrite.
#include "common/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace zel::json {

namespace {

class Builder : public nlohmann::json_sax<Json> {
  public:
    Builder(Document& doc, const Limits& limits) : doc_(doc), limits_(limits) {}

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool v) override { return add(Json(v)); }
    bool number_integer(number_integer_t v) override { return add(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
    bool string(string_t& v) override { return add(Json(std::move(v))); }
    bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        if (!count() || !deeper())
            return false;
        Json* node = add_node(Json::object());
        stack_.push_back(node);
        return true;
    }
    bool key(string_t& k) override {
        auto* object = stack_.back()->get_ptr<Json::object_t*>();
        if (auto it = object->find(k); it != object->end()) {
            doc_.repeated_keys[object].insert(k);
            doc_.replaced.push_back(std::move(it->second));
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!count() || !deeper())
            return false;
        Json* node = add_node(Json::array());
        stack_.push_back(node);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        error_position_ = position;
        return false;
    }

    const std::string& error() const { return error_; }
    // Whether the lexer's error came from running out of `size` bytes of
    // input, rather than from what it read before.
    bool stopped_at_end(std::size_t size) const {
        return error_position_ != NO_POSITION && error_position_ > size;
    }

  private:
    bool add(Json&& v) {
        if (!count())
            return false;
        add_node(std::move(v));
        return true;
    }
    // Stopping the parse here, before the value is built, is what bounds
    // the memory; the text alone would allow millions of them.
    bool count() {
        if (++values_ > limits_.max_values) {
            error_ = fmt::format("too many values (more than {})", limits_.max_values);
            return false;
        }
        return true;
    }
    bool deeper() {
        if (stack_.size() >= limits_.max_depth) {
            error_ = fmt::format("nested too deeply (more than {} levels)", limits_.max_depth);
            return false;
        }
        return true;
    }
    // The parent's storage is only appended to while the new node is on top of
    // the stack, so the pointers on the stack stay valid.
    Json* add_node(Json&& v) {
        if (stack_.empty()) {
            doc_.value = std::move(v);
            return &doc_.value;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }

    Document& doc_;
    Limits limits_;
    std::size_t values_ = 0;
    std::vector<Json*> stack_;
    static constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);
    std::string key_;
    std::string error_;
    std::size_t error_position_ = NO_POSITION;
};

}  // namespace

Result<Document> parse(std::string_view text, const Limits& limits) {
    // The lexer takes a NUL byte for the end of the input, so the text is
    // parsed only up to its first one: a parse that ends there has stopped
    // before the end of the text. A NUL has no place in JSON (inside a
    // string it must be escaped), so it is trailing data after a document
    // and a syntax error within one.
    const std::size_t nul = text.find('\0');
    const std::string_view parsed = text.substr(0, nul);
    Document doc;
    Builder builder(doc, limits);
    bool ok = false;
    try {
        ok = Json::sax_parse(parsed.begin(), parsed.end(), &builder,
                             nlohmann::json::input_format_t::json,
                             /*strict=*/true);
    } catch (const nlohmann::json::exception& ex) {
        return fail(ex.what());
    }
    if (nul != std::string_view::npos && (ok || builder.stopped_at_end(parsed.size()))) {
        const std::size_t line_start = parsed.rfind('\n');
        const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(parsed, '\n'));
        const std::size_t column =
            line_start == std::string_view::npos ? nul + 1 : nul - line_start;
        if (ok) {
            return fail(
                fmt::format("trailing data at line {}, column {}: a NUL byte after the "
                            "document, where only whitespace may follow",
                            line, column));
        }
        return fail(fmt::format("syntax error at line {}, column {}: a NUL byte", line, column));
    }
    if (!ok) {
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
    return doc;
}

Result<Record> Record::of(const Document& doc, const Json& value, std::string_view what) {
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: expected {} object", what));
    }
    return Record(doc, value);
}

Result<const Json*> Record::find(std::string_view key, bool required) const {
    const auto* object = value_->get_ptr<const Json::object_t*>();
    if (auto it = doc_->repeated_keys.find(object); it != doc_->repeated_keys.end()) {
        if (it->second.contains(key)) {
            return fail(fmt::format("duplicate field `{}`", key));
        }
    }
    auto it = object->find(std::string(key));
    if (it == object->end()) {
        if (required) {
            return fail(fmt::format("missing field `{}`", key));
        }
        return nullptr;
    }
    return &it->second;
}

Result<std::string> Record::required_string(std::string_view key) const {
    auto v = find(key, true);
    if (!v)
        return fail(v.error());
    if (!(*v)->is_string())
        return fail(fmt::format("invalid type for `{}`: expected a string", key));
    return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Record::optional_string(std::string_view key) const {
    auto v = find(key, false);
    if (!v)
        return fail(v.error());
    if (*v == nullptr || (*v)->is_null())
        return std::optional<std::string>();
    if (!(*v)->is_string())
        return fail(fmt::format("invalid type for `{}`: expected a string", key));
    return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::optional<bool>> Record::optional_bool(std::string_view key) const {
    auto v = find(key, false);
    if (!v)
        return fail(v.error());
    if (*v == nullptr || (*v)->is_null())
        return std::optional<bool>();
    if (!(*v)->is_boolean())
        return fail(fmt::format("invalid type for `{}`: expected a boolean", key));
    return std::optional<bool>((*v)->get<bool>());
}

Result<std::uint64_t> Record::required_u64(std::string_view key) const {
    auto v = find(key, true);
    if (!v)
        return fail(v.error());
    // Only a plain non-negative integer: a sign (even "-0"), fraction or exponent is refused.
    if (!(*v)->is_number_unsigned()) {
        return fail(fmt::format("invalid type for `{}`: expected an unsigned 64-bit integer", key));
    }
    return (*v)->get<std::uint64_t>();
}

Result<const Json*> Record::required_object(std::string_view key) const {
    auto v = find(key, true);
    if (!v)
        return fail(v.error());
    if (!(*v)->is_object())
        return fail(fmt::format("invalid type for `{}`: expected an object", key));
    return *v;
}

Result<const Json*> Record::required_array(std::string_view key) const {
    auto v = find(key, true);
    if (!v)
        return fail(v.error());
    if (!(*v)->is_array())
        return fail(fmt::format("invalid type for `{}`: expected an array", key));
    return *v;
}

Result<const Json*> Record::optional_array(std::string_view key) const {
    auto v = find(key, false);
    if (!v)
        return fail(v.error());
    if (*v == nullptr || (*v)->is_null())
        return nullptr;
    if (!(*v)->is_array())
        return fail(fmt::format("invalid type for `{}`: expected an array", key));
    return *v;
}

Result<const Json*> Record::optional_object(std::string_view key) const {
    auto v = find(key, false);
    if (!v)
        return fail(v.error());
    if (*v == nullptr || (*v)->is_null())
        return nullptr;
    if (!(*v)->is_object())
        return fail(fmt::format("invalid type for `{}`: expected an object", key));
    return *v;
}

}  // namespace zel::json
