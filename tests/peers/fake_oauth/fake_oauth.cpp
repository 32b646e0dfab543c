/*
 * Plays both outside parties of a sign-in: the provider's web server, and the browser that carries
 * the user back to the program. An authorization request stores its code's PKCE challenge in
 * challenges_, and the token or key request looks it up there, so a code must be issued before it
 * can be traded. Handlers run on the server's threads while tests script replies and read records
 * from their own, so that state is shared under mutex_. Browser gives each address it follows to a
 * thread running visit(), and its wait functions sleep on changed_ until enough results are in.
 */
#include "fake_oauth.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/url.hpp"

namespace fake_oauth {

namespace {

// emplace leaves an existing key alone, so the first of repeated parameters wins.
Query params_of(const httplib::Params& params) {
    Query out;
    for (const auto& [k, v] : params) out.emplace(k, v);
    return out;
}

}  // namespace

// An address that does not parse gives an empty map, the same as one without a query.
Query query_of(const std::string& url) {
    Query out;
    auto parsed = core::parse_url(url);
    if (!parsed || !parsed->query) return out;
    for (auto& [k, v] : core::form_pairs(*parsed->query)) out.emplace(k, v);
    return out;
}

// Registers the routes, then binds, then starts the loop. The handlers capture `this`, so the
// object must stay in place while the server runs.
FakeOAuth::FakeOAuth(std::optional<Tls> tls)
    : server_(
          tls ? std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str())
              : std::make_unique<httplib::Server>()) {
    server_->Get(
        "/authorize", [this](const httplib::Request& request, httplib::Response& response) {
            // Read as a form: "+" is a blank (no value here holds an escaped "+").
            Query query = params_of(request.params);
            for (auto& [k, v] : query) std::replace(v.begin(), v.end(), '+', ' ');
            std::lock_guard guard(mutex_);
            // Recorded after the blanks are restored and before the lookups below, whose
            // operator[] would add empty entries for missing parameters.
            authorizations_.push_back(query);
            // The state arrived decoded, so it is encoded again. The "?" is added unconditionally,
            // so redirect_uri must not carry a query of its own.
            std::string location = query["redirect_uri"] +
                                   "?state=" + httplib::detail::encode_query_param(query["state"]);
            if (error_) {
                location += "&error=" + *error_;
            } else {
                // The counter is shared with "/auth": if the first code is "code-1", one issued
                // there next is "or-code-2".
                std::string code = "code-" + std::to_string(next_code_++);
                challenges_[code] = query["code_challenge"];
                nonces_[code] = query["nonce"];
                location += "&code=" + code;
                if (chatgpt_ && chatgpt_->redirect_client)
                    location += "&client_id=" + *chatgpt_->redirect_client;
            }
            response.status = 302;
            response.set_header("Location", location);
        });
    server_->Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
        Query form = params_of(request.params);
        std::lock_guard guard(mutex_);
        token_requests_.push_back(form);
        if (form["grant_type"] == "refresh_token") {
            // Scripted replies count too: if the first refresh is answered by a script and the
            // second is not, the second gets "at-2".
            int n = ++refreshes_;
            // The scripted reply is not used up; it answers refreshes until script_refresh_reply
            // changes it.
            if (refresh_reply_) {
                response.status = refresh_reply_->first;
                response.set_content(refresh_reply_->second, "text/html");
                return;
            }
            // With the default settings the first refresh gets
            // {"access_token":"at-1","expires_in":3600}.
            std::string body = R"({"access_token":"at-)" + std::to_string(n) + "\"";
            if (refresh_expires_in_)
                body += ",\"expires_in\":" + std::to_string(*refresh_expires_in_);
            if (rotate_) body += ",\"refresh_token\":\"r-" + std::to_string(n) + "\"";
            response.set_content(body + "}", "application/json");
            return;
        }
        // PKCE check: the SHA-256 of the verifier, in base64url, must equal the challenge stored
        // with the code. An unknown code stops the chain before `it` is dereferenced.
        auto it = challenges_.find(form["code"]);
        bool verified = it != challenges_.end() && form["grant_type"] == "authorization_code" &&
                        core::base64url_encode(
                            core::sha256(core::as_bytes(form["code_verifier"]))) == it->second;
        // This runs after the comparison, which reads through `it`, and whatever its outcome: an
        // attempt with a wrong verifier uses up the code as well.
        if (it != challenges_.end()) challenges_.erase(it);  // a code works once
        if (!verified) {
            response.status = 400;
            response.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})",
                                 "application/json");
            return;
        }
        if (chatgpt_) {
            // The nonce has its own map, so it is still there after the code's challenge was
            // erased.
            nlohmann::json payload{
                {"nonce", chatgpt_->right_nonce ? nonces_[form["code"]] : std::string("wrong")}};
            std::string dumped = payload.dump();
            // The identity token has the three dot-separated parts of a JWT, but only the middle
            // one carries data; "h" and "s" are fixed letters in place of header and signature.
            nlohmann::json reply{
                {"access_token", "at-signed-in"},
                {"expires_in", 3600},
                {"id_token", "h." + core::base64url_encode(core::as_bytes(dumped)) + ".s"}};
            if (chatgpt_->scope) reply["scope"] = *chatgpt_->scope;
            if (chatgpt_->refresh) reply["refresh_token"] = "r-signed-in";
            response.set_content(reply.dump(), "application/json");
            return;
        }
        // The token is pasted into the JSON as it is, so a scripted one must not contain quotes or
        // backslashes.
        response.set_content(
            R"({"access_token":"at","token_type":"Bearer","id_token":")" + id_token_ + "\"}",
            "application/json");
    });
    // The same steps as "/authorize", but the return address comes in callback_url and no nonce is
    // kept.
    server_->Get("/auth", [this](const httplib::Request& request, httplib::Response& response) {
        // Read as a form, as OpenRouter does: "+" is a blank (the values
        // here never hold an escaped "+").
        Query query = params_of(request.params);
        for (auto& [k, v] : query) std::replace(v.begin(), v.end(), '+', ' ');
        std::lock_guard guard(mutex_);
        authorizations_.push_back(query);
        std::string location =
            query["callback_url"] + "?state=" + httplib::detail::encode_query_param(query["state"]);
        if (error_) {
            location += "&error=" + *error_;
        } else {
            std::string code = "or-code-" + std::to_string(next_code_++);
            challenges_[code] = query["code_challenge"];
            location += "&code=" + code;
        }
        response.status = 302;
        response.set_header("Location", location);
    });
    server_->Post(
        "/api/v1/auth/keys", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(mutex_);
            // Recorded before the code is checked, so key_requests() also lists refused attempts.
            key_requests_.push_back(request.body);
            auto json = nlohmann::json::parse(request.body, nullptr, false);
            std::string code = json.value("code", "");
            auto it = challenges_.find(code);
            bool verified = it != challenges_.end() &&
                            core::base64url_encode(core::sha256(
                                core::as_bytes(json.value("code_verifier", "")))) == it->second;
            if (!verified) {
                response.status = 403;
                response.set_content("bad code", "text/plain");
                return;
            }
            // The scripted reply is reached only with a matching verifier; a refusal is the 403
            // above, whatever is scripted.
            response.status = key_reply_.first;
            response.set_content(key_reply_.second, "application/json");
        });
    // The system picks a free port, so several providers can run side by side. origin_ is complete
    // before the thread starts.
    int port = server_->bind_to_any_port("127.0.0.1");
    origin_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    // Bound and listening already: connections queue until the loop runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the loop runs is lost and the join would wait for ever.
    while (!server_->is_running()) std::this_thread::yield();
}

