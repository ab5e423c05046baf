#include "ctl/ctl.h"

int main(int argc, char** argv) {
  return quillmar::ctl::Main(argc, argv);
}
