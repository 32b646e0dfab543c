// A small GTK program that owns the clipboard the way a file manager does
// after copying files: it offers "text/uri-list" and "image/png" (the files'
// icons) and serves them until it loses the clipboard or is ended.
//   clipboard_owner URI PNG-FILE
#include <gtk/gtk.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string uri;
std::string png;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !gtk_init_check(&argc, &argv)) return 2;
    uri = std::string(argv[1]) + "\r\n";
    std::ifstream in(argv[2], std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
    GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0},
                                {const_cast<char*>("image/png"), 0, 1}};
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    bool owned = gtk_clipboard_set_with_data(
        clipboard, targets, 2,
        [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
            const std::string& bytes = info == 0 ? uri : png;
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(bytes.data()),
                                   static_cast<gint>(bytes.size()));
        },
        [](GtkClipboard*, gpointer) { gtk_main_quit(); }, nullptr);
    if (!owned) return 1;
    std::cout << "owned" << std::endl;
    gtk_main();
    return 0;
}