// stop() makes the listening loop return, which lets the join finish. Both happen before the
// members the handlers use are destroyed.
FakeOAuth::~FakeOAuth() {
    server_->stop();
    thread_.join();
}

std::string FakeOAuth::authorization_endpoint() const {
    return origin_ + "/authorize";
}
std::string FakeOAuth::token_endpoint() const {
    return origin_ + "/token";
}

// An empty expires_in leaves the field out of the reply altogether. Neither setting matters while
// a refresh reply is scripted.
void FakeOAuth::set_refresh(std::optional<std::uint64_t> expires_in, bool rotate) {
    std::lock_guard guard(mutex_);
    refresh_expires_in_ = expires_in;
    rotate_ = rotate;
}

// Passing nothing goes back to the generated "at-<n>" replies.
void FakeOAuth::script_refresh_reply(std::optional<std::pair<int, std::string>> reply) {
    std::lock_guard guard(mutex_);
    refresh_reply_ = std::move(reply);
}

// Passing nothing brings back the plain reply with the token from set_id_token.
void FakeOAuth::set_chatgpt(std::optional<ChatgptReply> reply) {
    std::lock_guard guard(mutex_);
    chatgpt_ = std::move(reply);
}

void FakeOAuth::script_key_reply(int status, std::string body) {
    std::lock_guard guard(mutex_);
    key_reply_ = {status, std::move(body)};
}

// Returns a copy, as the other record getters do, so the caller can read it while handlers keep
// appending.
std::vector<std::string> FakeOAuth::key_requests() const {
    std::lock_guard guard(mutex_);
    return key_requests_;
}

