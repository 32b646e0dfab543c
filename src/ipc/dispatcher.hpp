// The command dispatcher: finds a command by its exact name and runs it,
// synchronously inside the call (on the main thread) or as a task on the
// runtime. It checks nothing but the name; access control runs before it and
// each command's body checks its own arguments.
//
// A command exists only once its body is registered: an unregistered name is
// not found, whatever the access tables say. A name is registered once: a
// second registration is refused and noted, and the program does not start
// with one (a command replaced without a word would answer the wrong body).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "ipc/decode.hpp"
#include "ipc/request.hpp"

namespace ipc {

enum class Runs { sync, task };

class Registry {
  public:
    // Decodes the request's arguments and runs the body; answers what the page gets.
    using Body = std::function<Answer(Request&)>;
    // Called on the dispatching thread as a request arrives; answers the
    // body that request's task runs.
    using Prepare = std::function<Body()>;
    struct Command {
        Runs runs;
        Body body;
        Prepare prepare;  // set for commands added with add_taking
    };

    // Registers `name`. `fn` is called with the decoded arguments `A...`, read
    // under `keys` in order (an ipc::Raw argument takes an empty key).
    template <class... A, class F>
    void add(std::string name, Runs runs, std::array<std::string_view, sizeof...(A)> keys, F fn) {
        std::string command = name;
        Body body = [command, keys, fn = std::move(fn)](Request& request) -> Answer {
            auto args = decode_args<A...>(request, command, keys);
            if (!args) return Answer::message(std::move(args.error()));
            return std::apply(fn, std::move(*args));
        };
        add_body(std::move(name), runs, std::move(body));
    }

    // A command without arguments.
    template <class F>
    void add0(std::string name, Runs runs, F fn) {
        add_body(std::move(name), runs, [fn = std::move(fn)](Request&) -> Answer { return fn(); });
    }

    // Registers a task command that takes something as its request arrives,
    // on the dispatching thread and before the task is queued, and hands it
    // to `fn` ahead of the decoded arguments. Requests thus take it in the
    // order they arrive, whatever order their tasks run in: a store write
    // takes its place in its store's line (file_io::OrderedWriter) this way.
    // What was taken is dropped once `fn` returns, or at once when the
    // arguments cannot be decoded.
    template <class... A, class Take, class F>
    void add_taking(std::string name, std::array<std::string_view, sizeof...(A)> keys, Take take,
                    F fn) {
        using Taken = std::invoke_result_t<Take&>;
        auto shared_fn = std::make_shared<F>(std::move(fn));
        std::string command = name;
        Prepare prepare = [command, keys, take = std::move(take), shared_fn]() -> Body {
            auto taken = std::make_shared<std::optional<Taken>>(take());
            return [command, keys, shared_fn, taken](Request& request) -> Answer {
                Taken mine = std::move(**taken);
                taken->reset();
                if constexpr (sizeof...(A) == 0) {
                    (void)request;
                    return (*shared_fn)(std::move(mine));
                } else {
                    auto args = decode_args<A...>(request, command, keys);
                    if (!args) return Answer::message(std::move(args.error()));
                    return std::apply(
                        [&](auto&&... a) {
                            return (*shared_fn)(std::move(mine), std::forward<decltype(a)>(a)...);
                        },
                        std::move(*args));
                }
            };
        };
        insert(std::move(name), Command{Runs::task, nullptr, std::move(prepare)});
    }

    void add_body(std::string name, Runs runs, Body body);
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

    // Success, or the names registered more than once (the first
    // registration of each is the one that stays).
    core::Status check() const;

  private:
    void insert(std::string name, Command command);

    std::map<std::string, Command, std::less<>> commands_;
    std::vector<std::string> repeated_;
};

class Dispatcher {
  public:
    Dispatcher(const Registry& registry, core::TaskPool& tasks)
        : registry_(registry), tasks_(tasks) {}

    // True when a command answers `request` (now or later, through its
    // responder); false when no command has that name, and then the request
    // is handed back untouched for the caller to answer "not found".
    bool invoke(Request& request);

  private:
    const Registry& registry_;
    core::TaskPool& tasks_;
};

// The shell's texts for refused and unknown commands.
std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);

}  // namespace ipc
