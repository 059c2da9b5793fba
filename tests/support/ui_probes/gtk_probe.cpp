#include "support/ui_probes/gtk_probe.h"

#include <condition_variable>
#include <cstdio>
#include <memory>

#include "ui/gtk/gtk_window.h"

namespace {

constexpr int display_controls[] = {control::overall_bar, control::file_bar, control::status_line,
                                    control::detail_line};

int id_of(gpointer widget) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), control_id_key)); }

ScreenRect rect(int x, int y, int width, int height) { return {x, y, x + width, y + height}; }

std::string kind_of(GtkWidget* w) {
  if (GTK_IS_PROGRESS_BAR(w)) return "bar";
  if (GTK_IS_LABEL(w)) return "text";
  if (GTK_IS_FRAME(w)) return "group";
  if (GTK_IS_RADIO_BUTTON(w)) return "radio";
  if (GTK_IS_CHECK_BUTTON(w)) return "check";
  if (GTK_IS_BUTTON(w)) return "button";
  return "other";
}

std::string text_of(GtkWidget* w) {
  const char* text = nullptr;
  if (GTK_IS_LABEL(w))
    text = gtk_label_get_text(GTK_LABEL(w));
  else if (GTK_IS_FRAME(w))
    text = gtk_frame_get_label(GTK_FRAME(w));
  else if (GTK_IS_BUTTON(w))
    text = gtk_button_get_label(GTK_BUTTON(w));
  return text ? text : "";
}

ScreenRect frame_of(GtkWidget* window) {
  GdkWindow* g = gtk_widget_get_window(window);
  if (!g) return {};
  GdkRectangle f;
  gdk_window_get_frame_extents(g, &f);
  return rect(f.x, f.y, f.width, f.height);
}

GtkWidget* find_open_box() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  return found;
}

// The first visible label below w with some text.
GtkWidget* find_label(GtkWidget* w) {
  if (!gtk_widget_get_visible(w)) return nullptr;
  if (GTK_IS_LABEL(w)) return *gtk_label_get_text(GTK_LABEL(w)) ? w : nullptr;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find_label(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

GtkProbe::Tooltip describe_tooltip(GtkWidget* label) {
  GtkProbe::Tooltip t;
  t.text = gtk_label_get_text(GTK_LABEL(label));
  t.wraps = gtk_label_get_line_wrap(GTK_LABEL(label));
  if (gtk_widget_get_mapped(label)) {
    t.width = gtk_widget_get_allocated_width(label);
  } else {
    int minimum = 0;
    gtk_widget_get_preferred_width(label, &minimum, &t.width);
  }
  return t;
}

std::string decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

// Signal handlers that record what the window's thread did to the display controls.
struct ProbeSignals {
  static void text(GObject* label, GParamSpec*, gpointer probe) {
    static_cast<GtkProbe*>(probe)->record(id_of(label), "text " + text_of(GTK_WIDGET(label)));
  }
  static void fraction(GObject* bar, GParamSpec*, gpointer probe) {
    static_cast<GtkProbe*>(probe)->record(
        id_of(bar), "fraction " + decimals(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar))));
  }
  static void visible(GObject* w, GParamSpec*, gpointer probe) {
    static_cast<GtkProbe*>(probe)->record(id_of(w),
                                          gtk_widget_get_visible(GTK_WIDGET(w)) ? "shown" : "hidden");
  }
};

GtkProbe::GtkProbe(Frontend& frontend) : frontend_(dynamic_cast<GtkFrontend&>(frontend)) {
  for (int id : display_controls) {
    GtkWidget* w = frontend_.widget(id);
    if (!w) continue;
    if (GTK_IS_LABEL(w)) g_signal_connect(w, "notify::label", G_CALLBACK(ProbeSignals::text), this);
    if (GTK_IS_PROGRESS_BAR(w))
      g_signal_connect(w, "notify::fraction", G_CALLBACK(ProbeSignals::fraction), this);
    g_signal_connect(w, "notify::visible", G_CALLBACK(ProbeSignals::visible), this);
  }
}

