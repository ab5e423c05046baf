#include "shield/cli.h"

int main(int argc, char** argv) {
  return quillmar::shield::Main(argc, argv);
}
