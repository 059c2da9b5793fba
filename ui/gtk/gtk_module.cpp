// The GTK window's entry when it is built as the module the Linux launcher carries (see
// gtk_module_loader.cpp); everything else it calls lives in the launcher program itself.
#include "ui/gtk/gtk_frontend.h"

extern "C" __attribute__((visibility("default"))) Frontend* ravenmoor_gtk_frontend() {
  return make_gtk_frontend().release();
}
