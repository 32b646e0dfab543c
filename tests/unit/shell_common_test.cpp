// The native-to-page road and the shell's own event and app commands, without
// a window: what reaches the page, in what order, and what a reload cuts off.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/answer_road.hpp"
#include "shell/facilities.hpp"
#include "shell/page_link.hpp"
#include "support/posted_jobs.hpp"

namespace {

using core::Json;

// A page that records the scripts the queue runs in it; posted flushes run
// when the test turns the "main loop".
struct Page {
    std::vector<std::string> scripts;
    // Declared before the queue, whose initializer calls loop.post(). The queue's script callback
    // also keeps a pointer to this Page, so a Page must stay where it was built.
    testing_support::PostedJobs loop;
    std::shared_ptr<shell::PageQueue> queue = shell::PageQueue::create(
        [this](const std::string& s) { scripts.push_back(s); }, loop.post());
    void turn() { loop.run(); }
    // Every [channel, message] delivered, in delivery order.
    std::vector<Json> delivered() const {
        // Each script is the deliver call around one JSON array. The parse drops the function name
        // with its bracket in front and the two characters ");" at the end. It suits tests whose
        // scripts hold one deliver call each; the test with byte pieces reads the scripts itself.
        std::vector<Json> out;
        const std::string prefix = std::string(shell::kDeliverFunction) + "(";
        for (const auto& s : scripts) {
            EXPECT_TRUE(s.starts_with(prefix)) << s;
            auto batch = *core::parse_json(s.substr(prefix.size(), s.size() - prefix.size() - 2));
            for (auto& item : batch) out.push_back(item);
        }
        return out;
    }
};

TEST(PageQueue, MessagesFromManyThreadsArriveInTheOrderEachSentThem) {
    Page page;
    auto link = page.queue->begin_load();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own channel, 1 to 4, and sends 0 to 499 in order. Channels may
            // interleave in any way, so order is checked within a channel.
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(link->send(t + 1, Json{{"n", i}}));
        });
    // Destroying the jthreads joins them, so every message is queued before the loop turns.
    // Turning earlier could leave late messages undelivered.
    threads.clear();
    page.turn();
    // One slot more than there are threads, because channels start at 1 and slot 0 stays unused.
    // Each slot holds the number expected next, which at the end equals the count received.
    std::vector<int> next(kThreads + 1, 0);
    for (const auto& item : page.delivered()) {
        int channel = item[0];
        EXPECT_EQ(item[1]["n"], next[channel]++) << "channel " << channel;
    }
    for (int t = 1; t <= kThreads; ++t) {
        EXPECT_EQ(next[t], kEach);
        EXPECT_EQ(link->sent(t), static_cast<std::uint64_t>(kEach));
    }
    // Batched: far fewer script calls than messages.
    EXPECT_LT(page.scripts.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(PageQueue, ANewPageLoadCutsOffTheOldOne) {
    Page page;
    auto old_link = page.queue->begin_load();
    // The send is accepted, yet the message does not reach the new page: it was still queued when
    // the next load began. A true result therefore means queued, not delivered.
    ASSERT_TRUE(old_link->send(1, "queued before the reload"));
    auto new_link = page.queue->begin_load();
    EXPECT_FALSE(old_link->send(1, "after the reload"));
    EXPECT_TRUE(new_link->send(1, "to the new page"));
    page.turn();
    auto delivered = page.delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], Json::array({1, "to the new page"}));
    // The count covers accepted messages, including the one that was cut off, and leaves out the
    // refused one.
    EXPECT_EQ(old_link->sent(1), 1u);

    // Closing goes further than a new load: the newest link stops working too, and no current link
    // is left.
    page.queue->close();
    EXPECT_FALSE(new_link->send(1, "after the view went"));
    EXPECT_EQ(page.queue->current(), nullptr);
}

