// The page's side of the large-body road, loaded by WebKit into the web
// process. It gives window "main"'s page, and nothing else, the object
// window.__sorrelBulk:
//
//   send(command, bytes, resolve, reject)  copies bytes (a Uint8Array) into
//       shared memory and hands it to the program for one request of
//       `command`; resolve gets the token that request names.
//   take(id, resolve, reject)              copies the answer `id` out of the
//       program's shared memory into a new ArrayBuffer for resolve.
//
// The object appears only in a main frame on the asset origin whose view the
// program confirms as window "main" (it answers the hello only there). Each
// call checks again that the object is still that frame's, and the page
// still on the asset origin: a call through an object left over from an
// earlier page is refused. (The caller's own frame is not known here: a
// same-origin child frame could reach parent.__sorrelBulk as it can reach
// parent.__sorrel; the page keeps other content out of same-origin frames.)
// The program checks every message on its side as well.
//
// Memory: one region per direction is reused between calls (memory touched
// before is copied at memory speed; fresh memory costs a page fault per
// page); a body sent while the region is still in use goes in a one-shot
// memfd, sealed so that nobody can change it. The page's answer must be a
// buffer of its own: memory shared with another process cannot become an
// ArrayBuffer (WebKit's heap cage forbids it), so it is copied once. When
// the program says its calls have gone quiet ("sorrel-bulk-settle"), the
// body region and the mappings of answer regions it let go are given back,
// with the allocator's free pages: the next burst starts fresh.
//
// Threads: everything runs on the web process's main thread, except that a
// large answer's copy into the page's array is shared with one helper thread
// (core::copy_into_fresh), joined before anything else touches the array.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/buffer_pool.hpp"
#include "core/gobject.hpp"
#include "core/huge_pages.hpp"
#include "shell/bulk_limits.hpp"