GtkProbe::~GtkProbe() {
  run([this] {
    for (int id : display_controls)
      if (GtkWidget* w = frontend_.widget(id)) g_signal_handlers_disconnect_by_data(w, this);
  });
}

void GtkProbe::record(int id, std::string change) {
  std::lock_guard lock(history_lock_);
  history_[id].push_back(std::move(change));
}

std::vector<std::string> GtkProbe::history(int id) const {
  std::lock_guard lock(history_lock_);
  const auto it = history_.find(id);
  return it == history_.end() ? std::vector<std::string>{} : it->second;
}

void GtkProbe::run(std::function<void()> fn) { frontend_.run_on_main(std::move(fn)); }

void GtkProbe::post(std::function<void()> fn) { frontend_.post_to_main(std::move(fn)); }

GtkProbe::Control GtkProbe::control(int id) {
  Control c;
  run([&] {
    GtkWidget* w = frontend_.widget(id);
    if (!w) return;
    c.exists = true;
    c.kind = kind_of(w);
    c.text = text_of(w);
    c.visible = gtk_widget_get_visible(w);
    c.enabled = gtk_widget_get_sensitive(w);
    c.checked = GTK_IS_TOGGLE_BUTTON(w) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
    c.drawn = gtk_widget_get_mapped(w) && gtk_widget_get_opacity(w) > 0;
    if (GTK_IS_PROGRESS_BAR(w)) c.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w));
    int x = 0, y = 0, width = 0, height = 0;
    gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(w)), w, "x", &x, "y", &y, nullptr);
    gtk_widget_get_size_request(w, &width, &height);
    c.place = rect(x, y, width, height);
    if (gtk_widget_get_mapped(w)) {
      GtkAllocation a;
      gtk_widget_get_allocation(w, &a);
      c.allocated = rect(a.x, a.y, a.width, a.height);
    }
    c.has_tooltip = gtk_widget_get_has_tooltip(w);
  });
  return c;
}

GtkProbe::Window GtkProbe::window() {
  Window out;
  run([&] {
    GtkWidget* w = frontend_.window();
    if (!w) return;
    out.exists = true;
    out.visible = gtk_widget_get_visible(w);
    out.resizable = gtk_window_get_resizable(GTK_WINDOW(w));
    out.title = gtk_window_get_title(GTK_WINDOW(w));
    if (GdkWindow* g = gtk_widget_get_window(w); g && gtk_widget_get_mapped(w)) {
      int x = 0, y = 0;
      gdk_window_get_origin(g, &x, &y);
      out.client = rect(x, y, gdk_window_get_width(g), gdk_window_get_height(g));
      out.frame = frame_of(w);
    }
  });
  return out;
}

std::optional<GtkProbe::Box> GtkProbe::open_box() {
  std::optional<Box> out;
  run([&] {
    GtkWidget* w = find_open_box();
    if (!w) return;
    Box b;
    b.title = gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "";
    gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(w, "text", &text, "message-type", &type, nullptr);
    b.text = text ? text : "";
    g_free(text);
    switch (type) {
      case GTK_MESSAGE_WARNING:
        b.kind = "warning";
        break;
      case GTK_MESSAGE_ERROR:
        b.kind = "error";
        break;
      case GTK_MESSAGE_INFO:
        b.kind = "info";
        break;
      case GTK_MESSAGE_QUESTION:
        b.kind = "question";
        break;
      default:
        b.kind = "other";
        break;
    }
    GtkWidget* row = gtk_widget_get_parent(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(w)));
    if (GTK_IS_CONTAINER(row)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(row));
      for (GList* l = children; l; l = l->next) {
        if (!GTK_IS_IMAGE(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        const gchar* icon = nullptr;
        gtk_image_get_icon_name(GTK_IMAGE(l->data), &icon, nullptr);
        if (icon) b.icon = icon;
      }
      g_list_free(children);
    }
    b.modal = gtk_window_get_modal(GTK_WINDOW(w));
    b.mapped = gtk_widget_get_mapped(w);
    if (b.mapped) b.frame = frame_of(w);
    out = b;
  });
  return out;
}

void GtkProbe::answer_box() {
  run([] {
    if (GtkWidget* w = find_open_box()) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
  });
}

