// Runs the program named by HM_EXEC with writable-and-executable memory refused
// for it and its children (the kernel's form of MemoryDenyWriteExecute=yes).
// Exits with status 127 when it cannot.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

int main(int, char** argv) {
  const char* program = std::getenv("HM_EXEC");
  if (program == nullptr) {
    std::fprintf(stderr, "HM_EXEC is not set\n");
    return 127;
  }
  if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) != 0) {
    std::fprintf(stderr, "PR_SET_MDWE: %s\n", std::strerror(errno));
    return 127;
  }
  argv[0] = const_cast<char*>(program);
  execv(program, argv);
  std::fprintf(stderr, "%s: %s\n", program, std::strerror(errno));
  return 127;
}
