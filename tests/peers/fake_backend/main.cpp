// The fake backend as a program, for trying the client by hand:
//
//   sorrel-fake-backend [--ca-out FILE] [--script FILE] [--storage]
//
// Prints {"address":…,"ca":…} on its first line (with --storage also
// "storage":{"port":…,"suffix":".storage.test","ca":FILE}, an object storage
// for the driver's --storage-port, --storage-suffix and --storage-ca; scripted
// presigned addresses name hosts such as "bucket.storage.test"), then one JSON line per
// finished call (method, metadata, deadline in seconds or null, requests as
// JSON, cancelled). Runs until its standard input closes.
//
// A script is a JSON object from method name to a list of answers, used in
// order (the last one repeats):
//   {"Me":[{"message":{"email":"a@b","appAccountToken":"u1"}}],
//    "Chat":[{"messages":[{"sse":"hi"}],"gapMs":200}],
//    "Models":[{"code":14,"status":"down","trailers":{"x-upstream-status":"503"}}],
//    "BrowseModels":[{"stall":true}]}
// Messages are written in protobuf's JSON form of the method's answer type.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "brindle/v1/brindle.pb.h"
#include "core/json.hpp"
#include "fake_backend.hpp"
#include "fake_storage.hpp"

namespace {

using core::Json;
namespace gp = google::protobuf;

// Reaches the service through the file that declares Empty, so no gRPC stub is needed.
const gp::ServiceDescriptor* service() {
    return brindle::v1::Empty::descriptor()->file()->FindServiceByName("Brindle");
}

// The result is meant to be JSON text whatever the input: an unknown method gives null, and bytes
// that do not decode give a quoted string. The caller can therefore parse it and nest it in its
// own output line.
std::string json_of(const gp::Descriptor* type, const std::string& bytes) {
    if (!type) return "null";
    std::unique_ptr<gp::Message> message(
        gp::MessageFactory::generated_factory()->GetPrototype(type)->New());
    if (!message->ParseFromString(bytes)) return "\"<undecodable>\"";
    std::string out;
    (void)gp::util::MessageToJsonString(*message, &out);
    return out;
}

// Goes from JSON through a message of the given type to wire bytes. A field the type does not have
// makes the conversion fail, and the exception ends the program with status 1 before an address is
// printed.
std::string encode(const gp::Descriptor* type, const Json& value) {
    std::unique_ptr<gp::Message> message(
        gp::MessageFactory::generated_factory()->GetPrototype(type)->New());
    auto status = gp::util::JsonStringToMessage(core::dump_json(value), message.get());
    if (!status.ok()) throw std::runtime_error("script: " + status.ToString());
    return message->SerializeAsString();
}

// Every key is optional, and an empty object gives status 0 with no message. If both "message" and
// "messages" are present, the single one goes first. Both are encoded as the method's answer type.
fake_backend::Reply reply_of(const gp::MethodDescriptor* method, const Json& spec) {
    fake_backend::Reply r;
    if (spec.contains("message"))
        r.messages.push_back(encode(method->output_type(), spec["message"]));
    if (spec.contains("messages"))
        for (const Json& m : spec["messages"])
            r.messages.push_back(encode(method->output_type(), m));
    r.code = spec.value("code", 0);
    r.message = spec.value("status", std::string());
    if (spec.contains("trailers"))
        for (const auto& [k, v] : spec["trailers"].items())
            r.trailers.emplace_back(k, v.get<std::string>());
    r.gap = std::chrono::milliseconds(spec.value("gapMs", 0));
    r.stall = spec.value("stall", false);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string ca_out, script_path;
    bool with_storage = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that lacks its value fails this test and ends in the usage message with status
        // 2.
        if (arg == "--ca-out" && i + 1 < argc)
            ca_out = argv[++i];
        else if (arg == "--script" && i + 1 < argc)
            script_path = argv[++i];
        else if (arg == "--storage")
            with_storage = true;
        else {
            std::cerr << "usage: sorrel-fake-backend [--ca-out FILE] [--script FILE] [--storage]\n";
            return 2;
        }
    }
    try {
        // Declared first so that it is destroyed last: the printer thread below refers to it and
        // has to be joined before.
        fake_backend::FakeBackend backend;
        if (!script_path.empty()) {
            std::ifstream in(script_path);
            std::stringstream text;
            text << in.rdbuf();
            auto script = core::parse_json(text.str());
            if (!script || !script->is_object())
                throw std::runtime_error("script: not a JSON object");
            for (const auto& [name, answers] : script->items()) {
                const gp::MethodDescriptor* method = service()->FindMethodByName(name);
                if (!method) throw std::runtime_error("script: no method " + name);
                // All answers but the last are queued and the last becomes the default, which
                // makes it repeat. For three answers, the first two are each used once and the
                // third from then on. A single answer is only a default; an empty list leaves the
                // method unimplemented.
                for (std::size_t i = 0; i < answers.size(); ++i) {
                    auto reply = reply_of(method, answers[i]);
                    if (i + 1 == answers.size())
                        backend.set_default(name, reply);
                    else
                        backend.script(name, reply);
                }
            }
        }
        // Written before the address is announced, so whoever waits for the first line can open
        // the file right away.
        if (!ca_out.empty()) std::ofstream(ca_out) << backend.ca_pem();
        // Filled only with --storage; declared here so that the storage lives until the program
        // ends.
        std::optional<fake_storage::FakeStorage> storage;
        Json first{{"address", backend.address()}, {"ca", ca_out}};
        if (with_storage) {
            storage.emplace();
            first["storage"] = Json{{"port", storage->port()},
                                    {"suffix", fake_storage::kHostSuffix},
                                    {"ca", storage->ca_file()}};
        }
        // endl also flushes, which a program reading this through a pipe depends on.
        std::cout << core::dump_json(first) << std::endl;

        // Prints calls in order of arrival. Leaving the try block requests a stop and joins the
        // thread before the backend goes, so calls that are cancelled only by the backend's
        // shutdown are not printed.
        std::jthread printer([&](std::stop_token stop) {
            // Index of the first call not yet printed. A finished call waits behind an earlier
            // open one: if call 0 stalls and call 1 is done, neither appears until call 0 ends.
            std::size_t printed = 0;
            while (!stop.stop_requested()) {
                // A stop request does not wake this wait, so the short limit bounds how long the
                // program takes to exit.
                backend.wait_for(
                    [&](const auto& log) {
                        return stop.stop_requested() || (log.size() > printed && log[printed].done);
                    },
                    std::chrono::milliseconds(200));
                // Fetched after wait_for has returned, since calls() takes the lock that wait_for
                // holds while it runs the test above.
                auto log = backend.calls();
                while (printed < log.size() && log[printed].done) {
                    const auto& call = log[printed++];
                    const auto* method = service()->FindMethodByName(call.method);
                    Json line{{"method", call.method}};
                    Json metadata = Json::object();
                    // When a key repeats, the last value wins.
                    for (const auto& [k, v] : call.metadata) metadata[k] = v;
                    line["metadata"] = metadata;
                    // Time left when the call arrived, so a client timeout of 30 s shows as
                    // slightly less than 30.
                    line["deadlineSeconds"] =
                        call.deadline
                            ? Json(std::chrono::duration<double>(*call.deadline - call.received)
                                       .count())
                            : Json(nullptr);
                    Json requests = Json::array();
                    for (const auto& r : call.requests) {
                        // Parsed again so that the request is nested as JSON and not as a quoted
                        // string.
                        auto parsed =
                            core::parse_json(json_of(method ? method->input_type() : nullptr, r));
                        requests.push_back(parsed ? *parsed : Json(nullptr));
                    }
                    line["requests"] = requests;
                    line["cancelled"] = call.cancelled;
                    std::cout << core::dump_json(line) << std::endl;
                }
            }
        });
        // Input lines are read and dropped; only the end of the input matters, and it starts the
        // shutdown.
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    } catch (const std::exception& e) {
        std::cerr << "sorrel-fake-backend: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
