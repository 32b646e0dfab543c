// Ownership of GLib and GObject references: one owner per reference, released
// when the owner goes. Header-only, so the web extension (a module loaded into
// WebKit's web process, linking none of the program's libraries) uses the same
// owners as the program.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace core::glib {

// Owns one reference of a GObject.
template <class T>
class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller owns ("transfer full").
    static Ref adopt(T* object) {
        Ref r;
        r.object_ = object;
        return r;
    }
    // Adds a reference of its own ("transfer none").
    static Ref share(T* object) {
        if (object) g_object_ref(object);
        return adopt(object);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref& other) : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    Ref& operator=(const Ref& other) {
        if (this != &other) *this = share(other.object_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() {
        if (object_) g_object_unref(std::exchange(object_, nullptr));
    }
    // Hands the reference to the caller ("transfer full" onwards).
    [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

// Calls `Free` on the owned pointer (never on null: unique_ptr skips it).
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

// Owns a GLib value that `Free` releases: a boxed type, a list, a block.
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// A g_malloc'd block, such as a string GLib hands over.
template <class T>
using Freed = Owned<T, g_free>;
// A NULL-terminated string array (g_strfreev).
using Strv = Owned<gchar*, g_strfreev>;
using Variant = Owned<GVariant, g_variant_unref>;
using Bytes = Owned<GBytes, g_bytes_unref>;
using MainContext = Owned<GMainContext, g_main_context_unref>;
using MainLoop = Owned<GMainLoop, g_main_loop_unref>;
// A list whose items the list does not own (g_list_free).
using List = Owned<GList, g_list_free>;
// A list of GObject references, each released with the list.
using ObjectList = Owned<GSList, [](GSList* list) { g_slist_free_full(list, g_object_unref); }>;

// An error a GLib call may set through out(); freed when it goes.
class Error {
  public:
    Error() = default;
    // Takes over an error the caller made.
    explicit Error(GError* taken) : error_(taken) {}
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() {
        if (error_) g_error_free(error_);
    }
    GError** out() { return &error_; }
    GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    const char* message() const { return error_ ? error_->message : "unknown error"; }

  private:
    GError* error_ = nullptr;
};

}  // namespace core::glib
