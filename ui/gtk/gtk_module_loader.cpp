#include "ui/gtk/gtk_module_loader.h"

#include <cstdio>
#include <string>

#include "app/message_box_placement.h"
#include "platform/module.h"

// The bytes of the module, put in the program by gtk_module_image.S at build time.
extern "C" const unsigned char ravenmoor_gtk_module_image[];
extern "C" const unsigned char ravenmoor_gtk_module_image_end[];

// What the module calls of the program that a terminal-only program would otherwise leave out: the
// reference makes the linker keep it.
[[gnu::used]] static const void* const module_needs[] = {reinterpret_cast<const void*>(&place_message_box)};

std::unique_ptr<Frontend> load_gtk_frontend() {
  std::string why;
  void* entry = platform::load_module_image(
      "ravenmoor-gtk", ravenmoor_gtk_module_image,
      static_cast<std::size_t>(ravenmoor_gtk_module_image_end - ravenmoor_gtk_module_image),
      "ravenmoor_gtk_frontend", &why);
  if (!entry) {
    std::fprintf(stderr, "The launcher's window cannot be loaded (%s); it runs in the terminal.\n",
                 why.c_str());
    return nullptr;
  }
  return std::unique_ptr<Frontend>(reinterpret_cast<Frontend* (*)()>(entry)());
}
