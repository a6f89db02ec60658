// quor-doctor.exe: the support tool shipped beside the worker.
#include <new>
#include <string>
#include <vector>

#include "doctor/doctor.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return quor::doctor::RunDoctor(args);
  } catch (const std::bad_alloc&) {
    return quor::doctor::kExitCannotRun;
  }
}
