#include <cstdlib>

#include "support/environment.h"

// An empty value removes the variable: Windows has no variables with empty values.
void set_environment(const char* name, const char* value) { ::_putenv_s(name, value ? value : ""); }
