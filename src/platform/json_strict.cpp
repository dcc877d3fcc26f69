#include "platform/json_strict.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/json_bounded.h"

namespace molarix::json_strict {
namespace {

using Json = nlohmann::json;

// Builds the value event by event and checks the keys as they come, so that reading stays linear
// in the text (nlohmann's parser callback looks back over the parent after every object). Stops
// at the first repeated key or at a nesting deeper than json_bounded's limit, which also keeps
// the finished value safe for the recursive copy, dump and destructor.
class Reader {
public:
    // `known` empty: every key counts as known.
    explicit Reader(std::initializer_list<std::string_view> known) : known_(known) {}

    Json take() { return std::move(root_); }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
    bool string(Json::string_t& value) { return put(std::move(value)); }
    bool binary(Json::binary_t&) { return false; }  // not in JSON text
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

    bool key(Json::string_t& key) {
        if (skipping_ > 0) return true;
        Json& object = *open_.back();
        if (open_.size() == 1 && !known(key)) {
            // Not kept, so the object cannot tell a second one: the names are.
            if (!skipped_keys_.insert(key).second) return false;
            skip_next_ = true;
            return true;
        }
        if (object.contains(key)) return false;
        key_ = std::move(key);
        return true;
    }

private:
    bool known(const std::string& key) const {
        return known_.size() == 0 || std::ranges::find(known_, std::string_view(key)) != known_.end();
    }

    // Where the next value goes; nullptr when it is skipped.
    Json* place(Json value) {
        if (skipping_ > 0) return nullptr;
        if (skip_next_) {
            skip_next_ = false;
            return nullptr;
        }
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        return &(parent[key_] = std::move(value));
    }

    bool put(Json value) {
        place(std::move(value));
        return true;
    }

    bool open(Json empty) {
        if (++depth_ > json_bounded::MAX_DEPTH) return false;
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        // A container's address stays put while it is open: its parent grows only after it closes.
        if (Json* placed = place(std::move(empty)))
            open_.push_back(placed);
        else
            skipping_ = 1;
        return true;
    }

    bool close() {
        --depth_;
        if (skipping_ > 0)
            --skipping_;
        else
            open_.pop_back();
        return true;
    }

    std::initializer_list<std::string_view> known_;
    Json root_;
    std::vector<Json*> open_;
    std::set<std::string> skipped_keys_;  // of the top level
    std::string key_;                     // for the value that follows it
    std::size_t depth_ = 0;
    std::size_t skipping_ = 0;  // open containers inside a skipped value
    bool skip_next_ = false;    // the value that follows an unknown top-level key
};

std::optional<Json> read(std::string_view text, std::initializer_list<std::string_view> known) {
    // The lexer takes a NUL byte for the end of the input: what follows one would go unchecked.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Reader reader(known);
    if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, /*strict=*/true))
        return std::nullopt;
    return reader.take();
}

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) { return read(text, {}); }

std::optional<nlohmann::json> parse_record(std::string_view text, std::initializer_list<std::string_view> known) {
    return read(text, known);
}

std::optional<bool> boolean(const nlohmann::json& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_boolean()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<bool>();
}

std::optional<std::string> text(const nlohmann::json& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

void read_into(const nlohmann::json& object, const char* key, bool& field, bool& ok) {
    if (const auto read = boolean(object, key, ok)) field = *read;
}

void read_into(const nlohmann::json& object, const char* key, std::string& field, bool& ok) {
    if (auto read = text(object, key, ok)) field = std::move(*read);
}

}  // namespace molarix::json_strict
