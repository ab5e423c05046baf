#include "agent/cli.h"

int main(int argc, char** argv) {
  return quillmar::agent::Main(argc, argv);
}