TEST(PageQueue, MessagesAreWrittenAsScriptSafeJson) {
    Page page;
    auto link = page.queue->begin_load();
    // The text mixes characters that can end a script block, a string or a script line. The lone
    // byte ff is not valid UTF-8 and must arrive as U+FFFD, the bytes ef bf bd, without spoiling
    // the rest of the message.
    link->send(7, Json{{"text", "</script>\"'\u2028 한글"}, {"bad", std::string("a\xff")}});
    page.turn();
    auto delivered = page.delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0][1]["text"], "</script>\"'\u2028 한글");
    EXPECT_EQ(delivered[0][1]["bad"], "a\xef\xbf\xbd");
}

TEST(PageQueue, LargeAnswersGoInBase64PiecesInOrderWithMessages) {
    Page page;
    auto link = page.queue->begin_load();
    // 13 MiB and 5 bytes, 13,631,493 in all. The odd tail makes the last piece shorter than a
    // round size, and the values i * 7 cut to a byte run through all 256 values.
    core::Bytes bytes((13u << 20) + 5);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(link->send(1, "before"));
    ASSERT_TRUE(link->send_bytes(9, bytes));
    ASSERT_TRUE(link->send(1, "after"));
    page.turn();

    // Each script is one turn of the loop and stays a few megabytes.
    ASSERT_GE(page.scripts.size(), 3u);
    // In base64 the whole answer takes 18,175,324 characters, so a script below 13,631,488 cannot
    // hold all of it.
    for (const auto& script : page.scripts) EXPECT_LT(script.size(), 13u << 20);
    EXPECT_TRUE(page.scripts.front().starts_with(R"(__sorrelDeliver([[1,"before"]]);)"));
    EXPECT_TRUE(page.scripts.back().ends_with(R"(__sorrelDeliver([[1,"after"]]);)"));
    core::Bytes rebuilt(bytes.size());
    std::string all;
    for (const auto& script : page.scripts) all += script;
    // A piece is a call with the answer's id, the total size, the offset and the quoted base64
    // text. Joining all scripts first lets the search ignore how pieces and messages were spread
    // over them.
    const std::string head = "__sorrelBytes(9," + std::to_string(bytes.size()) + ",";
    std::size_t pieces = 0;
    for (std::size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
        std::size_t comma = all.find(',', at + head.size());
        std::size_t offset = std::stoull(all.substr(at + head.size(), comma - at - head.size()));
        std::size_t end = all.find("');", comma);
        // Skips the comma and the opening quote, and stops before the closing quote. Base64 has no
        // quote character, so the first "');" after the comma ends this piece.
        auto piece = core::base64_decode(all.substr(comma + 2, end - comma - 2));
        ASSERT_TRUE(piece);
        // Each piece is placed by its own offset, so a wrong offset shows up in the comparison
        // with the original bytes.
        std::copy(piece->begin(), piece->end(), rebuilt.begin() + offset);
        ++pieces;
    }
    EXPECT_EQ(pieces, 3u);
    EXPECT_EQ(rebuilt, bytes);

    // After a reload the old page gets nothing.
    page.queue->begin_load();
    EXPECT_FALSE(link->send_bytes(10, bytes));
}

