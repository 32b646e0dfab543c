#include "connections/copilot/sessions.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "connections/copilot/bridge.hpp"

namespace connections::copilot {
namespace {

// Takes the expired entries out (under the list's lock); they are dropped,
// and so released, by the caller's scope.
std::vector<Parked> sweep(const Timing& t, std::deque<Parked>& entries) {
    std::vector<Parked> expired;
    const auto now = t.now();
    for (auto it = entries.begin(); it != entries.end();) {
        if (now - it->parked_at >= t.park_expiry) {
            expired.push_back(std::move(*it));
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

}  // namespace

Live::Live(std::shared_ptr<Runtime> runtime, std::string session, Subscription events,
           core::TaskPool& background)
    : session_(std::move(session)),
      runtime_(std::move(runtime)),
      events_(std::move(events)),
      background_(&background) {}

Live& Live::operator=(Live&& other) noexcept {
    if (this != &other) {
        release();
        session_ = std::move(other.session_);
        other.session_.reset();
        runtime_ = std::move(other.runtime_);
        events_ = std::move(other.events_);
        background_ = other.background_;
    }
    return *this;
}

Live::~Live() {
    release();
}

void Live::release() {
    if (!session_ || !runtime_) return;
    std::string id = std::move(*session_);
    session_.reset();
    // The release task keeps the runtime's share until the three calls are
    // done, so a runtime that was replaced still hears them before it goes.
    background_->spawn([runtime = std::move(runtime_), id](std::stop_token stop) {
        release_session(*runtime->client, id, stop);
    });
}

void park(Bridge& bridge, Parked entry) {
    const Timing t = bridge.timing();
    std::vector<Parked> expired;
    {
        std::lock_guard lock(bridge.parked_mutex_);
        expired = sweep(t, bridge.parked_);
        bridge.parked_.push_back(std::move(entry));
    }
    expired.clear();
    // The bridge stops and joins its pool before its list goes.
    bridge.background().spawn([&bridge, wait = t.sweep_after](std::stop_token stop) {
        if (!core::sleep_for(stop, wait)) return;
        const Timing now = bridge.timing();
        std::vector<Parked> expired;
        std::lock_guard lock(bridge.parked_mutex_);
        expired = sweep(now, bridge.parked_);
    });
}

std::optional<Parked> unpark(Bridge& bridge, const std::vector<std::string>& ids) {
    const Timing t = bridge.timing();
    std::vector<Parked> expired;
    std::optional<Parked> found;
    std::lock_guard lock(bridge.parked_mutex_);
    expired = sweep(t, bridge.parked_);
    auto& entries = bridge.parked_;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Parked& p) {
        if (p.pending.size() != ids.size()) return false;
        return std::all_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return p.pending.contains(id); });
    });
    if (it == entries.end()) return std::nullopt;
    found.emplace(std::move(*it));
    entries.erase(it);
    return found;
}

void release_parked(Bridge& bridge) {
    std::deque<Parked> all;
    std::lock_guard lock(bridge.parked_mutex_);
    all.swap(bridge.parked_);
}

RpcResult<Live> open(Bridge& bridge, const std::shared_ptr<Runtime>& runtime, const Plan& plan,
                     std::stop_token stop) {
    SessionConfig config;
    config.model = plan.model;
    config.system = plan.system;
    for (const auto& tool : plan.tools) {
        // The runtime takes only an object as a parameter schema; a tool
        // that sent anything else is offered as taking no parameters.
        core::Json parameters =
            tool.parameters.is_object()
                ? tool.parameters
                : core::Json{{"type", "object"}, {"properties", core::Json::object()}};
        config.tools.push_back({{"name", tool.name},
                                {"description", tool.description},
                                {"parameters", std::move(parameters)},
                                {"skipPermission", true}});
        config.available_tools.push_back(tool.name);
    }
    config.reasoning_effort = plan.effort;
    auto session = create_session(*runtime->client, config, stop);
    if (!session) return std::unexpected(session.error());
    // Subscribed before the prompt goes, so no event of the answer is missed.
    auto events = runtime->client->subscribe(*session);
    Live live(runtime, *session, std::move(events), bridge.background());
    core::Json attachments = core::Json::array();
    for (const auto& picture : plan.attachments)
        attachments.push_back(
            {{"type", "blob"}, {"data", picture.data}, {"mimeType", picture.mime_type}});
    auto sent = send_message(*runtime->client, *session, plan.prompt, attachments, stop);
    if (!sent) return std::unexpected(sent.error());
    return live;
}

}  // namespace connections::copilot
