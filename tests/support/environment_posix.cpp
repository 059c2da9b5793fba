#include <cstdlib>

#include "support/environment.h"

void set_environment(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}