TEST(AnswerRoad, EachAnswerTakesTheFastestWayItsPageHas) {
    // The threshold itself counts as large: one byte less stays in the body.
    const std::size_t large = shell::kBulkAnswerBytes;
    struct Case {
        const char* name;
        std::size_t size;
        bool lent;           // built by the command in an answer region
        bool link;           // the call has a page link
        bool takes;          // the page takes answers from shared memory
        const char* header;  // the header naming the way; none: the scheme body
    };
    const Case cases[] = {
        {"small stays in the body", large - 1, false, true, true, nullptr},
        {"built in its region", large, true, true, true, shell::kBulkAnswerHeader},
        {"copied to shared memory", large, false, true, true, shell::kBulkAnswerHeader},
        {"in pieces without shared memory", large, false, true, false, shell::kBytesHeader},
        {"body when there is no other way", large, false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        Page page;
        auto table = std::make_shared<shell::bulk::BulkTable>();
        auto regions = std::make_shared<shell::bulk::AnswerRegions>(table, large);
        ipc::Answer answer;
        const std::uint8_t* written = nullptr;
        if (c.lent) {
            // While the scope lives, answer bytes are allocated in a shared region. The address is
            // kept so that the test can later tell whether the same memory reached the page or a
            // copy of it.
            ipc::AnswerMemoryScope scope(regions);
            ipc::AnswerBytes bytes;
            bytes.resize(c.size);
            std::memset(bytes.data(), 'r', c.size);
            written = bytes.data();
            answer = ipc::Answer::raw(std::move(bytes));
        } else {
            answer = ipc::Answer::raw(core::Bytes(c.size, 'b'));
        }
        // A null argument closes a way: no link rules out pieces, and no table or regions rules
        // out shared memory. The cases differ in these arguments, the size and where the bytes
        // were built.
        shell::AnswerRoad road(c.link ? page.queue->begin_load() : nullptr,
                               c.takes ? table : nullptr, c.takes ? regions : nullptr, nullptr);
        auto headers = road.send(answer);
        page.turn();

        ASSERT_EQ(headers.size(), c.header ? 1u : 0u) << c.name;
        // When a header names another way, the bytes have left the answer and the body is empty.
        // Otherwise the body still holds all of them.
        EXPECT_EQ(answer.bytes.size(), c.header ? 0u : c.size) << c.name;
        EXPECT_FALSE(answer.lent.block) << c.name;
        if (!c.header) continue;
        EXPECT_EQ(headers[0].first, c.header) << c.name;
        const std::string& value = headers[0].second;
        // The header value is the answer's id, a colon and the size in bytes. The id is what the
        // page uses to fetch the answer.
        const std::uint64_t id = std::stoull(value.substr(0, value.find(':')));
        EXPECT_EQ(value.substr(value.find(':') + 1), std::to_string(c.size)) << c.name;
        if (std::string_view(c.header) == shell::kBytesHeader) {
            EXPECT_FALSE(page.scripts.empty()) << c.name;
            continue;
        }
        auto taken = table->lend_answer(id);
        ASSERT_TRUE(taken) << c.name;
        EXPECT_EQ(taken->length, c.size) << c.name;
        // Written once, where the page takes it from.
        if (c.lent) {
            // The same address proves that an answer built in its region was handed over without a
            // copy.
            EXPECT_EQ(taken->region->data(), written) << c.name;
        }
        EXPECT_EQ(taken->region->data()[c.size - 1], c.lent ? 'r' : 'b') << c.name;
    }
}

TEST(AnswerRoad, TheChannelCountsCoverEveryMessageSentBeforeTheAnswer) {
    Page page;
    auto link = page.queue->begin_load();
    auto channels = std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{3, 5});
    shell::AnswerRoad road(link, nullptr, nullptr, channels);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(link->send(3, i));
    ipc::Answer answer = ipc::Answer::ok("done");
    auto headers = road.send(answer);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].first, shell::kChannelCountsHeader);
    // Channel 3 had four messages and channel 5 none, and the silent channel is still reported as
    // 0. The counts belong to the moment of the answer, so the messages have to be sent before it.
    EXPECT_EQ(*core::parse_json(headers[0].second), (Json{{"3", 4}, {"5", 0}}));
    EXPECT_EQ(answer.json, "done");
}

// Runs one command to its end on a pool of its own and returns the answer. The starting value "no
// answer" is an error message that stays if the responder is not called.
ipc::Answer call(ipc::Registry& registry, const std::string& name, Json args,
                 std::shared_ptr<ipc::ChannelSink> channels = nullptr) {
    core::TaskPool tasks({.name = "t", .max_threads = 1});
    ipc::Dispatcher dispatcher(registry, tasks);
    ipc::Answer answer = ipc::Answer::message("no answer");
    ipc::Request request;
    request.name = name;
    request.payload = std::move(args);
    request.channels = std::move(channels);
    request.responder = ipc::Responder([&](ipc::Answer a) { answer = std::move(a); });
    EXPECT_TRUE(dispatcher.invoke(request)) << name;
    // The responder writes to a local variable by reference, so the work has to be finished before
    // this function returns.
    tasks.wait_idle();
    return answer;
}

