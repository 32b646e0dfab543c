// Ownership of GLib and GObject references: one owner per reference, released
// when the owner goes.
#pragma once

#include <glib-object.h>

#include <utility>

namespace shell {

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
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

// Owns a g_malloc'd block.
template <class T>
class GFreed {
  public:
    explicit GFreed(T* p = nullptr) : p_(p) {}
    GFreed(const GFreed&) = delete;
    GFreed& operator=(const GFreed&) = delete;
    ~GFreed() { g_free(p_); }
    T* get() const { return p_; }

  private:
    T* p_;
};

struct ErrorFree {
    GError* error = nullptr;
    ErrorFree() = default;
    ErrorFree(const ErrorFree&) = delete;
    ErrorFree& operator=(const ErrorFree&) = delete;
    ~ErrorFree() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
    const char* message() const { return error ? error->message : "unknown error"; }
};

}  // namespace shell
