// A log-out or shut-down through the session manager, with a stand-in for
// the GNOME session manager on the test's private bus: the program registers
// with it, hears its query, and holds the session end (an inhibitor) while
// the page decides, and after a "no" until the user calls the session end
// off; a session end does not wait for an upload.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/gobject.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "window/page.hpp"
#include "window/program.hpp"

namespace {

using namespace std::chrono_literals;
using core::Json;
using testing_support::TempDir;
using window_testing::page_value;
using window_testing::Program;
using window_testing::Session;

constexpr const char* kManagerXml = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
    <method name="IsInhibited">
      <arg type="u" direction="in"/><arg type="b" direction="out"/>
    </method>
  </interface>
</node>)";

constexpr const char* kClientXml = R"(<node>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" direction="in"/><arg type="s" direction="in"/>
    </method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
</node>)";

constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";

// The session manager's side of the protocol, on a thread of its own with
// its own connection to the bus; it records every call it gets.
class SessionManager {
  public:
    explicit SessionManager(const std::string& bus) {
        thread_ = std::jthread([this, bus] { run(bus); });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return ready_; });
    }
    ~SessionManager() {
        if (loop_) g_main_loop_quit(loop_.get());
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool called(const std::string& name) {
        auto all = calls();
        return std::find(all.begin(), all.end(), name) != all.end();
    }
    // Asks the registered client whether the session may end.
    void query_end() { signal("QueryEndSession", g_variant_new("(u)", 0u)); }
    // The user called the session end off in the session manager's dialog.
    void cancel_end() { signal("CancelEndSession", nullptr); }

  private:
    void signal(const char* name, GVariant* params) {
        struct Emit {
            SessionManager* manager;
            const char* name;
            GVariant* params;
        };
        g_main_context_invoke(
            context_.get(),
            [](gpointer data) -> gboolean {
                auto* e = static_cast<Emit*>(data);
                g_dbus_connection_emit_signal(e->manager->connection_.get(), nullptr, kClientPath,
                                              "org.gnome.SessionManager.ClientPrivate", e->name,
                                              e->params, nullptr);
                delete e;
                return G_SOURCE_REMOVE;
            },
            new Emit{this, name, params});
    }

    void run(const std::string& bus) {
        context_.reset(g_main_context_new());
        g_main_context_push_thread_default(context_.get());
        loop_.reset(g_main_loop_new(context_.get(), FALSE));
        connection_ =
            core::glib::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
                bus.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr));
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
                auto* m = static_cast<SessionManager*>(self);
                {
                    std::lock_guard lock(m->mutex_);
                    m->calls_.push_back(method);
                }
                std::string name = method;
                if (name == "RegisterClient")
                    g_dbus_method_invocation_return_value(invocation,
                                                          g_variant_new("(o)", kClientPath));
                else if (name == "Inhibit")
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
                else if (name == "IsInhibited")
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
                else
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                (void)params;
            },
            nullptr,
            nullptr,
            {}};
        NodeInfo manager(g_dbus_node_info_new_for_xml(kManagerXml, nullptr));
        NodeInfo client(g_dbus_node_info_new_for_xml(kClientXml, nullptr));
        g_dbus_connection_register_object(connection_.get(), "/org/gnome/SessionManager",
                                          manager->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_connection_register_object(connection_.get(), kClientPath, client->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        core::glib::Variant(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.gnome.SessionManager", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr));
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        g_main_loop_run(loop_.get());
        g_main_context_pop_thread_default(context_.get());
    }

    using NodeInfo = core::glib::Owned<GDBusNodeInfo, g_dbus_node_info_unref>;

    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::vector<std::string> calls_;
    // Released once the thread has ended (the thread is declared last, so it
    // is joined first): the destructor quits the loop while it may still run.
    core::glib::MainContext context_;
    core::glib::MainLoop loop_;
    core::glib::Ref<GDBusConnection> connection_;
    std::jthread thread_;
};

std::string guard(bool confirmation, bool upload) {
    return "return await __sorrel.invoke('set_close_guard', {confirmationRequired: " +
           std::string(confirmation ? "true" : "false") +
           ", pendingUpload: " + (upload ? "true" : "false") + ", reopenTabs: false});";
}

int close_requests(Program& program) {
    auto seen =
        program.eval("return standin.log.filter(e => e.kind === 'app-close-request').length;");
    return seen && seen->is_number() ? seen->get<int>() : -1;
}

TEST(SessionEnd, WithNothingToConfirmTheProgramQuitsEvenWithAnUploadPending) {
    TempDir home;
    Session session(home.path());
    SessionManager manager(session.bus.address());
    Program program(session, {});
    ASSERT_TRUE(program.page_ready()) << program.log();
    ASSERT_TRUE(manager.called("RegisterClient"));
    page_value(program, guard(false, true));

    manager.query_end();
    EXPECT_EQ(program.process().wait(30s), 0) << program.log();
    EXPECT_FALSE(manager.called("Inhibit"));
}

TEST(SessionEnd, IsHeldWhileThePageDecides) {
    struct Case {
        const char* what;
        const char* answer;  // what the page calls after acknowledging
        bool quits;
    } cases[] = {
        {"the page cancels", "quit_cancelled", false},
        {"the page quits", "quit_app", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        Session session(home.path());
        SessionManager manager(session.bus.address());
        Program program(session, {});
        ASSERT_TRUE(program.page_ready()) << program.log();
        page_value(program, guard(true, false));

        manager.query_end();
        // The page is asked (and, being the stand-in, acknowledges at once);
        // meanwhile the session end is held.
        ASSERT_TRUE(window_testing::eventually([&] { return close_requests(program) == 1; }));
        ASSERT_TRUE(window_testing::eventually([&] { return manager.called("Inhibit"); }));
        EXPECT_FALSE(manager.called("Uninhibit"));
        EXPECT_TRUE(program.process().running());

        // The answer goes after this call's own, which quitting would take with it.
        page_value(program, std::string("setTimeout(() => __sorrel.invoke('") + c.answer +
                                "'), 100); return true;");
        if (c.quits) {
            EXPECT_TRUE(window_testing::eventually([&] { return manager.called("Uninhibit"); }))
                << program.log();
            EXPECT_EQ(program.process().wait(30s), 0) << program.log();
        } else {
            // The page's "no" cannot refuse the session end, only keep it
            // held: released, the log-out would go on and end the program.
            EXPECT_FALSE(program.process().wait(1s).has_value());
            EXPECT_EQ(page_value(program, "return 'still here';"), "still here");
            EXPECT_FALSE(manager.called("Uninhibit"));
            // The user calls the log-out off: the hold goes, the program stays.
            manager.cancel_end();
            EXPECT_TRUE(window_testing::eventually([&] { return manager.called("Uninhibit"); }))
                << program.log();
            EXPECT_FALSE(program.process().wait(500ms).has_value());
        }
    }
}

}  // namespace