TEST(EventFacility, ListenersHearTheirEventsUntilTheyUnlistenOrThePageReloads) {
    Page page;
    auto link = page.queue->begin_load();
    shell::EventHub hub("main");
    ipc::Registry registry;
    shell::register_event_facility(registry, hub);

    // The handler text names the channel, here 3, on which the listener hears its event. The
    // answer is the listener's id, which comes back inside each message and is needed to unlisten.
    auto listen = call(registry, "plugin:event|listen",
                       {{"event", "opened-files"}, {"handler", "__CHANNEL__:3"}}, link);
    ASSERT_FALSE(listen.is_error()) << listen.json;
    auto other = call(registry, "plugin:event|listen",
                      {{"event", "app-close-request"}, {"handler", "__CHANNEL__:4"}}, link);
    // The result tells whether a listener was reached. It is false further down, once the listener
    // is removed or its page is gone.
    EXPECT_TRUE(hub.emit("opened-files", nullptr));
    EXPECT_FALSE(call(registry, "plugin:event|emit",
                      {{"event", "app-close-request"}, {"payload", {{"a", 1}}}}, link)
                     .is_error());
    // emit_to reaches only the listening view.
    call(registry, "plugin:event|emit_to",
         {{"target", "other"}, {"event", "opened-files"}, {"payload", nullptr}}, link);
    page.turn();
    auto delivered = page.delivered();
    // Two messages from three sends: the one aimed at "other" is dropped because this hub belongs
    // to the view "main".
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(
        delivered[0],
        (Json::array({3, {{"event", "opened-files"}, {"id", listen.json}, {"payload", nullptr}}})));
    EXPECT_EQ(delivered[1][0], 4);
    EXPECT_EQ(delivered[1][1]["payload"], (Json{{"a", 1}}));

    call(registry, "plugin:event|unlisten",
         {{"event", "app-close-request"}, {"eventId", other.json}}, link);
    EXPECT_FALSE(hub.emit("app-close-request", nullptr));
    // A reload ends the page's listeners: the send fails and they are dropped.
    page.queue->begin_load();
    EXPECT_FALSE(hub.emit("opened-files", nullptr));

    auto bad = call(registry, "plugin:event|listen",
                    {{"event", "bad name!"}, {"handler", "__CHANNEL__:5"}}, link);
    EXPECT_TRUE(bad.is_error());
}

TEST(AppFacility, AnswersTheProgramsIdentityAndSetsTheTheme) {
    auto context = run::inner();
    ASSERT_TRUE(context);
    // Records each call of the theme callback: true for dark and an empty optional for null. The
    // refused "blue" must not add an entry, which the final comparison of the whole list shows.
    std::vector<std::optional<bool>> themes;
    ipc::Registry registry;
    shell::register_app_facility(registry, *context,
                                 [&](std::optional<bool> dark) { themes.push_back(dark); });
    struct Case {
        const char* name;
        Json answer;
    } cases[] = {
        {"plugin:app|version", "1.4.0"},
        {"plugin:app|name", "벨록 에디터"},
        {"plugin:app|identifier", "com.ferrant.brindleword"},
        {"plugin:app|supports_multiple_windows", true},
        {"plugin:app|bundle_type", nullptr},
    };
    for (const auto& c : cases) {
        auto answer = call(registry, c.name, Json::object());
        EXPECT_FALSE(answer.is_error()) << c.name;
        EXPECT_EQ(answer.json, c.answer) << c.name;
    }
    call(registry, "plugin:app|set_app_theme", {{"theme", "dark"}});
    call(registry, "plugin:app|set_app_theme", {{"theme", nullptr}});
    EXPECT_TRUE(call(registry, "plugin:app|set_app_theme", {{"theme", "blue"}}).is_error());
    EXPECT_EQ(themes, (std::vector<std::optional<bool>>{true, std::nullopt}));
}

}  // namespace