namespace {

namespace glib = core::glib;

// JavaScriptCore's full collection, exported by its private C API (which
// WebKit's test tools use) and declared in no installed header: looked up
// when first needed, so a WebKit that drops it still loads this extension,
// which then only hints with the public JSGarbageCollect.
using FullCollection = void (*)(JSContextRef);
FullCollection full_collection() {
    static const auto found = reinterpret_cast<FullCollection>(
        dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    return found;
}

constexpr const char* kAssetOrigin = "sorrel://localhost";
constexpr const char* kObjectName = "__sorrelBulk";
constexpr const char* kStateKey = "sorrel-bulk-state";
constexpr std::size_t kCachedAnswerMaps = 4;

bool on_asset_origin(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri), origin(kAssetOrigin);
    if (!u.starts_with(origin)) return false;
    return u.size() == origin.size() ||
           std::string_view("/?#").find(u[origin.size()]) != std::string_view::npos;
}

// A shared mapping, unmapped when it goes. The whole is set up at once: every
// mapping here is read or written whole right away, and one call costs far
// less than a fault per 4 KiB page.
struct Map {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Map() = default;
    Map(int fd, std::size_t n, int prot) {
        if (n == 0) return;
        void* p = mmap(nullptr, n, prot, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
            data = static_cast<std::uint8_t*>(p);
            size = n;
        }
    }
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    ~Map() {
        if (data) munmap(data, size);
    }
};

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The reused region for bodies.
struct UpRegion {
    std::unique_ptr<Fd> fd;
    std::unique_ptr<Map> map;
    bool busy = false;
};

// An answer region of the program's, mapped once and kept while it is reused.
struct AnswerMap {
    dev_t dev;
    ino_t ino;
    std::shared_ptr<Map> map;
};

struct PageState {
    WebKitWebPage* page = nullptr;  // owns this state
    std::uint64_t generation = 0;   // one per window object
    glib::Ref<JSCContext> context;  // where the object lives, once confirmed
    UpRegion up;
    std::deque<AnswerMap> answers;
};

PageState* state_of(WebKitWebPage* page) {
    auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
    if (!state) {
        state = new PageState();
        state->page = page;
        g_object_set_data_full(G_OBJECT(page), kStateKey, state,
                               [](gpointer p) { delete static_cast<PageState*>(p); });
    }
    return state;
}

// The caller's callbacks, kept until the answer comes.
struct Pending {
    PageState* state;
    std::uint64_t generation;
    glib::Ref<JSCValue> resolve;
    glib::Ref<JSCValue> reject;
    bool used_region = false;
    Pending(PageState* s, JSCValue* ok, JSCValue* fail)
        : state(s),
          generation(s->generation),
          resolve(glib::Ref<JSCValue>::share(ok)),
          reject(glib::Ref<JSCValue>::share(fail)) {}
    void fail(const char* why) {
        auto text = glib::Ref<JSCValue>::adopt(
            jsc_value_new_string(jsc_value_get_context(reject.get()), why));
        // What the callback returns is not wanted.
        glib::Ref<JSCValue>::adopt(
            jsc_value_function_call(reject.get(), JSC_TYPE_VALUE, text.get(), G_TYPE_NONE));
    }
    void succeed(JSCValue* value) {
        glib::Ref<JSCValue>::adopt(
            jsc_value_function_call(resolve.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
    }
};

// The object called is the confirmed main frame's, still on the asset origin.
bool caller_allowed(PageState* state) {
    if (!state->context || jsc_context_get_current() != state->context.get()) return false;
    return on_asset_origin(webkit_web_page_get_uri(state->page));
}

glib::Ref<GUnixFDList> fd_list_of(int fd) {
    auto list = glib::Ref<GUnixFDList>::adopt(g_unix_fd_list_new());
    if (g_unix_fd_list_append(list.get(), fd, nullptr) < 0) return {};
    return list;
}

// A one-shot memfd holding `bytes`, sealed against any change.
int sealed_copy(const std::uint8_t* bytes, std::size_t size) {
    int fd = memfd_create("sorrel-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok && size) {
        Map map(fd, size, PROT_READ | PROT_WRITE);
        ok = map.data != nullptr;
        if (ok) std::memcpy(map.data, bytes, size);
    }
    // The writable mapping is gone: the write seal can now be set.
    ok =
        ok && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reused body region, at least `size` bytes, or null when it is busy or
// cannot be had.
UpRegion* up_region(PageState* state, std::size_t size) {
    UpRegion& up = state->up;
    if (up.busy) return nullptr;
    if (!up.map || up.map->size < size) {
        up.map.reset();
        up.fd.reset();
        auto fd =
            std::make_unique<Fd>(memfd_create("sorrel-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        std::size_t n = core::BufferPool::capacity_for(size);
        if (fd->fd < 0 || ftruncate(fd->fd, static_cast<off_t>(n)) != 0 ||
            fcntl(fd->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return nullptr;
        auto map = std::make_unique<Map>(fd->fd, n, PROT_READ | PROT_WRITE);
        if (!map->data) return nullptr;
        up.fd = std::move(fd);
        up.map = std::move(map);
    }
    return &up;
}

const char* refusal_of(WebKitUserMessage* reply) {
    if (std::strcmp(webkit_user_message_get_name(reply), "sorrel-bulk-refused") != 0)
        return nullptr;
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
        const char* why = nullptr;
        g_variant_get(params, "(&s)", &why);
        return why;
    }
    return "refused";
}

void on_body_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    glib::Error error;
    auto reply = glib::Ref<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    // The program copied or mapped the body: the region is ours again.
    if (pending->used_region) pending->state->up.busy = false;
    if (!reply) return pending->fail(error ? error.message() : "the body was not delivered");
    GVariant* params = webkit_user_message_get_parameters(reply.get());
    if (const char* why = refusal_of(reply.get())) {
        pending->fail(why);
    } else if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
        const char* token = nullptr;
        g_variant_get(params, "(&s)", &token);
        auto value = glib::Ref<JSCValue>::adopt(
            jsc_value_new_string(jsc_value_get_context(pending->resolve.get()), token));
        pending->succeed(value.get());
    } else {
        pending->fail("the program's reply is not understood");
    }
}

void send_body(JSCValue* command, JSCValue* bytes, JSCValue* resolve, JSCValue* reject,
               gpointer data) {
    auto* state = static_cast<PageState*>(data);
    if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
    auto pending = std::make_unique<Pending>(state, resolve, reject);
    if (!caller_allowed(state)) return pending->fail("not available here");
    if (!jsc_value_is_string(command) || !jsc_value_is_typed_array(bytes) ||
        jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8)
        return pending->fail("a command name and a Uint8Array are expected");
    gsize size = 0;
    auto* source = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes, &size));
    // The program would refuse it: no memory is made for it, and the reused
    // region keeps the size it has.
    if (size > shell::bulk::kLargest) return pending->fail("the body is too large");
    glib::Freed<char> name(jsc_value_to_string(command));

    int fd = -1;
    std::size_t memory = size;
    if (UpRegion* up = up_region(state, size)) {
        if (size) std::memcpy(up->map->data, source, size);
        fd = up->fd->fd;
        memory = up->map->size;
        up->busy = true;
        pending->used_region = true;
    }
    Fd one_shot(pending->used_region ? -1 : sealed_copy(source, size));
    if (!pending->used_region) fd = one_shot.fd;
    auto list = fd >= 0 ? fd_list_of(fd) : glib::Ref<GUnixFDList>();
    if (!list) {
        if (pending->used_region) state->up.busy = false;
        return pending->fail("no shared memory for the body");
    }
    // The message is floating: sending it takes it.
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        "sorrel-bulk-body",
        g_variant_new("(stt)", name.get(), static_cast<guint64>(memory),
                      static_cast<guint64>(size)),
        list.get());
    webkit_web_page_send_message_to_view(state->page, message, nullptr, on_body_reply,
                                         pending.release());
}

// Lets go of the mappings of answer regions the program no longer keeps
// (`kept`, an "at" of their inode numbers): the mapping would hold their
// memory for nothing.
void keep_only(PageState* state, GVariant* kept) {
    gsize n = 0;
    const auto* inodes =
        static_cast<const guint64*>(g_variant_get_fixed_array(kept, &n, sizeof(guint64)));
    std::erase_if(state->answers, [&](const AnswerMap& cached) {
        return std::find(inodes, inodes + n, static_cast<guint64>(cached.ino)) == inodes + n;
    });
}

std::shared_ptr<Map> answer_map(PageState* state, int fd, std::size_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    *size = static_cast<std::size_t>(st.st_size);
    for (auto& cached : state->answers)
        if (cached.dev == st.st_dev && cached.ino == st.st_ino && cached.map->size == *size)
            return cached.map;
    auto map = std::make_shared<Map>(fd, *size, PROT_READ);
    if (!map->data) return nullptr;
    state->answers.push_back({st.st_dev, st.st_ino, map});
    if (state->answers.size() > kCachedAnswerMaps) state->answers.pop_front();
    return map;
}

void on_released(GObject* source, GAsyncResult* result, gpointer) {
    auto reply = glib::Ref<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
    if (!reply) return;
    GVariant* params = webkit_user_message_get_parameters(reply.get());
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(at)"))) {
        glib::Variant kept(g_variant_get_child_value(params, 0));
        keep_only(state_of(WEBKIT_WEB_PAGE(source)), kept.get());
    }
}

void release_answer(PageState* state, guint64 id) {
    WebKitUserMessage* message =
        webkit_user_message_new("sorrel-bulk-release", g_variant_new("(t)", id));
    webkit_web_page_send_message_to_view(state->page, message, nullptr, on_released, nullptr);
}

struct Taking : Pending {
    guint64 id;
    Taking(PageState* s, JSCValue* ok, JSCValue* fail, guint64 i) : Pending(s, ok, fail), id(i) {}
};

void on_answer_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Taking> taking(static_cast<Taking*>(data));
    glib::Error error;
    auto reply = glib::Ref<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    if (!reply) return taking->fail(error ? error.message() : "the answer was not delivered");
    GVariant* params = webkit_user_message_get_parameters(reply.get());
    GUnixFDList* list = webkit_user_message_get_fd_list(reply.get());
    if (const char* why = refusal_of(reply.get())) {
        taking->fail(why);
    } else if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tat)")) || !list ||
               g_unix_fd_list_get_length(list) != 1) {
        taking->fail("the program's reply is not understood");
    } else {
        guint64 length = 0;
        GVariant* kept_out = nullptr;
        g_variant_get(params, "(t@at)", &length, &kept_out);
        glib::Variant kept(kept_out);
        // The region of this answer is among those kept: it stays mapped.
        keep_only(taking->state, kept.get());
        Fd fd(g_unix_fd_list_get(list, 0, nullptr));
        std::size_t size = 0;
        std::shared_ptr<Map> map = fd.fd >= 0 ? answer_map(taking->state, fd.fd, &size) : nullptr;
        if (!map || length > size) {
            taking->fail("the answer's memory cannot be read");
        } else {
            JSCContext* context = jsc_value_get_context(taking->resolve.get());
            auto array = glib::Ref<JSCValue>::adopt(
                jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, length));
            gsize got = 0;
            void* target = jsc_value_typed_array_get_data(array.get(), &got);
            if (!target || got != length) {
                taking->fail("no memory for the answer");
            } else {
                // The array's memory is fresh: filled a huge page at a
                // time, the copy costs a fraction of a fault per 4 KiB page.
                core::copy_into_fresh(target, map->data, length);
                // The page has its copy: the program may reuse the region.
                release_answer(taking->state, taking->id);
                auto buffer =
                    glib::Ref<JSCValue>::adopt(jsc_value_typed_array_get_buffer(array.get()));
                taking->succeed(buffer.get());
            }
        }
    }
}

