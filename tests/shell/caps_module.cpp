// A GTK module as a user might plant one (GTK_MODULES): once loaded it writes the capability
// lines of its process's status to $TARNWICK_CAPS_DIR/caps-<pid>.txt. In the desktop program
// they must all be zero.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

extern "C" void gtk_module_init(int*, char***) {
  const char* dir = std::getenv("TARNWICK_CAPS_DIR");
  if (dir == nullptr) return;
  std::ifstream status("/proc/self/status");
  std::ofstream out(std::string(dir) + "/caps-" + std::to_string(::getpid()) + ".txt");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0 || line.rfind("CapPrm:", 0) == 0 ||
        line.rfind("CapAmb:", 0) == 0)
      out << line << "\n";
  }
}
