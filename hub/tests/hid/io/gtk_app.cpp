// A plain GTK 3 application for the focused-application tests: one window,
// its X id on standard output each time it is mapped, until it is ended.
// Its accessibility bridge is GTK's own; it names itself after the program.
#include <cstdio>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
    std::printf("%lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
    std::fflush(stdout);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "GTK application");
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 160);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