void take_answer(JSCValue* id, JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* state = static_cast<PageState*>(data);
    if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
    auto taking = std::make_unique<Taking>(state, resolve, reject, 0);
    if (!caller_allowed(state)) return taking->fail("not available here");
    // The bridge passes the id as the program gave it, a text of digits.
    if (!jsc_value_is_string(id)) return taking->fail("an answer id is expected");
    glib::Freed<char> text(jsc_value_to_string(id));
    char* end = nullptr;
    taking->id = text ? g_ascii_strtoull(text.get(), &end, 10) : 0;
    const bool digits = text && *text && end && !*end && g_ascii_isdigit(*text);
    if (!digits) return taking->fail("an answer id is expected");
    WebKitUserMessage* message =
        webkit_user_message_new("sorrel-bulk-take", g_variant_new("(t)", taking->id));
    webkit_web_page_send_message_to_view(state->page, message, nullptr, on_answer_reply,
                                         taking.release());
}

// The program's calls have gone quiet: what this page kept for the next one
// goes (`kept`, an "at": the answer regions the program still has).
void settle(PageState* state, GVariant* kept) {
    keep_only(state, kept);
    // A body still on its way keeps its region; the next quiet moment takes it.
    if (!state->up.busy) state->up = UpRegion{};
    // The page's arrays of the burst (bodies it built, answers it took) are
    // garbage by now, but the collector only runs when the page allocates
    // again, and an idle page does not: a 100-page job's arrays (over half a
    // gigabyte) stayed. JSGarbageCollect only hastens a collection that, idle,
    // did not come; the full collection WebKit's own tests ask for does, at
    // once (its memory goes back to the system as it is freed). JavaScriptCore's
    // GLib API has neither, hence the older calls that reach its C API.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (WebKitFrame* frame = webkit_web_page_get_main_frame(state->page)) {
        if (JSGlobalContextRef context = webkit_frame_get_javascript_global_context(frame)) {
            if (const FullCollection collect = full_collection())
                collect(context);
            else
                JSGarbageCollect(context);
        }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    // What the allocator kept of the large work just done (WebKit drawing the
    // pages it printed, among others) is free: its pages go back too.
    malloc_trim(0);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (std::strcmp(webkit_user_message_get_name(message), "sorrel-bulk-settle") != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(at)"))) {
        glib::Variant kept(g_variant_get_child_value(params, 0));
        settle(state_of(page), kept.get());
    }
    return TRUE;
}

