// The GLib owners: every reference and value is released exactly once, by
// its last owner, whichever way it was handed on.
#include "core/gobject.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace glib = core::glib;

namespace {

// A plain GObject; `gone` turns true when its last reference goes.
struct Watched {
    Watched() {
        g_object_weak_ref(
            object, [](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }, &gone);
    }
    guint refs() const { return object->ref_count; }

    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));  // one reference
    bool gone = false;
};

}  // namespace

TEST(GlibOwners, ARefHoldsOneReferenceHoweverItIsPassedOn) {
    Watched w;
    {
        auto shared = glib::Ref<GObject>::share(w.object);
        EXPECT_EQ(w.refs(), 2u);
        glib::Ref<GObject> copy = shared;
        EXPECT_EQ(w.refs(), 3u);
        glib::Ref<GObject> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(w.refs(), 3u);
        moved = shared;  // releases the one it held, takes another
        EXPECT_EQ(w.refs(), 3u);
        moved = glib::Ref<GObject>();
        EXPECT_EQ(w.refs(), 2u);
        // Handed on whole: the new owner releases it.
        auto taken = glib::Ref<GObject>::adopt(shared.release());
        EXPECT_FALSE(shared);
        EXPECT_EQ(w.refs(), 2u);
    }
    EXPECT_EQ(w.refs(), 1u);
    auto last = glib::Ref<GObject>::adopt(w.object);
    EXPECT_FALSE(w.gone);
    last.reset();
    EXPECT_TRUE(w.gone);
    last.reset();  // nothing held: nothing more happens
}

TEST(GlibOwners, AnOwnedValueIsFreedOnceAndANullOneNever) {
    static int frees = 0;
    using Counted = glib::Owned<int, [](int*) { ++frees; }>;
    int value = 0;
    {
        Counted owner(&value);
        Counted moved = std::move(owner);
        Counted none;
    }
    EXPECT_EQ(frees, 1);
}

TEST(GlibOwners, AnErrorSaysWhatWentWrongOrThatNothingWasSaid) {
    glib::Error none;
    EXPECT_FALSE(none);
    EXPECT_STREQ(none.message(), "unknown error");
    glib::Error set;
    g_set_error_literal(set.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    ASSERT_TRUE(set);
    EXPECT_TRUE(g_error_matches(set.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    EXPECT_STREQ(set.message(), "no such file");
    glib::Error made(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "made"));
    EXPECT_STREQ(made.message(), "made");
}
