#pragma once
// A private X server for tests that open windows: started on a display number nobody uses, ended
// with the test process, even when that process dies.
#include <string>

#include <sys/types.h>

class XvfbDisplay {
 public:
  // Whether an Xvfb program is on the PATH at all.
  static bool installed();

  // Starts "Xvfb -screen 0 <screen>"; on failure name() is empty and error() says why.
  explicit XvfbDisplay(const std::string& screen = "1280x1024x24");
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":NN"
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
};