// Puts the object into the confirmed frame's window, fixed there.
void install(PageState* state, JSCContext* context) {
    using Value = glib::Ref<JSCValue>;
    auto object = Value::adopt(jsc_value_new_object(context, nullptr, nullptr));
    auto send = Value::adopt(
        jsc_value_new_function(context, "send", G_CALLBACK(send_body), state, nullptr, G_TYPE_NONE,
                               4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    auto take = Value::adopt(jsc_value_new_function(context, "take", G_CALLBACK(take_answer), state,
                                                    nullptr, G_TYPE_NONE, 3, JSC_TYPE_VALUE,
                                                    JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    jsc_value_object_define_property_data(object.get(), "send", JSC_VALUE_PROPERTY_ENUMERABLE,
                                          send.get());
    jsc_value_object_define_property_data(object.get(), "take", JSC_VALUE_PROPERTY_ENUMERABLE,
                                          take.get());
    auto global = Value::adopt(jsc_context_get_global_object(context));
    jsc_value_object_define_property_data(global.get(), kObjectName, JSC_VALUE_PROPERTY_ENUMERABLE,
                                          object.get());
    JSCException* failed = jsc_context_get_exception(context);
    if (failed) jsc_context_clear_exception(context);
    state->context = glib::Ref<JSCContext>::share(context);
}

// The window object that said hello: its context waits for the answer.
struct Hello {
    PageState* state;
    std::uint64_t generation;
    glib::Ref<JSCContext> context;
};

void on_hello_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Hello> hello(static_cast<Hello*>(data));
    auto reply = glib::Ref<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
    // No reply: this is not window "main"'s view, or it is not on the asset
    // origin any more. Nothing is installed.
    if (!reply) return;
    bool confirmed =
        std::strcmp(webkit_user_message_get_name(reply.get()), "sorrel-bulk-hello") == 0;
    PageState* state = hello->state;
    // A newer window object (a reload) says hello again for itself.
    if (!confirmed || hello->generation != state->generation) return;
    if (!on_asset_origin(webkit_web_page_get_uri(state->page))) return;
    install(state, hello->context.get());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    PageState* state = state_of(page);
    ++state->generation;
    state->context.reset();
    // A new page: the program let go of the old one's answers, and the body
    // region goes too (unless a body of the old page is still in it; the
    // program's reply frees it as usual).
    state->answers.clear();
    if (!state->up.busy) state->up = UpRegion{};
    if (!on_asset_origin(webkit_frame_get_uri(frame))) return;
    WebKitUserMessage* message = webkit_user_message_new("sorrel-bulk-hello", nullptr);
    webkit_web_page_send_message_to_view(
        page, message, nullptr, on_hello_reply,
        new Hello{state, state->generation,
                  glib::Ref<JSCContext>::adopt(
                      webkit_frame_get_js_context_for_script_world(frame, world))});
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created",
                     G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                         g_signal_connect(page, "user-message-received",
                                          G_CALLBACK(on_page_message), nullptr);
                     }),
                     nullptr);
}
