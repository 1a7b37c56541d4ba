// The setup window on GTK 3: a fixed 680x430 window with the heading, the
// description, the status line, the progress bar, the log group and the
// button, as SetupView describes them. GTK is initialised here on first use.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "ai_runtime/platform/text.h"
#include "setup/outcome.h"
#include "setup/setup_view.h"
#include "setup/window_layout.h"

namespace model_setup {
namespace {

constexpr int WINDOW_WIDTH = window_layout::WIDTH;
constexpr int WINDOW_HEIGHT = window_layout::HEIGHT;
constexpr int CONTENT_PADDING = window_layout::PADDING;
constexpr guint PULSE_INTERVAL_MS = window_layout::ANIMATION_STEP_MS;
// One pulse moves the indicator by a hundredth of the bar, so a sweep takes
// about 1.2 s at the 12 ms step.
constexpr double PULSE_STEP = 0.01;
constexpr int LOG_LINES_REQUESTED = 12;
constexpr int STATUS_LINES_SHOWN = 3;

constexpr const char* INITIAL_BUTTON = window_layout::CANCEL_BUTTON;
// Systems without the Windows family fall back to the Chinese font that
// fontconfig offers.
const char HEADING_FONT[] = "Microsoft YaHei UI, Noto Sans CJK SC, sans-serif Bold 14";

class GtkSetupView;

struct ScheduledCall {
  GtkSetupView* view;
  guint id;
  std::function<void()> callback;
};

class GtkSetupView final : public SetupView {
 public:
  GtkSetupView() = default;
  GtkSetupView(const GtkSetupView&) = delete;
  GtkSetupView& operator=(const GtkSetupView&) = delete;

  ~GtkSetupView() override {
    // Calls still pending must not reach a view that is gone.
    std::set<guint> pending;
    pending.swap(pending_calls_);
    for (guint id : pending) g_source_remove(id);
    stop_pulse();
    if (window_ != nullptr) {
      GtkWidget* window = window_;
      window_ = nullptr;
      gtk_widget_destroy(window);
    }
  }

  void set_handlers(Handlers handlers) override { handlers_ = std::move(handlers); }

