// GTK side of the window probe: finds the toplevel window and its text view
// by walking the widget tree.
#include <gtk/gtk.h>

#include <string>

#include "tests/window/window_probe.h"

namespace window_probe {
namespace {

// Inspects and scrolls the log text view of a GTK window living in the same process. The public
// functions keep no widget between calls: they pick the first visible toplevel again, and those
// concerned with the log then search its tree depth first for a text view. Without a match they
// return early with a default or empty result, or "none" for the focus. Scrolling and reading the
// pane also run the pending main loop work, so they belong on the GTK thread and can trigger other
// handlers.
GtkWidget* find_text_view(GtkWidget* widget) {
  if (GTK_IS_TEXT_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_text_view(GTK_WIDGET(child->data));
  }
  // Frees only the list cells; the widgets still belong to their container, so the found pointer
  // stays usable.
  g_list_free(children);
  return found;
}

GtkWidget* toplevel_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* window = windows; window != nullptr && found == nullptr; window = window->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(window->data))) found = GTK_WIDGET(window->data);
  }
  g_list_free(windows);
  return found;
}

// FALSE keeps an iteration from blocking. Layout and adjustment values are updated by the main
// loop, so reading them before it drains could give stale numbers.
void settle() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

void scroll_log_to_top() {
  GtkWidget* window = toplevel_window();
  GtkWidget* view = window != nullptr ? find_text_view(window) : nullptr;
  if (view == nullptr) return;
  settle();
  GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
  gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
  settle();
}

LogPaneState read_log_pane() {
  LogPaneState state;
  GtkWidget* window = toplevel_window();
  GtkWidget* view = window != nullptr ? find_text_view(window) : nullptr;
  if (view == nullptr) return state;
  settle();
  state.found = true;
  state.window_resizable = gtk_window_get_resizable(GTK_WINDOW(window)) != FALSE;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  state.text = text;
  // The buffer call returns a fresh allocation, already copied into state.text here.
  g_free(text);
  GtkWidget* scroller = gtk_widget_get_parent(view);
  state.pane_height = gtk_widget_get_allocated_height(scroller != nullptr ? scroller : view);
  state.read_only = gtk_text_view_get_editable(GTK_TEXT_VIEW(view)) == FALSE;
  state.wraps = gtk_text_view_get_wrap_mode(GTK_TEXT_VIEW(view)) != GTK_WRAP_NONE;
  GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
  const double bottom = gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment);
  // One unit of slack absorbs fractional positions: with upper 500 and page 100, value 400 gives
  // 500 >= 499, but 398 gives 498 and fails. The second test makes text that fits the page count
  // as false, since it has nothing to scroll.
  state.end_visible = bottom >= gtk_adjustment_get_upper(adjustment) - 1.0 &&
                      gtk_adjustment_get_upper(adjustment) > gtk_adjustment_get_page_size(adjustment);
  return state;
}

std::string log_pane_label() {
  GtkWidget* window = toplevel_window();
  GtkWidget* view = window != nullptr ? find_text_view(window) : nullptr;
  if (view == nullptr) return {};
  AtkObject* accessible = gtk_widget_get_accessible(view);
  const gchar* name = atk_object_get_name(accessible);
  // The name counts only when a label names the pane through a relation too.
  AtkRelationSet* relations = atk_object_ref_relation_set(accessible);
  AtkRelation* labelled_by = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY);
  std::string label;
  if (labelled_by != nullptr) {
    GPtrArray* targets = atk_relation_get_target(labelled_by);
    for (guint i = 0; i < targets->len; ++i) {
      const gchar* target_name = atk_object_get_name(ATK_OBJECT(g_ptr_array_index(targets, i)));
      if (target_name != nullptr && name != nullptr && std::string(target_name) == name) label = name;
    }
  }
  // The relation and its targets belong to this set, so it is released only after the loop.
  g_object_unref(relations);
  return label;
}

std::string focused_control() {
  GtkWidget* window = toplevel_window();
  GtkWidget* focus = window != nullptr ? gtk_window_get_focus(GTK_WINDOW(window)) : nullptr;
  if (focus == nullptr) return "none";
  if (GTK_IS_BUTTON(focus)) return "button";
  if (GTK_IS_TEXT_VIEW(focus)) return "log";
  return "other";
}

}  // namespace window_probe
