#include "ipc/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "core/log.hpp"

namespace ipc {
namespace {

// The edge of every command: nothing thrown inside a body escapes. The
// body builds its answer in the memory its transport lends.
Answer run_guarded(const Registry::Body& body, Request& request) {
    AnswerMemoryScope memory(request.answer_memory);
    try {
        return body(request);
    } catch (const std::exception& e) {
        core::log::error("sorrel_lib", std::string("command failed: ") + e.what());
        return Answer::message(std::string("internal error: ") + e.what());
    } catch (...) {
        return Answer::message("internal error");
    }
}

}  // namespace

void Registry::add_body(std::string name, Runs runs, Body body) {
    insert(std::move(name), Command{runs, std::move(body), nullptr});
}

void Registry::insert(std::string name, Command command) {
    auto [at, added] = commands_.try_emplace(std::move(name), std::move(command));
    if (!added && std::find(repeated_.begin(), repeated_.end(), at->first) == repeated_.end())
        repeated_.push_back(at->first);
}

core::Status Registry::check() const {
    if (repeated_.empty()) return {};
    std::string names;
    for (const auto& name : repeated_) names += (names.empty() ? "" : ", ") + name;
    return core::fail("commands registered more than once: " + names);
}

const Registry::Command* Registry::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

bool Dispatcher::invoke(Request& request) {
    const Registry::Command* command = registry_.find(request.name);
    if (!command) return false;
    if (command->runs == Runs::sync) {
        Answer answer = run_guarded(command->body, request);
        request.responder.answer(std::move(answer));
        return true;
    }
    // Task commands decode inside the task, so the main thread only matches
    // the name and hands the request over, after taking what the command
    // takes on arrival (a store write's place in line), in arrival order.
    Registry::Body prepared = command->prepare ? command->prepare() : nullptr;
    auto owned = std::make_shared<Request>(std::move(request));
    tasks_.spawn([command, prepared = std::move(prepared), owned](std::stop_token) {
        Answer answer = run_guarded(prepared ? prepared : command->body, *owned);
        owned->responder.answer(std::move(answer));
    });
    return true;
}

std::string not_allowed_text(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

}  // namespace ipc