std::optional<GtkProbe::Tooltip> GtkProbe::tooltip_of(int id) {
  std::optional<Tooltip> out;
  run([&] {
    GtkWidget* label = frontend_.tooltip_content(id);
    if (!label) return;
    g_object_ref_sink(label);
    out = describe_tooltip(label);
    g_object_unref(label);
  });
  return out;
}

GtkProbe::Tooltip GtkProbe::tooltip_for_text(const std::string& text) {
  Tooltip out;
  run([&] {
    GtkWidget* label = GtkFrontend::tooltip_label(text);
    g_object_ref_sink(label);
    out = describe_tooltip(label);
    g_object_unref(label);
  });
  return out;
}

std::optional<GtkProbe::Tooltip> GtkProbe::shown_tooltip() {
  std::optional<Tooltip> out;
  run([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !out; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (gtk_window_get_type_hint(GTK_WINDOW(w)) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
          !gtk_widget_get_mapped(w))
        continue;
      if (GtkWidget* label = find_label(w)) out = describe_tooltip(label);
    }
    g_list_free(toplevels);
  });
  return out;
}

void GtkProbe::hover(int id) {
  run([&] {
    GtkWidget* w = frontend_.widget(id);
    GtkWidget* top = frontend_.window();
    if (!w || !top || !gtk_widget_get_mapped(w)) return;
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    GdkDisplay* display = gtk_widget_get_display(top);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gdk_device_warp(pointer, gdk_display_get_default_screen(display), x + a.x + a.width / 2,
                    y + a.y + a.height / 2);
  });
}

void GtkProbe::click(int id) {
  post([this, id] {
    GtkWidget* w = frontend_.widget(id);
    // The player can only click what is on screen and enabled.
    if (GTK_IS_BUTTON(w) && gtk_widget_is_drawable(w) && gtk_widget_is_sensitive(w))
      gtk_button_clicked(GTK_BUTTON(w));
  });
}

void GtkProbe::close_window() {
  post([this] {
    if (GtkWidget* w = frontend_.window()) gtk_window_close(GTK_WINDOW(w));
  });
}

void GtkProbe::press_escape() {
  post([this] {
    GtkWidget* w = frontend_.window();
    if (!w || !gtk_widget_get_realized(w)) return;
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
    key->key.keyval = GDK_KEY_Escape;
    key->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(w))));
    gtk_widget_event(w, key);
    gdk_event_free(key);
  });
}

ScreenRect GtkProbe::work_area() {
  ScreenRect out;
  run([&] {
    GtkWidget* w = frontend_.window();
    if (!w || !gtk_widget_get_realized(w)) return;
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(w), gtk_widget_get_window(w));
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    out = rect(area.x, area.y, area.width, area.height);
  });
  return out;
}

namespace {
struct PaintWait {
  std::mutex lock;
  std::condition_variable done;
  bool painted = false;
  GdkFrameClock* clock = nullptr;
  gulong handler = 0;
};
}  // namespace

void GtkProbe::wait_painted() {
  auto wait = std::make_shared<PaintWait>();
  run([&] {
    GtkWidget* w = frontend_.window();
    if (!w || !gtk_widget_get_mapped(w)) {
      wait->painted = true;
      return;
    }
    wait->clock = gtk_widget_get_frame_clock(w);
    wait->handler = g_signal_connect_data(
        wait->clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
          auto* state = static_cast<std::shared_ptr<PaintWait>*>(data);
          {
            std::lock_guard lock((*state)->lock);
            (*state)->painted = true;
          }
          (*state)->done.notify_all();
          g_signal_handler_disconnect(clock, (*state)->handler);
        }),
        new std::shared_ptr<PaintWait>(wait),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PaintWait>*>(data); },
        GConnectFlags(0));
    gtk_widget_queue_draw(w);
  });
  {
    std::unique_lock lock(wait->lock);
    // A window that cannot paint (closed meanwhile) must not hang the caller forever.
    wait->done.wait_for(lock, std::chrono::seconds(10), [&] { return wait->painted; });
  }
  run([] { gdk_display_sync(gdk_display_get_default()); });
}
