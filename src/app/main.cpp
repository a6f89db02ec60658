/*
 * Hands the process arguments to DispatchMode and returns its exit code.
 */
#include "app/dispatch.h"

int main(int argc, char** argv) {
  return quor::DispatchMode(argc, argv);
}
