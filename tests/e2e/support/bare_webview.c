// A plain WebKitGTK window that shows one page and nothing else: no
// application, no bridge, no user scripts. The terminal measurement sets the
// desktop program's web process beside this one, holding the same xterm.js
// terminals, so that the difference is what the application itself costs.
// Built and run by tests/e2e/measure_terminals.mjs; not part of the product.
//
//   bare_webview URI WIDTH HEIGHT
//
// Prints the page's title on a line of its own each time it changes, so the
// script can follow the page without WebDriver; ends when its window closes
// or when standard input ends.

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static void on_title(WebKitWebView* view, GParamSpec* spec, gpointer data) {
  (void)spec;
  (void)data;
  const gchar* title = webkit_web_view_get_title(view);
  printf("%s\n", title != NULL ? title : "");
  fflush(stdout);
}

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)data;
  gchar buffer[256];
  gsize read = 0;
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 ||
      g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    fprintf(stderr, "usage: bare_webview URI WIDTH HEIGHT\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