int FakeOAuth::refreshes() const {
    std::lock_guard guard(mutex_);
    return refreshes_;
}

void FakeOAuth::set_id_token(std::string token) {
    std::lock_guard guard(mutex_);
    id_token_ = std::move(token);
}
void FakeOAuth::set_authorize_error(std::optional<std::string> word) {
    std::lock_guard guard(mutex_);
    error_ = std::move(word);
}
std::vector<Query> FakeOAuth::authorizations() const {
    std::lock_guard guard(mutex_);
    return authorizations_;
}
std::vector<Query> FakeOAuth::token_requests() const {
    std::lock_guard guard(mutex_);
    return token_requests_;
}

// Waits for the visits still under way. The lock is not taken here, because each thread needs it
// to store its result before it can end.
Browser::~Browser() {
    for (auto& t : threads_) t.join();
}

// Replaces the whole list. open_url picks entries by how many addresses were opened before, so
// entry 0 belongs to the first address this browser was ever given.
void Browser::plan(std::vector<Mode> modes) {
    std::lock_guard guard(mutex_);
    plan_ = std::move(modes);
}

// Returns without waiting for the visit, whose outcome shows up only in wait_visits. The index is
// read before the push, so the first address gets index 0.
core::Status Browser::open_url(const std::string& url, std::stop_token) {
    std::lock_guard guard(mutex_);
    std::size_t index = opened_.size();
    opened_.push_back(url);
    Mode mode = index < plan_.size() ? plan_[index] : Mode::follow;
    changed_.notify_all();
    if (mode == Mode::ignore) return {};
    // The browser lives its own life: the opener only hands the address over.
    threads_.emplace_back([this, url, mode] {
        // The visit runs without the lock, since it can take many seconds and open_url must stay
        // usable meanwhile. Results are therefore stored in the order visits end, not in the order
        // addresses were opened.
        Visit done =
            visit(url, mode == Mode::wrong_state ? std::optional<std::string>("not-this-sign-in")
                                                 : std::nullopt);
        std::lock_guard guard(mutex_);
        visits_.push_back(std::move(done));
        changed_.notify_all();
    });
    return {};
}

// Each early return hands back what is known so far with status 0. An empty redirect means the
// provider did not answer with a 302; a filled one means the trip failed after that.
Visit visit(const std::string& authorize_url, std::optional<std::string> state) {
    Visit visit{authorize_url, {}, 0, {}, {}};
    auto parsed = core::parse_url(authorize_url);
    if (!parsed || !parsed->host || !parsed->port) return visit;
    httplib::Client provider(parsed->scheme + "://" + *parsed->host + ":" +
                             std::to_string(*parsed->port));
    provider.enable_server_certificate_verification(false);
    auto answer = provider.Get(parsed->pathname() + "?" + parsed->query.value_or(""));
    if (!answer || answer->status != 302) return visit;
    visit.redirect = answer->get_header_value("Location");
    auto target = core::parse_url(visit.redirect);
    if (!target || !target->host || !target->port) return visit;
    std::string query = target->query.value_or("");
    // Rebuilds the query pair by pair and swaps only the state: "state=abc&code=code-1" becomes
    // "state=not-this-sign-in&code=code-1". Without a replacement the provider's query goes
    // through untouched.
    if (state) {
        query.clear();
        for (auto& [k, v] : core::form_pairs(target->query.value_or(""))) {
            if (!query.empty()) query += '&';
            query += core::form_encode(k) + "=" + core::form_encode(k == "state" ? *state : v);
        }
    }
    httplib::Client listener(*target->host, *target->port);
    // A listener that stays silent for 20 seconds counts as no answer, and the status remains 0.
    listener.set_read_timeout(20, 0);
    auto page = listener.Get(target->pathname() + "?" + query);
    if (page) {
        visit.status = page->status;
        visit.headers = page->headers;
        visit.body = page->body;
    }
    return visit;
}

core::Status Browser::open_file(const std::filesystem::path&, std::stop_token) {
    return core::fail("no files in this browser");
}

// On a timeout this returns the shorter list instead of failing, so callers should check its size
// before indexing.
std::vector<std::string> Browser::wait_opened(std::size_t count) {
    std::unique_lock guard(mutex_);
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return opened_.size() >= count; });
    return opened_;
}

// Also returns whatever is there on a timeout. Ignored addresses never produce a visit and must
// not be counted in.
std::vector<Visit> Browser::wait_visits(std::size_t count) {
    std::unique_lock guard(mutex_);
    changed_.wait_for(guard, std::chrono::seconds(20), [&] { return visits_.size() >= count; });
    return visits_;
}

}  // namespace fake_oauth
