#pragma once

// The command table: every name a page may invoke, how its arguments are read, which window it
// accepts and where its body runs.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/state.h"
#include "platform/shell.h"

namespace molarix {

// Ordered, so that answers keep their keys in the order each record gives them.
using Json = nlohmann::ordered_json;
using Args = shell::Args;
using Answer = std::expected<Json, std::string>;
// Answers a call once, from any thread.
using Reply = std::function<void(Answer)>;

enum class Runs { MainThread, Task };

// A refusal text, or nothing when the caller may go on.
using Guard = std::function<std::optional<std::string>(const shell::Caller&)>;

struct Command {
    std::string name;
    Runs runs;
    Guard guard;
    // Reads the arguments, checks the caller, runs the body: in that order. Text arguments are
    // moved out of `args`, never copied.
    std::function<Answer(AppState&, const shell::Caller&, Args args)> call;
    // Set instead of `call` by a task that waits for the user: it answers through the reply when
    // the answer comes, so that no pool thread waits with it.
    std::function<void(AppState&, const shell::Caller&, Args args, Reply reply)> call_later;
};

// "Forbidden caller '<label>'" unless the caller is the window `label`.
std::optional<std::string> caller_guard(const shell::Caller& caller, std::string_view label);
Guard only(std::string_view label);

template <class T>
Answer answer(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
        return Json(nullptr);
    } else {
        return Json(std::move(*result));
    }
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
std::expected<T, std::string> read_arg(Args& args, std::string_view key, std::string_view command) {
    const auto it = args.is_object() ? args.find(key) : args.end();
    if constexpr (is_optional<T>::value) {
        if (it == args.end() || it->is_null()) return T{};
    }
    if (it == args.end())
        return std::unexpected(fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                                           key, command));
    try {
        if constexpr (is_optional<T>::value) {
            return T{it->template get<typename T::value_type>()};
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (it->is_string()) return std::move(it->template get_ref<std::string&>());
            return it->template get<T>();  // the library's own reading error
        } else if constexpr (std::is_same_v<T, Args>) {
            return std::move(*it);
        } else {
            return it->template get<T>();
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command, e.what()));
    }
}

// The typed arguments, read and then checked against the caller, or the refusal text.
template <class... A>
std::expected<std::tuple<A...>, std::string> read_args(Args& args, const std::array<std::string_view, sizeof...(A)>& keys,
                                                       const std::string& name, const Guard& guard,
                                                       const shell::Caller& caller) {
    std::optional<std::string> failure;
    auto read = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<std::expected<A, std::string>...>{detail::read_arg<A>(args, keys[I], name)...};
    };
    auto values = read(std::index_sequence_for<A...>{});
    std::apply([&](auto&... v) { ((failure = failure ? failure : (v ? std::nullopt : std::optional(v.error()))), ...); },
               values);
    if (failure) return std::unexpected(*failure);
    if (auto refused = guard(caller)) return std::unexpected(*refused);
    return std::apply([](auto&... v) { return std::tuple<A...>{std::move(*v)...}; }, values);
}

}  // namespace detail

// Builds a table entry whose body takes its arguments typed: `body(state, caller, a1, a2, ...)`.
template <class... A, class Body>
Command command(std::string name, Runs runs, Guard guard, std::array<std::string_view, sizeof...(A)> keys, Body body) {
    auto call = [name, guard, keys, body = std::move(body)](AppState& state, const shell::Caller& caller,
                                                             Args args) -> Answer {
        auto values = detail::read_args<A...>(args, keys, name, guard, caller);
        if (!values) return std::unexpected(std::move(values.error()));
        return std::apply([&](auto&... v) { return body(state, caller, std::move(v)...); }, *values);
    };
    return Command{std::move(name), runs, std::move(guard), std::move(call), {}};
}

// A task entry whose body answers later: `body(state, caller, reply, a1, a2, ...)`.
template <class... A, class Body>
Command command_later(std::string name, Guard guard, std::array<std::string_view, sizeof...(A)> keys, Body body) {
    auto call = [name, guard, keys, body = std::move(body)](AppState& state, const shell::Caller& caller, Args args,
                                                             Reply reply) {
        auto values = detail::read_args<A...>(args, keys, name, guard, caller);
        if (!values) return reply(std::unexpected(std::move(values.error())));
        std::apply([&](auto&... v) { body(state, caller, std::move(reply), std::move(v)...); }, *values);
    };
    return Command{std::move(name), Runs::Task, std::move(guard), {}, std::move(call)};
}

const std::vector<Command>& command_table();

// Where the call being run stands among the calls dispatched so far, counted from 1: task bodies
// may start in another order than the one their calls came in.
std::uint64_t dispatch_order();

// The shell's dispatch: false for an unknown name (the shell then answers not-found). Runs a
// main-thread command at once and hands a task command to the pool.
bool invoke_handler(AppState& state, shell::Invocation& invocation);
// Whether a call may go on before its arguments are read: the not-found, permission or caller
// refusal it would get, or nothing.
std::optional<std::string> admit_invocation(AppState& state, const shell::Caller& caller, const std::string& command);
std::vector<std::string> command_names();
// The refusal for a page sending an event that only the program sends, or nothing.
std::optional<std::string> admit_page_event(const std::string& event);

}  // namespace molarix
