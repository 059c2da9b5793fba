#pragma once
// Environment variables of the test process; each system has its own call for them.

// Sets name to value, or removes it when value is nullptr.
void set_environment(const char* name, const char* value);
