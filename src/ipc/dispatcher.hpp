// The command dispatcher: finds a command by its exact name and runs it,
// synchronously inside the call (on the main thread) or as a task on the
// runtime. It checks nothing but the name; access control runs before it and
// each command's body checks its own arguments.
//
// A command exists only once its body is registered: an unregistered name is
// not found, whatever the access tables say.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "ipc/decode.hpp"
#include "ipc/request.hpp"

namespace ipc {

enum class Runs { sync, task };

class Registry {
public:
    // Decodes the request's arguments and runs the body; answers what the page gets.
    using Body = std::function<Answer(Request&)>;
    struct Command {
        Runs runs;
        Body body;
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

    void add_body(std::string name, Runs runs, Body body);
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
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