  void build(const std::string& title, const std::string& status) override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), WINDOW_WIDTH, WINDOW_HEIGHT);
    gtk_widget_set_size_request(window_, WINDOW_WIDTH, WINDOW_HEIGHT);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroyed), this);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_margin_start(content, CONTENT_PADDING);
    gtk_widget_set_margin_end(content, CONTENT_PADDING);
    gtk_widget_set_margin_top(content, CONTENT_PADDING);
    gtk_widget_set_margin_bottom(content, CONTENT_PADDING);
    gtk_container_add(GTK_CONTAINER(window_), content);

    GtkWidget* heading = left_aligned_label(window_layout::HEADING);
    PangoAttrList* heading_attrs = pango_attr_list_new();
    PangoFontDescription* heading_font = pango_font_description_from_string(HEADING_FONT);
    pango_attr_list_insert(heading_attrs, pango_attr_font_desc_new(heading_font));
    pango_font_description_free(heading_font);
    gtk_label_set_attributes(GTK_LABEL(heading), heading_attrs);
    pango_attr_list_unref(heading_attrs);
    gtk_box_pack_start(GTK_BOX(content), heading, FALSE, FALSE, 0);

    GtkWidget* description = left_aligned_label(window_layout::DESCRIPTION);
    PangoAttrList* description_attrs = pango_attr_list_new();
    pango_attr_list_insert(description_attrs, pango_attr_foreground_new(0x5555, 0x5555, 0x5555));
    gtk_label_set_attributes(GTK_LABEL(description), description_attrs);
    pango_attr_list_unref(description_attrs);
    gtk_widget_set_margin_top(description, 5);
    gtk_widget_set_margin_bottom(description, 16);
    gtk_box_pack_start(GTK_BOX(content), description, FALSE, FALSE, 0);

    status_label_ = left_aligned_label(one_paragraph(status).c_str());
    // A failure naming a long path wraps; past a few lines it is cut, so the
    // log group below keeps its height in the fixed window.
    gtk_label_set_lines(GTK_LABEL(status_label_), STATUS_LINES_SHOWN);
    gtk_label_set_ellipsize(GTK_LABEL(status_label_), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(content), status_label_, FALSE, FALSE, 0);

    progress_bar_ = gtk_progress_bar_new();
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress_bar_), PULSE_STEP);
    gtk_widget_set_margin_top(progress_bar_, 8);
    gtk_widget_set_margin_bottom(progress_bar_, 14);
    gtk_box_pack_start(GTK_BOX(content), progress_bar_, FALSE, FALSE, 0);
    start_indeterminate();

    GtkWidget* log_group = gtk_frame_new(nullptr);
    GtkWidget* log_label = gtk_label_new(window_layout::LOG_GROUP_TITLE);
    gtk_frame_set_label_widget(GTK_FRAME(log_group), log_label);
    gtk_frame_set_label_align(GTK_FRAME(log_group), 0.015f, 0.5f);
    gtk_box_pack_start(GTK_BOX(content), log_group, TRUE, TRUE, 0);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
    // A scrollbar that is always there, not an overlay that shows on hover.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    gtk_widget_set_margin_start(scroller, 8);
    gtk_widget_set_margin_end(scroller, 0);
    gtk_widget_set_margin_top(scroller, 8);
    gtk_widget_set_margin_bottom(scroller, 8);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_container_add(GTK_CONTAINER(log_group), scroller);

    log_view_ = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(log_view_), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(log_view_), FALSE);
    // Tab leaves the pane for the button instead of staying in it.
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(log_view_), FALSE);
    // The group's title names the pane for a screen reader.
    gtk_label_set_mnemonic_widget(GTK_LABEL(log_label), log_view_);
    AtkObject* log_accessible = gtk_widget_get_accessible(log_view_);
    atk_object_set_name(log_accessible, window_layout::LOG_GROUP_TITLE);
    atk_object_add_relationship(log_accessible, ATK_RELATION_LABELLED_BY, gtk_widget_get_accessible(log_label));
    // Long paths have no spaces; they still wrap instead of running off.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(log_view_), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(log_view_), 2);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(log_view_), 2);
    gtk_container_add(GTK_CONTAINER(scroller), log_view_);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log_view_));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // Right gravity: the mark stays behind every appended line.
    log_end_ = gtk_text_buffer_create_mark(buffer, "log-end", &end, FALSE);
    request_log_height(scroller);
    // The text view lays new lines out lazily, growing the adjustment in
    // steps; each growth after an append moves the view to the new end.
    GtkAdjustment* log_scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    g_signal_connect(log_scroll, "changed", G_CALLBACK(on_log_extent_changed), this);

    GtkWidget* button_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_margin_top(button_row, 12);
    gtk_box_pack_start(GTK_BOX(content), button_row, FALSE, FALSE, 0);
    button_ = gtk_button_new_with_label(INITIAL_BUTTON);
    gtk_widget_set_size_request(button_, 88, -1);
    g_signal_connect(button_, "clicked", G_CALLBACK(on_button_clicked), this);
    gtk_box_pack_end(GTK_BOX(button_row), button_, FALSE, FALSE, 0);

    gtk_widget_show_all(window_);
    // The first key press goes to the button; once, as it opens, the window
    // comes to the front.
    gtk_widget_grab_focus(button_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void set_status(const std::string& text) override {
    if (status_label_ != nullptr) gtk_label_set_text(GTK_LABEL(status_label_), one_paragraph(text).c_str());
  }

  void start_indeterminate() override {
    if (progress_bar_ == nullptr || pulse_source_ != 0) return;
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress_bar_));
    pulse_source_ = g_timeout_add(PULSE_INTERVAL_MS, on_pulse, this);
  }

  void show_determinate(int percent) override {
    stop_pulse();
    if (progress_bar_ == nullptr) return;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar_), percent / 100.0);
  }

  void stop_animation() override { stop_pulse(); }

  void append_log_line(const std::string& line) override {
    if (log_view_ == nullptr) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log_view_));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // GTK refuses text that is not valid UTF-8 (a Linux path may hold any
    // bytes) and the line would be lost: such bytes are shown replaced.
    const std::string text = window_layout::log_line_for_pane(ai_runtime::utf8_replace_invalid(line)) + "\n";
    gtk_text_buffer_insert(buffer, &end, text.c_str(), static_cast<gint>(text.size()));
    // Scrolls even when the user had scrolled up: the newest line is what
    // tells them what the preparation is doing.
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(log_view_), log_end_);
    follow_log_end_ = true;
    scroll_log_to_end();
  }

  void set_button(const std::string& text, bool enabled) override {
    if (button_ == nullptr) return;
    gtk_button_set_label(GTK_BUTTON(button_), text.c_str());
    gtk_widget_set_sensitive(button_, enabled ? TRUE : FALSE);
  }

  void make_button_default() override {
    if (button_ == nullptr) return;
    gtk_widget_set_can_default(button_, TRUE);
    gtk_widget_grab_default(button_);
  }

  bool ask_cancel_confirmation() override {
    if (window_ == nullptr) return false;
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", CANCEL_QUESTION);
    gtk_window_set_title(GTK_WINDOW(dialog), CANCEL_QUESTION_TITLE);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), CANCEL_ANSWER_YES, GTK_RESPONSE_YES, CANCEL_ANSWER_NO, GTK_RESPONSE_NO,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO));
    question_ = dialog;
    // Esc and the dialog's close box give GTK_RESPONSE_DELETE_EVENT: 否.
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    question_ = nullptr;
    gtk_widget_destroy(dialog);
    return answer == GTK_RESPONSE_YES;
  }

  void dismiss_cancel_confirmation() override {
    if (question_ != nullptr) gtk_dialog_response(GTK_DIALOG(question_), GTK_RESPONSE_NO);
  }

  void set_title(const std::string& title) override {
    if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }

  // GTK has no portable taskbar progress; the title carries the percent.
  void set_taskbar_progress(TaskbarProgress, int) override {}

  void request_attention() override {
    if (window_ == nullptr || gtk_window_is_active(GTK_WINDOW(window_))) return;
    // The cancel question active is the window in front: the user is looking
    // at it, and it closes now that the run ended.
    if (question_ != nullptr && gtk_window_is_active(GTK_WINDOW(question_))) return;
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
  }

  void schedule(int delay_ms, std::function<void()> callback) override {
    auto* call = new ScheduledCall{this, 0, std::move(callback)};
    call->id = g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms < 0 ? 0 : static_cast<guint>(delay_ms), on_scheduled,
                                  call, free_scheduled);
    pending_calls_.insert(call->id);
  }

  void run_event_loop() override {
    if (destroyed_) return;
    running_ = true;
    gtk_main();
    running_ = false;
  }

  void destroy() override {
    stop_pulse();
    if (window_ != nullptr) {
      GtkWidget* window = window_;
      window_ = nullptr;
      gtk_widget_destroy(window);
    }
    mark_destroyed();
  }

 private:
  // The status's line limit counts the lines of each paragraph: a status of
  // fifty short lines grew the fixed window to 1270 px. Its line breaks are
  // shown as spaces, so the limit holds for the whole text; bytes that are not
  // UTF-8 are replaced, as GTK would show garbage for them.
  static std::string one_paragraph(const std::string& status) {
    std::string text = ai_runtime::utf8_replace_invalid(status);
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
  }

  static GtkWidget* left_aligned_label(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    // A long failure text wraps instead of widening the fixed window. A
    // wrapping label still asks for the width of its whole text unless its
    // width in characters is bounded; with the bound it takes the width the
    // window gives it and wraps there.
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    gtk_widget_set_hexpand(label, TRUE);
    return label;
  }

  // The log asks for about twelve lines, but never more than the fixed
  // window leaves it: the window's size wins over the request.
  void request_log_height(GtkWidget* scroller) {
    PangoContext* context = gtk_widget_get_pango_context(log_view_);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, nullptr, nullptr);
    const int line_height =
        PANGO_PIXELS(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics));
    pango_font_metrics_unref(metrics);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), line_height * 3);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), line_height * LOG_LINES_REQUESTED);
  }

  void scroll_log_to_end() {
    if (log_view_ == nullptr) return;
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(log_view_));
    gtk_adjustment_set_value(adjustment,
                             gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
  }

  // Only appends grow the log's extent (the window cannot be resized), so a
  // user who scrolled up stays where they are until the next line arrives.
  static void on_log_extent_changed(GtkAdjustment*, gpointer data) {
    auto* self = static_cast<GtkSetupView*>(data);
    if (self->follow_log_end_) self->scroll_log_to_end();
  }

  void stop_pulse() {
    if (pulse_source_ != 0) {
      g_source_remove(pulse_source_);
      pulse_source_ = 0;
    }
  }

  void mark_destroyed() {
    if (destroyed_) return;
    destroyed_ = true;
    status_label_ = nullptr;
    progress_bar_ = nullptr;
    log_view_ = nullptr;
    log_end_ = nullptr;
    button_ = nullptr;
    if (running_) gtk_main_quit();
  }

  static gboolean on_pulse(gpointer data) {
    auto* self = static_cast<GtkSetupView*>(data);
    if (self->progress_bar_ == nullptr) {
      self->pulse_source_ = 0;
      return G_SOURCE_REMOVE;
    }
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(self->progress_bar_));
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_scheduled(gpointer data) {
    auto* call = static_cast<ScheduledCall*>(data);
    call->view->pending_calls_.erase(call->id);
    // The callback may schedule again or destroy the window; take it first.
    std::function<void()> callback = std::move(call->callback);
    if (callback) callback();
    return G_SOURCE_REMOVE;
  }

  static void free_scheduled(gpointer data) { delete static_cast<ScheduledCall*>(data); }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkSetupView*>(data);
    if (self->handlers_.close_requested) self->handlers_.close_requested();
    // The window stays; whether it goes is the handler's decision.
    return TRUE;
  }

  static void on_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkSetupView*>(data);
    self->stop_pulse();
    self->window_ = nullptr;
    self->mark_destroyed();
  }

  // Esc asks as the close box does. Enter is never a press of the button by
  // itself (a focused GtkButton would take it as one); the handler decides.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkSetupView*>(data);
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers != 0) return FALSE;
    switch (event->keyval) {
      case GDK_KEY_Escape:
        if (self->handlers_.close_requested) self->handlers_.close_requested();
        return TRUE;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
        if (self->handlers_.enter_pressed) self->handlers_.enter_pressed();
        return TRUE;
      default:
        return FALSE;
    }
  }

  static gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
    return FALSE;
  }

  static void on_button_clicked(GtkButton*, gpointer data) {
    auto* self = static_cast<GtkSetupView*>(data);
    if (self->handlers_.button_pressed) self->handlers_.button_pressed();
  }

  Handlers handlers_;
  GtkWidget* window_ = nullptr;
  GtkWidget* status_label_ = nullptr;
  GtkWidget* progress_bar_ = nullptr;
  GtkWidget* log_view_ = nullptr;
  GtkTextMark* log_end_ = nullptr;
  GtkWidget* button_ = nullptr;
  GtkWidget* question_ = nullptr;
  guint pulse_source_ = 0;
  bool follow_log_end_ = false;
  std::set<guint> pending_calls_;
  bool running_ = false;
  bool destroyed_ = false;
};

}  // namespace

namespace {

// GTK ends the process with status 1 when the X display goes away, which the
// installer would read as "cancelled". The preparation did not finish: that
// is the failed outcome. Xlib ends the process itself if this returns.
int on_display_lost(Display*) {
  static const char text[] = "模型准备失败：与图形界面的连接已断开。主程序已经安装完成，可稍后在软件内重试模型准备。\n";
  ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
  (void)written;
  ::_exit(exit_status(Outcome::Failed));
}

}  // namespace

std::unique_ptr<SetupView> make_window_view() {
  // X11 first, where a lost display can be caught (through XWayland on a
  // Wayland desktop); GTK's Wayland backend ends the process without a hook.
  // GDK_BACKEND still chooses when it is set.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    throw std::runtime_error("无法打开模型准备窗口：没有可用的图形界面。");
  }
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
  return std::make_unique<GtkSetupView>();
}

}  // namespace model_setup
